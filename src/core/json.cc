#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace nq {

namespace {

bool IntegralFloat(double d) {
  return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.007199254740992e15;
}

// The length of the run at the start of [p, end) that a JSON string holds as
// it is: printable ASCII other than '"' and '\\'. Eight bytes at a time.
size_t PlainRun(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const char* start = p;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // A byte below 0x20, a quote, a backslash, or a byte with the top bit set.
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t slash = w ^ (kOnes * '\\');
    const uint64_t special =
        ((w - kOnes * 0x20) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | w) & kHigh;
    if (special) break;
    p += 8;
  }
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++p;
  }
  return static_cast<size_t>(p - start);
}

// Appends the text of a string as nlohmann's dump(-1, ' ', false, replace)
// writes it, without the quotes. Plain ASCII is copied in runs; a string with
// any byte above 0x7f goes through the library's own writer so that invalid
// UTF-8 is replaced exactly as it replaces it.
template <class J>
void AppendStringText(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  const char* p = s.data();
  const char* end = p + s.size();
  size_t run = PlainRun(p, end);
  if (run == s.size()) {  // the common case: nothing to escape
    out.append(p, run);
    return;
  }
  const size_t start = out.size();
  while (true) {
    out.append(p, run);
    p += run;
    if (p == end) return;
    auto c = static_cast<unsigned char>(*p++);
    if (c >= 0x80) {  // the library's writer checks and replaces what is not UTF-8
      out.resize(start);
      const std::string quoted = J(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      out.append(quoted, 1, quoted.size() - 2);
      return;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(u, sizeof u);
      }
    }
    run = PlainRun(p, end);
  }
}

// The same with the quotes.
template <class J>
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendStringText<J>(out, s);
  out.push_back('"');
}

// Appends `j` compactly, byte for byte what j.dump(-1, ' ', false, replace)
// writes, without the library's per-character output; with `integral_ints`,
// an integral float is written as an integer.
template <class J>
void Append(std::string& out, const J& j, bool integral_ints) {
  using V = nlohmann::json::value_t;
  char num[32];
  switch (j.type()) {
    case V::null: out += "null"; return;
    case V::boolean: out += j.template get<bool>() ? "true" : "false"; return;
    case V::number_integer: {
      auto r = std::to_chars(num, num + sizeof num, j.template get<int64_t>());
      out.append(num, r.ptr);
      return;
    }
    case V::number_unsigned: {
      auto r = std::to_chars(num, num + sizeof num, j.template get<uint64_t>());
      out.append(num, r.ptr);
      return;
    }
    case V::number_float: {
      double d = j.template get<double>();
      if (integral_ints && IntegralFloat(d)) {
        auto r = std::to_chars(num, num + sizeof num, static_cast<int64_t>(d));
        out.append(num, r.ptr);
        return;
      }
      out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
    }
    case V::string: AppendString<J>(out, j.template get_ref<const std::string&>()); return;
    case V::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out.push_back(',');
        first = false;
        Append(out, e, integral_ints);
      }
      out.push_back(']');
      return;
    }
    case V::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendString<J>(out, it.key());
        out.push_back(':');
        Append(out, it.value(), integral_ints);
      }
      out.push_back('}');
      return;
    }
    default:  // binary, discarded
      out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
  }
}

template <class J>
std::string Dump(const J& j, bool integral_ints) {
  std::string out;
  out.reserve(256);
  Append(out, j, integral_ints);
  return out;
}

}  // namespace

std::size_t JsonDepthExceededAt(std::string_view text, std::size_t max_depth) {
  return JsonDepthExceededAt(text, max_depth, std::string_view::npos, {});
}

std::size_t JsonDepthExceededAt(std::string_view text, std::size_t max_depth, std::size_t step,
                                const std::function<void(std::size_t)>& read_upto) {
  std::size_t depth = 0;
  std::size_t mark = step;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i >= mark) {
      read_upto(i);
      mark = i + step;
    }
    switch (text[i]) {
      case '"':
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return i;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

std::string DumpJson(const nlohmann::json& j) { return Dump(j, true); }
std::string DumpJson(const nlohmann::ordered_json& j) { return Dump(j, true); }
std::string DumpJsonAsIs(const nlohmann::json& j) { return Dump(j, false); }
std::string DumpJsonAsIs(const nlohmann::ordered_json& j) { return Dump(j, false); }
void AppendJsonAsIs(std::string& out, const nlohmann::json& j) { Append(out, j, false); }
void AppendJsonAsIs(std::string& out, const nlohmann::ordered_json& j) { Append(out, j, false); }
void AppendJsonStringAsIs(std::string& out, std::string_view s) { AppendString<nlohmann::json>(out, s); }
void AppendJsonStringTextAsIs(std::string& out, std::string_view s) { AppendStringText<nlohmann::json>(out, s); }

namespace {

// A plain string at `p` (past its opening quote): printable ASCII up to the
// closing quote, which `p` is left past.
bool PlainString(const char*& p, const char* end, std::string_view& out) {
  const char* start = p;
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out = std::string_view(start, static_cast<size_t>(p - start));
      ++p;
      return true;
    }
    if (c < 0x20 || c >= 0x7f || c == '\\') return false;
    ++p;
  }
  return false;
}

bool Literal(const char*& p, const char* end, std::string_view word) {
  if (static_cast<size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) return false;
  p += word.size();
  return true;
}

}  // namespace

std::optional<nlohmann::json> ParsePlainObject(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  if (p == end || *p != '{') return std::nullopt;
  ++p;
  nlohmann::json out = nlohmann::json::object();
  if (p < end && *p == '}') return ++p == end ? std::optional(std::move(out)) : std::nullopt;
  for (;;) {
    std::string_view key;
    if (p == end || *p++ != '"' || !PlainString(p, end, key) || p == end || *p++ != ':' || p == end) {
      return std::nullopt;
    }
    nlohmann::json value;
    const char c = *p;
    if (c == '"') {
      std::string_view str;
      ++p;
      if (!PlainString(p, end, str)) return std::nullopt;
      value = std::string(str);
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (Literal(p, end, "true")) {
        value = true;
      } else if (Literal(p, end, "false")) {
        value = false;
      } else if (!Literal(p, end, "null")) {
        return std::nullopt;
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      // Integers as the parser types them: unsigned unless negative. A
      // leading zero, a fraction or an exponent goes to the full parser.
      const bool negative = c == '-';
      if (negative) ++p;
      const char* digits = p;
      uint64_t n = 0;
      while (p < end && *p >= '0' && *p <= '9') n = n * 10 + static_cast<uint64_t>(*p++ - '0');
      const size_t count = static_cast<size_t>(p - digits);
      if (count == 0 || count > 18 || (*digits == '0' && count > 1) ||
          (p < end && (*p == '.' || *p == 'e' || *p == 'E'))) {
        return std::nullopt;
      }
      if (negative) {
        value = -static_cast<int64_t>(n);
      } else {
        value = n;
      }
    } else {
      return std::nullopt;
    }
    // A repeated key keeps its last value, as the parser does.
    out[std::string(key)] = std::move(value);
    if (p == end) return std::nullopt;
    if (*p == ',') {
      ++p;
      continue;
    }
    if (*p++ != '}' || p != end) return std::nullopt;
    return out;
  }
}

}  // namespace nq
