/*
 * Follows the broker's schema catalog and mirrors it into the local table. RunOnce drives a cursor
 * poller: it reads the tenant's last position, fetches the entries after it, checks each one's
 * signature against the broker's notary key, decodes its definitions, applies it and stores the
 * new position. Order matters within an entry, since Apply trusts that signature and definitions
 * were checked before it runs. The notary key is cached in the Syncer behind a mutex and shared
 * between passes.
 */
#include "catalog/sync.h"

#include "catalog/builtin.h"
#include "core/cursor_poller.h"
#include "core/http_client.h"
#include "core/linelog.h"
#include "core/time.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/community_graph_schema.h"
#include "data/gen/tenant.h"
#include "federation/broker_client.h"
#include "federation/crypto.h"
#include "federation/instance.h"
#include "federation/keyfiles.h"
#include "graph/typedefs.h"

#include <fmt/format.h>

#include <chrono>

namespace nq::schemacatalog {
namespace {

namespace cgs = data::communitygraphschema;

constexpr int kPageSize = 100;

std::string Quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// Whether `row` is a built-in template nobody has edited: a built-in name
// with the registry's own definitions for it.
bool UneditedTemplate(const data::CommunityGraphSchema& row) {
  // Only the type definitions are compared, so a template whose description alone was changed
  // still counts as unedited. The order of keys makes no difference, because both sides are plain
  // json values.
  for (const auto& b : community::Builtins())
    if (b.name == row.Name) return row.TypeDefinitions == b.type_definitions;
  return false;
}

}  // namespace

// All or nothing: one malformed entry fails the whole page, and nothing from it is applied. A
// missing or null `schemas` means there is nothing new and gives an empty list.
Result<std::vector<CatalogEntry>> ParseDelta(const std::string& body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& ex) {
    return NewError(ex.what());
  }
  if (!doc.is_object()) return NewError("delta answer is not an object");
  std::vector<CatalogEntry> out;
  auto list = doc.find("schemas");
  if (list == doc.end() || list->is_null()) return out;
  if (!list->is_array()) return NewError("schemas is not a list");
  for (const auto& item : *list) {
    auto e = EntryFromJson(item);
    if (!e.ok()) return e.error();
    out.push_back(std::move(*e));
  }
  return out;
}

// One shared instance, returned by Send whenever the broker refuses this installation as the
// publisher.
const Error& ErrNotCatalogPublisher() {
  static const Error e = NewError("this install is not the catalog publisher");
  return e;
}

// The id is parsed only to check its form; the text returned is the one the identity gave.
Result<std::string> PrimaryTenantID(const federation::InstanceIdentity* identity) {
  std::string id = identity != nullptr ? identity->InstanceTenantID() : std::string();
  if (id.empty()) return NewError("primary tenant not resolved; identity not initialised");
  auto parsed = Uuid::Parse(id);
  if (!parsed.ok()) return Wrap(parsed.error(), "primary tenant id " + Quoted(id) + " is not a uuid: ");
  return id;
}

// An absent key takes the default given here, but a key that is present with the wrong type, null
// included, throws and becomes an error. An entry without a signature therefore gets through and
// is refused later, in RunOnce.
Result<CatalogEntry> EntryFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return NewError("catalog entry is not an object");
  CatalogEntry e;
  try {
    e.tx_id = j.value("tx_id", int64_t{0});
    e.catalog_id = j.value("catalog_id", std::string());
    e.revision = j.value("revision", int64_t{0});
    e.name = j.value("name", std::string());
    e.description = j.value("description", std::string());
    // Kept as text and not parsed here, because the signature covers these exact characters;
    // parsing and writing them again could change spacing or key order and break the check.
    e.type_definitions = j.value("type_definitions", std::string());
    e.withdrawn = j.value("withdrawn", false);
    e.signature = j.value("signature", std::string());
    e.created_at = j.value("created_at", std::string());
  } catch (const nlohmann::json::exception& ex) {
    return NewError(ex.what());
  }
  return e;
}

