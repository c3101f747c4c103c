/*
 * Turns CVE ids into "vulnerability" nodes of a tenant's graph and joins them to the systems that
 * report them. Both batch calls, one fed with records and one with the ids found on systems, first
 * make sure the tenant's schema declares the node type, then look up each id in trimmed upper case
 * and create a node when none is found. A failure of the schema step or of loading the systems
 * ends the call. A failure on a single id or edge becomes a warning and the loop goes on, so a
 * successful result may cover partial work.
 */
#include "vulns/ingest.h"

#include "catalog/builtin.h"
#include "core/strings.h"
#include "data/client.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/graph_schema.h"
#include "data/gen/graph_schema_version.h"
#include "data/gen/tenant.h"
#include "data/intercept.h"
#include "graph/edge_store.h"
#include "graph/node_store.h"
#include "graph/schema_store.h"
#include "graph/schema_versions.h"
#include "graph/typedefs.h"
#include "graph/types.h"
#include "inventory/node_keys.h"

#include <fmt/format.h>

#include <map>
#include <set>

namespace nq::vulnfeed {
namespace {

namespace gn = data::graphnode;
namespace ge = data::graphedge;
using nlohmann::json;
using strings::Trim;
using strings::Upper;

// Entries without a string name are skipped, and anything but an array gives an empty set, so a
// malformed list reads as declaring nothing.
std::set<std::string> NameSet(const json& list) {
  std::set<std::string> out;
  if (!list.is_array()) return out;
  for (const json& d : list) {
    if (d.is_object() && d.contains("name") && d["name"].is_string()) out.insert(d["name"].get<std::string>());
  }
  return out;
}

// Whether the tenant's active version declares the node type.
Result<bool> NodeTypeAllowed(const Context& ctx, const data::Client& db, const std::string& type, const Uuid& tenant) {
  // Base types are accepted before the schema is loaded. Further down, a tenant without an active
  // version, or with an empty one, counts as not declaring the type, which makes MergeSchema
  // publish.
  if (graph::IsBaseNodeType(type)) return true;
  auto schema = graph::GetOrCreateSchema(ctx, db, tenant);
  if (!schema.ok()) return schema.error();
  auto active = graph::ActiveVersion(**schema);
  if (!active || !active->TypeDefinitions.is_object() || active->TypeDefinitions.empty()) return false;
  auto defs = graph::ParseTypeDefinitions(active->TypeDefinitions);
  if (!defs.ok()) return defs.error();
  return defs->FindNode(type) != nullptr;
}

// The name is the UTC time to the second with zero-padded fields, so names sort by time: 2 January
// 2025, 03:04:05 gives vulnfeed-20250102030405.
std::string VersionName() {
  auto c = Time::Now().UTC().ToCivil();
  return fmt::format("vulnfeed-{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Returns false without publishing when the type is already allowed, so it can run before every
// batch. Otherwise it takes the active definitions, adds what the extension has beyond them, and
// publishes the result as a new version. The check and the publishing are separate steps, which is
// why EnsureVulnSchema holds the tenant's lock around the whole call.
Result<bool> MergeSchema(const Context& ctx, const Writer& w) {
  const data::Client& db = *w.db;
  auto allowed = NodeTypeAllowed(ctx, db, "vulnerability", w.tenant);
  if (!allowed.ok()) return Wrap(allowed.error(), "checking whether vulnerability is allowed: ");
  if (*allowed) return false;
  auto schema = graph::GetOrCreateSchema(ctx, db, w.tenant);
  if (!schema.ok()) return Wrap(schema.error(), "loading tenant schema: ");
  // Both lists start as arrays so that the push_back below works for a tenant that has no active
  // version yet.
  json merged{{"nodes", json::array()}, {"edges", json::array()}};
  if (auto active = graph::ActiveVersion(**schema);
      active && active->TypeDefinitions.is_object() && !active->TypeDefinitions.empty()) {
    for (const char* k : {"nodes", "edges"}) {
      // The new version takes the place of the active one, so the tenant's own types must be
      // copied into it or they would drop out of the schema.
      if (active->TypeDefinitions.contains(k) && active->TypeDefinitions[k].is_array()) merged[k] = active->TypeDefinitions[k];
    }
  }
  const json ext = community::VulnSoftwareExtension();
  if (!ext.is_object() || !ext.contains("type_definitions") || !ext["type_definitions"].is_object()) {
    return NewError("Vulnerabilities & Software extension has no type_definitions");
  }
  const json& defs = ext["type_definitions"];
  for (const char* k : {"nodes", "edges"}) {
    const std::set<std::string> present = NameSet(merged[k]);
    if (!defs.contains(k) || !defs[k].is_array()) continue;
    for (const json& d : defs[k]) {
      if (!d.is_object() || !d.contains("name") || !d["name"].is_string()) continue;
      // The tenant's own definition wins over the extension's. With "system" present and an
      // extension holding "system" and "vulnerability", just "vulnerability" is appended.
      if (present.count(d["name"].get<std::string>())) continue;
      merged[k].push_back(d);
    }
  }
  // Parsing and validation come before CreateVersion, so a merge that does not hold together
  // returns an error and leaves no new version behind.
  auto parsed = graph::ParseTypeDefinitions(merged);
  if (!parsed.ok()) return Wrap(parsed.error(), "parsing merged type_definitions: ");
  if (Error e = graph::ValidateTypeDefinitions(*parsed)) return Wrap(e, "merged schema is invalid, refusing to publish: ");
  auto version = graph::CreateVersion(db, ctx, (*schema)->ID, VersionName(), w.user, w.tenant);
  if (!version.ok()) return Wrap(version.error(), "creating schema version: ");
  auto written = graph::UpdateVersionTypeDefs(db, ctx, (*version)->ID, merged, w.user, w.tenant);
  if (!written.ok()) return Wrap(written.error(), "writing merged type_definitions: ");
  // Publishing comes last: if creating or filling the version fails, the call has returned before
  // this point and the version is not activated.
  if (Error e = graph::PublishVersion(db, ctx, (*version)->ID, w.user, w.user, w.tenant)) {
    return Wrap(e, "activating schema version: ");
  }
  return true;
}

graph::RawNodeOptions VulnOptions(const Writer& w) {
  graph::RawNodeOptions o;
  o.source_system = "feed_poller";
  o.followups = w.followups;
  return o;
}

}  // namespace

nlohmann::ordered_json LinkResult::ToJson() const {
  nlohmann::ordered_json j{{"systems_scanned", SystemsScanned}, {"distinct_cves", DistinctCVEs},
                           {"vulns_created", VulnsCreated},     {"edges_created", EdgesCreated},
                           {"edges_existing", EdgesExisting}};
  // The key is left out when there are no warnings, so readers must take its absence as an empty
  // list.
  if (!Warnings.empty()) j["warnings"] = Warnings;
  return j;
}

Result<bool> EnsureVulnSchema(const Context& ctx, const Writer& w) {
  if (!w.gate) return MergeSchema(ctx, w);
  // The check for the type happens under the lock, so of two calls for one tenant the second finds
  // the version the first published and returns false. Tenants that share a stripe also wait for
  // each other.
  MutexLock lk(w.gate->For(w.tenant));
  return MergeSchema(ctx, w);
}

// The match is exact, so callers pass the id trimmed and in upper case. An ok result may hold a
// null pointer, meaning no such node; callers test for the error first and the pointer second. The
// query sets no order, so with several matches any one of them may come back.
Result<std::shared_ptr<data::GraphNode>> FindVuln(const Context& ctx, const data::Client& db, const std::string& id,
                                                  const Uuid& tenant) {
  auto rows = db.GraphNode()
                  .Query()
                  .Where({gn::Org.HasWith({data::tenant::ID(tenant)}), gn::TypeName.EQ("vulnerability"),
                          inventory::PropertyIs(inventory::kCveID, id)})
                  .Limit(1)
                  .All(data::intercept::WithDrafts(ctx));
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::shared_ptr<data::GraphNode>();
  return rows->front();
}

// Type and direction both count: an edge from A to B does not stand in for one from B to A. An
// edge that exists is left as it is; the given confidence and properties are used for a new one
// alone.
Result<bool> EnsureEdge(const Context& ctx, const Writer& w, const std::string& type, const Uuid& from, const Uuid& to,
                        const std::string& confidence, const json& properties) {
  auto found = w.db->GraphEdge()
                   .Query()
                   .Where({ge::TypeName.EQ(type), ge::Org.HasWith({data::tenant::ID(w.tenant)}),
                           ge::FromNode.HasWith({gn::ID(from)}), ge::ToNode.HasWith({gn::ID(to)})})
                   .Exist(data::intercept::WithDrafts(ctx));
  if (!found.ok()) return found.error();
  if (*found) return false;
  graph::NewEdge e;
  e.actor = w.user;
  e.tenant = w.tenant;
  e.from = from;
  e.to = to;
  e.type_name = type;
  e.confidence = confidence;
  e.source_type = "system";
  e.properties = properties;
  auto made = graph::CreateEdge(ctx, *w.db, e);
  if (!made.ok()) return made.error();
  return true;
}

// Makes no check for an existing node, so callers run FindVuln first, and EnsureVulnSchema before
// that. The properties must carry the id in the form FindVuln searches for, or later calls will
// not find this node.
Result<Uuid> CreateVuln(const Context& ctx, const Writer& w, const json& properties) {
  auto n = graph::CreateNodeRaw(ctx, *w.db, "vulnerability", "green", properties, w.user, w.tenant, VulnOptions(w));
  if (!n.ok()) return n.error();
  return (*n)->ID;
}

Result<IngestResult> Ingest(const Context& ctx, const std::vector<Record>& records, const Writer& w) {
  IngestResult r;
  // An empty batch returns before the schema step, so it cannot cause a new schema version.
  if (records.empty()) return r;
  auto activated = EnsureVulnSchema(ctx, w);
  if (!activated.ok()) return Wrap(activated.error(), "ensuring the vulnerability schema: ");
  r.SchemaActivated = *activated;
  for (const Record& rec : records) {
    // " cve-2024-0001 " becomes "CVE-2024-0001". A blank id is skipped without a warning.
    const std::string id = Upper(Trim(rec.CVEID));
    if (id.empty()) continue;
    auto found = FindVuln(ctx, *w.db, id, w.tenant);
    if (!found.ok()) {
      r.Warnings.push_back(fmt::format("{}: {}", id, found.error().Message()));
      continue;
    }
    json props = rec.NodeProperties();
    if (*found) {
      json merged = (*found)->Properties.is_object() ? (*found)->Properties : json::object();
      // Record values overwrite stored ones and other stored keys survive: {a:1, b:2} refreshed
      // with {b:3} becomes {a:1, b:3}. The last-observed time moves even when no property changed.
      for (auto& [k, v] : props.items()) merged[k] = v;
      Error e = w.db->GraphNode().UpdateOneID((*found)->ID).SetProperties(merged).SetLastObserved(Time::Now().UTC()).Exec(ctx);
      if (e) {
        r.Warnings.push_back(fmt::format("{}: {}", id, e.Message()));
      } else {
        ++r.Updated;
      }
      continue;
    }
    auto made = CreateVuln(ctx, w, props);
    if (!made.ok()) {
      r.Warnings.push_back(fmt::format("{}: {}", id, made.error().Message()));
    } else {
      ++r.Created;
    }
  }
  return r;
}

// Works in two phases: the comma-separated lists are first grouped by CVE id, then each id is
// resolved to one node and joined to its systems. An id reported by fifty systems thus costs one
// node lookup and at most one new node.
Result<LinkResult> LinkReportedCVEs(const Context& ctx, const RecordLookup& lookup, const Writer& w) {
  LinkResult r;
  auto systems = w.db->GraphNode()
                     .Query()
                     .Where({gn::Org.HasWith({data::tenant::ID(w.tenant)}), gn::TypeName.EQ("system"),
                             inventory::PropertyNotEmpty("reported_cves")})
                     .All(data::intercept::WithDrafts(ctx));
  if (!systems.ok()) return Wrap(systems.error(), "loading systems with reported CVEs: ");
  if (systems->empty()) return r;
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::shared_ptr<data::GraphNode>>> by_id;
  for (const auto& s : *systems) {
    auto it = s->Properties.is_object() ? s->Properties.find("reported_cves") : s->Properties.end();
    if (it == s->Properties.end() || !it->is_string()) continue;
    std::string_view list = it->get_ref<const std::string&>();
    size_t start = 0;
    // The bound includes the size, so a trailing comma yields one last empty piece instead of an
    // out-of-range substr. "cve-1, ,CVE-2" is cut at starts 0, 6 and 8, giving CVE-1, a blank that
    // is dropped, and CVE-2.
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      std::string id = Upper(Trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
      if (!id.empty()) {
        auto [slot, fresh] = by_id.try_emplace(id);
        // `order` keeps ids as first seen, where the map would sort them. A system that names an
        // id twice is listed twice; its second edge then counts as existing.
        if (fresh) order.push_back(id);
        slot->second.push_back(s);
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  r.SystemsScanned = static_cast<int64_t>(systems->size());
  r.DistinctCVEs = static_cast<int64_t>(order.size());
  auto activated = EnsureVulnSchema(ctx, w);
  if (!activated.ok()) return Wrap(activated.error(), "ensuring the vulnerability schema: ");
  for (const std::string& id : order) {
    auto found = FindVuln(ctx, *w.db, id, w.tenant);
    if (!found.ok()) {
      r.Warnings.push_back(fmt::format("{}: {}", id, found.error().Message()));
      continue;
    }
    Uuid vuln;
    if (*found) {
      vuln = (*found)->ID;
    } else {
      // Fallback when no record is to be had. A record that is found replaces these properties
      // entirely; a miss adds a warning, while an absent lookup function adds none.
      json props{{"cve_id", id}};
      if (lookup) {
        auto [rec, ok] = lookup(ctx, id);
        if (ok) {
          props = rec.NodeProperties();
        } else {
          r.Warnings.push_back(id + ": no feed record; created with id only");
        }
      }
      auto made = CreateVuln(ctx, w, props);
      if (!made.ok()) {
        r.Warnings.push_back(fmt::format("{}: {}", id, made.error().Message()));
        // Without a node there is nothing to link, so the edges of this id are skipped too.
        continue;
      }
      vuln = *made;
      ++r.VulnsCreated;
    }
    for (const auto& sys : by_id[id]) {
      // The edge runs from the vulnerability to the system. One that fails costs a warning, and
      // the remaining systems are still tried.
      auto made = EnsureEdge(ctx, w, "exposes", vuln, sys->ID);
      if (!made.ok()) {
        std::string host;
        if (sys->Properties.is_object() && sys->Properties.contains("hostname")) {
          const json& h = sys->Properties["hostname"];
          host = h.is_string() ? h.get<std::string>() : h.dump();
        }
        r.Warnings.push_back(fmt::format("{} -> {}: {}", id, host, made.error().Message()));
      } else if (*made) {
        ++r.EdgesCreated;
      } else {
        ++r.EdgesExisting;
      }
    }
  }
  return r;
}

}  // namespace nq::vulnfeed
