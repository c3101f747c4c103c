#include "graph/import.h"

#include "core/csv.h"
#include "core/strings.h"
#include "data/gen/graph_node.h"
#include "graph/edge_store.h"
#include "graph/node_store.h"
#include "graph/schema_store.h"
#include "graph/stix/stix.h"
#include "graph/typedefs.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace nq::graph {

namespace {

nlohmann::ordered_json IdList(const std::vector<Uuid>& ids) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Uuid& id : ids) out.push_back(id.String());
  return out;
}

std::string Dashes(std::string s) {
  for (char& ch : s) {
    if (ch == '-') ch = '_';
  }
  return s;
}

std::string Text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The keys copied from a STIX object into its node, in this order.
constexpr std::array<const char*, 29> kCopiedKeys = {
    "name",          "description",       "created",           "modified",
    "valid_from",    "pattern",           "pattern_type",      "indicator_types",
    "identity_class", "is_family",        "malware_types",     "threat_actor_types",
    "sophistication", "resource_level",   "primary_motivation", "roles",
    "goals",         "aliases",           "tool_types",        "tool_version",
    "infrastructure_types", "labels",     "external_references", "kill_chain_phases",
    "created_by_ref", "first_seen",       "last_seen",         "first_observed",
    "last_observed"};

STIXNodeInput MapSTIXNode(const nlohmann::json& obj, const std::string& type, const std::string& id) {
  STIXNodeInput n;
  n.stix_id = id;
  n.tlp = "white";
  n.properties = nlohmann::json::object();
  for (const char* key : kCopiedKeys) {
    auto it = obj.find(key);
    if (it != obj.end() && !it->is_null()) n.properties[key] = *it;
  }
  n.properties["stix_id"] = id;
  if (type == "campaign") {
    n.type_name = "stix_campaign";
  } else if (type == "identity") {
    n.type_name = "account";
    std::string name = Text(obj, "name");
    if (!name.empty()) n.properties["username"] = name;
  } else if (type == "indicator") {
    stix::ParsedPattern p = stix::ParseIndicatorPattern(Text(obj, "pattern"));
    if (p.ok && p.node_type == "nbi") {
      n.type_name = "nbi";
      n.properties["value"] = p.value;
      n.properties["indicator_type"] = (p.indicator_type == "ipv4" || p.indicator_type == "ipv6") ? "ip" : p.indicator_type;
    } else if (p.ok && p.node_type == "hbi") {
      n.type_name = "hbi";
      n.properties["value"] = p.value;
      n.properties["hash_type"] = p.indicator_type;
    } else {
      n.type_name = "indicator";
    }
  } else if (type == "intrusion-set") {
    n.type_name = "cluster";
  } else {
    n.type_name = Dashes(type);
  }
  return n;
}

bool SchemaAdopted(const Context& ctx, const data::Client& db, const Uuid& tenant) {
  auto schema = GetOrCreateSchema(ctx, db, tenant);
  if (!schema.ok()) return false;
  auto active = ActiveVersion(**schema);
  if (!active) return false;
  auto defs = ParseTypeDefinitions(active->TypeDefinitions);
  return defs.ok() && !defs->nodes.empty();
}

}  // namespace

nlohmann::ordered_json BulkResult::ToJson() const {
  nlohmann::ordered_json out;
  out["nodes_created"] = nodes_created();
  out["edges_created"] = edges_created();
  out["node_ids"] = IdList(node_ids);
  out["edge_ids"] = edges_unset ? nlohmann::ordered_json() : IdList(edge_ids);
  if (!errors.empty()) out["errors"] = errors;
  return out;
}

