#include "core/json.h"

#include <charconv>
#include <cmath>

namespace nq {

namespace {

bool IntegralFloat(double d) {
  return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.007199254740992e15;
}

// Appends a string as nlohmann's dump(-1, ' ', false, replace) writes it.
// Plain ASCII is written here in runs; a string with any byte above 0x7f goes
// through the library's own writer so that invalid UTF-8 is replaced exactly
// as it replaces it.
template <class J>
void AppendString(std::string& out, const std::string& s) {
  static const char* kHex = "0123456789abcdef";
  const size_t start = out.size();
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && static_cast<unsigned char>(*p) >= 0x20 && static_cast<unsigned char>(*p) < 0x80 && *p != '"' &&
           *p != '\\')
      ++p;
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    auto c = static_cast<unsigned char>(*p++);
    if (c >= 0x80) {  // the library's writer checks and replaces what is not UTF-8
      out.resize(start);
      out += J(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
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
void AppendJsonStringAsIs(std::string& out, const std::string& s) { AppendString<nlohmann::json>(out, s); }

}  // namespace nq
