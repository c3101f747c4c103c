#include "core/json.h"

#include <cmath>

namespace nq {

namespace {

template <class J>
bool HasIntegralFloat(const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::number_float: {
      double d = j.template get<double>();
      return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.007199254740992e15;
    }
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (const auto& e : j)
        if (HasIntegralFloat(e)) return true;
      return false;
    default:
      return false;
  }
}

template <class J>
void Normalize(J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::number_float: {
      double d = j.template get<double>();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.007199254740992e15) {
        j = static_cast<int64_t>(d);
      }
      break;
    }
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (auto& e : j) Normalize(e);
      break;
    default:
      break;
  }
}

template <class J>
std::string Dump(const J& j) {
  // Most documents carry no integral floats: dump them without a copy.
  if (!HasIntegralFloat(j)) return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  J copy = j;
  Normalize(copy);
  return copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::size_t JsonDepthExceededAt(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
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

std::string DumpJson(const nlohmann::json& j) { return Dump(j); }
std::string DumpJson(const nlohmann::ordered_json& j) { return Dump(j); }

}  // namespace nq
