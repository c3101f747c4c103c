#include "graph/typedefs.h"

#include "graph/properties.h"
#include "graph/text.h"
#include "graph/types.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace nq::graph {

using nlohmann::json;
using nlohmann::ordered_json;

const Error& ErrInvalidTypeDefinitions() {
  static const Error e = NewError("invalid type definitions");
  return e;
}

const CustomNodeType* TypeDefinitions::FindNode(std::string_view name) const {
  for (const auto& n : nodes) {
    if (n.name == name) return &n;
  }
  return nullptr;
}

const CustomEdgeType* TypeDefinitions::FindEdge(std::string_view name) const {
  for (const auto& e : edges) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

namespace {

// A list written as null when empty.
template <class T, class F>
ordered_json ListOrNull(const std::vector<T>& items, F&& each) {
  if (items.empty()) return nullptr;
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(each(item));
  return out;
}

ordered_json Text(const std::string& s) { return s; }

}  // namespace

ordered_json TypeDefinitions::ToJson() const {
  ordered_json out = ordered_json::object();
  out["nodes"] = ListOrNull(nodes, [](const CustomNodeType& n) {
    ordered_json o = ordered_json::object();
    o["name"] = n.name;
    o["properties"] = ListOrNull(n.properties, [](const PropertyDef& p) {
      ordered_json po = ordered_json::object();
      po["name"] = p.name;
      po["type"] = p.type;
      if (!p.values.empty()) po["values"] = p.values;
      po["required"] = p.required;
      return po;
    });
    o["edges"] = ListOrNull(n.edges, [](const EdgeDef& d) {
      ordered_json eo = ordered_json::object();
      eo["type"] = d.type;
      eo["targets"] = ListOrNull(d.targets, Text);
      return eo;
    });
    return o;
  });
  out["edges"] = ListOrNull(edges, [](const CustomEdgeType& e) {
    ordered_json o = ordered_json::object();
    o["name"] = e.name;
    if (!e.from.empty()) o["from"] = e.from;
    if (!e.to.empty()) o["to"] = e.to;
    return o;
  });
  return out;
}

namespace {

// The first value in `v` that has no JSON text (NaN, infinities), as its name.
const char* UnsupportedValue(const json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    return nullptr;
  }
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (const char* bad = UnsupportedValue(e)) return bad;
    }
  }
  return nullptr;
}

bool SameKeyIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Decodes the document into the typed form; the first mismatch is kept and
// reported with the path of the member that caused it.
class Reader {
 public:
  Error error;

  // The member of `obj` that a field named `field` takes; the last matching key wins.
  static const json* Member(const json& obj, std::string_view field) {
    const json* found = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (SameKeyIgnoringCase(it.key(), field)) found = &it.value();
    }
    return found;
  }

  bool Mismatch(const json& v, const std::string& path, const char* want) {
    if (!error) error = Errorf("cannot unmarshal {} into {} of type {}", JsonTypeName(v), path, want);
    return false;
  }

  void ReadText(const json* v, const std::string& path, std::string& out) {
    if (!v || v->is_null()) return;
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      Mismatch(*v, path, "string");
    }
  }

  void ReadFlag(const json* v, const std::string& path, bool& out) {
    if (!v || v->is_null()) return;
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      Mismatch(*v, path, "bool");
    }
  }

  template <class T, class F>
  void ReadList(const json* v, const std::string& path, const char* want, std::vector<T>& out, F&& each) {
    if (!v || v->is_null()) return;
    if (!v->is_array()) {
      Mismatch(*v, path, want);
      return;
    }
    out.resize(v->size());
    for (size_t i = 0; i < v->size(); ++i) each((*v)[i], fmt::format("{}[{}]", path, i), out[i]);
  }

  void ReadTexts(const json* v, const std::string& path, std::vector<std::string>& out) {
    ReadList(v, path, "list of strings", out,
             [&](const json& e, const std::string& p, std::string& s) { ReadText(&e, p, s); });
  }

  // An object at `path` (null reads as the empty value).
  bool Object(const json& v, const std::string& path) {
    if (v.is_object()) return true;
    if (!v.is_null()) Mismatch(v, path, "object");
    return false;
  }

  void ReadProperty(const json& v, const std::string& path, PropertyDef& p) {
    if (!Object(v, path)) return;
    ReadText(Member(v, "name"), path + ".name", p.name);
    ReadText(Member(v, "type"), path + ".type", p.type);
    ReadTexts(Member(v, "values"), path + ".values", p.values);
    ReadFlag(Member(v, "required"), path + ".required", p.required);
  }

  void ReadEdgeDef(const json& v, const std::string& path, EdgeDef& d) {
    if (!Object(v, path)) return;
    ReadText(Member(v, "type"), path + ".type", d.type);
    ReadTexts(Member(v, "targets"), path + ".targets", d.targets);
  }

  void ReadNode(const json& v, const std::string& path, CustomNodeType& n) {
    if (!Object(v, path)) return;
    ReadText(Member(v, "name"), path + ".name", n.name);
    ReadList(Member(v, "properties"), path + ".properties", "list of properties", n.properties,
             [&](const json& e, const std::string& p, PropertyDef& d) { ReadProperty(e, p, d); });
    ReadList(Member(v, "edges"), path + ".edges", "list of edge definitions", n.edges,
             [&](const json& e, const std::string& p, EdgeDef& d) { ReadEdgeDef(e, p, d); });
  }

  void ReadEdge(const json& v, const std::string& path, CustomEdgeType& e) {
    if (!Object(v, path)) return;
    ReadText(Member(v, "name"), path + ".name", e.name);
    ReadTexts(Member(v, "from"), path + ".from", e.from);
    ReadTexts(Member(v, "to"), path + ".to", e.to);
  }

  void ReadDocument(const json& v, TypeDefinitions& doc) {
    if (!Object(v, "type_definitions")) return;
    ReadList(Member(v, "nodes"), "nodes", "list of node types", doc.nodes,
             [&](const json& e, const std::string& p, CustomNodeType& n) { ReadNode(e, p, n); });
    ReadList(Member(v, "edges"), "edges", "list of edge types", doc.edges,
             [&](const json& e, const std::string& p, CustomEdgeType& t) { ReadEdge(e, p, t); });
  }
};