// The text the signature is checked against, so field order, separators and the 1 or 0 at the end
// must match what was signed. Revision 3 of "ir", named "IR", with description "Cases" and
// definitions "{}", not withdrawn, gives "ir|3|IR|Cases|{}|0".
std::string CanonicalBytes(const CatalogEntry& e) {
  return fmt::format("{}|{}|{}|{}|{}|{}", e.catalog_id, e.revision, e.name, e.description, e.type_definitions,
                     e.withdrawn ? "1" : "0");
}

// Empty text and the text "null" both become an empty object, and "{}" is returned without the
// graph checks. "[]" is refused as not an object. Anything else must pass both the parser and the
// validator of the graph code.
Result<nlohmann::json> DecodeTypeDefs(const std::string& text) {
  if (text.empty()) return nlohmann::json::object();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& ex) {
    return Wrap(NewError(ex.what()), "decode type_definitions: ");
  }
  if (doc.is_null()) return nlohmann::json::object();
  if (!doc.is_object()) return NewError("decode type_definitions: not a JSON object");
  if (doc.empty()) return doc;
  auto parsed = graph::ParseTypeDefinitions(doc);
  if (!parsed.ok()) return Wrap(parsed.error(), "parse type_definitions: ");
  if (Error e = graph::ValidateTypeDefinitions(*parsed)) return Wrap(e, "validate type_definitions: ");
  return doc;
}

// Looks for the row to change in two steps: first the catalog row with this catalog id, then an
// untouched local template of the same name. Depending on what it finds, the entry updates that
// row, creates a new one or changes nothing. The result tells which, for the counters in RunOnce.
Result<Applied> Apply(const Context& ctx, const data::Client& db, const nlohmann::json& defs, const CatalogEntry& e) {
  data::CommunityGraphSchemaPtr row;
  auto catalog_row = db.CommunityGraphSchema()
                         .Query()
                         .Where(cgs::OriginField.EQ(cgs::OriginZell))
                         .Where(cgs::CatalogID.EQ(e.catalog_id))
                         .Only(ctx);
  if (catalog_row.ok()) {
    // Only "not found" leads on to the search among local rows. Any other error stops here, as
    // going on could create a second row for a catalog id that already has one.
    row = *catalog_row;
  } else if (!data::IsNotFound(catalog_row.error())) {
    return Wrap(catalog_row.error(), "lookup catalog row: ");
  } else {
    // A local row of the entry's name joins the catalog only while it is an
    // untouched built-in template; an administrator's own schema of that
    // name stays theirs and the catalog row goes in beside it.
    auto locals = db.CommunityGraphSchema()
                      .Query()
                      .Where(cgs::OriginField.EQ(cgs::OriginLocal))
                      .Where(cgs::Name.EQ(e.name))
                      .All(ctx);
    if (!locals.ok()) return Wrap(locals.error(), "lookup local row for adoption: ");
    for (const auto& local : *locals) {
      if (UneditedTemplate(*local)) {
        row = local;
        break;
      }
    }
  }

  if (row) {
    // With revision 4 stored, an entry at 4 or 3 changes nothing, so reading the same page twice
    // has no effect. The test on origin lets an adopted template take the entry whatever revision
    // number the local row holds.
    if (row->Origin == cgs::OriginZell && row->CatalogRevision >= e.revision) return Applied{};
    // For a local template this is the adoption: origin, catalog id and revision are set together,
    // so the next entry finds it through the catalog lookup above.
    auto update = db.CommunityGraphSchema()
                      .UpdateOneID(row->ID)
                      .SetName(e.name)
                      .SetDescription(e.description)
                      .SetOrigin(cgs::OriginZell)
                      .SetCatalogID(e.catalog_id)
                      .SetCatalogRevision(e.revision)
                      .SetSignature(e.signature)
                      .SetPublished(!e.withdrawn)
                      .SetUpdatedAt(Time::Now());
    // A withdrawal unpublishes the row but keeps its stored definitions, whatever the withdrawn
    // entry carries.
    if (!e.withdrawn) update.SetTypeDefinitions(defs);
    auto saved = update.Save(ctx);
    if (!saved.ok()) return Wrap(saved.error(), "update: ");
    return Applied{true, e.withdrawn};
  }

  // Nothing local corresponds to the withdrawn schema, so there is nothing to unpublish and no row
  // is made for it.
  if (e.withdrawn) return Applied{};
  auto made = db.CommunityGraphSchema()
                  .Create()
                  .SetName(e.name)
                  .SetDescription(e.description)
                  .SetTypeDefinitions(defs)
                  .SetPublished(true)
                  .SetOrigin(cgs::OriginZell)
                  .SetCatalogID(e.catalog_id)
                  .SetCatalogRevision(e.revision)
                  .SetSignature(e.signature)
                  .Save(ctx);
  if (!made.ok()) return Wrap(made.error(), "create: ");
  return Applied{true, false};
}

