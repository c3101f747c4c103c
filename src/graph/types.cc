#include "graph/types.h"

#include "graph/text.h"

#include <algorithm>
#include <array>
#include <utility>

namespace nq::graph {

using nlohmann::json;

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
  if (!props.is_object()) return nullptr;
  auto it = props.find(key);
  return it == props.end() ? nullptr : &*it;
}

Error NotAString(const char* key) { return Errorf("property {} must be a string", Quote(key)); }

Error RequireString(const json& props, const char* key) {
  const json* v = Find(props, key);
  if (!v || v->is_null()) return Errorf("property {} is required", Quote(key));
  if (!v->is_string()) return NotAString(key);
  if (v->get_ref<const std::string&>().empty()) return Errorf("property {} must not be empty", Quote(key));
  return {};
}

Error OptionalString(const json& props, const char* key) {
  const json* v = Find(props, key);
  if (v && !v->is_null() && !v->is_string()) return NotAString(key);
  return {};
}

Error NotOneOf(const char* key, const Allowed& allowed, const std::string& got) {
  return Errorf("property {} must be one of {}, got {}", Quote(key), ListText(allowed), Quote(got));
}

bool Contains(const Allowed& allowed, std::string_view v) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

Error RequireStringEnum(const json& props, const char* key, const Allowed& allowed) {
  if (Error e = RequireString(props, key)) return e;
  const auto& v = props.at(key).get_ref<const std::string&>();
  return Contains(allowed, v) ? Error() : NotOneOf(key, allowed, v);
}

// Absent, null and empty pass and leave `out` empty.
Error OptionalStringEnum(const json& props, const char* key, const Allowed& allowed, std::string& out) {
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

const Allowed kArtifactTypes = {"hash", "file_path", "registry_key"};
const Allowed kHashTypes = {"md5", "sha1", "sha256", "sha512"};
const Allowed kIndicatorTypes = {"ip", "domain", "url", "email", "cidr"};
const Allowed kDetectionTypes = {"yara_rule", "sigma_rule", "ioc_list", "report", "network_signature"};
const Allowed kProductTypes = {"os",     "application", "library", "framework", "firmware",
                               "browser", "plugin",      "service", "other"};

Error ValidateCluster(const json& p) { return RequireString(p, "name"); }

Error ValidateHbi(const json& p) {
  if (Error e = RequireString(p, "value")) return e;
  std::string artifact;
  if (Error e = OptionalStringEnum(p, "artifact_type", kArtifactTypes, artifact)) return e;
  if (artifact.empty() || artifact == "hash") return RequireStringEnum(p, "hash_type", kHashTypes);
  return {};
}

Error ValidateNbi(const json& p) {
  if (Error e = RequireString(p, "value")) return e;
  return RequireStringEnum(p, "indicator_type", kIndicatorTypes);
}

Error ValidateDetection(const json& p) {
  if (Error e = RequireStringEnum(p, "artifact_type", kDetectionTypes)) return e;
  return RequireString(p, "content");
}

Error ValidateAccount(const json& p) { return RequireString(p, "username"); }

Error ValidateEvent(const json& p) { return RequireString(p, "description"); }

Error ValidateSystem(const json& p) {
  if (Error e = RequireString(p, "hostname")) return e;
  return OptionalString(p, "domain");
}

Error ValidateSoftwareProduct(const json& p) {
  if (Error e = RequireString(p, "name")) return e;
  for (const char* key : {"vendor", "version", "cpe"}) {
    if (Error e = OptionalString(p, key)) return e;
  }
  std::string product_type;
  return OptionalStringEnum(p, "product_type", kProductTypes, product_type);
}

const std::array<std::pair<std::string_view, NodeValidator>, 8> kBaseNodeTypes = {{
    {"cluster", ValidateCluster},
    {"hbi", ValidateHbi},
    {"nbi", ValidateNbi},
    {"detection", ValidateDetection},
    {"account", ValidateAccount},
    {"event", ValidateEvent},
    {"system", ValidateSystem},
    {"software_product", ValidateSoftwareProduct},
}};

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

NodeValidator FindValidator(std::string_view name) {
  for (const auto& [type, validator] : kBaseNodeTypes) {
    if (type == name) return validator;
  }
  return nullptr;
}

}  // namespace

bool IsBaseNodeType(std::string_view name) { return FindValidator(name) != nullptr; }

bool IsBaseEdgeType(std::string_view name) { return FindBaseEdge(name) != nullptr; }

bool IsReservedNodeTypeName(std::string_view name) { return name == "campaign" || name == "insight"; }

bool IsReservedEdgeTypeName(std::string_view name) { return name == "comprises" || name == "documents"; }

std::vector<std::string> BaseEdgeTypeNames() {
  std::vector<std::string> names;
  for (const auto& e : BaseEdges()) names.emplace_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<EdgeConstraint> BaseEdgeConstraintFor(std::string_view name) {
  if (const EdgeConstraint* c = FindBaseEdge(name)) return *c;
  return std::nullopt;
}

Error ValidateEdgeConstraint(std::string_view edge, std::string_view from, std::string_view to) {
  const EdgeConstraint* c = FindBaseEdge(edge);
  if (!c) return ErrUnknownType();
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
  NodeValidator v = FindValidator(type);
  if (!v) return ErrUnknownType();
  return v(properties);
}

}  // namespace nq::graph
