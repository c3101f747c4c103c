/*
 * Answers questions about the base node and edge types from two constant tables, one with property
 * rules and one with allowed edge ends. A lookup scans its table by exact name and hands back a
 * pointer into it, or nullptr for an unknown name, which the validators turn into ErrUnknownType.
 * Node validation walks the rules of the type in table order and stops at the first failure; an
 * empty Error means the check passed. Nothing writes to the tables after they are built, so the
 * functions need no lock.
 */
#include "graph/types.h"

#include "graph/text.h"

#include <algorithm>
#include <array>
#include <utility>

namespace nq::graph {

using nlohmann::json;

// The error is built on first use and lives until the program ends, so callers share one object
// and may keep the reference.
const Error& ErrUnknownType() {
  static const Error e = NewError("unknown node or edge type");
  return e;
}

const Error& ErrEdgeConstraint() {
  static const Error e = NewError("edge type constraint violated");
  return e;
}

namespace {

using Allowed = std::vector<std::string>;

// The property under `key`, or nullptr when it is absent.
const json* Find(const json& props, const char* key) {
  // Anything but an object, null included, counts as having no keys: required properties then
  // report as missing and optional ones pass.
  if (!props.is_object()) return nullptr;
  auto it = props.find(key);
  // The pointer leads into `props` itself and is good only while the caller's JSON lives
  // unchanged.
  return it == props.end() ? nullptr : &*it;
}

Error NotAString(const char* key) { return Errorf("property {} must be a string", Quote(key)); }

Error RequireString(const json& props, const char* key) {
  const json* v = Find(props, key);
  // Null is treated like a missing key, while "" gets a message of its own below. Text made only
  // of spaces is not empty and passes.
  if (!v || v->is_null()) return Errorf("property {} is required", Quote(key));
  if (!v->is_string()) return NotAString(key);
  if (v->get_ref<const std::string&>().empty()) return Errorf("property {} must not be empty", Quote(key));
  return {};
}

Error OptionalString(const json& props, const char* key) {
  const json* v = Find(props, key);
  // Unlike RequireString, this lets an empty string through.
  if (v && !v->is_null() && !v->is_string()) return NotAString(key);
  return {};
}

Error NotOneOf(const char* key, const Allowed& allowed, const std::string& got) {
  return Errorf("property {} must be one of {}, got {}", Quote(key), ListText(allowed), Quote(got));
}

bool Contains(const Allowed& allowed, std::string_view v) {
  // The comparison is by exact bytes, so "SHA256" does not match "sha256".
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

Error RequireStringEnum(const json& props, const char* key, const Allowed& allowed) {
  if (Error e = RequireString(props, key)) return e;
  // RequireString has just proved that the key exists and holds a string, so neither at() nor
  // get_ref can throw here.
  const auto& v = props.at(key).get_ref<const std::string&>();
  return Contains(allowed, v) ? Error() : NotOneOf(key, allowed, v);
}

// Absent, null and empty pass and leave `out` empty.
Error OptionalStringEnum(const json& props, const char* key, const Allowed& allowed, std::string& out) {
  // Clearing first means that a failed check cannot leave a value from an earlier call in `out`.
  out.clear();
  const json* v = Find(props, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return NotAString(key);
  const auto& s = v->get_ref<const std::string&>();
  if (s.empty()) return {};
  if (!Contains(allowed, s)) return NotOneOf(key, allowed, s);
  out = s;
  return {};
}

// These lists must stay above kBaseRules: statics of one file are initialised in order of
// definition, and the table copies the lists while it is being built.
const Allowed kArtifactTypes = {"hash", "file_path", "registry_key"};
const Allowed kHashTypes = {"md5", "sha1", "sha256", "sha512"};
const Allowed kIndicatorTypes = {"ip", "domain", "url", "email", "cidr"};
const Allowed kDetectionTypes = {"yara_rule", "sigma_rule", "ioc_list", "report", "network_signature"};
const Allowed kProductTypes = {"os",     "application", "library", "framework", "firmware",
                               "browser", "plugin",      "service", "other"};

// The name is a view of a string literal, so it stays valid for the whole run.
struct BaseNodeRules {
  std::string_view type;
  std::vector<PropertyRule> rules;  // in the order they are checked
};

// The checks of each base type, in the order they run: the validators below
// and the form read of the API both take them from here.
const std::array<BaseNodeRules, 8> kBaseRules = {{
    {"cluster", {{"name", true}}},
    {"hbi",
     {{"value", true},
      {"artifact_type", false, kArtifactTypes},
      {"hash_type", true, kHashTypes, PropertyRule::Condition{"artifact_type", {"", "hash"}}}}},
    {"nbi", {{"value", true}, {"indicator_type", true, kIndicatorTypes}}},
    {"detection", {{"artifact_type", true, kDetectionTypes}, {"content", true}}},
    {"account", {{"username", true}}},
    {"event", {{"description", true}}},
    {"system", {{"hostname", true}, {"domain", false}}},
    {"software_product",
     {{"name", true}, {"vendor", false}, {"version", false}, {"cpe", false}, {"product_type", false, kProductTypes}}},
}};

// The text of a string property, empty when absent, null or not a string.
std::string TextOf(const json& props, const std::string& key) {
  // A value of the wrong kind reads as "" here without an error. For hbi that goes unnoticed by no
  // one, because the artifact_type rule stands before the hash_type rule that depends on it and
  // has already refused such a value.
  const json* v = Find(props, key.c_str());
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Error CheckRule(const json& p, const PropertyRule& r) {
  // A rule whose condition does not hold passes without looking at its own property. For an hbi
  // with artifact_type "file_path", hash_type is not checked at all; with artifact_type absent,
  // TextOf gives "", which the condition lists, so hash_type is required.
  if (r.only_when && !Contains(r.only_when->values, TextOf(p, r.only_when->key))) return {};
  const char* key = r.name.c_str();
  if (r.required) return r.values.empty() ? RequireString(p, key) : RequireStringEnum(p, key, r.values);
  if (r.values.empty()) return OptionalString(p, key);
  // OptionalStringEnum also hands back the value, which a pure check has no use for.
  std::string ignored;
  return OptionalStringEnum(p, key, r.values, ignored);
}

const BaseNodeRules* FindRules(std::string_view type) {
  for (const auto& t : kBaseRules) {
    // The table is constant, so this pointer stays valid and BasePropertyRules can pass a part of
    // it on to its callers.
    if (t.type == type) return &t;
  }
  return nullptr;
}


// The two lists of a constraint are the source types first, then the target types. Direction
// matters: "forms" may run from hbi to cluster but not from cluster to hbi.
struct BaseEdge {
  std::string_view name;
  EdgeConstraint constraint;
};

const std::vector<BaseEdge>& BaseEdges() {
  static const std::vector<BaseEdge> edges = {
      {"forms", {{"hbi", "nbi"}, {"cluster"}}},
      {"detects", {{"detection"}, {"cluster", "hbi", "nbi"}}},
      {"observed_on", {{"hbi", "event"}, {"system"}}},
      {"attributed_to", {{"account"}, {"cluster"}}},
      {"performed_by", {{"event"}, {"account"}}},
      {"leads_to", {{"hbi", "nbi"}, {"hbi", "nbi"}}},
      {"related_to", {{"cluster"}, {"cluster"}}},
      {"runs_software", {{"system"}, {"software_product"}}},
  };
  return edges;
}

const EdgeConstraint* FindBaseEdge(std::string_view name) {
  for (const auto& e : BaseEdges()) {
    if (e.name == name) return &e.constraint;
  }
  return nullptr;
}


}  // namespace

bool IsBaseNodeType(std::string_view name) { return FindRules(name) != nullptr; }

const std::vector<PropertyRule>* BasePropertyRules(std::string_view type) {
  const BaseNodeRules* t = FindRules(type);
  return t ? &t->rules : nullptr;
}

std::vector<std::string_view> BaseNodeTypeNames() {
  std::vector<std::string_view> names;
  // The views point at the literals in the table, so they outlive the returned vector.
  for (const auto& t : kBaseRules) names.push_back(t.type);
  return names;
}

bool IsBaseEdgeType(std::string_view name) { return FindBaseEdge(name) != nullptr; }

// These names are in neither base table, so IsBaseNodeType and IsBaseEdgeType answer false for
// them and a caller has to ask about reserved names separately.
bool IsReservedNodeTypeName(std::string_view name) { return name == "campaign" || name == "insight"; }

bool IsReservedEdgeTypeName(std::string_view name) { return name == "comprises" || name == "documents"; }

std::vector<std::string> BaseEdgeTypeNames() {
  std::vector<std::string> names;
  for (const auto& e : BaseEdges()) names.emplace_back(e.name);
  // The table is not kept in alphabetical order: it starts with "forms", while the sorted result
  // starts with "attributed_to".
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<EdgeConstraint> BaseEdgeConstraintFor(std::string_view name) {
  if (const EdgeConstraint* c = FindBaseEdge(name)) return *c;
  return std::nullopt;
}

Error ValidateEdgeConstraint(std::string_view edge, std::string_view from, std::string_view to) {
  const EdgeConstraint* c = FindBaseEdge(edge);
  // Only the base table is consulted, so an edge type declared by a tenant also ends here.
  if (!c) return ErrUnknownType();
  // The source end is checked first. For "forms" from cluster to hbi both ends are wrong, and only
  // the source is reported.
  if (!Contains(c->AllowedFrom, from)) {
    return WrapLead(ErrEdgeConstraint(), fmt::format("{} is not a valid source type for edge {} (allowed: {})",
                                                     Quote(from), Quote(edge), ListText(c->AllowedFrom)));
  }
  if (!Contains(c->AllowedTo, to)) {
    return WrapLead(ErrEdgeConstraint(), fmt::format("{} is not a valid target type for edge {} (allowed: {})",
                                                     Quote(to), Quote(edge), ListText(c->AllowedTo)));
  }
  return {};
}

Error ValidateNodeProperties(std::string_view type, const json& properties) {
  const BaseNodeRules* t = FindRules(type);
  if (!t) return ErrUnknownType();
  for (const PropertyRule& r : t->rules) {
    // An hbi with a value and artifact_type "hash" but no hash_type passes the first two rules and
    // fails on the third, with the message that hash_type is required.
    if (Error e = CheckRule(properties, r)) return e;
  }
  return {};
}

}  // namespace nq::graph
