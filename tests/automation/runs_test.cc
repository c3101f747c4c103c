// The registry and tracked runs on each backend, with actions of the test's
// own: a node action whose runs fail on chosen nodes, a subject action, and
// one whose arguments are refused.
#include <gtest/gtest.h>

#include "automation/registry.h"
#include "automation/runs.h"
#include "core/scheduler.h"
#include "data/data_fixture.h"
#include "data/gen/automation_run.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace nq::automation {
namespace {

namespace ar = data::automationrun;

// Fails a unit whose node has a message in `failures`; records the units run.
class FakeAction : public Action {
 public:
  FakeAction(std::string name, automation::Scope scope) : name_(std::move(name)), scope_(scope) {}
  std::string Label() const override { return "Fake " + name_; }
  std::string Name() const override { return name_; }
  std::string RequiredCapability() const override { return ""; }
  automation::Scope Scope() const override { return scope_; }
  Error Validate(const Context&, const Uuid&, const std::vector<std::string>& args) const override {
    for (const auto& a : args) {
      if (a == "bad") return NewError("argument \"bad\" is refused");
    }
    return Error();
  }
  Error Run(const Context&, const Uuid&, const Uuid&, const Subject& s,
            const std::vector<std::string>&) const override {
    // The runner's workers call Run while the test may call FailOn or Units, so all three take
    // this lock.
    std::lock_guard lk(mu_);
    // Recorded before the failure lookup, so a unit that fails still counts in Units().
    units_.push_back(s);
    if (!s.NodeIDs.empty()) {
      // Only the first node is looked up. That is enough for a node action, whose units hold one
      // node each; a subject without nodes succeeds.
      auto it = failures_.find(s.NodeIDs.front());
      if (it != failures_.end()) return NewError(it->second);
    }
    return Error();
  }
  // Has to be called before the run is submitted, or the unit may already have passed. A second
  // call for the same node replaces its message.
  void FailOn(const Uuid& node, std::string msg) {
    std::lock_guard lk(mu_);
    failures_[node] = std::move(msg);
  }
  // Returns a copy made under the lock, so the caller can walk it while runs go on.
  std::vector<Subject> Units() const {
    std::lock_guard lk(mu_);
    return units_;
  }

