// The audit trail of audited changes: what each change records, what is left
// out, redaction, the ledger's stamp, commit-time recording inside
// transactions, and the queue that never drops an entry.
#include "audit/audit.h"
#include "audit/context.h"
#include "audit_fixture.h"
#include "data/gen/graph_node.h"
#include "data/gen/platform_config.h"
#include "data/gen/role_assignment.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <gmock/gmock.h>

#include <cmath>
#include <cstring>
#include <functional>

namespace nq::audit::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using data::Json;

// The text of Uuid(), which stands in the ledger key when a change names no single row.
const std::string kNil = "00000000-0000-0000-0000-000000000000";

TEST(AuditNames, OpNames) {
  EXPECT_EQ(OpName(data::OpCreate), "create");
  EXPECT_EQ(OpName(data::OpUpdate), "update");
  EXPECT_EQ(OpName(data::OpUpdateOne), "update");
  EXPECT_EQ(OpName(data::OpDelete), "delete");
  EXPECT_EQ(OpName(data::OpDeleteOne), "delete");
  // A value without a name of its own falls back to the generated OpString.
  EXPECT_EQ(OpName(0), data::OpString(0));
  EXPECT_EQ(OpName(32), data::OpString(32));
}

// Names match in any case and on a part of the name, such as the key in signing_key. The false
// rows guard against too wide a match, which would hide harmless values from the trail.
TEST(AuditNames, SensitiveFieldNames) {
  const struct {
    const char* name;
    bool sensitive;
  } cases[] = {
      {"stripe_secret_key", true}, {"resend_api_key", true},   {"forgejo_token", true},
      {"attribution_salt", true},  {"signing_key", true},      {"Stripe_SECRET_Key", true},
      {"API_KEY", true},           {"sentry_dsn", true},       {"passphrase", true},
      {"private_note", true},      {"db_credential", true},    {"name", false},
      {"rate_limit_login_per_min", false}, {"description", false}, {"type_definitions", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSensitiveField(c.name), c.sensitive) << c.name;
}

// The match is exact and case-sensitive: "cluster" is not Cluster. AuditLog has to stay out, since
// a change to it would otherwise call for an audit row about an audit row.
TEST(AuditNames, AuditedTypes) {
  for (const char* t : {"GraphSchemaVersion", "RoleAssignment", "PlatformConfig", "Cluster", "ClusterOwnership",
                        "GraphSignature", "CommunityGraphSchema"}) {
    EXPECT_TRUE(IsAudited(t)) << t;
  }
  for (const char* t : {"GraphNode", "AuditLog", "User", "cluster", ""}) EXPECT_FALSE(IsAudited(t)) << t;
}

class AuditTrail : public AuditTest {};

// One change per case, the row and ledger entry it leaves.
TEST_P(AuditTrail, RecordsEachAuditedChange) {
  struct Case {
    const char* name;
    // Makes the change; the id the row should name.
    std::function<Uuid()> change;
    std::string action, type;
    // The payload, with the value of updated_at (when set) written as "T".
    std::string payload;
  };
  // Starting rows are made through plain_, which has no hook, so they leave nothing in the trail.
  // Of the three role assignments two have tenant scope, and the predicate update below must touch
  // just those.
  auto cfg = Must(plain_.PlatformConfig().Create().Save(ctx_));
  auto doomed = NewCluster(plain_, "doomed");
  for (const char* scope : {"tenant", "tenant", "graph"}) {
    Must(plain_.RoleAssignment().Create().SetScopeType(scope).SetScopeID(Uuid::New()).SetPermission("rw").Save(ctx_));
  }
  Uuid created;
  // Payload keys come out in alphabetical order and include fields the test doesn't set:
  // updated_at on an update, and archived, tlp, require_share_approval and both times on a create.
  // Changing such a default therefore changes the text expected here.
  const Case cases[] = {
      {"platform config secrets and a number",
       [&] {
         Must(client_.PlatformConfig().UpdateOneID(cfg->ID).SetStripeSecretKey("sk_live_1").SetResendAPIKey("re_2")
                  .SetRateLimitLoginPerMin(30).Save(ctx_));
         return cfg->ID;
       },
       "update", "PlatformConfig",
       R"({"rate_limit_login_per_min":30,"resend_api_key":"[redacted]","stripe_secret_key":"[redacted]","updated_at":"T"})"},
      {"one cluster deleted by id",
       [&] {
         Must(client_.Cluster().DeleteOneID(doomed->ID).Exec(ctx_));
         return doomed->ID;
       },
       "delete", "Cluster", "{}"},
      {"role assignments updated by a predicate",
       [&] {
         EXPECT_EQ(Must(client_.RoleAssignment().Update().Where(data::roleassignment::ScopeType.EQ("tenant"))
                            .SetPermission("r").Save(ctx_)),
                   2);
         // Two rows changed, but through one mutation, which leaves one audit row. No single id
         // fits, so the nil one is recorded.
         return Uuid();
       },
       "update", "RoleAssignment", R"({"permission":"r","updated_at":"T"})"},
      {"a cluster created: text, booleans, JSON and times in their forms",
       [&] {
         created = NewCluster(client_, "Ember")->ID;
         return created;
       },
       "create", "Cluster",
       R"({"aliases":[],"archived":false,"categorization":"apt","created_at":"T","description":"d","destructive":false,)"
       R"("motivations":[],"name":"Ember","require_share_approval":true,"resource_level":"state","risk":"high","tlp":"white","updated_at":"T"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows are cleared for the next case; the ledger keeps its entries, so its length is noted
    // instead.
    Must(plain_.AuditLog().Delete().Exec(ctx_));
    const size_t before = ledger_.Writes().size();
    const Uuid id = c.change();
    writer_->Stop();  // drains; later cases are written on the changing thread
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = *rows[0];
    EXPECT_EQ(r.Action, c.action);
    EXPECT_EQ(r.ResourceType, c.type);
    EXPECT_EQ(r.ResourceID, id);
    // Times vary; every other byte of the payload is fixed.
    std::string payload = r.Payload;
    // at is moved past the key to the first character of the time, and end finds its closing
    // quote. The text must parse as RFC 3339 before it becomes T, so a malformed time is still
    // caught. The payload of the delete has neither key and is left alone.
    for (const char* key : {"\"updated_at\":\"", "\"created_at\":\""}) {
      if (size_t at = payload.find(key); at != std::string::npos) {
        at += std::strlen(key);
        size_t end = payload.find('"', at);
        ASSERT_TRUE(Time::ParseRFC3339(payload.substr(at, end - at)).ok()) << payload;
        payload.replace(at, end - at, "T");
      }
    }
    EXPECT_EQ(payload, c.payload);
    auto writes = ledger_.Writes();
    ASSERT_EQ(writes.size(), before + 1);
    EXPECT_EQ(writes.back().first, c.action + ":" + c.type + ":" + id.String());
    // Compared with the stored payload, not the copy with its times replaced: ledger and row must
    // agree byte for byte.
    EXPECT_EQ(writes.back().second, r.Payload);
    EXPECT_EQ(r.LedgerTxID, 7);
    EXPECT_FALSE(r.FkAuditLogActor());
    EXPECT_FALSE(r.FkAuditLogTenant());
  }
  EXPECT_EQ(ledger_.Writes()[2].first, "update:RoleAssignment:" + kNil);
  EXPECT_TRUE(Warnings().empty());
}

// Schema-declared secrets are redacted whatever their name; a value without
// a JSON form empties the payload.
TEST_P(AuditTrail, SerializesDeclaredSecretsAndRefusesValuesWithoutJson) {
  // Nothing is saved in this test; the mutations are only serialized, so random ids that match no
  // row will do.
  auto u = client_.User().UpdateOneID(Uuid::New()).SetSessionID("s3ss10n").SetUsername("kim");
  EXPECT_EQ(SerializeFields(u.mutation()), R"({"session_id":"[redacted]","username":"kim"})");
  auto cleared = client_.Cluster().UpdateOneID(Uuid::New()).SetName("n").SetDescription("x");
  // Clearing a field drops it from the payload rather than writing null.
  cleared.mutation().ClearFieldAt(cleared.mutation().Desc().FieldIndex("description"));
  EXPECT_EQ(SerializeFields(cleared.mutation()), R"({"name":"n"})");
  // NaN has no JSON form, so the whole payload becomes an empty string. That differs from the "{}"
  // of a delete, which has no fields to show.
  auto bad = client_.PlatformConfig().UpdateOneID(Uuid::New()).SetPlatformFeePct(std::nan(""));
  EXPECT_EQ(SerializeFields(bad.mutation()), "");
  const data::Mutation del(cleared.mutation().Desc(), client_.config(), data::OpDeleteOne);
  EXPECT_EQ(SerializeFields(del), "{}");
}

TEST_P(AuditTrail, LeavesOutOtherTypesAndFailedChanges) {
  auto tenant = Must(plain_.Tenant().Create().SetName("t").Save(ctx_));
  Must(client_.GraphNode().Create().SetTypeName("host").SetOrgID(tenant->ID).Save(ctx_));
  // Not found, and a create the database refuses (no such tenant).
  EXPECT_FALSE(client_.Cluster().UpdateOneID(Uuid::New()).SetName("x").Save(ctx_).ok());
  EXPECT_FALSE(client_.Cluster().Create().SetRisk("").SetName("x").SetResourceLevel("").SetCategorization("")
                   .SetDestructive(false).SetAliases(Json::array()).SetMotivations(Json::array()).SetDescription("")
                   .SetTenantID(Uuid::New()).Save(ctx_).ok());
  // Needed before the checks: with an entry still in the queue, the empty results would prove
  // nothing.
  Drain();
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(ledger_.Writes().empty());
}

TEST_P(AuditTrail, ActorAndTenantFromTheContext) {
  auto tenant = Must(plain_.Tenant().Create().SetName("acme").Save(ctx_));
  auto user = Must(plain_.User().Create().SetEmail("a@example.com").SetUsername("a").SetFirstName("").SetLastName("")
                       .SetPassword("").SetEnabled(true).SetSessionExpire(Time()).SetTenantID(tenant->ID).Save(ctx_));
  const Context acting = ctx_.WithValue(kActorID, user->ID).WithValue(kTenantID, tenant->ID);
  EXPECT_EQ(ActorIDFromContext(acting), std::pair(user->ID, true));
  EXPECT_EQ(TenantIDFromContext(acting), std::pair(tenant->ID, true));
  EXPECT_EQ(ActorIDFromContext(ctx_), std::pair(Uuid(), false));
  auto c = NewCluster(plain_, "c");
  // The cluster was made through plain_, so this update is the only audited change. Actor and
  // tenant come from the context given to Save, not from ctx_.
  Must(client_.Cluster().UpdateOneID(c->ID).SetName("by someone").Save(acting));
  Drain();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->FkAuditLogActor(), std::optional<Uuid>(user->ID));
  EXPECT_EQ(rows[0]->FkAuditLogTenant(), std::optional<Uuid>(tenant->ID));
}

// A change inside a transaction is recorded by the commit, never by a rollback.
TEST_P(AuditTrail, RecordsAtCommitOnly) {
  auto rolled = Must(client_.BeginTx(ctx_));
  auto gone = Must(rolled->Cluster().Create().SetRisk("").SetName("rolled back").SetResourceLevel("")
                       .SetCategorization("").SetDestructive(false).SetAliases(Json::array())
                       .SetMotivations(Json::array()).SetDescription("").Save(ctx_));
  Must(rolled->Rollback());
  Uuid kept;
  Must(data::WithTx(client_, ctx_, [&](data::Tx& tx) -> Error {
    auto c = tx.Cluster().Create().SetRisk("").SetName("committed").SetResourceLevel("").SetCategorization("")
                 .SetDestructive(false).SetAliases(Json::array()).SetMotivations(Json::array()).SetDescription("")
                 .Save(ctx_);
    if (!c.ok()) return c.error();
    kept = (*c)->ID;
    return tx.Cluster().UpdateOneID(kept).SetName("renamed").Exec(ctx_);
  }));
  Drain();
  auto rows = Rows();
  // The create and the update share one transaction, and its commit leaves a row for each, both
  // naming the same cluster.
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) EXPECT_EQ(r->ResourceID, kept);
  for (const auto& [key, value] : ledger_.Writes()) EXPECT_EQ(key.find(gone->ID.String()), std::string::npos) << key;
  EXPECT_EQ(ledger_.Writes().size(), 2u);
}

