/*
 * Stores each tenant's public keys as rows with a start and an optional end, and answers which key
 * held at a given time. Rows enter through BootstrapRow (one known key), RecordRotation (both rows
 * in one transaction) and HydrateFromBroker (one entry at a time, no transaction around the
 * whole). All three look a key up by tenant, type and text before writing, so repeating a call
 * adds no second row. Hydration reads the stored signing rows back through ActiveAt to judge
 * encryption retirements, so the order in which entries are stored matters.
 */
#include "federation/tenantkeys.h"

#include "core/json.h"
#include "core/strings.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/tenant_key.h"
#include "federation/broker_client.h"
#include "federation/crypto.h"
#include "federation/keyfiles.h"
#include "federation/relay_client.h"
#include "federation/statements.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace nq::tenantkeys {
namespace {

namespace tk = data::tenantkey;
using RowPtr = std::shared_ptr<data::TenantKey>;

bool ValidType(const std::string& t) { return t == "signing" || t == "encryption"; }

// Tenant, type and key text together identify a row; the same key text under another type is a
// separate row with its own start and end.
data::Pred<data::TenantKey> Key(const std::string& tenant, const std::string& type, const std::string& key) {
  return tk::And({tk::TenantRef.EQ(tenant), tk::KeyType.EQ(type), tk::PublicKey.EQ(key)});
}

// The row of one key, none, or the failure.
template <class C>
Result<RowPtr> QueryRow(const Context& ctx, const C& client, const std::string& tenant, const std::string& type,
                        const std::string& key) {
  // The template lets the same lookup run on the plain client or inside RecordRotation's open
  // transaction.
  auto row = client.TenantKey().Query().Where(Key(tenant, type, key)).Only(ctx);
  if (row.ok()) return *row;
  // A missing row is a success that holds a null pointer, so callers check the result first and
  // the pointer second.
  if (data::IsNotFound(row.error())) return RowPtr();
  return row.error();
}

// The fields keep the broker's raw text. HydrateFromBroker fills them by position, so reordering
// them here would swap values without a type error.
struct BrokerEntry {
  std::string key_type, public_key, active_from, revoked_at, superseded_by, transition_signature, transition_payload;
};

// Sets the retirement of a row not yet retired; empty texts stay unset.
Error MarkRevoked(const Context& ctx, const data::Client& db, const std::string& tenant, const BrokerEntry& e,
                  const Time& at) {
  auto row = QueryRow(ctx, db, tenant, e.key_type, e.public_key);
  if (!row.ok()) return row.error();
  // The first recorded end stands: a second call with another time or successor changes nothing
  // and still succeeds.
  if (!*row || (*row)->RevokedAt) return {};
  auto u = db.TenantKey().UpdateOneID((*row)->ID).SetRevokedAt(at);
  if (!e.superseded_by.empty()) u.SetSupersededBy(e.superseded_by);
  if (!e.transition_signature.empty()) u.SetTransitionSignature(e.transition_signature);
  if (!e.transition_payload.empty()) u.SetTransitionPayload(e.transition_payload);
  if (Error err = u.Exec(ctx)) return Wrap(err, "tenantkeys: mark revoked: ");
  return {};
}

// Whether the entry's retirement is proven: its statement names this tenant,
// key type, retired key, successor and time, and verifies under the rules of
// its key type.
bool RetirementVerifies(const Context& ctx, const data::Client& db, const std::string& tenant, const BrokerEntry& e,
                        const Time& revoked_at) {
  if (e.transition_signature.empty() || e.transition_payload.empty()) return false;
  auto p = keyrotation::Parse(e.transition_payload);
  // The tenant is compared without regard to case, since UUID text may be written either way; the
  // other fields must match exactly. A valid statement about another key or another time therefore
  // proves nothing here.
  if (!p.ok() || !strings::EqualFold(p->TenantID, tenant) || p->KeyType != e.key_type || p->OldPublicKey != e.public_key ||
      p->NewPublicKey != e.superseded_by || !(p->IssuedAt == revoked_at)) {
    return false;
  }
  auto sig = fedcrypto::Unbase64(e.transition_signature);
  if (!sig.ok()) return false;
  std::string signer_pem;
  if (e.key_type == "signing") {
    // A retiring signing key vouches for its own successor, so no stored row is needed to check
    // it.
    signer_pem = e.public_key;
  } else {
    // An encryption key does not sign, so the signer comes from the stored signing rows. If none
    // covers the statement's time, the retirement counts as unproven.
    auto active = ActiveAt(ctx, db, tenant, "signing", p->IssuedAt);
    if (!active.ok() || active->empty()) return false;
    signer_pem = *active;
  }
  auto pub = identity::DecodePubKeyPEM(signer_pem);
  if (!pub.ok()) return false;
  // Verify returns an Error, which is false on success, hence the negation.
  return !keyrotation::Verify(*pub, e.transition_payload, *sig);
}

// A missing, null or non-string member reads as empty text, so a null revoked_at means the same as
// none: the key is not retired.
std::string Member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Inserts a key only if it has no row yet. An existing row, retired or not, is left as it is, so a
// later active_from is ignored. An empty tenant or key is a successful no-op, decided before the
// type is checked.
Error BootstrapRow(const Context& ctx, const data::Client& db, const std::string& tenant, const std::string& type,
                   const std::string& key, const Time& active_from) {
  if (tenant.empty() || key.empty()) return {};
  if (!ValidType(type)) return Errorf("tenantkeys: invalid key_type {}", Quote(type));
  auto row = QueryRow(ctx, db, tenant, type, key);
  if (!row.ok()) return Wrap(row.error(), "tenantkeys: query bootstrap row: ");
  if (*row) return {};
  Error e = db.TenantKey().Create().SetTenantRef(tenant).SetKeyType(type).SetPublicKey(key).SetActiveFrom(active_from).Exec(ctx);
  if (e) return Wrap(e, "tenantkeys: insert bootstrap row: ");
  return {};
}

// Retires the old key and starts the new one at the same instant, so no moment lies between them
// without a key. Each half is skipped if already done, so repeating a committed rotation changes
// nothing. An empty old_key records a first key, and an old key without a row is no error.
Error RecordRotation(const Context& ctx, const data::Client& db, const std::string& tenant, const std::string& type,
                     const std::string& old_key, const std::string& new_key, const Time& at,
                     const std::string& signature, const std::string& statement) {
  if (tenant.empty() || new_key.empty()) return NewError("tenantkeys: tenant_id and new_public_key required");
  if (!ValidType(type)) return Errorf("tenantkeys: invalid key_type {}", Quote(type));
  auto begun = db.BeginTx(ctx);
  if (!begun.ok()) return Wrap(begun.error(), "tenantkeys: begin tx: ");
  std::shared_ptr<data::Tx> tx = *begun;
  // Failures between BeginTx and Commit return through this helper, so a retired old row never
  // stays without its successor's row. The rollback's own result is dropped to keep the first
  // error as the one reported.
  auto fail = [&](Error e, std::string_view prefix) {
    (void)tx->Rollback();
    return Wrap(std::move(e), prefix);
  };
  if (!old_key.empty()) {
    auto old_row = QueryRow(ctx, *tx, tenant, type, old_key);
    if (!old_row.ok()) return fail(old_row.error(), "tenantkeys: load old row: ");
    if (*old_row && !(*old_row)->RevokedAt) {
      Error e = tx->TenantKey()
                    .UpdateOneID((*old_row)->ID)
                    .SetRevokedAt(at)
                    .SetSupersededBy(new_key)
                    .SetTransitionSignature(signature)
                    .SetTransitionPayload(statement)
                    .Exec(ctx);
      if (e) return fail(std::move(e), "tenantkeys: revoke old row: ");
    }
  }
  auto new_row = QueryRow(ctx, *tx, tenant, type, new_key);
  if (!new_row.ok()) return fail(new_row.error(), "tenantkeys: query new row: ");
  if (!*new_row) {
    Error e = tx->TenantKey().Create().SetTenantRef(tenant).SetKeyType(type).SetPublicKey(new_key).SetActiveFrom(at).Exec(ctx);
    if (e) return fail(std::move(e), "tenantkeys: insert new row: ");
  }
  if (Error e = tx->Commit()) return Wrap(e, "tenantkeys: commit: ");
  return {};
}

// Walks the rows started by t from the newest back and returns the first not yet retired at t;
// empty text means none was found. The start is inclusive and the end exclusive: if A is retired
// at 12:00 and B starts at 12:00, then 12:00 gives B and 11:59 gives A.
Result<std::string> ActiveAt(const Context& ctx, const data::Client& db, const std::string& tenant,
                             const std::string& type, const Time& t) {
  auto rows = db.TenantKey()
                  .Query()
                  .Where({tk::TenantRef.EQ(tenant), tk::KeyType.EQ(type), tk::ActiveFrom.LTE(t)})
                  .Order(tk::ActiveFrom.Desc())
                  .Limit(4)
                  .All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "tenantkeys: query active_at: ");
  for (const auto& r : *rows) {
    if (!r->RevokedAt || *r->RevokedAt > t) return r->PublicKey;
  }
  return std::string();
}