const std::vector<std::string> kPropertyTypes = {"string", "int", "bool", "timestamp", "enum"};

Error ValidatePropertyDef(size_t i, size_t j, const PropertyDef& p) {
  if (p.name.empty()) return Errorf("node[{}].properties[{}]: name must not be empty", i, j);
  if (std::find(kPropertyTypes.begin(), kPropertyTypes.end(), p.type) == kPropertyTypes.end()) {
    return Errorf("node[{}].properties[{}] ({}): type {} must be one of {}", i, j, Quote(p.name), Quote(p.type),
                  ListText(kPropertyTypes));
  }
  if (p.type == "enum" && p.values.empty()) {
    return Errorf("node[{}].properties[{}] ({}): enum type requires non-empty values list", i, j, Quote(p.name));
  }
  return {};
}

// A declared type's name: not empty, not a base or reserved name (`taken`),
// not seen before in the same list.
Error CheckTypeName(std::string_view kind, size_t i, const std::string& name, bool taken,
                    std::set<std::string>& seen) {
  if (name.empty()) return Errorf("{}[{}]: name must not be empty", kind, i);
  if (taken) return Errorf("{}[{}]: name {} collides with a base {} type", kind, i, Quote(name), kind);
  if (!seen.insert(name).second) return Errorf("{}[{}]: duplicate {} type name {}", kind, i, kind, Quote(name));
  return {};
}

bool IsKnownTypeReference(const std::string& name, const std::set<std::string>& declared) {
  if (name.empty()) return false;
  return IsBaseNodeType(name) || IsReservedNodeTypeName(name) || declared.count(name) > 0;
}

}  // namespace

Result<TypeDefinitions> ParseTypeDefinitions(const json& stored) {
  if (const char* bad = UnsupportedValue(stored)) {
    return Wrap(Errorf("unsupported value: {}", bad), "marshalling type_definitions: ");
  }
  TypeDefinitions doc;
  Reader reader;
  reader.ReadDocument(stored, doc);
  if (reader.error) return Wrap(reader.error, "unmarshalling type_definitions: ");
  return doc;
}

Error ValidateTypeDefinitions(const TypeDefinitions& doc) {
  std::set<std::string> node_names;
  for (size_t i = 0; i < doc.nodes.size(); ++i) {
    const auto& n = doc.nodes[i];
    bool taken = IsBaseNodeType(n.name) || IsReservedNodeTypeName(n.name);
    if (Error e = CheckTypeName("node", i, n.name, taken, node_names)) return e;
    for (size_t j = 0; j < n.properties.size(); ++j) {
      if (Error e = ValidatePropertyDef(i, j, n.properties[j])) return e;
    }
  }
  std::set<std::string> edge_names;
  for (size_t i = 0; i < doc.edges.size(); ++i) {
    const auto& e = doc.edges[i];
    bool taken = IsBaseEdgeType(e.name) || IsReservedEdgeTypeName(e.name);
    if (Error err = CheckTypeName("edge", i, e.name, taken, edge_names)) return err;
    for (const auto* ends : {&e.from, &e.to}) {
      for (const auto& end : *ends) {
        if (!IsKnownTypeReference(end, node_names)) {
          return Errorf("edge[{}] ({}): endpoint {} is not a base node type or a node type declared in this schema",
                        i, Quote(e.name), Quote(end));
        }
      }
    }
  }
  return {};
}

Error CheckTypeDefinitions(const json& stored) {
  auto doc = ParseTypeDefinitions(stored);
  if (!doc.ok()) return WrapLead(ErrInvalidTypeDefinitions(), "parsing type_definitions: " + doc.error().Message());
  if (Error e = ValidateTypeDefinitions(*doc)) return WrapLead(ErrInvalidTypeDefinitions(), e.Message());
  return {};
}

}  // namespace nq::graph
