// The security-event log: who signed in or failed to, which requests a guard or
// a rate limit turned away, which administrative actions were taken.
//
// Recording never blocks and never fails the request: Record copies the event
// into one bounded queue that a few writer threads drain into the database. When
// the queue is full (or the recorder does not run) the event is dropped and counted, so a
// flood of refused requests cannot grow memory or threads without bound. The same
// queue carries other small fire-and-forget writes (an API key's last use).
#pragma once

#include "core/background_writer.h"
#include "core/context.h"
#include "core/error.h"
#include "core/scheduler.h"
#include "core/time.h"
#include "core/uuid.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nq::data {
class Client;
class SecurityEvent;
}  // namespace nq::data

namespace nq::accounts::securityevent {

// One event to record. Empty texts mean absent; nil UUIDs mean none.
struct Input {
  std::string EventType;
  std::string Severity;  // "info", "warn" or "critical"
  std::string Outcome;   // "success", "failure" or "denied"
  std::string ActorEmail;
  std::string ActorIP;        // from the request
  std::string UserAgent;      // from the request
  std::string RequestPath;    // from the request
  std::string RequestMethod;  // from the request
  std::string RequestID;      // from the request local "requestid"
  // Extra facts, stored as the JSON text of the object; absent: NULL, empty: "{}".
  std::optional<std::map<std::string, std::string>> Details;
  Uuid TenantID;
  Uuid ActorID;
};

// A write to run on a recorder thread with the recorder's client and a
// background context.
using Write = std::function<void(const data::Client&, const Context&)>;

// Refusals (rate limits) come in floods, so they are not stored one by one.
// The first refusal of an event type and `key` (the address or tenant
// refused) is stored at once, as Record would, and opens a window of
// kRefusalWindow; when the window ends with more refusals, one more event
// with the first refusal's fields and the details {"count": N} (every refusal
// of the window, the first included) is stored. At most kMaxRefusalKeys keys
// are held; refusals of further keys share one window.
inline constexpr std::chrono::seconds kRefusalWindow{60};
inline constexpr std::size_t kMaxRefusalKeys = 4096;

// The recorder: a BackgroundWriter (core/background_writer.h) of writes over
// one client, and the open refusal windows. Serve owns one for the process;
// requests reach it through their context (RecorderOf). Nothing is taken
// before Start or after Stop: such writes are dropped and counted.
class Recorder {
 public:
  Recorder();
  ~Recorder();  // stops
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Starts the writer threads over `db`; once.
  void Start(data::Client db);
  // Stops taking work, queues the open refusal windows, finishes the queued
  // writes and joins the threads.
  void Stop();

  // Queues the event for storage and returns at once.
  void Record(Input in);
  // Counts the refusal into its window (see above).
  void RecordRefusal(Input in, const std::string& key);
  // Closes every open refusal window at once and queues its count (shutdown, tests).
  void FlushRefusals();
  // Queues a write; false when it was dropped (queue full, not running).
  bool Submit(Write w);

  // Queues the open refusal windows and waits until every queued write has
  // finished; false on timeout.
  bool WaitIdle(std::chrono::milliseconds timeout);
  // Writes dropped since the recorder was made.
  uint64_t Dropped() const;

 private:
  class Refusals;
  void QueueRefusals(bool all);
  void Run(Write& w);

  std::unique_ptr<Refusals> refusals_;
  std::atomic<uint64_t> dropped_{0};
  // Set by Start before the threads run, released by Stop after they end.
  std::shared_ptr<data::Client> db_;
  std::unique_ptr<BackgroundWriter<Write>> queue_;  // last: its threads stop first
};

// The recorder a request carries (serve puts it in the App's base context);
// null when there is none, and then nothing is recorded.
Recorder* RecorderOf(const Context& ctx);
// A child of `parent` that carries `r`.
Context WithRecorder(const Context& parent, Recorder* r);

// Deletes the events created before `cutoff`; the number deleted.
Result<int64_t> DeleteOlderThan(const data::Client& db, const Context& ctx, Time cutoff);

// Retention: events older than this many days are deleted by a daily pass.
// Setting: NQDB_SECURITY_EVENT_RETENTION_DAYS, read with the serve options and
// handed in here (whole days; 0 or less keeps every event); unset, empty or
// invalid gives the default.
inline constexpr int kDefaultRetentionDays = 90;
int RetentionDays(const char* value);
// Adds the daily retention pass (first one minute after start) to `s`; null
// when `days` keeps every event.
std::shared_ptr<scheduler::Scheduler::Handle> ScheduleRetention(scheduler::Scheduler& s, data::Client db, int days);

// The stored row for an Input: what the recorder inserts.
Error Store(const data::Client& db, const Context& ctx, const Input& in);

// Filter and page of List.
struct Filter {
  std::string EventType;
  std::string Severity;
  std::string ActorIP;
  Uuid TenantID;
  int Page = 0;
  int PageSize = 0;  // 0 or less: 50
};

struct ListResult {
  std::vector<std::shared_ptr<data::SecurityEvent>> Rows;  // newest first
  int64_t Total = 0;                                      // all matching rows
};

Result<ListResult> List(const data::Client& db, const Context& ctx, const Filter& f);
// The page of List written as the tenant log's JSON objects, separated by
// commas, after what `out` holds; gives the number of all matching rows.
Result<int64_t> AppendPage(const data::Client& db, const Context& ctx, const Filter& f, std::string& out);
// One event as the tenant log writes it.
void AppendEvent(std::string& out, const data::SecurityEvent& e);

}  // namespace nq::accounts::securityevent
