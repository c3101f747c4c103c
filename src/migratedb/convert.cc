/*
 * Turns SQLite cells into values for a column kind. ConvertValue picks the path by kind: texts and
 * bytes go to ParseBool or ParseSQLiteTime, integers are turned directly, nulls and pairs it has
 * no rule for pass through. ParseSQLiteTime walks a cursor over the text with Digits and Lit, and
 * checks the date and clock ranges once the whole shape has matched. Failures come back as errors
 * that quote the text.
 */
#include "migratedb/convert.h"

#include "core/strings.h"

#include <cctype>

namespace nq::migratedb {

using data::driver::Cell;

Result<bool> ParseBool(std::string_view text) {
  std::string t = strings::Lower(strings::Trim(text));
  if (t.empty() || t == "0" || t == "f" || t == "false" || t == "no") return false;
  if (t == "1" || t == "t" || t == "true" || t == "yes") return true;
  return Errorf("unrecognised boolean {}", Quote(text));
}

namespace {

// Reads exactly `n` decimal digits at `pos`.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // On failure both pos and out stay as they were; they are set only after all n digits have been
  // read.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool Lit(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

bool DaysOk(int y, int m, int d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  int max = kDays[m - 1];
  // Century years are leap years only when 400 divides them: 2000 has a 29 February, 1900 does
  // not.
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return d <= max;
}

}  // namespace

Result<Time> ParseSQLiteTime(std::string_view text) {
  std::string_view s = strings::Trim(text);
  auto fail = [&] { return Errorf("unrecognised timestamp {}", Quote(s)); };
  size_t p = 0;
  int y, mo, d, h, mi, sec;
  if (!Digits(s, p, 4, y) || !Lit(s, p, '-') || !Digits(s, p, 2, mo) || !Lit(s, p, '-') || !Digits(s, p, 2, d))
    return fail();
  if (p >= s.size() || (s[p] != 'T' && s[p] != ' ')) return fail();
  const bool rfc = s[p] == 'T';
  ++p;
  if (!Digits(s, p, 2, h) || !Lit(s, p, ':') || !Digits(s, p, 2, mi) || !Lit(s, p, ':') || !Digits(s, p, 2, sec))
    return fail();
  int32_t nsec = 0;
  if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
    ++p;
    size_t start = p;
    // Nanoseconds the next digit is worth: ".5" gives 500000000, the ninth digit is worth 1, and
    // after it scale is 0, so later digits are consumed without being added.
    int32_t scale = 100000000;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
      if (scale > 0) {
        nsec += (s[p] - '0') * scale;
        scale /= 10;
      }
      ++p;
    }
    if (p == start) return fail();
  }
  int32_t offset = 0;
  // Z counts only after a T; after a space it is left unread and the length check below refuses
  // the text.
  if (p < s.size() && s[p] == 'Z' && rfc) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int sign = s[p] == '-' ? -1 : 1;
    ++p;
    int oh, om;
    if (!Digits(s, p, 2, oh) || !Lit(s, p, ':') || !Digits(s, p, 2, om) || oh > 23 || om > 59) return fail();
    offset = sign * (oh * 3600 + om * 60);
  } else if (rfc) {
    return fail();
  }
  if (p != s.size() || !DaysOk(y, mo, d) || h > 23 || mi > 59 || sec > 59) return fail();
  Time local = Time::FromCivil(y, mo, d, h, mi, sec, nsec, 0);
  // The clock reading was taken as if it were UTC, so the offset comes off: 12:00 at +02:00 is
  // 7200 seconds too late and becomes 10:00.
  return Time::FromUnix(local.Unix() - offset, nsec, 0);
}

Result<Cell> ConvertValue(data::Kind kind, Cell value) {
  if (std::holds_alternative<std::monostate>(value)) return value;
  auto as_text = [](const Cell& c) -> std::string {
    if (const auto* s = std::get_if<std::string>(&c)) return *s;
    const auto& b = std::get<data::driver::Bytes>(c);
    return std::string(b.begin(), b.end());
  };
  const bool texty = std::holds_alternative<std::string>(value) || std::holds_alternative<data::driver::Bytes>(value);
  switch (kind) {
    case data::Kind::Bool:
      // Any non-zero number is true, so the integer 2 converts, while the text "2" is an error
      // from ParseBool.
      if (const auto* i = std::get_if<int64_t>(&value)) return Cell(*i != 0);
      if (const auto* f = std::get_if<double>(&value)) return Cell(*f != 0);
      if (texty) {
        auto b = ParseBool(as_text(value));
        if (!b.ok()) return b.error();
        return Cell(*b);
      }
      return value;
    case data::Kind::Time:
      if (const auto* i = std::get_if<int64_t>(&value)) return Cell(Time::FromUnix(*i));
      if (texty) {
        auto t = ParseSQLiteTime(as_text(value));
        if (!t.ok()) return t.error();
        return Cell(*t);
      }
      return value;
    case data::Kind::Json:
    case data::Kind::Uuid:
      if (std::holds_alternative<data::driver::Bytes>(value)) return Cell(as_text(value));
      return value;
    default:
      return value;
  }
}

}  // namespace nq::migratedb
