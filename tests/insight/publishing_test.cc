// Publishing and the download gate over a real database on each backend, with
// the ledger and the publishing client swapped for recording and failing
// ones: the tenant-ledger keys and records, the answers to a client that
// fails, the publications and slugs that lose their race, and two first
// downloads at once.
#include "api/insight/handlers.h"
#include "data/data_fixture.h"

#include "core/federation.h"
#include "data/gen/insight.h"
#include "data/gen/insight_publication_event.h"
#include "data/gen/insight_share_request.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/errors.h"
#include "insight/attribution.h"
#include "insight/publish.h"
#include "insight/publishing_client.h"
#include "insight/share_requests.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <thread>

namespace nq::sharedinsight {
namespace {

using OJson = nlohmann::ordered_json;

// The tenant ledger as a list of appends; transactions count from 100.
class RecordingLedger final : public federation::ConsortiumLedger {
 public:
  // One tenant append as it arrived, with the transaction number that was handed back for it.
  struct Append {
    std::string key, value;
    Uuid tenant;
    int64_t tx;
  };
  // Mutable because the ledger interface is const throughout, yet the appends have to be kept.
  mutable std::vector<Append> appends;
  bool Configured() const override { return true; }
  Error Ping(const Context&) const override { return Error(); }
  Error CreateDatabase(const Context&, const Uuid&) const override { return Error(); }
  // A record sent here rather than to AppendTenant gets an error and does not show up in appends.
  Result<int64_t> Append(const Context&, std::string_view, std::string_view, const Uuid&) const override {
    return NewError("not used");
  }
  Result<std::vector<federation::ScanEntry>> ScanPrefixEntries(const Context&, std::string_view,
                                                               const Uuid&) const override {
    return std::vector<federation::ScanEntry>{};
  }
  Error VerifyProof(const Context&, int64_t, const Uuid&) const override { return Error(); }
  Error CreateTenantDatabase(const Context&, const Uuid&) const override { return Error(); }
  Result<int64_t> AppendTenant(const Context&, std::string_view key, std::string_view value,
                               const Uuid& tenant) const override {
    // Numbered from the size before the append: the first record gets 100, the second 101. A
    // history row can thus be matched to its record, and a field left at 0 would stand out.
    const int64_t tx = 100 + static_cast<int64_t>(appends.size());
    appends.push_back({std::string(key), std::string(value), tenant, tx});
    return tx;
  }
  Error VerifyTenantProof(const Context&, int64_t, const Uuid&) const override { return Error(); }
};

// A client whose publish runs `during` (the other side of a race) and then
// answers `fail` when set, else as the service would.
class ScriptedClient final : public sharedinsightsvc::Client {
 public:
  // Runs inside Publish, after the code under test has read its state and before it learns the
  // answer, so a write made here plays the part of a rival that got in between.
  std::function<void()> during;
  Error fail;
  mutable int publishes = 0;
  Result<sharedinsightsvc::PublishResponse> Publish(const Context&,
                                                    const sharedinsightsvc::PublishRequest& r) const override {
    // Counted before the hook and the failure, so refused calls count as well.
    ++publishes;
    if (during) during();
    if (fail) return fail;
    return sharedinsightsvc::PublishResponse{"job-" + r.insight_slug, "https://pub.example/x/"};
  }
  // An unset fail is an empty Error and means success. Revoke neither runs the hook nor counts.
  Error Revoke(const Context&, const sharedinsightsvc::RevokeRequest&) const override { return fail; }
  Result<sharedinsightsvc::JobStatus> Status(const Context&, std::string_view) const override {
    return sharedinsightsvc::JobStatus{};
  }
};

// Gives each test a tenant with publishing enabled, a user of that tenant and one published
// insight, and passes the doubles to the code under test through D().
class Publishing : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    // The base may have skipped the test or failed; client_ must not be used then.
    if (IsSkipped() || HasFatalFailure()) return;
    // Under "requires_approval" a download queues a request, which the download test relies on.
    // The user and the insight refer to the tenant's ID, so it is saved first.
    tenant_ = Must(client_.Tenant().Create().SetName("Acme").SetSlug("acme").SetFervPublishingEnabled(true)
                       .SetPublishingPolicy("requires_approval").Save(ctx_))->ID;
    user_ = Must(client_.User().Create().SetEmail("a@acme.example").SetUsername("ana").SetFirstName("A")
                     .SetLastName("B").SetPassword("h").SetEnabled(true).SetSessionExpire(Time::Now())
                     .SetTenantID(tenant_).Save(ctx_))->ID;
    insight_ = NewInsight("First");
  }
  Uuid NewInsight(const std::string& title) {
    return Must(client_.Insight().Create().SetTitle(title).SetReport("r <&> report").SetTLP("white")
                    .SetInsightStatus("published").SetTenantID(tenant_).SetCreatorID(user_).Save(ctx_))->ID;
  }
  Deps D() const { return {client_, ledger_, publishing_, key_}; }
  PublishInput In(const std::string& slug) const {
    PublishInput in;
    in.insight = insight_;
    in.actor = user_;
    in.tenant = tenant_;
    in.slug = slug;
    return in;
  }
  // Puts a new scripted client in force in place of the earlier one. The caller shares the object,
  // so fields set on it afterwards still take effect.
  std::shared_ptr<ScriptedClient> Script() {
    auto c = std::make_shared<ScriptedClient>();
    publishing_.Set(c);
    return c;
  }
  std::vector<std::string> Keys(const std::string& record) {
    std::vector<std::string> out;
    // ordered_json keeps the keys in the order of the text. The plain json type would sort them,
    // and a record written out of order would pass.
    const OJson j = OJson::parse(record);
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }
  int64_t EventRows() { return Must(client_.InsightPublicationEvent().Query().Count(ctx_)); }

