// A migrated database per backend with one tenant and its user, a consortium,
// the fake ledgers and an installation signing key from a fixed seed, all
// handed in through Services as serve hands them.
#pragma once

#include "ledgerreview/fake_ledgers.h"

#include "consortium/event.h"
#include "consortium/fixed_event.h"
#include "core/services.h"
#include "data/data_fixture.h"
#include "data/gen/audit_log.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/insight_publication_event.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "federation/crypto.h"
#include "federation/instance.h"

#include <gtest/gtest.h>

namespace nq::ledgerreview::testing {

// Base of the parameterized suites. The services point at members of this class, so a test changes
// what the code under test sees by altering a fake in place, or by pointing s_ at another ledger.
class LedgerTest : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    // A skip or fatal failure in the base returns from the base's SetUp only. Without this check
    // the rows below would be created on a database that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = Tenant("mine");
    user_ = User("admin@mine.example", tenant_);
    // The name holds characters that are significant in HTML, so the export has something to
    // escape.
    consortium_ = Consortium("Analysts <&> Co");
    // The same seed signs the events in PutEvent, so both signatures come from a known key.
    key_ = fedcrypto::Ed25519Key::FromSeed(consortium::testing::FixedSeed()).value();
    identity_.SetSigningKey(key_);
    s_.db = &client_;
    s_.consortium_ledger = &ledger_;
    s_.audit_ledger = &audit_;
    s_.identity = &identity_;
  }

  Uuid Tenant(const std::string& name) { return Must(client_.Tenant().Create().SetName(name).Save(ctx_))->ID; }
  Uuid User(const std::string& email, const Uuid& tenant) {
    return Must(client_.User().Create().SetEmail(email).SetUsername(email).SetFirstName("A").SetLastName("B")
                    .SetPassword("h").SetEnabled(true).SetSessionExpire(Time::Now()).SetTenantID(tenant)
                    .Save(ctx_))->ID;
  }
  Uuid Consortium(const std::string& name) {
    // The slug is generated, so a test can create several consortia, even under one name, without
    // their slugs clashing.
    return Must(client_.Consortium().Create().SetName(name).SetSlug(data::testing::UniqueName()).SetDescription("")
                    .Save(ctx_))->ID;
  }
  // A membership of `tenant`: joined unless `joined` is false, revoked when `revoked`.
  void Member(const Uuid& tenant, const Uuid& consortium, bool joined = true, bool revoked = false) {
    // An unset moment is stored as the zero Time: zero in joined_at marks a pending request, zero
    // in revoked_at a membership still in force.
    Must(client_.ConsortiumMembership().Create()
             .SetJoinedAt(joined ? Time::Now() : Time())
             .SetRevokedAt(revoked ? Time::Now() : Time())
             .SetConsortiumID(consortium)
             .SetTenantID(tenant)
             .Save(ctx_));
  }
  // The caller chooses the time, because the tests depend on the exact order of rows. A `tx` of 0
  // makes a row without a ledger transaction.
  Uuid AuditRow(const Uuid& tenant, Time at, int64_t tx, const std::string& payload = "{}",
                std::optional<Uuid> actor = std::nullopt) {
    auto b = client_.AuditLog().Create().SetAction("update").SetResourceType("Cluster")
                 .SetResourceID(Uuid::New()).SetPayload(payload).SetLedgerTxID(tx).SetTenantID(tenant)
                 .SetCreatedAt(at);
    // Without an actor the field is left unset, and the review then shows an empty actor.
    if (actor) b.SetActorID(*actor);
    return Must(b.Save(ctx_))->ID;
  }
  // The event stores tenant and user ids as text; SetActorID also links the row to user_, whose
  // e-mail address the review shows.
  Uuid InsightEvent(const Uuid& tenant, Time at, int64_t tx, const std::string& reason = "") {
    return Must(client_.InsightPublicationEvent().Create().SetInsightID(Uuid::New().String())
                    .SetTenantID(tenant.String()).SetVersion(1)
                    .SetEvent(data::insightpublicationevent::EventPublished).SetActorUserID(user_.String())
                    .SetActorID(user_).SetContentHash("abc123").SetReason(reason).SetImmudbTxID(tx)
                    .SetCreatedAt(at).Save(ctx_))->ID;
  }
  // A signed share event of the consortium, stored in its ledger under its
  // ledger key; the event.
  consortium::SignedEvent PutEvent(const Uuid& consortium, const std::string& timestamp = "",
                                   const std::string& payload = R"({"node_type_name":"ip"})") {
    auto e = consortium::NewEvent(consortium::kShare, Result<std::string>(payload), consortium, tenant_).value();
    // Replaced before signing, so even a timestamp that cannot be parsed is covered by a valid
    // signature.
    if (!timestamp.empty()) e.timestamp = timestamp;
    auto key = ed25519::PrivateKey::FromSeed(consortium::testing::FixedSeed()).value();
    auto signed_event = consortium::Sign(e, *key).value();
    // The event is filed under the key derived from its own content, the same key that tests
    // recompute from the returned event.
    ledger_.Put(consortium, consortium::LedgerKey(e), consortium::EncodeSignedEvent(signed_event).value());
    return signed_event;
  }
  // A schema publication record as the ledger keeps it; its key.
  std::string PutSchemaRecord(const Uuid& consortium) {
    // "schema-publication/" sorts before "share:", because 'c' comes before 'h', so in a scan of
    // the whole ledger this record precedes the share events.
    const std::string key = "schema-publication/" + tenant_.String() + "/" + Uuid::New().String();
    // Valid JSON, but with neither an event nor a signature, so the review must pass over it while
    // the export still includes it.
    ledger_.Put(consortium, key,
                R"({"consortium_id":")" + consortium.String() + R"(","org_id":")" + tenant_.String() +
                    R"(","schema_version_id":")" + Uuid::New().String() + R"(","published_by_id":")" +
                    user_.String() + R"(","published_at":"2026-01-02T03:04:05.5Z"})");
    return key;
  }

  Uuid tenant_, user_, consortium_;
  std::shared_ptr<const fedcrypto::Ed25519Key> key_;
  federation::InstanceIdentity identity_;
  FakeConsortiumLedger ledger_;
  FakeAuditLedger audit_;
  // Declared last, so it is destroyed before the ledgers, identity and key it refers to.
  Services s_;
};

}  // namespace nq::ledgerreview::testing