// Picks the latest started row that has no end, without comparing its start with the clock. A
// tenant without such a row gives empty text, not an error.
Result<std::string> Current(const Context& ctx, const data::Client& db, const std::string& tenant,
                            const std::string& type) {
  auto row = db.TenantKey()
                 .Query()
                 .Where({tk::TenantRef.EQ(tenant), tk::KeyType.EQ(type), tk::RevokedAt.IsNil()})
                 .Order(tk::ActiveFrom.Desc())
                 .First(ctx);
  if (row.ok()) return (*row)->PublicKey;
  if (data::IsNotFound(row.error())) return std::string();
  return row.error();
}

Result<std::vector<HistoryEntry>> History(const Context& ctx, const data::Client& db, const std::string& tenant) {
  auto rows = db.TenantKey()
                  .Query()
                  .Where(tk::TenantRef.EQ(tenant))
                  .Order(tk::KeyType.Asc())
                  .Order(tk::ActiveFrom.Asc())
                  .All(ctx);
  if (!rows.ok()) return rows.error();
  std::vector<HistoryEntry> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    // Filled by position, so this order must follow the declaration of HistoryEntry.
    out.push_back({r->KeyType, r->PublicKey, r->ActiveFrom, r->RevokedAt, r->SupersededBy, r->TransitionSignature});
  }
  return out;
}

