// The base layer of graph types: the eight node types every tenant has, each
// with a property validator, and the eight edge types with the node types
// allowed at their two ends. Both tables are fixed and only read.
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

// Checks a node's properties; the first failing check is the answer.
using NodeValidator = Error (*)(const nlohmann::json& properties);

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
Error ValidateNodeProperties(std::string_view type, const nlohmann::json& properties);

}  // namespace nq::graph