  Uuid tenant_, user_, insight_;
  RecordingLedger ledger_;
  sharedinsightsvc::ClientInForce publishing_{"https://pub.example/"};
  attribution::Key key_{attribution::Key::Random{}};
};

// Publishes, republishes and revokes one insight with the client that publishing_ starts with,
// then compares the three ledger records with the three history rows.
TEST_P(Publishing, LedgerKeysAndAlphabeticalRecordsBesideTheHistoryRows) {
  auto v1 = Must(Publish(ctx_, D(), In("first")));
  EXPECT_EQ(v1.job_id, "noop-acme-first");
  EXPECT_EQ(v1.public_url, "https://pub.example/shared-insights/acme/first/");
  // Changes the insight between the two publications, so that version 2 is sent with a different
  // summary.
  Must(client_.Insight().UpdateOneID(insight_).SetSummary("changed").Save(ctx_));
  auto v2 = Must(Republish(ctx_, D(), In("")));
  ASSERT_EQ(v2.version, 2);
  Must(Revoke(ctx_, D(), insight_, user_, tenant_, "<b> & co", true));

  ASSERT_EQ(ledger_.appends.size(), 3u);
  const auto& a = ledger_.appends;
  EXPECT_EQ(a[0].key, "insight-publication/v1/" + insight_.String());
  EXPECT_EQ(a[1].key, "insight-publication/v2/" + insight_.String());
  // A revocation has a key prefix of its own and carries the version it withdraws, here 2, so it
  // does not collide with that version's publication record.
  EXPECT_EQ(a[2].key, "insight-revocation/v2/" + insight_.String());
  for (const auto& e : a) EXPECT_EQ(e.tenant, tenant_);
  const std::vector<std::string> pub = {"actor_id", "content_hash", "event", "insight_id", "published_at", "version"};
  EXPECT_EQ(Keys(a[0].value), pub);
  EXPECT_EQ(Keys(a[1].value), pub);
  EXPECT_EQ(Keys(a[2].value), (std::vector<std::string>{"actor_id", "event", "insight_id", "reason", "revoked_at",
                                                        "version"}));
  const OJson r1 = OJson::parse(a[1].value), rv = OJson::parse(a[2].value);
  // The ledger calls each publication "published"; only the history row below tells a
  // "republished" one apart.
  EXPECT_EQ(r1["event"], "published") << "also for later versions";
  EXPECT_EQ(r1["version"], 2);
  EXPECT_EQ(r1["content_hash"], v2.content_hash);
  EXPECT_EQ(r1["actor_id"], user_.String());
  EXPECT_TRUE(Time::ParseRFC3339(r1["published_at"].get<std::string>()).ok());
  // Looks at the raw text, since parsing would turn the escapes back into <, > and &. The history
  // row keeps the reason unescaped.
  EXPECT_NE(a[2].value.find(R"("reason":"\u003cb\u003e \u0026 co")"), std::string::npos) << a[2].value;
  EXPECT_EQ(rv["event"], "revoked");
  EXPECT_EQ(rv["version"], 2);
  // Checked on a publication record because its values hold no spaces, whereas the reason in the
  // revocation does.
  EXPECT_EQ(a[1].value.find(' '), std::string::npos) << "compact";

  // Each history row carries its record's transaction.
  auto rows = Must(client_.InsightPublicationEvent().Query().Order(data::insightpublicationevent::CreatedAt.Asc())
                       .All(ctx_));
  ASSERT_EQ(rows.size(), 3u);
  // Rows sorted by creation time line up with the appends: row 0 carries 100, row 1 carries 101
  // and row 2 carries 102.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(rows[i]->ImmudbTxID, a[i].tx) << i;
  EXPECT_EQ(rows[0]->Event.String(), "published");
  EXPECT_EQ(rows[1]->Event.String(), "republished");
  EXPECT_EQ(rows[2]->Event.String(), "revoked");
  EXPECT_EQ(rows[2]->Reason, "<b> & co");
  // A revocation publishes no content, so its row has no hash.
  EXPECT_EQ(rows[2]->ContentHash, "");
}

