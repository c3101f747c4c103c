/*
 * Runs actions in the background with a database row for each run, and lists, dismisses and cleans
 * up those rows. RunTracked validates, looks for a duplicate, creates the row and queues a job;
 * the workers take jobs in Drain, and Process applies the action unit by unit while writing its
 * progress. The queue, the ids of runs held in memory and the worker handles are shared under mu_,
 * which is released while an action runs. A sweep closes open rows that no job here holds.
 */
#include "automation/runs.h"

#include "automation/registry.h"
#include "core/kvlog.h"
#include "core/metrics.h"
#include "core/scheduler.h"
#include "core/sentry.h"
#include "core/strings.h"
#include "core/time.h"
#include "core/utf8.h"
#include "data/client.h"
#include "data/gen/automation_run.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <openssl/sha.h>

#include <algorithm>

namespace nq::automation {

namespace ar = data::automationrun;

namespace {

int64_t Nanos(std::chrono::nanoseconds d) { return d.count(); }

// Releases a derived context on every way out.
struct Releaser {
  // Must be declared right after the context it releases, so that early returns release it too.
  std::function<void()> f;
  ~Releaser() { f(); }
};

std::string JoinComma(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(',');
    out += parts[i];
  }
  return out;
}

}  // namespace

const Error& ErrRunInFlight() {
  static const Error e = NewError(ErrorKind::kConflict, "run is still in flight");
  return e;
}

namespace {

// Without an actor the predicate covers the whole tenant; with one, only the runs that actor
// started.
ar::Pred InScope(const Uuid& tenant, const std::optional<Uuid>& actor) {
  std::vector<ar::Pred> ps{ar::Org.HasWith({data::tenant::ID(tenant)})};
  if (actor) ps.push_back(ar::Actor.HasWith({data::user::ID(*actor)}));
  return ar::And(std::move(ps));
}

}  // namespace

Result<std::vector<std::shared_ptr<data::AutomationRun>>> ListRuns(const Context& ctx, const data::Client& db,
                                                                   const Uuid& tenant,
                                                                   const std::optional<Uuid>& actor, int limit) {
  // A limit out of range falls back to 25 and is not clamped: 0 and 101 both give 25 rows.
  if (limit < 1 || limit > 100) limit = 25;
  return db.AutomationRun()
      .Query()
      .Where({InScope(tenant, actor), ar::DismissedAt.IsNil()})
      .Order(ar::CreatedAt.Desc())
      .Limit(limit)
      .All(ctx);
}

Error DismissRun(const Context& ctx, const data::Client& db, const Uuid& tenant, const std::optional<Uuid>& actor,
                 const Uuid& run) {
  // The scope is part of the query, so a run of another tenant or actor looks the same as one that
  // does not exist.
  auto row = db.AutomationRun().Query().Where({ar::ID(run), InScope(tenant, actor)}).Only(ctx);
  if (!row.ok()) return row.error();
  const auto status = (*row)->RunStatus;
  if (status == ar::RunStatusQueued || status == ar::RunStatusRunning) return ErrRunInFlight();
  // Dismissing twice succeeds and keeps the time of the first dismissal.
  if ((*row)->DismissedAt) return Error();
  return db.AutomationRun().UpdateOneID(run).SetDismissedAt(Time::Now().UTC()).Exec(ctx);
}

Error DismissAllRuns(const Context& ctx, const data::Client& db, const Uuid& tenant,
                     const std::optional<Uuid>& actor) {
  auto n = db.AutomationRun()
               .Update()
               .Where({InScope(tenant, actor), ar::DismissedAt.IsNil(),
                       ar::RunStatusField.In({ar::RunStatusSucceeded, ar::RunStatusFailed})})
               .SetDismissedAt(Time::Now().UTC())
               .Save(ctx);
  return n.ok() ? Error() : n.error();
}

nlohmann::ordered_json ToRunView(const data::AutomationRun& r, const Registry& actions) {
  auto a = actions.Get(r.Action);
  // A stored run can name an action that is not registered; its name then serves as the label.
  nlohmann::ordered_json j{{"id", r.ID.String()}, {"action", r.Action}, {"label", a ? a->Label() : r.Action}};
  if (r.Args.is_array() && !r.Args.empty()) j["args"] = r.Args;
  j["trigger"] = r.Trigger;
  j["status"] = r.RunStatus.String();
  j["total_nodes"] = r.TotalNodes;
  j["completed_nodes"] = r.CompletedNodes;
  j["failed_nodes"] = r.FailedNodes;
  if (!r.ErrorMessage.empty()) j["error_message"] = r.ErrorMessage;
  if (!r.Query.empty()) j["query"] = r.Query;
  j["created_at"] = r.CreatedAt.UTC().RFC3339();
  if (r.StartedAt) j["started_at"] = r.StartedAt->UTC().RFC3339();
  if (r.FinishedAt) j["finished_at"] = r.FinishedAt->UTC().RFC3339();
  return j;
}