 private:
  std::string name_;
  automation::Scope scope_;
  mutable std::mutex mu_;
  mutable std::vector<Subject> units_;
  std::map<Uuid, std::string> failures_;
};

TEST(Registry, FindsExactNamesAndRefusesDuplicates) {
  Registry r;
  r.Register(std::make_shared<FakeAction>("tag", Scope::kNode));
  ASSERT_NE(r.Get("tag"), nullptr);
  EXPECT_EQ(r.Get("tag")->Label(), "Fake tag");
  EXPECT_EQ(r.Get("Tag"), nullptr);
  EXPECT_EQ(r.Get(""), nullptr);
  // The clash is by name alone: the second action has another scope and is refused all the same.
  // FAIL() is reached only if Register returns without throwing.
  try {
    r.Register(std::make_shared<FakeAction>("tag", Scope::kSubject));
    FAIL() << "a second action of one name was accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "automation: duplicate action registered: tag");
  }
}

TEST(DedupKey, NodeOrderDoesNotCountArgumentOrderDoes) {
  const Uuid n1 = Uuid::MustParse("00000000-0000-4000-8000-000000000001");
  const Uuid n2 = Uuid::MustParse("00000000-0000-4000-8000-000000000002");
  // The nodes are passed as n2, n1 but hashed as n1, n2, which is why the next check, with the
  // order swapped, gives the same key.
  const std::string key = DedupKey("link", {"a", "b"}, {n2, n1}, std::nullopt);
  // sha256("link\0a,b\0<n1>,<n2>\0")
  EXPECT_EQ(key, "586d7d1a7ad957fcd7d974643e3ea041247dc63ef076027a786b1eee9ca0168a");
  EXPECT_EQ(DedupKey("link", {"a", "b"}, {n1, n2}, std::nullopt), key);
  EXPECT_NE(DedupKey("link", {"b", "a"}, {n1, n2}, std::nullopt), key);
  EXPECT_NE(DedupKey("link", {"a", "b"}, {n1, n2}, n1), key);
  // Run together without a separator, "lin" + "ka,b" and "link" + "a,b" are the same text. The
  // zero byte after the name keeps the two keys apart.
  EXPECT_NE(DedupKey("lin", {"ka", "b"}, {n1, n2}, std::nullopt), key);
}

// The runner is built here but not started, so a submitted run stays queued until a test calls
// runner_->Start(sched_). Tests that check queued rows rely on this and need no waiting.
class TrackedRuns : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before client_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = Must(client_.Tenant().Create().SetName("t").Save(ctx_))->ID;
    other_tenant_ = Must(client_.Tenant().Create().SetName("o").Save(ctx_))->ID;
    alice_ = NewUser("alice");
    bob_ = NewUser("bob");
    for (int i = 0; i < 3; ++i) nodes_.push_back(Uuid::New());
    registry_.Register(node_action_);
    registry_.Register(subject_action_);
    runner_ = std::make_unique<Runner>(client_, registry_);
  }
  void TearDown() override {
    // The order matters: the workers stop first, so none uses the runner while it is destroyed,
    // and the runner goes before the base class takes down the client it was built with.
    sched_.Stop();
    runner_.reset();
    DataTest::TearDown();
  }

  // The user belongs to tenant_, and the email is derived from the name, so two calls should use
  // different names.
  Uuid NewUser(const std::string& name) {
    return Must(client_.User().Create().SetEmail(name + "@x").SetUsername(name).SetFirstName("U").SetLastName("U")
                    .SetPassword("h").SetEnabled(true).SetSessionExpire(Time::Now()).SetTenantID(tenant_)
                    .Save(ctx_))->ID;
  }
  // Submits with an empty trigger, which is stored as "query", and with a fixed query text. Tests
  // that need another trigger call the runner directly.
  Result<Uuid> Start(const std::string& action, const std::vector<std::string>& args, const Subject& subject,
                     const Uuid& tenant, const Uuid& actor) {
    return runner_->RunTracked(action, args, subject, tenant, actor, "", {WithQuery("auto.tag { hbi }")});
  }
  // Loads the actor along with the run, because the tests read it through Edges, where it is null
  // if the run has none.
  std::shared_ptr<data::AutomationRun> Row(const Uuid& id) {
    return Must(client_.AutomationRun().Query().Where(ar::ID(id)).With(ar::Actor).Only(ctx_));
  }
  // The run once it has finished (its workers were started).
  std::shared_ptr<data::AutomationRun> Finished(const Uuid& id) {
    // 2000 polls of 5 ms wait about 10 seconds at least. On a timeout the test is marked failed,
    // but the row is still returned, so the caller's checks show what state the run was stuck in.
    for (int i = 0; i < 2000; ++i) {
      auto r = Row(id);
      if (r->FinishedAt) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "run " << id.String() << " did not finish";
    return Row(id);
  }
  // Counts the rows of all tenants, so a run recorded under the wrong tenant shows up too.
  int64_t Runs() { return Must(client_.AutomationRun().Query().Count(ctx_)); }

  Registry registry_;
  // The test keeps its own pointers to both actions next to the registry's, to set failures and
  // read the units after registration.
  std::shared_ptr<FakeAction> node_action_ = std::make_shared<FakeAction>("tag", Scope::kNode);
  std::shared_ptr<FakeAction> subject_action_ = std::make_shared<FakeAction>("link", Scope::kSubject);
  std::unique_ptr<Runner> runner_;
  scheduler::Scheduler sched_;
  Uuid tenant_, other_tenant_, alice_, bob_;
  std::vector<Uuid> nodes_;
};

