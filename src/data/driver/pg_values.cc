/*
 * Converts between Cell values and the text PostgreSQL exchanges for them. PgParamText picks the
 * text form by the alternative the Cell holds; PgCell goes the other way and picks the reader by
 * the column's type OID, passing bytea to DecodeBytea and timestamps to ParsePgTimestamp. Nothing
 * here keeps state between calls. Text that a reader refuses comes back as an error that names the
 * kind and quotes the value.
 */
#include "data/driver/pg_values.h"
#include "data/driver/time_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace nq::data::driver {

namespace {

// Type OIDs of the catalog (pg_type.dat); fixed since forever.
constexpr unsigned kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700,
                   kFloat8 = 701, kTimestamp = 1114, kTimestampTz = 1184, kNumeric = 1700;

const char kHex[] = "0123456789abcdef";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error BadValue(std::string_view kind, std::string_view text) {
  return Errorf("pq: cannot read {} value {}", kind, Quote(text));
}

// Takes both text forms of bytea. The \x prefix decides: in the escape form a backslash is
// followed by another backslash or three octal digits, so that form cannot begin this way. For
// example, \x4a gives the one byte 4 * 16 + 10 = 74.
Result<Bytes> DecodeBytea(std::string_view s) {
  Bytes out;
  if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
    // The even length also keeps s[i + 1] in the loop below inside the view.
    if (s.size() % 2 != 0) return BadValue("bytea", s);
    out.reserve((s.size() - 2) / 2);
    for (size_t i = 2; i < s.size(); i += 2) {
      int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
      if (hi < 0 || lo < 0) return BadValue("bytea", s);
      out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
  }
  // The older escape form: printable bytes as they are, "\\" and "\ooo" escapes.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(static_cast<uint8_t>(s[i]));
    } else if (i + 1 < s.size() && s[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
    } else if (i + 3 < s.size() && IsOctal(s[i + 1]) && IsOctal(s[i + 2]) && IsOctal(s[i + 3])) {
      // \101 gives 1 * 64 + 0 * 8 + 1 = 65. Together with the loop's own step, i then moves past
      // all four characters.
      out.push_back(static_cast<uint8_t>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      return BadValue("bytea", s);
    }
  }
  return out;
}

}  // namespace

Result<std::optional<std::string>> PgParamText(const Cell& c) {
  struct Encoder {
    // An empty optional stands for null, which keeps it apart from an empty string.
    Result<std::optional<std::string>> operator()(std::monostate) const { return std::optional<std::string>(); }
    Result<std::optional<std::string>> operator()(bool b) const { return std::optional<std::string>(b ? "true" : "false"); }
    Result<std::optional<std::string>> operator()(int64_t v) const { return std::optional<std::string>(std::to_string(v)); }
    Result<std::optional<std::string>> operator()(double v) const {
      // Handled first because to_chars would write nan and inf, not the spellings PostgreSQL
      // itself prints.
      if (std::isnan(v)) return std::optional<std::string>("NaN");
      if (std::isinf(v)) return std::optional<std::string>(v > 0 ? "Infinity" : "-Infinity");
      char buf[32];
      // Gives the shortest text that reads back as the same double, at most 24 characters. It
      // writes no terminator, so the length comes from r.ptr.
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      return std::optional<std::string>(std::string(buf, r.ptr));
    }
    Result<std::optional<std::string>> operator()(const std::string& s) const {
      if (s.find('\0') != std::string::npos) {
        return Errorf("pq: invalid byte sequence for encoding \"UTF8\": 0x00");
      }
      return std::optional<std::string>(s);
    }
    Result<std::optional<std::string>> operator()(const Bytes& b) const {
      std::string s = "\\x";
      s.reserve(2 + 2 * b.size());
      for (uint8_t x : b) {
        s.push_back(kHex[x >> 4]);
        s.push_back(kHex[x & 15]);
      }
      return std::optional<std::string>(std::move(s));
    }
    // In UTC: the same instant for timestamptz, and a timestamp column
    // (which drops the offset) then holds UTC, as it is read back.
    Result<std::optional<std::string>> operator()(const Time& t) const {
      char buf[kTimeTextSize];
      return std::optional<std::string>(std::string(buf, Rfc3339UtcText(t, buf)));
    }
  };
  return std::visit(Encoder{}, c);
}

Result<Time> ParsePgTimestamp(std::string_view s) {
  // The date and time part ends where the zone begins: a sign after the
  // seconds (the date's own '-' signs come before position 10).
  size_t zone = s.find_first_of("+-", 10);
  if (zone == std::string_view::npos) return Time::ParseFlexible(s);
  std::string_view z = s.substr(zone + 1);
  int parts[3] = {0, 0, 0};
  int n = 0;
  // Reads hours, then optional minutes and seconds, two digits each. p may equal z.size() so that
  // a trailing colon, as in +05:, yields an empty part and is refused.
  for (size_t p = 0; p <= z.size() && n < 3;) {
    size_t colon = z.find(':', p);
    std::string_view d = z.substr(p, colon == std::string_view::npos ? z.size() - p : colon - p);
    if (d.size() != 2 || !IsDigit(d[0]) || !IsDigit(d[1])) {
      return BadValue("timestamp", s);
    }
    parts[n++] = (d[0] - '0') * 10 + (d[1] - '0');
    if (colon == std::string_view::npos) break;
    p = colon + 1;
  }
  auto local = Time::ParseFlexible(s.substr(0, zone));
  if (!local.ok()) return BadValue("timestamp", s);
  // The sign covers all parts. For 2024-03-01 10:00:00.5+05:30 they are 5, 30 and 0, so off is
  // 19800; the clock time was read as if in UTC, and taking off away gives 04:30:00.5 UTC.
  int32_t off = (parts[0] * 3600 + parts[1] * 60 + parts[2]) * (s[zone] == '-' ? -1 : 1);
  return Time::FromUnix(local->Unix() - off, local->Nanosecond(), off);
}

Result<Cell> PgCell(unsigned oid, std::string_view text) {
  switch (oid) {
    case kBool: return Cell(text == "t");
    case kInt2:
    case kInt4:
    case kInt8: {
      int64_t v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      // from_chars stops at the first character it cannot use, so the end is checked too: 12x is
      // refused, not read as 12.
      if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return BadValue("integer", text);
      return Cell(v);
    }
    case kFloat4:
    case kFloat8:
    // numeric becomes a double as well, so digits beyond a double's precision are rounded.
    case kNumeric: {
      std::string s(text);  // strtod wants a terminated string; it reads NaN and Infinity too
      char* end = nullptr;
      double v = std::strtod(s.c_str(), &end);
      if (end != s.c_str() + s.size()) return BadValue("number", text);
      return Cell(v);
    }
    case kBytea: {
      auto b = DecodeBytea(text);
      if (!b.ok()) return b.error();
      return Cell(std::move(*b));
    }
    case kTimestamp:
    case kTimestampTz: {
      auto t = ParsePgTimestamp(text);
      if (!t.ok()) return BadValue("timestamp", text);
      return Cell(*t);
    }
    default: return Cell(std::string(text));
  }
}

}  // namespace nq::data::driver
