// Continuous integration of the YARA rules researchers submit: the rule is
// committed as a file into one configured repository of the code host,
// whose check runs judge the commit; the runs are then listed until the
// required checks have completed (or the time limit passed), condensed into
// a Summary and stored on the submission with its CI state.
//
// The work is a scheduler task of the Runner, not a thread per submission:
// each pass commits the queued rules (one lock per repository branch around
// a commit) and lists the check runs of every running one once, so one
// submission costs at most one listing per interval. The number of runs in
// progress is bounded; runs still in progress when the server stops are
// marked "error" ("interrupted by restart") by the next start.
//
// The access token travels only in the Authorization header: no error text,
// log line or stored summary carries it.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/time.h"
#include "core/uuid.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::data {
class Client;
}
namespace nq::net {
class HttpClient;
}
namespace nq::scheduler {
class Scheduler;
}

namespace nq::yaraci {

inline constexpr std::string_view kDefaultAPIBase = "https://api.github.com";
inline constexpr std::string_view kDefaultWebBase = "https://github.com";

// The repository settings of the platform configuration.
struct Settings {
  std::string token, owner, repo, branch = "main";
  bool Configured() const { return !token.empty() && !owner.empty() && !repo.empty(); }
};

struct Annotation {
  std::string path;
  int64_t start_line = 0, end_line = 0;
  std::string annotation_level, title, message, raw_details, blob_href;
};

struct CheckRun {
  int64_t id = 0;
  std::string name, status, conclusion, html_url, details_url, started_at, completed_at;
  std::string output_title, output_summary, output_text;
  int64_t annotations_count = 0;
};

struct CheckResult {
  std::string name, status, conclusion, title, summary, html_url;
  std::vector<Annotation> annotations;
};

struct Summary {
  std::string overall_status;  // "success", "failure", "pending" or "error"
  std::string commit_sha, commit_url;
  std::optional<std::string> completed_at;
  std::optional<std::vector<CheckResult>> checks;  // none: the commit had no check runs
  nlohmann::json ToJson() const;
};

// A refusal of the code host that asks the caller to come back later (403 or
// 429): the wait it named in Retry-After, else a default.
class RateLimited : public ErrorBase {
 public:
  RateLimited(std::string message, std::chrono::seconds wait) : message_(std::move(message)), wait_(wait) {}
  std::string Message() const override { return message_; }
  ErrorKind Kind() const override { return ErrorKind::kUnavailable; }
  std::chrono::seconds Wait() const { return wait_; }

 private:
  std::string message_;
  std::chrono::seconds wait_;
};
const RateLimited* AsRateLimited(const Error& e);

// What Poll and finalize need of the code host.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<std::vector<Annotation>> Annotations(const Context& ctx, int64_t check_run) const = 0;
  virtual Result<std::vector<CheckRun>> CheckRuns(const Context& ctx, const std::string& sha) const = 0;
  virtual std::string CommitURL(const std::string& sha) const = 0;
  // Creates or replaces the file; the new commit's sha. A 409 of the host is
  // retried up to three times with the file's fresh sha.
  virtual Result<std::string> PutFile(const Context& ctx, const std::string& path, const std::string& branch,
                                      const std::string& message, const std::string& content) const = 0;
  virtual const std::string& Branch() const = 0;
  // The repository branch written to, as one text: commits to it are serialised.
  virtual std::string Target() const = 0;
};

// The code host's REST API over the shared outbound client.
class HTTPClient : public Client {
 public:
  HTTPClient(const net::HttpClient& http, Settings s, std::string api_base = std::string(kDefaultAPIBase),
             std::string web_base = std::string(kDefaultWebBase));
  Result<std::vector<Annotation>> Annotations(const Context& ctx, int64_t check_run) const override;
  Result<std::vector<CheckRun>> CheckRuns(const Context& ctx, const std::string& sha) const override;
  std::string CommitURL(const std::string& sha) const override;
  Result<std::string> PutFile(const Context& ctx, const std::string& path, const std::string& branch,
                              const std::string& message, const std::string& content) const override;
  const std::string& Branch() const override { return s_.branch; }
  std::string Target() const override;

 private:
  struct Answer;
  Result<Answer> Call(const Context& ctx, const char* op, const std::string& method, const std::string& url,
                      std::string body) const;
  Result<std::string> FileSHA(const Context& ctx, const std::string& path, const std::string& branch) const;
  std::string Repo() const;

  const net::HttpClient* http_;
  Settings s_;
  std::string api_, web_;
};

struct PollSettings {
  std::chrono::milliseconds interval{3000};
  std::chrono::milliseconds limit{120000};
  std::vector<std::string> required = {"Rules Analysis", "False Positives", "False Negatives"};
  // Zero or negative values and an empty list take the defaults.
  PollSettings Normalised() const;
};

// Condenses the check runs of a commit (annotations fetched under `ctx`).
Summary Finalize(const Context& ctx, const std::string& sha, std::vector<CheckRun> runs, const Client& client);
// Every required name is among the completed runs.
bool RequiredCompleted(const std::vector<CheckRun>& runs, const std::vector<std::string>& required);

// Called once a run's outcome was stored (not after a failed commit).
using Completion = std::function<void(const Context&, const Summary&, const Uuid& submission)>;

class Runner {
 public:
  struct Options {
    PollSettings poll;
    size_t max_runs = 1000;  // runs in progress at once; more are refused as "error"
  };
  // `db` and `http` must outlive the Runner.
  Runner(const data::Client& db, const net::HttpClient* http, std::string api_base, std::string web_base,
         Options o);
  ~Runner();

  // Replaces the repository settings; an empty branch is "main".
  void Configure(Settings s);
  // A client for the current settings; none when CI is not configured.
  std::shared_ptr<const Client> FromFlags() const;

  // Marks what a stopped server left "queued" or "running" as "error", then
  // starts the passes on `sched`.
  Error Start(scheduler::Scheduler& sched);

  // Queues the CI of one submission: marks it "queued" and returns at once.
  // With no client nothing is written. The rule is committed to
  // "submissions/<id>.yar" on the client's branch.
  void Submit(const Context& ctx, std::shared_ptr<const Client> client, const Uuid& submission,
              const std::string& rule, Completion done);

  // One pass: commits the queued rules and lists the check runs of the
  // running ones that are due. Exposed for tests.
  void Pass(const Context& ctx);
  size_t InProgress() const;

 private:
  struct Run;
  Error MarkStatus(const Context& ctx, const Uuid& id, const std::string& status, const std::string& sha,
                   const std::string& path);
  Error PersistRaw(const Context& ctx, const Uuid& id, const std::string& status, const nlohmann::json& summary);
  void MarkError(const Context& ctx, const Uuid& id, const std::string& text);
  void Commit(const Context& ctx, Run& run);
  bool Look(const Context& ctx, Run& run);  // true when the run ended
  Mutex& BranchLock(const std::string& key) EXCLUDES(locks_mu_);

  const data::Client& db_;
  const net::HttpClient* http_;
  std::string api_, web_;
  Options o_;
  mutable SharedMutex settings_mu_;
  Settings settings_ GUARDED_BY(settings_mu_);
  mutable Mutex mu_;
  std::vector<std::shared_ptr<Run>> runs_ GUARDED_BY(mu_);
  Mutex locks_mu_;
  std::map<std::string, std::unique_ptr<Mutex>> branch_locks_ GUARDED_BY(locks_mu_);
  std::shared_ptr<void> worker_;
};

}  // namespace nq::yaraci