// The ledger's answer decides the stamp; only a failure is logged.
TEST_P(AuditTrail, LedgerOutcomes) {
  const FakeLedger seven(7), failing(0, true);
  const struct {
    const char* name;
    const federation::AuditLedger& ledger;
    int64_t stamped;
    bool warned;
  } cases[] = {
      {"no-op ledger", federation::NoAuditLedger(), 0, false},
      {"ledger answering 7", seven, 7, false},
      {"failing ledger", failing, 0, true},
  };
  Drain();  // written on this thread from here on
  auto c = NewCluster(plain_, "c");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Must(plain_.AuditLog().Delete().Exec(ctx_));
    // The swap takes effect only because the writer looks at services_ when it writes, not at a
    // copy made when it was built. After Drain the entry is written inside Save, so it meets this
    // ledger and its row can be read straight away.
    services_.audit_ledger = &k.ledger;
    const size_t warned_before = Warnings().size();
    Must(client_.Cluster().UpdateOneID(c->ID).SetName(k.name).Save(ctx_));
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    // The row is written even when the ledger fails. Its stamp is then 0, the same as with the
    // no-op ledger, so the warning is what tells the two apart.
    EXPECT_EQ(rows[0]->LedgerTxID, k.stamped);
    auto warnings = Warnings();
    ASSERT_EQ(warnings.size(), warned_before + (k.warned ? 1 : 0));
    if (k.warned) {
      const auto& w = warnings.back();
      EXPECT_EQ(w["message"], "audit: ledger write failed, continuing without the ledger");
      EXPECT_EQ(w["type"], "Cluster");
      EXPECT_EQ(w["op"], "update");
      EXPECT_EQ(w["error"], "ledger unreachable");
    }
  }
  // FakeLedger records the write before it fails, so this shows a single attempt and no retry.
  EXPECT_THAT(failing.Writes(), ElementsAre(Pair("update:Cluster:" + c->ID.String(), ::testing::_)));
}

