// The `TypeDefinitions` document: the node and edge types a tenant (or a
// community or consortium schema) declares on top of the base layer.
//
// Written form (ToJson): keys in the order below; `nodes`, `edges`,
// `properties` and `targets` are always present, null when empty; `values`,
// `from` and `to` are left out when empty. Read form (ParseTypeDefinitions):
// unknown keys are ignored, keys match regardless of ASCII letter case (the
// last matching key wins), a missing or null list is empty, and a null in
// place of a text, flag or entry reads as its empty value.
#pragma once

#include "core/error.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nq::graph {

// "invalid type definitions": a stored document failed to parse or validate.
const Error& ErrInvalidTypeDefinitions();

struct PropertyDef {
  std::string name;
  std::string type;  // string, int, bool, timestamp or enum
  std::vector<std::string> values;  // the allowed values of an enum
  bool required = false;
};

// Lets a declared node type be the source of an edge of declared type `type`.
struct EdgeDef {
  std::string type;
  std::vector<std::string> targets;  // empty: any target
};

struct CustomNodeType {
  std::string name;
  std::vector<PropertyDef> properties;
  std::vector<EdgeDef> edges;
};

struct CustomEdgeType {
  std::string name;
  std::vector<std::string> from;
  std::vector<std::string> to;
};

struct TypeDefinitions {
  std::vector<CustomNodeType> nodes;
  std::vector<CustomEdgeType> edges;

  const CustomNodeType* FindNode(std::string_view name) const;
  const CustomEdgeType* FindEdge(std::string_view name) const;

  nlohmann::ordered_json ToJson() const;
};

// Reads a stored document. Absent (null) yields an empty document; a value
// that is not finite fails "marshalling type_definitions: ..."; a member of the
// wrong kind fails "unmarshalling type_definitions: ...".
Result<TypeDefinitions> ParseTypeDefinitions(const nlohmann::json& stored);

// Checks names, collisions with the base and reserved names, duplicates,
// property kinds and edge endpoints; the first failure is the answer.
Error ValidateTypeDefinitions(const TypeDefinitions& doc);

// What storing a document runs: ParseTypeDefinitions then
// ValidateTypeDefinitions, each failure wrapped in ErrInvalidTypeDefinitions
// ("invalid type definitions: parsing type_definitions: <why>" and
// "invalid type definitions: <why>").
Error CheckTypeDefinitions(const nlohmann::json& stored);

}  // namespace nq::graph