RunOption WithQuery(std::string query) {
  return [q = std::move(query)](RunConfig& c) { c.query = q; };
}

// Identifies what a run does, not who asked: the tenant is not in the key, so a look-up must
// filter by it separately.
std::string DedupKey(std::string_view action, const std::vector<std::string>& args, const std::vector<Uuid>& nodes,
                     const std::optional<Uuid>& insight) {
  std::vector<std::string> ids;
  ids.reserve(nodes.size());
  for (const auto& n : nodes) ids.push_back(n.String());
  // Sorted so that the same nodes in another order give the same key. Arguments keep their order,
  // and a node listed twice still changes the key.
  std::sort(ids.begin(), ids.end());
  std::string in(action);
  // The zero byte separates the parts, so action "ab" without arguments differs from action "a"
  // with argument "b".
  in.push_back('\0');
  in += JoinComma(args);
  in.push_back('\0');
  in += JoinComma(ids);
  in.push_back('\0');
  if (insight) in += insight->String();
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  return strings::Hex(d, sizeof d);
}

struct Runner::Workers {
  std::vector<std::shared_ptr<scheduler::Scheduler::Handle>> handles;
};

Runner::Runner(const data::Client& db, const Registry& actions) : db_(db), actions_(actions) {}
Runner::~Runner() = default;

void Runner::Start(scheduler::Scheduler& s) {
  auto w = std::make_shared<Workers>();
  for (int i = 0; i < kWorkers; ++i) {
    scheduler::Worker worker;
    worker.name = "automation runs";
    // Woken by every new run; the period only picks up a run whose wake-up
    // met a busy worker.
    worker.period = std::chrono::seconds(5);
    worker.first = std::chrono::seconds(0);
    // The callback holds a plain pointer to this Runner, which must therefore outlive the workers.
    // A null handle is left out, as there is nothing to trigger.
    if (auto h = s.Add(worker, [this](const Context& ctx) { Drain(ctx); })) w->handles.push_back(std::move(h));
  }
  scheduler::Worker sweep;
  sweep.name = "automation run sweep";
  sweep.period = kSweepEvery;
  sweep.first = std::chrono::seconds(0);
  s.Add(sweep, [this](const Context& ctx) {
    auto closed = CloseAbandoned(ctx);
    if (!closed.ok()) {
      kvlog::Warn("automation: closing abandoned runs failed", {{"error", closed.error().Message()}});
    } else if (*closed > 0) {
      kvlog::Warn("automation: closed abandoned runs", {{"count", std::to_string(*closed)}});
    }
  });
  // Published only once all handles are collected. A job queued before this point wakes nobody and
  // is found by a worker's periodic pass.
  nq::MutexLock lk(mu_);
  workers_ = std::move(w);
}

