// A node's labels: names mapped to values, both strings. An absent map is told
// apart from an empty one.
//
// JSON form: an absent map is null; any other map an object with its keys in
// ascending byte order ({} when empty). Read from an object of strings, from
// an array of names (each with the empty value; repeats collapse) or from null
// (absent); anything else fails "labels: cannot unmarshal <input text>".
#pragma once

#include "core/error.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nq::labels {

class Map {
 public:
  using Pairs = std::map<std::string, std::string>;

  Map() = default;  // absent
  explicit Map(Pairs pairs) : pairs_(std::move(pairs)) {}

  bool absent() const { return !pairs_.has_value(); }
  // The pairs; empty when absent.
  const Pairs& pairs() const;
  // Sets one label; an absent map becomes present.
  void Set(std::string name, std::string value);

  nlohmann::json ToJson() const;
  std::string ToJsonText() const;

  static Result<Map> FromJson(const nlohmann::json& v);
  static Result<Map> FromJsonText(std::string_view text);

  bool operator==(const Map&) const = default;

 private:
  static Result<Map> Read(const nlohmann::json& v, std::string_view text);

  std::optional<Pairs> pairs_;
};

}  // namespace nq::labels
