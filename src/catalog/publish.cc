/*
 * Sends a schema row to the broker as its next catalog revision and, once the broker has accepted
 * it, records that revision on the local row. PublishRow works out the catalog id, revision and
 * definitions, and Send builds, signs and posts the payload and turns the HTTP status into an
 * error or success. The remote step comes first, so a refused or failed send leaves the local row
 * as it was.
 */
#include "catalog/publish.h"

#include "catalog/builtin.h"
#include "catalog/sync.h"
#include "core/http_client.h"
#include "core/time.h"
#include "data/client.h"
#include "data/gen/community_graph_schema.h"
#include "federation/broker_client.h"

#include <chrono>

namespace nq::schemacatalog {

namespace cgs = data::communitygraphschema;

// An exact built-in name wins, so a template keeps its registry id. Other names are reduced byte
// by byte: "My Schema-2" becomes "myschema2". The explicit ranges do not depend on the locale, and
// bytes outside ASCII are dropped, so a name without ASCII letters or digits gives an empty id.
std::string CatalogIDForName(const std::string& name) {
  for (const auto& b : community::Builtins())
    if (b.name == name) return b.catalog_id;
  std::string slug;
  for (unsigned char ch : name) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) slug += static_cast<char>(ch);
    else if (ch >= 'A' && ch <= 'Z') slug += static_cast<char>(ch - 'A' + 'a');
  }
  return slug;
}

Error Send(const Context& ctx, const Publisher& p, const std::string& catalog_id, int64_t revision,
           const std::string& name, const std::string& description, const nlohmann::json& type_definitions,
           bool withdrawn) {
  if (p.broker_url.empty()) return NewError("no broker configured");
  std::string body;
  // dump() throws on text that is not valid UTF-8, which a name or description could contain; that
  // becomes an ordinary error here.
  try {
    nlohmann::ordered_json payload;
    payload["catalog_id"] = catalog_id;
    payload["revision"] = revision;
    payload["name"] = name;
    payload["description"] = description;
    payload["type_definitions"] = type_definitions.is_object() ? type_definitions : nlohmann::json::object();
    payload["withdrawn"] = withdrawn;
    body = payload.dump();
  } catch (const nlohmann::json::exception& ex) {
    return Wrap(NewError(ex.what()), "marshal: ");
  }
  // Must come before the client is built, which dereferences this pointer.
  if (p.http == nullptr) return NewError("request: no HTTP client");
  federation::BrokerCall call;
  call.method = "POST";
  call.path = "/catalog/schemas/ingest";
  call.body = std::move(body);
  call.sign_text = "sign: ";
  call.send_text = "request: ";
  const federation::BrokerClient broker(p.broker_url, {p.signing_key, p.tenant_id}, *p.http, std::chrono::seconds(30));
  auto resp = broker.Signed(ctx, std::move(call));
  if (!resp.ok()) return resp.error();
  // Only 201 means the revision was stored; any other status, even 200, ends as an error.
  switch (resp->status) {
    case 201:
      return {};
    case 401:
      return NewError("broker rejected the signature (401) \u2014 is this install registered with the broker PKI?");
    case 403:
    case 503:
      return ErrNotCatalogPublisher();
    default:
      return Errorf("broker returned {}: {}", resp->status, resp->body);
  }
}

Result<std::shared_ptr<data::CommunityGraphSchema>> PublishRow(const Context& ctx, const Publisher& p,
                                                               const data::CommunityGraphSchema* row,
                                                               bool withdrawn) {
  if (row == nullptr) return NewError("nil schema row");
  // The stored id is preferred, so renaming a published schema does not move it to another catalog
  // entry.
  const std::string catalog_id = row->CatalogID.empty() ? CatalogIDForName(row->Name) : row->CatalogID;
  if (catalog_id.empty()) return NewError("schema " + nlohmann::json(row->Name).dump() + " has no usable catalog id");
  // A row at revision 3 is sent as 4. The row keeps 3 until the save below, so a try after a
  // failed send uses 4 again.
  const int64_t revision = row->CatalogRevision + 1;
  const nlohmann::json defs = row->TypeDefinitions.is_object() ? row->TypeDefinitions : nlohmann::json::object();
  if (Error e = Send(ctx, p, catalog_id, revision, row->Name, row->Description, defs, withdrawn)) return e;
  auto saved = p.db->CommunityGraphSchema()
                   .UpdateOneID(row->ID)
                   .SetOrigin(cgs::OriginZell)
                   .SetCatalogID(catalog_id)
                   .SetCatalogRevision(revision)
                   .SetPublished(!withdrawn)
                   .SetUpdatedAt(Time::Now())
                   .Save(ctx);
  // By now the broker holds the revision, and the message says so to set this case apart from a
  // refused publish.
  if (!saved.ok())
    return Wrap(saved.error(), "catalog accepted revision " + std::to_string(revision) +
                                   " but the local row could not be updated: ");
  return *saved;
}

}  // namespace nq::schemacatalog