BulkResult BulkImport(const Context& ctx, const data::Client& db, const std::vector<BulkNodeInput>& nodes,
                      const std::vector<BulkEdgeInput>& edges, const ImportTarget& to) {
  BulkResult out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const BulkNodeInput& in = nodes[i];
    if (in.type_name.empty()) {
      out.errors.push_back(fmt::format("node[{}]: type_name is required", i));
      continue;
    }
    NewNode n;
    n.type_name = in.type_name;
    n.tlp = in.tlp;
    n.properties = in.properties;
    n.first_observed = in.first_observed;
    n.last_observed = in.last_observed;
    n.actor = to.actor;
    n.tenant = to.tenant;
    n.source_system = "bulk_import";
    n.followups = to.followups;
    auto node = CreateNode(ctx, db, n);
    if (!node.ok()) {
      out.errors.push_back(fmt::format("node[{}]: {}", i, node.error().Message()));
      continue;
    }
    out.node_ids.push_back((*node)->ID);
    if (!in.semantic_label.empty()) {
      auto set = db.GraphNode().UpdateOneID((*node)->ID).SetSemanticLabel(in.semantic_label).Save(ctx);
      if (!set.ok()) {
        out.errors.push_back(fmt::format("node[{}]: semantic_label set failed: {}", i, set.error().Message()));
      }
    }
  }
  for (size_t i = 0; i < edges.size(); ++i) {
    const BulkEdgeInput& in = edges[i];
    if (in.type_name.empty()) {
      out.errors.push_back(fmt::format("edge[{}]: type_name is required", i));
      continue;
    }
    auto from = Uuid::Parse(in.from_node_id);
    if (!from.ok()) {
      out.errors.push_back(fmt::format("edge[{}]: invalid from_node_id", i));
      continue;
    }
    auto target = Uuid::Parse(in.to_node_id);
    if (!target.ok()) {
      out.errors.push_back(fmt::format("edge[{}]: invalid to_node_id", i));
      continue;
    }
    NewEdge e;
    e.actor = to.actor;
    e.tenant = to.tenant;
    e.from = *from;
    e.to = *target;
    e.type_name = in.type_name;
    e.confidence = in.confidence;
    e.source_type = in.source_type;
    e.properties = in.properties;
    auto edge = CreateEdge(ctx, db, e);
    if (!edge.ok()) {
      out.errors.push_back(fmt::format("edge[{}]: {}", i, edge.error().Message()));
      continue;
    }
    out.edge_ids.push_back((*edge)->ID);
  }
  return out;
}

void ImportCSVNode(const Context& ctx, const data::Client& db, const CsvNodeRow& row, const ImportTarget& to,
                   BulkResult& out) {
  RawNodeOptions opts;
  opts.source_system = "bulk_import";
  opts.followups = to.followups;
  auto node = CreateNodeRaw(ctx, db, row.node.type_name, row.node.tlp, row.node.properties, to.actor, to.tenant, opts);
  if (!node.ok()) {
    out.errors.push_back(fmt::format("row[{}]: {}", row.row, node.error().Message()));
    return;
  }
  out.node_ids.push_back((*node)->ID);
}

BulkResult BulkImportCSVNodes(const Context& ctx, const data::Client& db, const std::vector<CsvNodeRow>& rows,
                              const ImportTarget& to) {
  BulkResult out;
  out.edges_unset = true;
  for (const CsvNodeRow& row : rows) ImportCSVNode(ctx, db, row, to, out);
  return out;
}

