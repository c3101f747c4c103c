/*
 * Reads enrichment rows through the data client and turns a row into JSON. Both queries are bound
 * to a tenant and ordered newest first; the one across nodes also loads each row's node, which the
 * log view needs for its node_id. The per-node view carries the source's data instead, and the log
 * view leaves that out.
 */
#include "enrichment/log.h"

#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"

namespace nq::enrichment {
namespace {

namespace en = data::enrichment;

// Empty text leaves the key out, so readers of the JSON must take a missing key as empty.
void PutText(nlohmann::ordered_json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

}  // namespace

// The result lies between 1 and 500, so the tenant query is bounded whatever the caller passes.
int ClampLogLimit(int limit) {
  if (limit <= 0) return 200;
  return limit > 500 ? 500 : limit;
}

// Both conditions must hold: another tenant's node gives no rows.
nq::Result<Rows> ListForNode(const data::Client& db, const Context& ctx, const Uuid& tenant, const Uuid& node) {
  return db.Enrichment()
      .Query()
      .Where({en::Node.HasWith({data::graphnode::ID(node)}), en::Org.HasWith({data::tenant::ID(tenant)})})
      .Order(en::FetchedAt.Desc())
      .All(ctx);
}

nq::Result<Rows> ListForTenant(const data::Client& db, const Context& ctx, const std::string& source,
                               const std::string& status, int limit, const Uuid& tenant) {
  auto q = db.Enrichment().Query().Where(en::Org.HasWith({data::tenant::ID(tenant)}));
  if (!source.empty()) q.Where(en::Source(source));
  if (!status.empty()) q.Where(en::StatusField.EQ(en::Status(status)));
  return q.Order(en::FetchedAt.Desc()).Limit(ClampLogLimit(limit)).With(en::Node).All(ctx);
}

nlohmann::ordered_json ToEnrichmentView(const data::Enrichment& e) {
  nlohmann::ordered_json o;
  o["source"] = e.Source;
  o["status"] = e.Status.String();
  PutText(o, "summary", e.Summary);
  PutText(o, "error_message", e.ErrorMessage);
  o["malicious"] = e.Malicious;
  o["suspicious"] = e.Suspicious;
  PutText(o, "ioc_value", e.IOCValue);
  PutText(o, "ioc_kind", e.IOCKind);
  // Null, non-object and empty data all leave the key out.
  if (e.Data.is_object() && !e.Data.empty()) o["data"] = e.Data;
  o["fetched_at"] = e.FetchedAt.RFC3339();
  return o;
}

nlohmann::ordered_json ToLogEntryView(const data::Enrichment& e) {
  nlohmann::ordered_json o;
  o["id"] = e.ID.String();
  if (e.Edges.Node) o["node_id"] = e.Edges.Node->ID.String();
  o["source"] = e.Source;
  PutText(o, "ioc_value", e.IOCValue);
  PutText(o, "ioc_kind", e.IOCKind);
  o["status"] = e.Status.String();
  PutText(o, "summary", e.Summary);
  PutText(o, "error_message", e.ErrorMessage);
  o["malicious"] = e.Malicious;
  o["suspicious"] = e.Suspicious;
  o["fetched_at"] = e.FetchedAt.RFC3339();
  return o;
}

}  // namespace nq::enrichment