Result<Uuid> Runner::RunTracked(const std::string& action, const std::vector<std::string>& args,
                                const Subject& subject, const Uuid& tenant, const Uuid& actor,
                                const std::string& trigger, const std::vector<RunOption>& options) {
  RunConfig cfg;
  for (const auto& o : options) o(cfg);
  auto a = actions_.Get(action);
  if (!a) return Errorf(ErrorKind::kInvalidInput, "unknown action {}", Quote(action));
  // A node action given only an insight is refused here, although the subject is not empty.
  if (a->Scope() == Scope::kNode && subject.NodeIDs.empty()) {
    return NewError(ErrorKind::kInvalidInput, "no nodes to act on");
  }
  if (subject.Empty()) return NewError(ErrorKind::kInvalidInput, "nothing to act on");

  // Uses a context of its own, whose deadline covers the validation, the duplicate look-up and the
  // creation of the row together.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kValidateTimeout);
  const Releaser release{cancel};
  if (Error e = a->Validate(ctx, tenant, args)) {
    // A refused argument is the caller's to fix; a failed database is not.
    return e.Kind() == ErrorKind::kUnavailable ? e : WithKind(ErrorKind::kInvalidInput, e);
  }

  const std::string key = DedupKey(action, args, subject.NodeIDs, subject.InsightID);
  const Time recent = Time::Now().Add(-Nanos(kDedupWindow));
  // A queued or running twin counts however old it is; a finished one counts only if created
  // within kDedupWindow. Interrupted runs never count, so the same request can be repeated at once
  // after an interruption.
  auto existing = db_.AutomationRun()
                      .Query()
                      .Where({ar::Org.HasWith({data::tenant::ID(tenant)}), ar::DedupKey.EQ(key),
                              ar::Or({ar::RunStatusField.In({ar::RunStatusQueued, ar::RunStatusRunning}),
                                      ar::And({ar::CreatedAt.GT(recent),
                                               ar::RunStatusField.NEQ(ar::RunStatusInterrupted)})})})
                      .Order(ar::CreatedAt.Desc())
                      .First(ctx);
  // A failed look-up counts as none found: the run goes ahead.
  if (existing.ok()) {
    const auto& run = **existing;
    // The duplicate comes back as an error that carries the existing run's id and status, so the
    // caller can point to that run.
    return Error(std::make_shared<DuplicateRunError>(run.ID, run.RunStatus.String()));
  }

  // The total is the number of units Process will make: three nodes give 3 for a node action but 1
  // for a subject action. The row must be saved before the job is queued, because the worker
  // updates it by id.
  auto create = db_.AutomationRun()
                    .Create()
                    .SetAction(action)
                    .SetArgs(data::Json(args))
                    .SetTrigger(trigger.empty() ? "query" : trigger)
                    .SetDedupKey(key)
                    .SetTotalNodes(a->Scope() == Scope::kSubject ? 1 : static_cast<int64_t>(subject.NodeIDs.size()))
                    .SetOrgID(tenant);
  if (!actor.IsNil()) create.SetActorID(actor);
  if (!cfg.query.empty()) create.SetQuery(cfg.query);
  auto row = create.Save(ctx);
  if (!row) return Wrap(row.error(), "creating automation run: ");

  std::shared_ptr<Workers> w;
  {
    // Queue entry and held id go in under one lock. Otherwise a worker could finish the job and
    // erase the id before it was inserted, and the id would stay held for good.
    nq::MutexLock lk(mu_);
    queue_.push_back(Job{a, args, subject, (*row)->ID, tenant, actor});
    held_.insert((*row)->ID);
    w = workers_;
  }
  // Triggered outside the lock, since the woken workers need mu_ to take a job. Before Start there
  // are no handles and the job simply waits.
  if (w) {
    for (auto& h : w->handles) h->Trigger();
  }
  return (*row)->ID;
}

// Shares the queue and the workers with tracked runs but creates no row and holds no id, so the
// sweep has nothing to close for it.
void Runner::RunUntracked(std::function<void(const Context&)> pass) {
  std::shared_ptr<Workers> w;
  {
    nq::MutexLock lk(mu_);
    Job job;
    job.untracked = std::move(pass);
    queue_.push_back(std::move(job));
    w = workers_;
  }
  if (w) {
    for (auto& h : w->handles) h->Trigger();
  }
}

void Runner::WriteMetrics(std::string& out) const {
  metrics::WriteFamily(out, "nq_automation_background_skips_total", "counter",
                       "Background starts of actions skipped because their owner may not run them.",
                       static_cast<double>(Skips()));
}

