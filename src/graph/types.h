// The base layer of graph types: the eight node types every tenant has, each
// with the rules its properties are checked by, and the eight edge types with
// the node types allowed at their two ends. The tables are fixed and only read.
//
// Properties are a JSON object; a validator looks at one key at a time and
// tells absent, null, string, number, boolean, object and array apart. Keys no
// check names are accepted.
#pragma once

#include "core/error.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::graph {

// "unknown node or edge type"
const Error& ErrUnknownType();
// "edge type constraint violated"
const Error& ErrEdgeConstraint();

// One property's check: a string, not empty when required, one of `values`
// when they are given. With `only_when` the check runs only while the named
// property is one of the listed texts (absent counts as "").
struct PropertyRule {
  struct Condition {
    std::string key;
    std::vector<std::string> values;
  };
  std::string name;
  bool required = false;
  std::vector<std::string> values;
  std::optional<Condition> only_when;
};

// The rules of a base node type in their order, or nullptr for any other name.
const std::vector<PropertyRule>* BasePropertyRules(std::string_view type);
// The base node types in their fixed order.
std::vector<std::string_view> BaseNodeTypeNames();

struct EdgeConstraint {
  std::vector<std::string> AllowedFrom;
  std::vector<std::string> AllowedTo;
};

bool IsBaseNodeType(std::string_view name);
bool IsBaseEdgeType(std::string_view name);

// Node and edge type names a tenant may not declare although no base type has them.
bool IsReservedNodeTypeName(std::string_view name);
bool IsReservedEdgeTypeName(std::string_view name);

// The eight base edge type names in ascending byte order.
std::vector<std::string> BaseEdgeTypeNames();
// A copy of a base edge type's constraint; nullopt for any other name.
std::optional<EdgeConstraint> BaseEdgeConstraintFor(std::string_view name);

// Whether a base edge of type `edge` may join a `from` node to a `to` node:
// ErrUnknownType for a name outside the base table, a wrapped
// ErrEdgeConstraint naming the allowed list for a refused end.
Error ValidateEdgeConstraint(std::string_view edge, std::string_view from, std::string_view to);

// Runs a base node type's validator; ErrUnknownType for any other name.
// Checks a node's properties by its base type's rules; the first failing check
// is the answer.
Error ValidateNodeProperties(std::string_view type, const nlohmann::json& properties);

}  // namespace nq::graph
