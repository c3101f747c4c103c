/*
 * Converts label maps to JSON and back, with an optional holding the difference between absent
 * (null) and empty ({}). Both readers end in Read, which also takes the input's text for its error
 * message.
 */
#include "graph/labels.h"

#include "core/json.h"

namespace nq::labels {

using nlohmann::json;

const Map::Pairs& Map::pairs() const {
  // One shared empty map, so a reference can be returned for an absent map too.
  static const Pairs none;
  return pairs_ ? *pairs_ : none;
}

void Map::Set(std::string name, std::string value) {
  if (!pairs_) pairs_.emplace();
  (*pairs_)[std::move(name)] = std::move(value);
}

json Map::ToJson() const {
  if (!pairs_) return nullptr;
  json out = json::object();  // std::map order: ascending bytes
  for (const auto& [k, v] : *pairs_) out[k] = v;
  return out;
}

std::string Map::ToJsonText() const { return DumpJson(ToJson()); }

namespace {

bool AllStrings(const json& v) {
  for (const auto& e : v) {
    if (!e.is_string()) return false;
  }
  return true;
}

}  // namespace

// An empty object or array passes AllStrings and gives a present, empty map; null alone gives an
// absent one.
Result<Map> Map::Read(const json& v, std::string_view text) {
  if (v.is_object() && AllStrings(v)) {
    Pairs pairs;
    for (auto it = v.begin(); it != v.end(); ++it) pairs[it.key()] = it.value().get<std::string>();
    return Map(std::move(pairs));
  }
  if (v.is_array() && AllStrings(v)) {
    Pairs pairs;
    for (const auto& name : v) pairs[name.get<std::string>()] = "";
    return Map(std::move(pairs));
  }
  if (v.is_null()) return Map();
  return Errorf("labels: cannot unmarshal {}", text);
}

Result<Map> Map::FromJson(const json& v) { return Read(v, DumpJson(v)); }

Result<Map> Map::FromJsonText(std::string_view text) {
  // With exceptions switched off, malformed text comes back as a discarded value.
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return Errorf("labels: cannot unmarshal {}", text);
  return Read(v, text);
}

}  // namespace nq::labels