// With the queue full, or with no thread to drain it, the changing thread
// writes the entry itself: nothing is dropped. What was queued before Start
// is written by Start.
TEST_P(AuditTrail, FullQueueIsWrittenByTheChangingThread) {
  // A second client on the same database, so that the fixture's writer takes no part in these
  // changes.
  data::Client db = data::Client::New({data::WithDriver(client_.config().driver)});
  // Room for one entry and no thread to drain it, so the row counts below don't depend on timing.
  Writer small(services_, Writer::Options{1, 0});
  Install(db, small);
  NewCluster(db, "queued before start");
  EXPECT_TRUE(Rows().empty());
  small.Start();
  EXPECT_EQ(Rows().size(), 1u);
  // Takes the queue's one place and stays there: the count remains 1.
  NewCluster(db, "queued");
  EXPECT_EQ(Rows().size(), 1u);
  // The place is taken, so this row is written inside the call, ahead of the older queued entry.
  // Rows can thus appear out of the order of their changes.
  NewCluster(db, "written at once");
  EXPECT_EQ(Rows().size(), 2u);
  NewCluster(db, "also at once");
  EXPECT_EQ(Rows().size(), 3u);
  EXPECT_EQ(small.WrittenByCaller(), 2u);
  small.Stop();
  // One row from Start, two from the changing thread and the last queued one from Stop make 4.
  EXPECT_EQ(Rows().size(), 4u);
  EXPECT_EQ(ledger_.Writes().size(), 4u);
}

// A row that cannot be written is logged and gets no ledger entry.
TEST_P(AuditTrail, RowFailureSkipsTheLedger) {
  // Filled by hand and passed straight to WriteAuditEntry, so neither the hook nor the queue is
  // involved.
  Entry e;
  e.type = "Cluster";
  e.op = "update";
  e.payload = "{}";
  e.actor = Uuid::New();  // no such user: the row's foreign key refuses it
  e.db = plain_;
  WriteAuditEntry(ctx_, e, Sinks{ledger_, logger::L()});
  EXPECT_TRUE(Rows().empty());
  // The row comes first: were the ledger written before it, an entry would remain here with no row
  // to match.
  EXPECT_TRUE(ledger_.Writes().empty());
  auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["message"], "audit: could not write audit log row");
  EXPECT_EQ(warnings[0]["type"], "Cluster");
  EXPECT_EQ(warnings[0]["op"], "update");
  EXPECT_TRUE(warnings[0].contains("error"));
}

NQ_DATA_BACKENDS(AuditTrail);

}  // namespace
}  // namespace nq::audit::testing
