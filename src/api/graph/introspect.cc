// The node and edge types a query may name for the caller's tenant: the base
// types, the tenant's declared ones, and property keys seen on its nodes.
#include <set>
#include <string>
#include <vector>

#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "api/graph/views.h"
#include "graph/schema_store.h"
#include "graph/typedefs.h"
#include "graph/types.h"
#include "http/errors.h"

namespace nq::graph::rest {
namespace {

// One entry of the answer's node_types. The property list is filled in order: the type's own keys,
// then the columns of every node, then keys found on stored nodes.
struct NodeTypeMeta {
  std::string name, description;
  std::vector<std::string> properties;
};

// Columns every node has, listed after a type's own properties.
const char* const kNodeColumns[] = {"tlp",     "verdict", "first_observed", "last_observed", "namespace",
                                    "note",    "semantic_label", "labels", "consortium",   "id"};

// Returns a fresh list by value, because the handler appends declared types and further properties
// to it on each request.
std::vector<NodeTypeMeta> BaseNodeTypes() {
  return {
      {"cluster", "Threat actor or group attribution cluster", {"name", "source_references"}},
      {"hbi", "Host-Based Indicator \u2014 file hash, registry key, process artifact", {"value", "hash_type"}},
      {"nbi", "Network-Based Indicator \u2014 IP, domain, URL, email, CIDR", {"value", "indicator_type"}},
      {"detection", "Detection rule \u2014 YARA, Sigma, Snort, IOC list, or report", {"artifact_type", "content"}},
      {"account", "User account \u2014 threat actor identity or compromised credential",
       {"username", "domain", "account_type", "privilege_level"}},
      {"event", "Observable event \u2014 log entry, alert, or incident trigger",
       {"description", "timestamp", "source", "event_type"}},
      {"system", "Host or infrastructure \u2014 server, workstation, network device",
       {"hostname", "domain", "ip", "os", "role"}},
      {"software_product",
       "Software product at a version \u2014 deduplicated across the estate; systems point at it via runs_software",
       {"name", "vendor", "version", "cpe", "product_type"}},
  };
}

std::string BaseEdgeDescription(std::string_view name) {
  static const std::pair<const char*, const char*> kDescriptions[] = {
      {"attributed_to", "A cluster is attributed to an account"},
      {"detects", "A detection rule catches activity attributed to a cluster"},
      {"forms", "An indicator belongs to a threat cluster"},
      {"leads_to", "Causal chain between indicators"},
      {"observed_on", "An indicator or event was observed on a system"},
      {"performed_by", "An event was performed by an account"},
      {"related_to", "Related threat activity between clusters"},
  };
  for (const auto& [n, d] : kDescriptions) {
    if (name == n) return d;
  }
  // A base edge type without an entry above is still listed, with an empty description.
  return "";
}

// False for null as well, so a vocabulary that was never loaded is left out of the answer.
bool NonEmptyObject(const nlohmann::json& j) { return j.is_object() && !j.empty(); }

}  // namespace

Error HandleIntrospect(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  const Context& ctx = c.RequestContext();
  const Uuid tenant = who->tenant->ID;

  std::vector<NodeTypeMeta> nodes = BaseNodeTypes();
  nlohmann::ordered_json edges = nlohmann::ordered_json::array();
  for (const std::string& name : BaseEdgeTypeNames()) {
    // A base type without a constraint gets empty from and to lists, while the declared types
    // further down get null for both.
    auto con = BaseEdgeConstraintFor(name);
    edges.push_back({{"name", name},
                     {"description", BaseEdgeDescription(name)},
                     {"from", con ? con->AllowedFrom : std::vector<std::string>{}},
                     {"to", con ? con->AllowedTo : std::vector<std::string>{}}});
  }

  nlohmann::json allowed_labels, allowed_semantic;
  // Nothing in this block fails the request. Without a schema, an active version or readable
  // definitions, the answer keeps what was gathered so far. The vocabularies are taken first, so
  // they survive definitions that do not parse.
  if (auto schema = GetOrCreateSchema(ctx, *s.db, tenant); schema.ok() && *schema) {
    allowed_labels = (*schema)->AllowedLabels;
    allowed_semantic = (*schema)->AllowedSemanticLabels;
    if (auto active = ActiveVersion(**schema)) {
      if (auto defs = ParseTypeDefinitions(active->TypeDefinitions); defs.ok()) {
        for (const auto& n : defs->nodes) {
          NodeTypeMeta m{n.name, "", {}};
          // Only the property names are kept; a declared type has no description to show.
          for (const auto& p : n.properties) m.properties.push_back(p.name);
          nodes.push_back(std::move(m));
        }
        for (const auto& e : defs->edges) {
          edges.push_back({{"name", e.name}, {"description", "Custom edge type"}, {"from", nullptr}, {"to", nullptr}});
        }
      }
    }
  }
  // Has to follow the declared types, so that they get the columns too, and precede the scan
  // below, so that a stored key such as "note" is not listed a second time.
  for (auto& n : nodes) n.properties.insert(n.properties.end(), std::begin(kNodeColumns), std::end(kNodeColumns));

  // Property keys seen on the tenant's newest nodes that a type does not list yet.
  namespace gn = data::graphnode;
  // The limit bounds the work for a large tenant. A key that occurs only on nodes older than the
  // newest 2000 is therefore not offered.
  auto seen = s.db->GraphNode()
                  .Query()
                  .Where(gn::Org.HasWith({data::tenant::ID(tenant)}))
                  .Order(gn::CreatedAt.Desc())
                  .Limit(2000)
                  .All(ctx);
  // The seen keys are an extra: if this query fails, the types are sent without them.
  if (seen.ok()) {
    for (auto& n : nodes) {
      // Starts with everything already listed, so each new key is added once. For "hbi", a node
      // with the keys "value" and "size" adds "size" alone, after the columns, and a second node
      // with "size" adds nothing.
      std::set<std::string> have(n.properties.begin(), n.properties.end());
      for (const auto& row : *seen) {
        // Nodes whose type is not in the list match no entry, so their keys are not shown.
        if (row->TypeName != n.name || !row->Properties.is_object()) continue;
        for (auto it = row->Properties.begin(); it != row->Properties.end(); ++it) {
          if (have.insert(it.key()).second) n.properties.push_back(it.key());
        }
      }
    }
  }

  nlohmann::ordered_json out;
  out["node_types"] = nlohmann::ordered_json::array();
  for (const auto& n : nodes) {
    out["node_types"].push_back({{"name", n.name}, {"description", n.description}, {"properties", n.properties}});
  }
  out["edge_types"] = std::move(edges);
  // The two vocabularies appear only when they hold something; a client must expect either field
  // to be absent.
  if (NonEmptyObject(allowed_labels)) out["allowed_labels"] = allowed_labels;
  if (NonEmptyObject(allowed_semantic)) out["allowed_semantic_labels"] = allowed_semantic;
  return SendJSON(c, 200, out);
}

}  // namespace nq::graph::rest