Error ParseCSVNodes(std::string_view file, std::vector<std::string>& errors,
                    const std::function<void(const CsvNodeRow&)>& emit) {
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  if (file.substr(0, kBOM.size()) == kBOM) file.remove_prefix(kBOM.size());
  CsvOptions opts;
  opts.trim_leading_space = true;
  CsvReader reader(file, opts);
  std::vector<std::string> header;
  if (Error e = reader.Read(header)) {
    return NewError(ErrorKind::kInvalidInput, "could not read CSV header: " + e.Message());
  }
  for (std::string& cell : header) cell = strings::Lower(strings::Trim(cell));
  int type_col = -1;
  int tlp_col = -1;
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] == "type_name" || header[i] == "type") type_col = static_cast<int>(i);
    if (header[i] == "tlp") tlp_col = static_cast<int>(i);
  }
  if (type_col < 0) return NewError(ErrorKind::kInvalidInput, "CSV must have a 'type_name' or 'type' column");

  std::vector<std::string> record;
  CsvNodeRow row;
  for (int n = 2;; ++n) {
    Error e = reader.Read(record);
    if (e.Is(CsvEOF())) break;
    if (e) {
      errors.push_back(fmt::format("row[{}]: {}", n, e.Message()));
      continue;
    }
    row.row = n;
    row.node.type_name = std::string(strings::Trim(record[type_col]));
    if (row.node.type_name.empty()) {
      errors.push_back(fmt::format("row[{}]: type_name is empty", n));
      continue;
    }
    row.node.tlp = tlp_col >= 0 ? std::string(strings::Trim(record[tlp_col])) : std::string();
    if (row.node.tlp.empty()) row.node.tlp = "white";
    row.node.properties = nlohmann::json::object();
    for (size_t i = 0; i < record.size() && i < header.size(); ++i) {
      if (static_cast<int>(i) == type_col || static_cast<int>(i) == tlp_col) continue;
      std::string_view v = strings::Trim(record[i]);
      if (v.empty()) continue;
      row.node.properties[header[i]] = std::string(v);
    }
    emit(row);
  }
  return Error();
}

STIXMapping MapSTIXObjects(const Context& ctx, const data::Client& db, const std::vector<nlohmann::json>& objects,
                           const Uuid& tenant) {
  STIXMapping out;
  for (const nlohmann::json& obj : objects) {
    if (!obj.is_object()) continue;
    const std::string type = Text(obj, "type");
    const std::string id = Text(obj, "id");
    if (type.empty() || type == "bundle" || type == "sighting" || type == "language-content" ||
        type == "marking-definition") {
      continue;
    }
    if (type == "relationship") {
      STIXRelInput r;
      r.stix_id = id;
      r.source_ref = Text(obj, "source_ref");
      r.target_ref = Text(obj, "target_ref");
      const std::string rel = Text(obj, "relationship_type");
      r.type_name = rel == "attributed-to" ? "stix_attributed_to" : Dashes(rel);
      out.rels.push_back(std::move(r));
      continue;
    }
    out.nodes.push_back(MapSTIXNode(obj, type, id));
  }
  out.schema_adopted = SchemaAdopted(ctx, db, tenant);
  return out;
}

STIXImportResult BulkImportSTIX(const Context& ctx, const data::Client& db, const std::vector<STIXNodeInput>& nodes,
                                const std::vector<STIXRelInput>& rels, const ImportTarget& to,
                                const std::string& source_system) {
  STIXImportResult out;
  RawNodeOptions opts;
  opts.source_system = source_system.empty() ? "bulk_import" : source_system;
  opts.followups = to.followups;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const STIXNodeInput& in = nodes[i];
    auto node = CreateNodeRaw(ctx, db, in.type_name, in.tlp, in.properties, to.actor, to.tenant, opts);
    if (!node.ok()) {
      out.result.errors.push_back(fmt::format("object[{}] ({}): {}", i, in.stix_id, node.error().Message()));
      continue;
    }
    out.node_of_stix_id[in.stix_id] = (*node)->ID;
    out.result.node_ids.push_back((*node)->ID);
  }
  for (size_t i = 0; i < rels.size(); ++i) {
    const STIXRelInput& r = rels[i];
    auto src = out.node_of_stix_id.find(r.source_ref);
    auto dst = out.node_of_stix_id.find(r.target_ref);
    if (src == out.node_of_stix_id.end() || dst == out.node_of_stix_id.end()) {
      out.result.errors.push_back(fmt::format(
          "relationship[{}]: source or target not found in bundle (source={}, target={})", i, r.source_ref,
          r.target_ref));
      continue;
    }
    auto edge = CreateEdgeRaw(ctx, db, to.actor, to.tenant, src->second, dst->second, r.type_name);
    if (!edge.ok()) {
      out.result.errors.push_back(fmt::format("relationship[{}]: {}", i, edge.error().Message()));
      continue;
    }
    out.result.edge_ids.push_back((*edge)->ID);
  }
  return out;
}

}  // namespace nq::graph