size_t Runner::Drain(const Context& ctx) {
  size_t n = 0;
  // When the context ends, jobs not yet taken stay in the queue.
  while (!ctx.Done()) {
    Job job;
    {
      // Held only while taking the job, so the other workers can take theirs while this one runs.
      nq::MutexLock lk(mu_);
      if (queue_.empty()) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    if (job.untracked) {
      job.untracked(ctx);
    } else {
      Process(ctx, job);
      // The id is given up only after Process has made its finishing write; released earlier, a
      // slow run could be closed by the sweep while still at work.
      nq::MutexLock lk(mu_);
      held_.erase(job.run);
    }
    ++n;
  }
  return n;
}

// Covers the open runs of all tenants and, unlike CloseAbandoned, looks at neither their age nor
// the ids a Runner holds. Calling it while a Runner is working would mark live runs as
// interrupted.
Result<int64_t> MarkRunsInterrupted(const Context& ctx, const data::Client& db) {
  return db.AutomationRun()
      .Update()
      .Where(ar::RunStatusField.In({ar::RunStatusQueued, ar::RunStatusRunning}))
      .SetRunStatus(ar::RunStatusInterrupted)
      .SetFinishedAt(Time::Now())
      .SetErrorMessage(Runner::kAbandonedMessage)
      .Save(ctx);
}

Result<int64_t> Runner::CloseAbandoned(const Context& ctx) {
  const std::vector<ar::RunStatus> open{ar::RunStatusQueued, ar::RunStatusRunning};
  auto rows = db_.AutomationRun()
                  .Query()
                  .Where({ar::RunStatusField.In(open), ar::UpdatedAt.LT(Time::Now().Add(-Nanos(kAbandonedAfter)))})
                  .IDs(ctx);
  if (!rows) return rows.error();
  std::vector<Uuid> ids;
  {
    // A run can wait in the queue or work on one unit long enough for its row to look abandoned.
    // The ids held here tell those from rows whose job is gone.
    nq::MutexLock lk(mu_);
    for (const auto& id : *rows) {
      if (!held_.count(id)) ids.push_back(id);
    }
  }
  if (ids.empty()) return int64_t{0};
  // The status is tested again because a run may have finished since the query; its result must
  // not be overwritten. The count returned is that of the rows changed.
  return db_.AutomationRun()
      .Update()
      .Where({ar::ID.In(ids), ar::RunStatusField.In(open)})
      .SetRunStatus(ar::RunStatusFailed)
      .SetFinishedAt(Time::Now())
      .SetErrorMessage(kAbandonedMessage)
      .Save(ctx);
}

void Runner::Process(const Context& base, const Job& job) {
  auto [ctx, cancel] = WithTimeout(base, kRunTimeout);
  const Releaser release{cancel};
  const Action& a = *job.action;
  const std::string name = a.Name();
  const std::string run = job.run.String();

  // Three nodes become three units of one node each, all carrying the same insight. A subject
  // action gets the subject whole, as a single unit.
  std::vector<Subject> units;
  if (a.Scope() == Scope::kSubject) {
    units.push_back(job.subject);
  } else {
    for (const auto& id : job.subject.NodeIDs) units.push_back(Subject{{id}, job.subject.InsightID});
  }

  // A failure to mark the row is only logged; the action still runs.
  if (Error e = db_.AutomationRun()
                    .UpdateOneID(job.run)
                    .SetRunStatus(ar::RunStatusRunning)
                    .SetStartedAt(Time::Now())
                    .Exec(ctx)) {
    kvlog::Error("automation: mark run running failed", {{"run", run}, {"error", e.Message()}});
  }

  int64_t completed = 0, failed = 0;
  std::string last_failure;
  // A failed unit does not stop the rest. After the run's deadline the remaining units are still
  // tried, with a context that has ended.
  for (const auto& unit : units) {
    std::string label;
    if (a.Scope() == Scope::kSubject) {
      label = unit.InsightID ? "insight:" + unit.InsightID->String() : "subject";
    } else {
      label = unit.NodeIDs.front().String();
    }
    if (Error e = a.Run(ctx, job.tenant, job.actor, unit, job.args)) {
      last_failure = e.Message();
      kvlog::Warn("automation: unit failed",
                  {{"run", run}, {"action", name}, {"unit", label}, {"error", last_failure}});
      sentry::CaptureMessage("error",
                             "automation " + name + " failed: " + utf8::CutWithEllipsis(last_failure, kReportBytes),
                             {{"op", "automation"}, {"action", name}, {"run", run}, {"unit", label}});
      ++failed;
    } else {
      ++completed;
    }
    // Writes totals, not increments, so a lost update is made good by the next one or by the
    // finishing write.
    if (Error e = db_.AutomationRun()
                      .UpdateOneID(job.run)
                      .SetCompletedNodes(completed)
                      .SetFailedNodes(failed)
                      .Exec(ctx)) {
      kvlog::Warn("automation: progress update failed", {{"run", run}, {"error", e.Message()}});
    }
  }

  // The run's deadline does not stop its finishing write.
  auto [fctx, fcancel] = WithTimeout(Context::Background(), kFinishTimeout);
  const Releaser release_finish{fcancel};
  // One completed unit is enough for success: two completed and one failed gives succeeded with an
  // error message, and only a run without a completed unit ends as failed. The counts are written
  // again in case the last progress update was lost.
  auto finish = db_.AutomationRun()
                    .UpdateOneID(job.run)
                    .SetRunStatus(failed > 0 && completed == 0 ? ar::RunStatusFailed : ar::RunStatusSucceeded)
                    .SetFinishedAt(Time::Now())
                    .SetCompletedNodes(completed)
                    .SetFailedNodes(failed);
  if (failed > 0 && !last_failure.empty()) {
    // Names the last failure and, from two on, the number: three failures ending in "timeout" give
    // "timeout (3 nodes failed)". The cut comes after the suffix is added, so a long message can
    // lose the count.
    const std::string summary =
        failed == 1 ? last_failure : last_failure + " (" + std::to_string(failed) + " nodes failed)";
    finish.SetErrorMessage(utf8::CutWithEllipsis(summary, kErrorMessageBytes));
  }
  if (Error e = finish.Exec(fctx)) {
    kvlog::Error("automation: finalize run failed", {{"run", run}, {"error", e.Message()}});
  }
  kvlog::Info("automation: run complete", {{"run", run},
                                           {"action", name},
                                           {"completed", std::to_string(completed)},
                                           {"failed", std::to_string(failed)}});
}

}  // namespace nq::automation