TEST_P(TrackedRuns, RefusalsRecordNothing) {
  // A node action needs nodes, and an insight ID does not stand in for them. A subject action is
  // refused only when it has neither. One bad argument among good ones refuses the whole run.
  struct Case {
    std::string action;
    std::vector<std::string> args;
    Subject subject;
    std::string error;
  } cases[] = {
      {"nope", {}, {nodes_, std::nullopt}, "unknown action \"nope\""},
      {"Tag", {}, {nodes_, std::nullopt}, "unknown action \"Tag\""},
      {"tag", {}, {{}, std::nullopt}, "no nodes to act on"},
      {"tag", {}, {{}, Uuid::New()}, "no nodes to act on"},
      {"link", {"x"}, {{}, std::nullopt}, "nothing to act on"},
      {"tag", {"ok", "bad"}, {nodes_, std::nullopt}, "argument \"bad\" is refused"},
  };
  for (const auto& tc : cases) {
    auto r = Start(tc.action, tc.args, tc.subject, tenant_, alice_);
    ASSERT_FALSE(r.ok()) << tc.action;
    EXPECT_EQ(r.error().Message(), tc.error);
    EXPECT_EQ(r.error().Kind(), ErrorKind::kInvalidInput) << tc.error;
  }
  // The checks come before the insert, so a refused request leaves no row that could later block
  // an identical one as a duplicate.
  EXPECT_EQ(Runs(), 0);
}

TEST_P(TrackedRuns, RecordsTheRunQueued) {
  auto id = Start("tag", {"x", "y"}, {nodes_, std::nullopt}, tenant_, alice_);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  auto row = Row(*id);
  EXPECT_EQ(row->Action, "tag");
  EXPECT_EQ(row->Args, (data::Json{"x", "y"}));
  EXPECT_EQ(row->Trigger, "query");
  EXPECT_EQ(row->Query, "auto.tag { hbi }");
  // Stable without waiting, since no worker has been started in this test.
  EXPECT_EQ(row->RunStatus, ar::RunStatusQueued);
  EXPECT_EQ(row->TotalNodes, 3);
  // The stored key has to equal what DedupKey gives for the same input, because duplicates are
  // found by it.
  EXPECT_EQ(row->DedupKey, DedupKey("tag", {"x", "y"}, nodes_, std::nullopt));
  ASSERT_NE(row->Edges.Actor, nullptr);
  EXPECT_EQ(row->Edges.Actor->ID, alice_);
  EXPECT_EQ(row->FkAutomationRunOrg(), tenant_);

  // Without an actor none is recorded; a subject action is one unit.
  auto sid = runner_->RunTracked("link", {"c"}, {{}, Uuid::New()}, tenant_, Uuid(), "insight_compose");
  ASSERT_TRUE(sid.ok()) << sid.error().Message();
  row = Row(*sid);
  EXPECT_EQ(row->Edges.Actor, nullptr);
  // The subject has no nodes at all, yet the total is 1: for a subject action it counts units, not
  // nodes.
  EXPECT_EQ(row->TotalNodes, 1);
  EXPECT_EQ(row->Trigger, "insight_compose");
  EXPECT_EQ(row->Query, "");
}