TEST_P(Publishing, AFailingClientWritesNothingAndIsAnsweredByItsKind) {
  // One failure of the client, with the status and text the REST layer should answer; an empty
  // reason means the answer has no extra keys.
  struct FailCase {
    const char* name;
    Error fail;
    int status;
    std::string text, reason;
  };
  const std::vector<FailCase> cases = {
      {"not wired", Wrap(sharedinsightsvc::ErrBackendNotWired(), "dial: "), 503, "publish backend not configured",
       "the ferv publish backend is not yet integrated; contact support"},
      {"outage", NewError(ErrorKind::kUnavailable, "connection refused"), 500, "publish failed", ""},
      {"refused", NewError(ErrorKind::kForbidden, "token expired"), 500, "publish failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round can reuse the slug "first", because the round before it left nothing stored.
    Script()->fail = c.fail;
    auto r = Publish(ctx_, D(), In("first"));
    ASSERT_FALSE(r.ok());
    // The wrapped error is still recognised beneath its "dial: " prefix and gets 503 with an
    // explanation. The other two become a plain 500 whose text does not repeat what the client
    // reported.
    const Error answer = insight::rest::MapPublishError(r.error());
    const auto* f = answer.As<http::FailError>();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Status(), c.status);
    EXPECT_EQ(f->Message(), c.text);
    EXPECT_EQ(f->Keys().size(), c.reason.empty() ? 0u : 1u);
    auto stored = Must(client_.Insight().Get(ctx_, insight_));
    EXPECT_EQ(stored->PublishedVersion, 0);
    EXPECT_EQ(stored->PublicSlug, "");
  }
  EXPECT_TRUE(ledger_.appends.empty());
  EXPECT_EQ(EventRows(), 0);
  // A revocation that the client refuses changes nothing either.
  publishing_.Set(std::make_shared<sharedinsightsvc::NoopClient>("https://pub.example"));
  // A revocation needs something published, so this one goes through and leaves the single event
  // row counted at the end.
  Must(Publish(ctx_, D(), In("first")));
  Script()->fail = NewError("gone");
  // The client is asked before anything is stored, so its refusal leaves RevokedAt unset and adds
  // no event.
  EXPECT_EQ(Revoke(ctx_, D(), insight_, user_, tenant_, "", false).Message(), "svc revoke: gone");
  EXPECT_TRUE(Must(client_.Insight().Get(ctx_, insight_))->RevokedAt.IsZero());
  EXPECT_EQ(EventRows(), 1);
}

