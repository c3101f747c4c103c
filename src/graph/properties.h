// The type checks that run when a node or edge is written: the type must be a
// base type or one the tenant's document declares, the properties must match
// the type's definitions, and an edge's end types must be allowed.
#pragma once

#include "core/error.h"
#include "graph/typedefs.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace nq::graph {

// The kind word of a value in messages: "null", "number", "object", "string",
// "boolean", "array" ("binary" for in-memory byte strings).
std::string JsonTypeName(const nlohmann::json& v);

// Checks properties against declared property definitions, in their order;
// properties no definition names are accepted.
Error ValidateProperties(const nlohmann::json& properties, const std::vector<PropertyDef>& defs);

// A base node type runs its validator (any document is ignored); a type the
// document declares is checked against its definitions; anything else is
// ErrUnknownType. `doc` may be null.
Error ValidateNodeType(std::string_view type, const nlohmann::json& properties, const TypeDefinitions* doc);

// A base edge type checks its constraint; a declared edge type admits the end
// types its own lists name, or failing that the first matching edge definition
// of the source node type; ErrUnknownType for any other name. `doc` may be null.
Error ValidateEdgeType(std::string_view edge, std::string_view from, std::string_view to,
                       const TypeDefinitions* doc);

}  // namespace nq::graph
