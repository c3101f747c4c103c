/*
 * Accepts or refuses a node's properties and an edge's end types, where an empty Error means
 * accepted and the first failure found is the one returned. ValidateNodeType and ValidateEdgeType
 * try the built-in base types first and only then look the name up in the document. For a declared
 * node type, ValidateProperties walks the definitions and passes each present, non-null, non-enum
 * value to ValidatePropertyValueType, which picks the check by the definition's type word. Nothing
 * is kept between calls, so the result depends on the arguments alone.
 */
#include "graph/properties.h"

#include "core/time.h"
#include "graph/text.h"
#include "graph/types.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace nq::graph {

using nlohmann::json;

// nlohmann's three ways of holding a number all give "number", so a message never shows how a
// value is stored.
std::string JsonTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::object: return "object";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "boolean";
    case json::value_t::array: return "array";
    case json::value_t::binary: return "binary";
    case json::value_t::discarded: return "discarded";
  }
  return "unknown";
}

namespace {

Error NotAnInteger(const std::string& key, std::string_view shown) {
  return Errorf("property {} must be an integer, got {}", Quote(key), shown);
}

// Judges the value rather than its storage: 3 and 3.0 pass, 3.5 is refused with its number shown,
// and "3" is refused with the word string.
Error ValidateInt(const std::string& key, const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer: return {};
    case json::value_t::number_unsigned: {
      // Only a number beyond the signed 64-bit range is held unsigned.
      uint64_t u = v.get<uint64_t>();
      // The parser holds non-negative integers as unsigned, so a plain 5 comes here too and
      // passes. 9223372036854775807 is the last value accepted; 9223372036854775808 is refused.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return {};
      return NotAnInteger(key, std::to_string(u));
    }
    case json::value_t::number_float: {
      double d = v.get<double>();
      // Infinity equals its own truncation, so without the isfinite test it would pass as an
      // integer.
      if (std::isfinite(d) && d == std::trunc(d)) return {};
      return NotAnInteger(key, fmt::format("{}", d));
    }
    default: return NotAnInteger(key, JsonTypeName(v));
  }
}

// Expects a non-null value, since a null would be refused as the wrong type. An "enum" definition
// must not come here: it has no branch and would fall through to acceptance, so ValidateProperties
// handles it first.
Error ValidatePropertyValueType(const PropertyDef& def, const json& v) {
  const std::string& key = def.name;
  if (def.type == "int") return ValidateInt(key, v);
  if (def.type == "bool") {
    if (v.is_boolean()) return {};
    return Errorf("property {} must be a boolean, got {}", Quote(key), JsonTypeName(v));
  }
  if (def.type == "string") {
    if (v.is_string()) return {};
    return Errorf("property {} must be a string, got {}", Quote(key), JsonTypeName(v));
  }
  if (def.type == "timestamp") {
    if (!v.is_string()) {
      return Errorf("property {} must be an RFC3339 timestamp string, got {}", Quote(key), JsonTypeName(v));
    }
    const auto& s = v.get_ref<const std::string&>();
    if (!Time::ParseRFC3339(s).ok()) {
      return Errorf("property {} must be an RFC3339 timestamp, got {}", Quote(key), Quote(s));
    }
    return {};
  }
  return {};  // no type, "any" or a type of no known kind: every value passes
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A declared edge type that names end types admits what its lists admit; an
// empty list admits any type on its side.
bool EdgeEndpointsAllow(const CustomEdgeType& e, std::string_view from, std::string_view to) {
  // Two empty lists mean the edge type says nothing about its ends. Without this line they would
  // admit every pair, and the source node's definitions in NodeEdgeDefAllows would never be asked.
  if (e.from.empty() && e.to.empty()) return false;
  return (e.from.empty() || Contains(e.from, from)) && (e.to.empty() || Contains(e.to, to));
}

// The source node type's first edge definition of this edge type decides.
bool NodeEdgeDefAllows(const TypeDefinitions& doc, std::string_view edge, std::string_view from,
                       std::string_view to) {
  const CustomNodeType* node = doc.FindNode(from);
  if (!node) return false;
  for (const auto& def : node->edges) {
    // Returns on the first match, whatever it says: with two definitions of one edge type, targets
    // [a] and then [b], an edge to b is refused.
    if (def.type == edge) return def.targets.empty() || Contains(def.targets, to);
  }
  return false;
}

}  // namespace

Error ValidateProperties(const json& properties, const std::vector<PropertyDef>& defs) {
  for (const auto& def : defs) {
    // Stays null when the property is absent or when properties is not an object, so a non-object
    // fails only if some definition is required.
    const json* v = nullptr;
    if (properties.is_object()) {
      auto it = properties.find(def.name);
      if (it != properties.end()) v = &*it;
    }
    if (def.required) {
      if (!v || v->is_null()) return Errorf("property {} is required", Quote(def.name));
      // Applies to a required property of any declared type, before its type check. Only a string
      // of length zero counts as empty; a blank " " gets past this test.
      if (v->is_string() && v->get_ref<const std::string&>().empty()) {
        return Errorf("property {} must not be empty", Quote(def.name));
      }
    }
    // An optional property may be absent or null, and neither is type-checked.
    if (!v || v->is_null()) continue;
    if (def.type == "enum") {
      if (!v->is_string()) return Errorf("property {} must be a string (enum)", Quote(def.name));
      const auto& s = v->get_ref<const std::string&>();
      // The match is exact, including case, and an empty list of allowed values refuses every
      // string.
      if (!Contains(def.values, s)) {
        return Errorf("property {} value {} is not one of the allowed values {}", Quote(def.name), Quote(s),
                      ListText(def.values));
      }
      continue;
    }
    if (Error e = ValidatePropertyValueType(def, *v)) return e;
  }
  return {};
}

Error ValidateNodeType(std::string_view type, const json& properties, const TypeDefinitions* doc) {
  // Base types come first, so a document that declares the same name cannot replace the built-in
  // rules.
  if (IsBaseNodeType(type)) return ValidateNodeProperties(type, properties);
  if (doc) {
    if (const CustomNodeType* node = doc->FindNode(type)) return ValidateProperties(properties, node->properties);
  }
  return ErrUnknownType();
}

Error ValidateEdgeType(std::string_view edge, std::string_view from, std::string_view to,
                       const TypeDefinitions* doc) {
  if (IsBaseEdgeType(edge)) return ValidateEdgeConstraint(edge, from, to);
  const CustomEdgeType* e = doc ? doc->FindEdge(edge) : nullptr;
  if (!e) return ErrUnknownType();
  // A non-null e implies a non-null doc, which is what allows *doc here. Either source of
  // permission is enough.
  if (EdgeEndpointsAllow(*e, from, to) || NodeEdgeDefAllows(*doc, edge, from, to)) return {};
  // The message shows the edge type's own lists, even if the source node's definition was what
  // refused the target; empty lists here point to that definition.
  return WrapLead(ErrEdgeConstraint(), fmt::format("edge {} does not permit {} -> {} (edge declares from={} to={})",
                                                   Quote(edge), Quote(from), Quote(to), ListText(e->from),
                                                   ListText(e->to)));
}

}  // namespace nq::graph