Result<int> HydrateFromBroker(const Context& ctx, const data::Client& db, const net::HttpClient& http,
                              const std::string& broker, const std::string& tenant) {
  if (broker.empty() || tenant.empty()) return 0;
  // The id becomes a segment of the request path, so it must be a plain UUID before the path is
  // built.
  if (!relay::IsUuidText(tenant)) return Errorf(ErrorKind::kInvalidInput, "tenantkeys: tenant id {} is not a UUID", Quote(tenant));
  std::string base = broker;
  while (!base.empty() && base.back() == '/') base.pop_back();
  federation::BrokerCall call = federation::BrokerGet("/pki/" + tenant + "/history");
  call.send_text = "tenantkeys: broker hydrate: ";
  auto resp = federation::BrokerClient(base, {}, http, http.options().timeout).Unsigned(ctx, std::move(call));
  if (!resp.ok()) return resp.error();
  // A tenant the broker has no history for is not a failure; nothing is applied.
  if (resp->status == 404) return 0;
  if (resp->status != 200) return Errorf("tenantkeys: broker hydrate returned {}", resp->status);
  nlohmann::json j = ParseJsonLimited(resp->body, false);
  if (!j.is_object()) return NewError("tenantkeys: decode hydrate response: invalid JSON");
  std::vector<BrokerEntry> entries;
  if (auto keys = j.find("keys"); keys != j.end() && keys->is_array()) {
    for (const auto& k : *keys) {
      if (!k.is_object()) continue;
      entries.push_back({Member(k, "key_type"), Member(k, "public_key"), Member(k, "active_from"),
                         Member(k, "revoked_at"), Member(k, "superseded_by"), Member(k, "transition_signature"),
                         Member(k, "transition_payload")});
    }
  }
  // The stable form keeps the broker's order within each group. Without this step an encryption
  // entry listed first would be checked before its signer's row exists, and its successor would be
  // dropped.
  std::stable_partition(entries.begin(), entries.end(), [](const BrokerEntry& e) { return e.key_type == "signing"; });
  int count = 0;
  for (const auto& e : entries) {
    auto from = Time::ParseRFC3339(e.active_from);
    // Without a readable start time no row can be placed in the history, so the entry is skipped
    // and not counted.
    if (e.active_from.empty() || !from.ok()) continue;
    // The row must exist before MarkRevoked can end it. An error here stops the run, but the
    // entries already stored remain, and a later run passes over them.
    if (Error err = BootstrapRow(ctx, db, tenant, e.key_type, e.public_key, *from)) return err;
    if (e.revoked_at.empty()) {
      ++count;
      continue;
    }
    auto revoked = Time::ParseRFC3339(e.revoked_at);
    if (!revoked.ok()) continue;
    // A retirement without a statement that proves it (an emergency
    // revocation, or one the broker cannot show) still ends the key; only a
    // proven one names a successor and keeps the statement.
    BrokerEntry end = e;
    if (!RetirementVerifies(ctx, db, tenant, e, *revoked)) end.superseded_by = end.transition_signature = end.transition_payload = "";
    if (Error err = MarkRevoked(ctx, db, tenant, end, *revoked)) return err;
    // Entries whose rows were already there count as well, so this is not the number of rows
    // written.
    ++count;
  }
  return count;
}

std::string HistoryEntryJSON(const HistoryEntry& e) {
  // The ordered type keeps insertion order, where the plain one would sort the names. Times are
  // converted to UTC so that equal instants give equal text.
  nlohmann::ordered_json j{{"key_type", e.KeyType}, {"public_key", e.PublicKey}, {"active_from", e.ActiveFrom.UTC().RFC3339()}};
  if (e.RevokedAt) j["revoked_at"] = e.RevokedAt->UTC().RFC3339();
  if (!e.SupersededBy.empty()) j["superseded_by"] = e.SupersededBy;
  if (!e.TransitionSignature.empty()) j["transition_signature"] = e.TransitionSignature;
  return j.dump();
}

}  // namespace nq::tenantkeys