TEST_P(TrackedRuns, RefusesIdenticalRunsOfTheTenant) {
  auto first = Start("tag", {"a", "b"}, {nodes_, std::nullopt}, tenant_, alice_);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  std::vector<Uuid> reversed(nodes_.rbegin(), nodes_.rend());

  // Another user of the tenant, the nodes in another order: the same run.
  for (const auto& [actor, nodes] : {std::pair{alice_, nodes_}, std::pair{bob_, reversed}}) {
    auto again = Start("tag", {"a", "b"}, {nodes, std::nullopt}, tenant_, actor);
    ASSERT_FALSE(again.ok());
    // The typed error carries the ID and status of the run already there, so a caller can point to
    // it instead of reading the message.
    const auto* dup = again.error().As<DuplicateRunError>();
    ASSERT_NE(dup, nullptr) << again.error().Message();
    EXPECT_EQ(dup->ExistingRunID, *first);
    EXPECT_EQ(dup->Status, "queued");
    EXPECT_EQ(again.error().Message(), "identical automation run already queued");
  }
  // The arguments in another order, or another tenant: a new run.
  EXPECT_TRUE(Start("tag", {"b", "a"}, {nodes_, std::nullopt}, tenant_, alice_).ok());
  EXPECT_TRUE(Start("tag", {"a", "b"}, {nodes_, std::nullopt}, other_tenant_, Uuid()).ok());
  // The first run, the one with swapped arguments and the other tenant's. The two refused attempts
  // added no row.
  EXPECT_EQ(Runs(), 3);

  // Finished runs refuse for a minute after their creation, then no longer.
  ASSERT_TRUE(client_.AutomationRun().Update().SetRunStatus(ar::RunStatusSucceeded).Exec(ctx_).ok());
  auto recent = Start("tag", {"a", "b"}, {nodes_, std::nullopt}, tenant_, alice_);
  ASSERT_NE(recent.error().As<DuplicateRunError>(), nullptr);
  EXPECT_EQ(recent.error().As<DuplicateRunError>()->Status, "succeeded");
  // Moves the creation of every run to 61 seconds ago, one second past the minute in which a
  // finished run still refuses.
  Sql("UPDATE automation_runs SET created_at = ?", {Time::Now().Add(-61'000'000'000)});
  auto later = Start("tag", {"a", "b"}, {nodes_, std::nullopt}, tenant_, alice_);
  ASSERT_TRUE(later.ok()) << later.error().Message();
  EXPECT_NE(*later, *first);
  // A run still queued refuses however old it is.
  Sql("UPDATE automation_runs SET created_at = ? WHERE id = ?", {Time::Now().Add(-3600'000'000'000), later->String()});
  auto stale = Start("tag", {"a", "b"}, {nodes_, std::nullopt}, tenant_, alice_);
  ASSERT_NE(stale.error().As<DuplicateRunError>(), nullptr);
  // The answer names the hour-old queued run, not `first`, which has finished and is past its
  // minute.
  EXPECT_EQ(stale.error().As<DuplicateRunError>()->ExistingRunID, *later);
}

TEST_P(TrackedRuns, ProcessesUnitsAndSummarisesFailures) {
  runner_->Start(sched_);
  // Longer than the 500 bytes of a message that are kept.
  const std::string long_msg(600, 'x');
  // One successful unit is enough for "succeeded"; only a run whose units all fail is "failed".
  // The error is the text of the last failing node, with a count added when more than one failed,
  // as in "three (3 nodes failed)". In the last case 499 letters and a three-byte character make
  // 502 bytes. A cut at 500 would keep one byte of that character, so the text ends after 499 and
  // the ellipsis follows.
  struct Case {
    std::vector<std::string> failures;  // per node; empty: the unit succeeds
    std::string status;
    int64_t completed, failed;
    std::string error;
  } cases[] = {
      {{"", "", ""}, "succeeded", 3, 0, ""},
      {{"", "second broke", ""}, "succeeded", 2, 1, "second broke"},
      {{"one", "two", "three"}, "failed", 0, 3, "three (3 nodes failed)"},
      {{long_msg, "", ""}, "succeeded", 2, 1, std::string(500, 'x') + "\u2026"},
      // A character straddling byte 500 is left out whole, never stored broken.
      {{std::string(499, 'x') + "\u20ac", "", ""}, "succeeded", 2, 1, std::string(499, 'x') + "\u2026"},
  };
  for (const auto& tc : cases) {
    std::vector<Uuid> nodes;
    for (size_t i = 0; i < tc.failures.size(); ++i) {
      // New IDs give each case its own dedup key. With the same nodes and arguments the second
      // case would be refused as a duplicate of the first, and failures set for earlier cases
      // would still apply.
      nodes.push_back(Uuid::New());
      if (!tc.failures[i].empty()) node_action_->FailOn(nodes.back(), tc.failures[i]);
    }
    auto id = Start("tag", {}, {nodes, std::nullopt}, tenant_, alice_);
    ASSERT_TRUE(id.ok()) << id.error().Message();
    auto row = Finished(*id);
    EXPECT_EQ(row->RunStatus.String(), tc.status) << tc.error;
    EXPECT_EQ(row->CompletedNodes, tc.completed) << tc.error;
    EXPECT_EQ(row->FailedNodes, tc.failed) << tc.error;
    EXPECT_EQ(row->ErrorMessage, tc.error);
    EXPECT_TRUE(row->StartedAt.has_value());
  }
  // Units are single nodes in the given order.
  auto units = node_action_->Units();
  // Five cases of three nodes each. Failed units are included, so a failure does not end a run
  // early.
  ASSERT_EQ(units.size(), 15u);
  for (const auto& u : units) EXPECT_EQ(u.NodeIDs.size(), 1u);

  // A subject action runs once, on the whole subject.
  const Uuid insight = Uuid::New();
  auto id = Start("link", {"c"}, {nodes_, insight}, tenant_, alice_);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  auto row = Finished(*id);
  EXPECT_EQ(row->RunStatus, ar::RunStatusSucceeded);
  // One unit, although the subject has three nodes.
  EXPECT_EQ(row->CompletedNodes, 1);
  ASSERT_EQ(subject_action_->Units().size(), 1u);
  EXPECT_EQ(subject_action_->Units()[0].NodeIDs, nodes_);
  EXPECT_EQ(subject_action_->Units()[0].InsightID, insight);
}

TEST_P(TrackedRuns, ClosesRunsAStoppedServerLeftOpen) {
  // 36 * 60 * 1e9 ns, so 36 minutes ago.
  const Time old = Time::Now().Add(-36LL * 60 * 1'000'000'000);
  // Writes the row directly and not through the runner, so the runner does not hold it, just as
  // after a restart.
  auto left = [&](const ar::RunStatus& status, const Time& changed) {
    return Must(client_.AutomationRun().Create().SetAction("tag").SetRunStatus(status).SetUpdatedAt(changed)
                    .SetOrgID(tenant_).Save(ctx_))->ID;
  };
  const Uuid stale_queued = left(ar::RunStatusQueued, old);
  const Uuid stale_running = left(ar::RunStatusRunning, old);
  const Uuid fresh = left(ar::RunStatusRunning, Time::Now());
  const Uuid done = left(ar::RunStatusSucceeded, old);
  // A run this runner still holds is never closed, however old its row.
  auto held = Start("tag", {}, {nodes_, std::nullopt}, tenant_, alice_);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  Sql("UPDATE automation_runs SET updated_at = ? WHERE id = ?", {old, held->String()});

  auto closed = runner_->CloseAbandoned(ctx_);
  ASSERT_TRUE(closed.ok()) << closed.error().Message();
  // Only the two stale open rows are closed. The fresh one was changed too recently, the succeeded
  // one is already finished, and the held one is still this runner's own.
  EXPECT_EQ(*closed, 2);
  for (const Uuid& id : {stale_queued, stale_running}) {
    auto row = Row(id);
    EXPECT_EQ(row->RunStatus, ar::RunStatusFailed);
    // The fixed message tells a run closed this way from one whose units failed.
    EXPECT_EQ(row->ErrorMessage, Runner::kAbandonedMessage);
    EXPECT_TRUE(row->FinishedAt.has_value());
  }
  EXPECT_EQ(Row(fresh)->RunStatus, ar::RunStatusRunning);
  EXPECT_EQ(Row(done)->RunStatus, ar::RunStatusSucceeded);
  EXPECT_EQ(Row(*held)->RunStatus, ar::RunStatusQueued);
}

NQ_DATA_BACKENDS(TrackedRuns);

}  // namespace
}  // namespace nq::automation