// Without a log function the lines go to linelog::Print, so log_ can be called without a test.
Syncer::Syncer(const data::Client& db, const net::HttpClient& http, std::function<void(std::string_view)> log)
    : db_(db), http_(http), log_(log ? std::move(log) : std::function<void(std::string_view)>(linelog::Print)) {}

void Syncer::Log(const std::string& line) const { log_(line); }

// The lock is held during the request, so callers that arrive meanwhile wait and then find the
// cached key. `fetched` is only ever set to true, and before the request is made; the caller must
// start it at false.
Result<std::string> Syncer::NotaryKey(const std::string& broker_url, bool refresh, bool* fetched) {
  MutexLock lk(mu_);
  if (!notary_key_.empty() && !refresh) return notary_key_;
  *fetched = true;
  // Runs on a background context, so cancelling the pass does not interrupt it; the ten-second
  // limit bounds the wait.
  auto resp = federation::BrokerClient(broker_url, {}, http_, std::chrono::seconds(10))
                  .Unsigned(Context::Background(), federation::BrokerGet("/pki/broker"));
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return Errorf("pki/broker status {}", resp->status);
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(resp->body);
  } catch (const nlohmann::json::exception& ex) {
    return NewError(ex.what());
  }
  std::string pem = body.is_object() && body.contains("public_key") && body["public_key"].is_string()
                        ? body["public_key"].get<std::string>()
                        : std::string();
  auto key = identity::DecodePubKeyPEM(pem);
  if (!key.ok()) return Wrap(key.error(), "decode broker pubkey: ");
  // Replaced only after the new key has been decoded. When a refresh fails, the earlier key stays
  // cached.
  notary_key_ = *key;
  return notary_key_;
}

// A failed write is logged and not returned. The next pass then starts from the old position and
// receives the same entries again, which Apply recognises by their revision.
void Syncer::StampSync(const Context& ctx, int64_t tx, const Uuid& tenant_id) const {
  auto saved = db_.Tenant()
                   .UpdateOneID(tenant_id)
                   .SetSchemaCatalogLastSyncTx(tx)
                   .SetSchemaCatalogLastSyncAt(Time::Now())
                   .Save(ctx);
  if (!saved.ok()) Log("[schemacatalog] cursor update failed: " + saved.error().Message());
}

