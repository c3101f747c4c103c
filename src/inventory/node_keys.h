// The property tests that find inventory and vulnerability nodes again: one
// named property of a node read as text, equal to a value or among a list,
// written the way the migration's expression indexes are, so the look-up
// reads the index. Values are bound arguments; the key is a constant here.
#pragma once

#include "data/gen/graph_node.h"
#include "data/sql/builder.h"

#include <string>
#include <vector>

namespace nq::inventory {

inline constexpr const char* kInventoryKey = "inventory_key";
inline constexpr const char* kCveID = "cve_id";

// properties.<key> as text, in the dialect's form of the index expression.
inline std::string PropertyText(data::sql::Selector& s, const char* key) {
  const std::string col = s.C(data::graphnode::FieldProperties);
  if (s.dialect() == data::sql::Dialect::Postgres) return "(" + col + " ->> '" + key + "')";
  return "json_extract(" + col + ", '$." + key + "')";
}

// properties.<key> is one of `values` (none: nothing matches).
inline data::graphnode::Pred PropertyIn(const char* key, std::vector<std::string> values) {
  return data::graphnode::Pred{[key, values = std::move(values)](data::sql::Selector& s) {
    data::sql::Frag f;
    if (values.empty()) {
      f.Raw("1 = 0");
    } else {
      f.Raw(PropertyText(s, key) + " IN (");
      for (size_t i = 0; i < values.size(); ++i) {
        if (i) f.Raw(", ");
        f.Arg(values[i]);
      }
      f.Raw(")");
    }
    s.Where(std::move(f));
  }};
}

inline data::graphnode::Pred PropertyIs(const char* key, std::string value) {
  return PropertyIn(key, {std::move(value)});
}

// properties.<key> is present and not the empty text.
inline data::graphnode::Pred PropertyNotEmpty(const char* key) {
  return data::graphnode::Pred{[key](data::sql::Selector& s) {
    data::sql::Frag f;
    f.Raw(PropertyText(s, key) + " <> ''");
    s.Where(std::move(f));
  }};
}

}  // namespace nq::inventory
