/*
 * Derives a node's origin for one viewer from its loaded edges and source system, and writes a log
 * row for each property that differs between two property sets. The two jobs share no state.
 * ComputeProvenance tests its cases in a fixed order and returns at the first that fits.
 */
#include "graph/provenance.h"

#include "core/strings.h"
#include "data/gen/consortium.h"
#include "data/gen/property_change_log.h"
#include "data/gen/tenant.h"

#include <set>

namespace nq::graph {

// Ids that are not set are left out rather than written as null, and the ordered type keeps the
// keys in the order added here.
nlohmann::ordered_json Provenance::ToJson() const {
  nlohmann::ordered_json j{{"kind", kind}, {"label", label}};
  if (user_id) j["user_id"] = user_id->String();
  if (tenant_id) j["tenant_id"] = tenant_id->String();
  if (consortium_id) j["consortium_id"] = consortium_id->String();
  return j;
}

std::string UserDisplayLabel(const data::User& u) {
  // Trimming removes the joining space when one name is missing, and leaves an empty string when
  // both are.
  std::string name(strings::Trim(u.FirstName + " " + u.LastName));
  if (!name.empty()) return name;
  if (!u.Username.empty()) return u.Username;
  return u.Email;
}

Provenance ComputeProvenance(const data::GraphNode* node, const Uuid& viewer_tenant) {
  if (!node) return {"system", "system"};
  const auto& org = node->Edges.Org;
  const auto& creator = node->Edges.CreatedBy;
  const auto& consortium = node->Edges.Consortium;
  // A node of the viewer's own tenant without a loaded creator goes on to the source labels below.
  if (org && org->ID == viewer_tenant && creator) {
    return {"user", UserDisplayLabel(*creator), creator->ID, org->ID, std::nullopt};
  }
  if (!org) return {"system", "system"};
  // Another tenant's node with no consortium edge also falls through, to be labelled by its source
  // or by its org's name.
  if (org->ID != viewer_tenant && consortium) {
    return {"consortium", org->Name + " (via " + consortium->Name + ")", std::nullopt, org->ID, consortium->ID};
  }
  const std::string& src = node->SourceSystem.String();
  std::string label;
  if (src == "scrape" || src == "bulk_import") {
    label = "Imported";
  } else if (src == "feed_poller") {
    label = "Feed";
  } else if (src == "relay_ingest") {
    label = "Consortium relay";
  } else if (src == "nqql_mutation") {
    label = "NQQL mutation";
  } else if (src == "tlp_white_syncer") {
    label = "TLP WHITE feed";
  }
  // An empty label means the source is none of those listed, and the owning org is credited
  // instead.
  if (!label.empty()) return {"system", label, std::nullopt, org->ID, std::nullopt};
  return {"org", org->Name, std::nullopt, org->ID, std::nullopt};
}

void RecordPropertyChanges(const Context& ctx, const data::Client& db, const nlohmann::json& old_props,
                           const nlohmann::json& new_props, std::string source, const Uuid& actor,
                           const Uuid& tenant, const Uuid& node) {
  if (actor.IsNil()) return;
  if (source.empty()) source = "manual";
  // Static, so that the references below have an object to bind to when a set is null or not an
  // object.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json& before = old_props.is_object() ? old_props : kEmpty;
  const nlohmann::json& after = new_props.is_object() ? new_props : kEmpty;
  // The union of both key sets, each name once and in sorted order. From {a:1, b:2} to {b:3, c:4}
  // it holds a, b and c: a is logged with an old value only, b with both, c with a new value only.
  std::set<std::string> names;
  for (const auto& [k, _] : before.items()) names.insert(k);
  for (const auto& [k, _] : after.items()) names.insert(k);
  for (const auto& name : names) {
    auto o = before.find(name);
    auto n = after.find(name);
    // Presence counts as well as value: a key going from null to absent is logged, while 1 and 1.0
    // compare equal and are not.
    if (o != before.end() && n != after.end() && *o == *n) continue;
    auto b = db.PropertyChangeLog().Create().SetPropertyKey(name).SetSource(source).SetNodeID(node).SetActorID(actor).SetTenantID(tenant);
    if (o != before.end()) b.SetOldValue(*o);
    if (n != after.end()) b.SetNewValue(*n);
    (void)b.Exec(ctx);
  }
}

}  // namespace nq::graph
