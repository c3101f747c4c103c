/*
 * Turns validated indicators into graph nodes of a tenant and ties those of one malware family
 * together. IngestIOC handles a single indicator: validate, stamp, look for an existing node,
 * create. LinkByMalwareFamily then works on a batch of nodes, finding or making one cluster per
 * family and adding the edges that are not there yet. Both rest on the property predicates, which
 * phrase a JSON look-up for the database in use, and the existence checks run with drafts
 * included. Writes go through the graph functions with the Sink's client.
 */
#include "feeds/ingest.h"

#include "core/kvlog.h"
#include "data/client.h"
#include "data/gen/graph_edge.h"
#include "data/gen/tenant.h"
#include "data/intercept.h"
#include "data/sql/dialect.h"
#include "feeds/result.h"
#include "feeds/validate.h"
#include "graph/edge_store.h"
#include "graph/node_store.h"

#include <map>

namespace nq::feeds {
namespace {

namespace gn = data::graphnode;
namespace ge = data::graphedge;

gn::Pred OwnedBy(const Uuid& tenant) { return gn::Org.HasWith({data::tenant::ID(tenant)}); }

graph::RawNodeOptions NodeOptions(const Sink& sink, std::string label) {
  graph::RawNodeOptions o;
  o.semantic_label = std::move(label);
  o.source_system = kSourceSystem;
  o.followups = sink.followups;
  return o;
}

}  // namespace

// The value is bound as an argument, but the key becomes part of the SQL text and is captured as a
// bare pointer. Pass a string literal: it has to outlive the predicate, which builds its SQL only
// when the query does.
gn::Pred PropertyIs(const char* key, std::string value) {
  return gn::Pred{[key, value = std::move(value)](data::sql::Selector& s) {
    data::sql::Frag f;
    const std::string col = s.C(gn::FieldProperties);
    if (s.dialect() == data::sql::Dialect::Postgres) {
      // For the key "value" this reads (column ->> 'value') = argument; ->> yields text, which
      // matches the bound string. The text has to keep the form of the index expression, or the
      // database may stop using the index.
      f.Raw("(" + col + " ->> '" + key + "') = ").Arg(value);
    } else {
      f.Raw("json_extract(" + col + ", '$." + key + "') = ").Arg(value);
    }
    s.Where(std::move(f));
  }};
}

// The values must not be empty, as IN () is a syntax error in Postgres. The key follows the same
// rule as in PropertyIs.
gn::Pred PropertyIn(const char* key, std::vector<std::string> values) {
  return gn::Pred{[key, values = std::move(values)](data::sql::Selector& s) {
    data::sql::Frag f;
    const std::string col = s.C(gn::FieldProperties);
    if (s.dialect() == data::sql::Dialect::Postgres) {
      f.Raw("(" + col + " ->> '" + key + "') IN (");
    } else {
      f.Raw("json_extract(" + col + ", '$." + key + "') IN (");
    }
    // The separator goes before each value but the first, so two values give IN (a, b) with both
    // bound as arguments.
    for (size_t i = 0; i < values.size(); ++i) f.Raw(i ? ", " : "").Arg(values[i]);
    f.Raw(")");
    s.Where(std::move(f));
  }};
}

bool EdgeExists(const Context& ctx, const data::Client& db, const std::string& type, const Uuid& tenant,
                const Uuid& from, const Uuid& to) {
  auto n = db.GraphEdge()
               .Query()
               .Where({ge::TypeName.EQ(type), ge::Org.HasWith({data::tenant::ID(tenant)}),
                       ge::FromNode.HasWith({gn::ID(from)}), ge::ToNode.HasWith({gn::ID(to)})})
               .Exist(data::intercept::WithDrafts(ctx));
  // A failed query reads as no edge, so LinkByMalwareFamily goes on to try the create and logs
  // that failure if it comes.
  return n.ok() && *n;
}

Result<bool> NodeExists(const Context& ctx, const data::Client& db, const std::string& type, const std::string& value,
                        const Uuid& tenant) {
  // An empty value counts as not held and costs no query; otherwise nodes with an empty property
  // would match each other.
  if (value.empty()) return false;
  return db.GraphNode()
      .Query()
      .Where({OwnedBy(tenant), gn::TypeName.EQ(type), PropertyIs("value", value)})
      .Exist(data::intercept::WithDrafts(ctx));
}

Result<bool> STIXIDExists(const Context& ctx, const data::Client& db, const std::string& id, const Uuid& tenant) {
  if (id.empty()) return false;
  return db.GraphNode().Query().Where({OwnedBy(tenant), PropertyIs("stix_id", id)}).Exist(data::intercept::WithDrafts(ctx));
}

Result<NodePtr> IngestIOC(const Context& ctx, const Sink& sink, const std::string& type, const std::string& tlp,
                          const std::string& semantic_label, nlohmann::json& props, const Uuid& tenant) {
  if (Error e = ValidateIOCValue(type, props)) return Wrap(e, "validation: ");
  StampTimestamps(props);
  // Read from props after validation and stamping, so the look-up compares the value that is about
  // to be stored. Props without a text value skip the duplicate check.
  auto v = props.find("value");
  if (v != props.end() && v->is_string()) {
    // A failed look-up lets the create go ahead.
    auto held = NodeExists(ctx, *sink.db, type, v->get<std::string>(), tenant);
    if (held.ok() && *held) return NodePtr();
  }
  return graph::CreateNodeRaw(ctx, *sink.db, type, tlp, props, Uuid(), tenant, NodeOptions(sink, semantic_label));
}

Result<NodePtr> FindOrCreateCluster(const Context& ctx, const Sink& sink, const std::string& family,
                                    const Uuid& tenant, bool& created) {
  // Cleared up front and set only after the create succeeds, so a caller never counts a cluster
  // that was found or that failed.
  created = false;
  auto found = sink.db->GraphNode()
                   .Query()
                   .Where({OwnedBy(tenant), gn::TypeName.EQ("cluster"), PropertyIs("name", family)})
                   .Limit(1)
                   .All(data::intercept::WithDrafts(ctx));
  if (found.ok() && !found->empty()) return found->front();
  nlohmann::json props{{"name", family}, {"source", "feed-auto"}};
  StampTimestamps(props);
  auto node = graph::CreateNodeRaw(ctx, *sink.db, "cluster", "white", props, Uuid(), tenant, NodeOptions(sink, ""));
  if (!node.ok()) return node.error();
  created = true;
  return *node;
}

LinkCounts LinkByMalwareFamily(const Context& ctx, const Sink& sink, const std::vector<IngestedNode>& batch,
                               const Uuid& tenant) {
  // Families are grouped by exact text, so two spellings that differ in case get separate
  // clusters. Nodes without a family and null nodes drop out here, which lets the loops below use
  // the pointers unchecked.
  std::map<std::string, std::vector<NodePtr>> groups;
  for (const IngestedNode& n : batch) {
    if (!n.family.empty() && n.node) groups[n.family].push_back(n.node);
  }
  LinkCounts c;
  const data::Client& db = *sink.db;
  for (const auto& [family, nodes] : groups) {
    bool created = false;
    auto cluster = FindOrCreateCluster(ctx, sink, family, tenant, created);
    if (!cluster.ok()) {
      kvlog::Error("feeds: failed to find/create cluster", {{"family", family}, {"error", cluster.error().Message()}});
      // One family's failure does not stop the others; its nodes stay unlinked in this run.
      continue;
    }
    const Uuid cid = (*cluster)->ID;
    std::vector<NodePtr> hashes, network;
    for (const NodePtr& n : nodes) {
      if (!EdgeExists(ctx, db, "forms", tenant, n->ID, cid)) {
        auto e = graph::CreateEdgeRaw(ctx, db, Uuid(), tenant, n->ID, cid, "forms");
        if (e.ok()) {
          ++c.forms;
        } else {
          kvlog::Error("feeds: failed to create forms edge",
                       {{"node", n->ID.String()}, {"cluster", cid.String()}, {"error", e.error().Message()}});
        }
      }
      // Sorting by type stands outside the edge check, so a node whose "forms" edge exists already
      // or could not be made still takes part in the pairing below. Nodes of other types get only
      // the "forms" edge.
      if (n->TypeName == "hbi") hashes.push_back(n);
      if (n->TypeName == "nbi") network.push_back(n);
    }
    graph::RawEdgeOptions leads;
    leads.semantic_label = "associated_infrastructure";
    // Pairs every hash with every network indicator of the family in this batch: 3 hashes and 2
    // addresses mean 6 look-ups and up to 6 edges. The work grows with the product, and nodes from
    // earlier batches are not paired.
    for (const NodePtr& h : hashes) {
      for (const NodePtr& n : network) {
        if (EdgeExists(ctx, db, "leads_to", tenant, h->ID, n->ID)) continue;
        auto e = graph::CreateEdgeRaw(ctx, db, Uuid(), tenant, h->ID, n->ID, "leads_to", leads);
        if (e.ok()) {
          ++c.leads_to;
        } else {
          kvlog::Error("feeds: failed to create leads_to edge",
                       {{"from", h->ID.String()}, {"to", n->ID.String()}, {"error", e.error().Message()}});
        }
      }
    }
    // Counts a new cluster even when none of its edges could be made.
    if (created) ++c.clusters;
  }
  return c;
}

}  // namespace nq::feeds
