// Tracked automation runs: a run of an action over a subject is recorded as an
// automation_runs row, refused while an identical run of the tenant is queued
// or running or was started in the last minute, and processed in the
// background unit by unit (one unit per node for a node action, one for the
// whole subject otherwise) with its progress written to the row.
#pragma once

#include "core/mutex.h"
#include "automation/action.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nq::data {
class Client;
class AutomationRun;
}
namespace nq::scheduler {
class Scheduler;
}

namespace nq::automation {

class Registry;

// The refusal of a run identical to one in flight or just started.
class DuplicateRunError : public ErrorBase {
 public:
  DuplicateRunError(Uuid id, std::string status) : ExistingRunID(id), Status(std::move(status)) {}
  std::string Message() const override { return "identical automation run already " + Status; }
  const char* TypeName() const override { return "*automation.DuplicateRunError"; }
  ErrorKind Kind() const override { return ErrorKind::kConflict; }
  Uuid ExistingRunID;
  std::string Status;  // its run_status
};

// The settings of one tracked run.
struct RunConfig {
  std::string query;  // the query text that selected the nodes
};
using RunOption = std::function<void(RunConfig&)>;
RunOption WithQuery(std::string query);

// The hex SHA-256 of the action, the arguments in their order, the node ids
// in any order and the insight id: equal keys mean identical runs.
std::string DedupKey(std::string_view action, const std::vector<std::string>& args, const std::vector<Uuid>& nodes,
                     const std::optional<Uuid>& insight);

// "run is still in flight": a queued or running run cannot be dismissed.
const Error& ErrRunInFlight();

// The runs of the tenant not dismissed, newest first, only those `actor`
// started when one is given; `limit` outside 1..100 gives 25.
Result<std::vector<std::shared_ptr<data::AutomationRun>>> ListRuns(const Context& ctx, const data::Client& db,
                                                                   const Uuid& tenant,
                                                                   const std::optional<Uuid>& actor, int limit);
// Marks a finished run dismissed (kept when it already is): the data
// layer's not-found error for a run of another tenant, or of another actor
// when one is given; ErrRunInFlight while it is queued or running.
Error DismissRun(const Context& ctx, const data::Client& db, const Uuid& tenant, const std::optional<Uuid>& actor,
                 const Uuid& run);
// Marks every finished run of the tenant (of `actor` when given) dismissed.
Error DismissAllRuns(const Context& ctx, const data::Client& db, const Uuid& tenant,
                     const std::optional<Uuid>& actor);

// Marks every run still queued or running "interrupted", finished now. Only
// at start-up, with the serve lock held: no process runs them any more.
// Answers how many.
Result<int64_t> MarkRunsInterrupted(const Context& ctx, const data::Client& db);

// The JSON view of a run; its label from the registered action of its name.
nlohmann::ordered_json ToRunView(const data::AutomationRun& r, const Registry& actions);

class Runner {
 public:
  // How long the checks of RunTracked, a whole run, and the finishing write
  // of a run may take.
  static constexpr auto kValidateTimeout = std::chrono::seconds(10);
  static constexpr auto kRunTimeout = std::chrono::minutes(30);
  static constexpr auto kFinishTimeout = std::chrono::seconds(30);
  // How long after its creation a run refuses identical ones whatever its status.
  static constexpr auto kDedupWindow = std::chrono::seconds(60);
  // Runs processed at the same time; further runs wait, queued, for a free
  // worker.
  static constexpr int kWorkers = 8;
  // A run still queued or running whose row has not changed for this long,
  // and that this process does not hold, was left by a server that stopped:
  // the sweep closes it as failed, so it no longer refuses identical runs and
  // can be dismissed.
  static constexpr auto kAbandonedAfter = std::chrono::minutes(35);
  static constexpr auto kSweepEvery = std::chrono::minutes(10);
  // A run's error_message and the report of a failed unit are cut to these
  // many bytes (at a character boundary) followed by "…".
  static constexpr size_t kErrorMessageBytes = 500;
  static constexpr size_t kReportBytes = 200;
  static constexpr const char* kAbandonedMessage = "interrupted: the server stopped before the run finished";

  Runner(const data::Client& db, const Registry& actions);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the workers that process runs and the sweep of abandoned runs.
  // Runs started before wait queued.
  void Start(scheduler::Scheduler& s);

  // Validates the action and its arguments for the tenant, refuses a
  // duplicate (its id with a DuplicateRunError), records the run and hands it
  // to the workers; answers the new run's id. Takes no context: the checks
  // have a deadline of their own and the run does not end with the caller.
  // An empty trigger is "query"; a nil actor records none.
  Result<Uuid> RunTracked(const std::string& action, const std::vector<std::string>& args, const Subject& subject,
                          const Uuid& tenant, const Uuid& actor, const std::string& trigger,
                          const std::vector<RunOption>& options = {});

  // Queues `pass` for the same workers as the tracked runs, behind those
  // queued before it: it runs once with the worker's context (cancelled when
  // the scheduler stops) and leaves no record. Passes queued before Start
  // wait for it.
  void RunUntracked(std::function<void(const Context&)> pass);
  // A background start skipped because its owner lacked the right to run
  // it, counted for the metrics.
  void CountSkip() { skips_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t Skips() const { return skips_.load(std::memory_order_relaxed); }
  // nq_automation_background_skips_total.
  void WriteMetrics(std::string& out) const;
  // Processes the queued runs until none is left or `ctx` ends; answers how
  // many were processed.
  size_t Drain(const Context& ctx);

  // Closes the abandoned runs (kAbandonedAfter); answers how many.
  Result<int64_t> CloseAbandoned(const Context& ctx);

 private:
  struct Job {
    std::shared_ptr<const Action> action;
    std::vector<std::string> args;
    Subject subject;
    Uuid run, tenant, actor;
    std::function<void(const Context&)> untracked;  // set for RunUntracked's passes
  };
  struct Workers;
  void Process(const Context& ctx, const Job& job);

  const data::Client& db_;
  const Registry& actions_;
  nq::Mutex mu_;
  std::deque<Job> queue_ GUARDED_BY(mu_);
  std::set<Uuid> held_ GUARDED_BY(mu_);  // runs queued or being processed here
  std::shared_ptr<Workers> workers_ GUARDED_BY(mu_);
  std::atomic<uint64_t> skips_{0};
};

}  // namespace nq::automation