TEST_P(Publishing, PublicationsAndSlugsThatLoseTheirRace) {
  // Another publication of the same insight wrote while this one was sent.
  auto c = Script();
  c->during = [&] { Must(client_.Insight().UpdateOneID(insight_).SetPublishedVersion(1).SetPublicSlug("other").Save(ctx_)); };
  // While the client is being called, the hook moves the stored version from 0 to 1. Publish
  // started from version 0, so its own write must lose and report a publication in flight.
  auto r = Publish(ctx_, D(), In("first"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrPublishInFlight()));
  EXPECT_EQ(insight::rest::MapPublishError(r.error()).Message(), "another publish is in flight");
  EXPECT_EQ(c->publishes, 1) << "the service got the snapshot";
  EXPECT_EQ(EventRows(), 0);
  EXPECT_TRUE(ledger_.appends.empty());

  // Another insight of the organisation took the slug after the check.
  const Uuid second = NewInsight("Second");
  // The same client stays in force. The slug "shared" is free when Publish checks it, then the
  // first insight takes it during the call, so the clash only comes to light when the result is
  // stored.
  c->during = [&] { Must(client_.Insight().UpdateOneID(insight_).SetPublicSlug("shared").Save(ctx_)); };
  PublishInput in = In("shared");
  // In() names the first insight, which here is the rival; the publication under test is the
  // second one's.
  in.insight = second;
  auto lost = Publish(ctx_, D(), in);
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(lost.error().Is(ErrSlugTaken())) << lost.error().Message();
  EXPECT_EQ(insight::rest::MapPublishError(lost.error()).Message(), "slug already taken in this org");
  EXPECT_EQ(Must(client_.Insight().Get(ctx_, second))->PublicSlug, "");
  // The same slug in another organisation stands.
  const Uuid other = Must(client_.Tenant().Create().SetName("Other").SetSlug("other-org").SetFervPublishingEnabled(true)
                              .Save(ctx_))->ID;
  const Uuid theirs = Must(client_.Insight().Create().SetTitle("T").SetReport("r").SetTLP("white").SetInsightStatus("published").SetTenantID(other)
                               .Save(ctx_))->ID;
  // No rival this time: "shared" is held by the first insight, but in a different organisation.
  c->during = nullptr;
  EXPECT_TRUE(Publish(ctx_, D(), {theirs, user_, other, "shared"}).ok());
}

TEST_P(Publishing, TwoFirstDownloadsQueueOneRequestAndOneApprovalServesOneDownload) {
  constexpr int kCallers = 6;
  // Each thread writes only the slot of its own index, and the slots are read after the joins, so
  // no lock is needed.
  std::vector<Uuid> got(kCallers);
  std::vector<std::string> errors(kCallers);
  {
    std::vector<std::thread> ts;
    for (int i = 0; i < kCallers; ++i) {
      ts.emplace_back([&, i] {
        auto r = RequestDownload(ctx_, client_, tenant_, user_, insight_);
        if (r.ok()) got[i] = r->approval_id;
        else errors[i] = r.error().Message();
      });
    }
    for (auto& t : ts) t.join();
  }
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    // Callers that arrive second must get the ID of the request already queued, not an error and
    // not a new request.
    EXPECT_EQ(got[i], got[0]) << i;
  }
  namespace isr = data::insightsharerequest;
  EXPECT_EQ(Must(client_.InsightShareRequest().Query().Count(ctx_)), 1);
  Must(Approve(ctx_, client_, got[0], tenant_, user_));
  // Of downloads racing for one approval, one takes it; the others go by the policy.
  Must(client_.Tenant().UpdateOneID(tenant_).SetPublishingPolicy("disabled").Save(ctx_));
  // With the policy now "disabled", a caller that misses the approval is denied rather than queued
  // again. Six callers must therefore yield one kAllow and five kDenied.
  std::vector<Decision> decisions(kCallers);
  {
    std::vector<std::thread> ts;
    for (int i = 0; i < kCallers; ++i) {
      ts.emplace_back([&, i] { decisions[i] = Must(RequestDownload(ctx_, client_, tenant_, user_, insight_)).decision; });
    }
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(std::count(decisions.begin(), decisions.end(), Decision::kAllow), 1);
  EXPECT_EQ(std::count(decisions.begin(), decisions.end(), Decision::kDenied), kCallers - 1);
  // The approval is used up by the download that took it, so exactly one request ends as
  // "consumed".
  EXPECT_EQ(Must(client_.InsightShareRequest().Query().Where(isr::RequestStatus.EQ("consumed")).Count(ctx_)), 1);
  EXPECT_FALSE(MarkConsumed(ctx_, client_, got[0])) << "consumed once";
}

// Runs each test once per backend and uses the backend's name as the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Backends, Publishing, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::sharedinsight
