/*
 * Stores and lists a tenant's requests to have a key revoked, and shapes both as JSON. File checks
 * the request, settles which key it names with the help of the tenant's key history, and saves one
 * row as pending. List reads the rows back, and FiledJSON and ListedJSON turn rows into answers.
 * Refuse marks what the requester can correct, while lookup and save failures are plain errors.
 */
#include "federation/revocation.h"

#include "data/client.h"
#include "data/gen/emergency_revocation_request.h"
#include "federation/tenantkeys.h"

#include <algorithm>

namespace nq::revocation {
namespace {

namespace err = data::emergencyrevocationrequest;

// Filing stores the request and nothing more; whoever files it is told so.
constexpr const char* kOperatorNote =
    "recorded only: nothing was sent to the broker and no key changed; tell the broker operator of this request";

Error Refuse(std::string text) { return NewError(ErrorKind::kInvalidInput, std::move(text)); }

// An empty string is blank as well, since all_of holds for an empty range. The unsigned char
// parameter matters: isspace is undefined for negative values.
bool Blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

Result<std::shared_ptr<data::EmergencyRevocationRequest>> File(const Context& ctx, const data::Client& db,
                                                               const Filing& f) {
  if (f.key_type != "signing" && f.key_type != "encryption") {
    return Refuse("key_type must be signing or encryption");
  }
  if (Blank(f.reason)) return Refuse("reason is required");
  std::string key = f.public_key;
  if (key.empty()) {
    // A failed lookup and a tenant with no current key are kept apart: the first is a server
    // error, the second a refusal.
    auto current = tenantkeys::Current(ctx, db, f.tenant, f.key_type);
    if (!current.ok()) return NewError("could not resolve current key");
    if (current->empty()) return Refuse("no active key of that type for this tenant");
    key = *current;
  } else {
    // Only a key this tenant has held of that type may be named: a request
    // must not point the operator at another tenant's key.
    auto history = tenantkeys::History(ctx, db, f.tenant);
    if (!history.ok()) return NewError("could not resolve current key");
    // Type and key must match in the same entry, so a signing key named as "encryption" is
    // refused. Keys are compared as exact text: hex in upper case does not match an entry in lower
    // case.
    const bool known = std::any_of(history->begin(), history->end(), [&](const tenantkeys::HistoryEntry& e) {
      return e.KeyType == f.key_type && e.PublicKey == key;
    });
    if (!known) return Refuse("public_key is not a key of this tenant");
  }
  auto row = db.EmergencyRevocationRequest()
                 .Create()
                 .SetTenantRef(f.tenant)
                 .SetKeyType(f.key_type)
                 .SetPublicKey(key)
                 .SetReason(f.reason)
                 .SetRequestedBy(f.requested_by)
                 .SetRequestStatus("pending")
                 .Save(ctx);
  if (!row.ok()) return NewError("failed to queue request: " + row.error().Message());
  return *row;
}

Result<std::vector<std::shared_ptr<data::EmergencyRevocationRequest>>> List(const Context& ctx,
                                                                            const data::Client& db,
                                                                            const std::string& tenant) {
  return db.EmergencyRevocationRequest()
      .Query()
      .Where(err::TenantRef.EQ(tenant))
      .Order(err::CreatedAt.Desc())
      .All(ctx);
}

// Tells the requester, through the note, that the request still has to be passed on by hand. The
// ordered type keeps the fields in the order written here.
nlohmann::ordered_json FiledJSON(const data::EmergencyRevocationRequest& r) {
  return {{"id", r.ID.String()},          {"tenant_id", r.TenantRef},      {"key_type", r.KeyType},
          {"public_key", r.PublicKey},    {"reason", r.Reason},            {"request_status", r.RequestStatus},
          {"created_at", r.CreatedAt.UTC().RFC3339()},
          {"note", kOperatorNote}};
}

nlohmann::ordered_json ListedJSON(const std::string& tenant,
                                  const std::vector<std::shared_ptr<data::EmergencyRevocationRequest>>& rows) {
  // Made an array explicitly, so that a tenant without requests gets [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json j{{"id", r->ID.String()},
                             {"key_type", r->KeyType},
                             {"public_key", r->PublicKey},
                             {"reason", r->Reason},
                             {"requested_by", r->RequestedBy},
                             {"request_status", r->RequestStatus},
                             {"created_at", r->CreatedAt.UTC().RFC3339()}};
    // The processing fields are left out while unset, so a reader must treat them as optional.
    if (r->ProcessedAt) j["processed_at"] = r->ProcessedAt->UTC().RFC3339();
    if (!r->ProcessedBy.empty()) j["processed_by"] = r->ProcessedBy;
    if (!r->BrokerAttestation.empty()) j["broker_attestation"] = r->BrokerAttestation;
    list.push_back(std::move(j));
  }
  return {{"tenant_id", tenant}, {"requests", std::move(list)}};
}

}  // namespace nq::revocation