PassResult Syncer::RunOnce(const Context& ctx, const std::string& broker_url, const Uuid& tenant_id) {
  PassResult out;
  // Without a broker there is nothing to follow, and the pass ends with an empty result and no
  // error.
  if (broker_url.empty()) return out;
  // Every entry passes the cursor, whatever became of it: a refused one can
  // never be applied, and a failed apply is logged and counted.
  poller::CursorPoller<CatalogEntry> p;
  p.hold_back = poller::HoldBack::kPassOver;
  p.read_cursor = [&](const Context& c) -> Result<int64_t> {
    auto tenant = db_.Tenant().Get(c, tenant_id);
    if (!tenant.ok()) return Wrap(tenant.error(), "load tenant: ");
    return (*tenant)->SchemaCatalogLastSyncTx;
  };
  // Asks for entries after the cursor: at position 40 the request is since_tx=40&limit=100. Any
  // failure here returns an error instead of an empty page, so it cannot be mistaken for having
  // caught up.
  p.fetch = [&](const Context&, int64_t cursor) -> Result<std::vector<CatalogEntry>> {
    auto resp = federation::BrokerClient(broker_url, {}, http_, std::chrono::seconds(30))
                    .Unsigned(Context::Background(),
                              federation::BrokerGet(
                                  fmt::format("/catalog/schemas/delta?since_tx={}&limit={}", cursor, kPageSize)));
    if (!resp.ok()) return Wrap(resp.error(), "broker request: ");
    if (resp->status != 200) return Errorf("broker returned {}: {}", resp->status, resp->body);
    auto entries = ParseDelta(resp->body);
    if (!entries.ok()) return Wrap(entries.error(), "parse response: ");
    // Noted for the error path: if the pass fails later, the result still tells from which
    // position the last page was read.
    out.last_tx = cursor;
    return entries;
  };
  p.position = [](const CatalogEntry& e) { return e.tx_id; };

  // A key fetched during this pass is not fetched again; a cached one that
  // refuses a signature is, once, in case the broker replaced it.
  bool fresh_key = false;
  auto key_for = [&](bool refresh) -> Result<std::string> {
    bool fetched = false;
    auto key = NotaryKey(broker_url, refresh, &fetched);
    if (!key.ok()) return Wrap(key.error(), "fetch broker notary key: ");
    // Once true it stays true for the pass, even when later calls are answered from the cache.
    fresh_key = fresh_key || fetched;
    return key;
  };
  // Returned when the pass ends without an error; otherwise `out` is returned with the error.
  PassResult counts;
  p.apply = [&](const Context& c, const CatalogEntry& e) -> Result<poller::Outcome> {
    // Used for entries that are bad in themselves. Asking for them again would bring the same
    // answer, so they are logged, counted as skipped and passed over.
    auto reject = [&](const std::string& why) {
      Log(fmt::format("[schemacatalog] REJECTED {} rev {}: {}", Quoted(e.catalog_id), e.revision, why));
      ++counts.skipped;
      return poller::Outcome::kPassedOver;
    };
    if (e.signature.empty()) return reject("entry carries no signature");
    // Without the notary key nothing can be checked: the page is asked for
    // again at the next pass instead of being passed over.
    auto key = key_for(false);
    if (!key.ok()) return key.error();
    auto sig = fedcrypto::Unbase64(e.signature);
    if (!sig.ok()) return reject(Wrap(sig.error(), "decode signature: ").Message());
    const std::string signed_text = CanonicalBytes(e);
    // An Ed25519 signature is exactly 64 bytes, so the length is tested before the verifier sees
    // it.
    bool good = sig->size() == 64 && fedcrypto::VerifyEd25519(*key, signed_text, *sig);
    // The second try is only for a cached key. It sets fresh_key, so a page full of bad signatures
    // costs one extra request and not one per entry. A signature of the wrong length is left out,
    // as no other key could make it valid.
    if (!good && sig->size() == 64 && !fresh_key) {
      auto again = key_for(true);
      // As above, no key means no verdict: the error ends the pass instead of rejecting the entry.
      if (!again.ok()) return again.error();
      good = fedcrypto::VerifyEd25519(*again, signed_text, *sig);
    }
    if (!good) return reject("signature verification failed");
    // Decoded only once the signature holds, so unsigned text never reaches the graph parser.
    auto defs = DecodeTypeDefs(e.type_definitions);
    if (!defs.ok()) return reject(defs.error().Message());
    auto done = Apply(c, db_, *defs, e);
    if (!done.ok()) {
      Log(fmt::format("[schemacatalog] apply {} rev {} failed: {}", Quoted(e.catalog_id), e.revision,
                      done.error().Message()));
      ++counts.skipped;
      // Set apart from a rejection, as the entry itself was valid and the database step failed.
      // Under kPassOver the cursor still moves past it.
      return poller::Outcome::kHeld;
    }
    // An entry that changed nothing, such as an old revision, adds to no counter. An applied
    // withdrawal adds to both.
    if (done->applied) ++counts.applied;
    if (done->withdrawn) ++counts.withdrawn;
    return poller::Outcome::kApplied;
  };
  // Reports success even if the stamp failed, because StampSync has already logged it and the
  // applied entries stand.
  p.store = [&](const Context& c, const poller::Progress& at) {
    StampSync(c, at.to, tenant_id);
    return Error();
  };
  auto pass = poller::RunPass(ctx, p);
  if (!pass.ok()) {
    out.error = pass.error();
    return out;
  }
  // The final position comes from the poller, as the apply step fills in only the counters.
  counts.last_tx = pass->to;
  return counts;
}

}  // namespace nq::schemacatalog
