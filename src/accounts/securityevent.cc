/*
 * Queues security events in memory for writer threads to store, and reads, pages and expires the
 * stored rows. Record wraps Store in a write for Submit; a writer later runs it with the
 * recorder's own client, so a database error is logged there and does not reach the caller.
 * RecordRefusal only counts into a window, which an idle writer or a flush later turns into one
 * Record. StartRecorder must come first, since writes submitted while the recorder is not running
 * are dropped. List and Visit share PageQuery, so both filter and order alike.
 */
#include "accounts/securityevent.h"

#include "core/context.h"
#include "core/logger.h"
#include "core/scheduler.h"
#include "data/client.h"
#include "data/gen/security_event.h"
#include "data/gen/tenant.h"
#include "http/app.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace nq::accounts::securityevent {
namespace {

constexpr std::size_t kQueueCapacity = 4096;
constexpr int kWriters = 2;

void QueueRefusals(bool all);

// One bounded queue drained by a fixed set of writer threads.
class Recorder {
 public:
  void Start(data::Client db) {
    Stop();
    std::lock_guard lk(mu_);
    db_ = std::make_shared<data::Client>(std::move(db));
    running_ = true;
    for (int i = 0; i < kWriters; ++i) threads_.emplace_back([this] { Loop(); });
  }

  void Stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      running_ = false;
      // The threads are taken out under the lock but joined without it, because Loop needs mu_ to
      // drain the queue and see running_ false; joining under the lock would deadlock.
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
    std::lock_guard lk(mu_);
    // Released only after the join, since the draining writers still copy db_ for each write.
    db_.reset();
  }

  bool Submit(Write w) {
    {
      std::lock_guard lk(mu_);
      if (running_ && queue_.size() < kQueueCapacity) {
        queue_.push_back(std::move(w));
        cv_.notify_one();
        return true;
      }
    }
    uint64_t n = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == 1 || n % 1000 == 0) {
      logger::L().Warn("background write dropped: queue full or recorder stopped",
                       {logger::Int("dropped_total", static_cast<int64_t>(n))});
    }
    return false;
  }

  bool WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // An empty queue is not enough: a popped write may still be running, which busy_ shows.
    return idle_cv_.wait_for(lk, timeout, [this] { return queue_.empty() && busy_ == 0; });
  }

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void Loop() {
    for (;;) {
      Write w;
      std::shared_ptr<data::Client> db;
      {
        std::unique_lock lk(mu_);
        // Queued writes are finished even after Stop, so nothing accepted is lost.
        // An idle writer wakes every second to close the refusal windows that ended.
        if (!cv_.wait_for(lk, std::chrono::seconds(1), [this] { return !queue_.empty() || !running_; })) {
          // Unlocked first because QueueRefusals ends in Submit, which locks mu_ again, and
          // std::mutex is not recursive.
          lk.unlock();
          QueueRefusals(false);
          continue;
        }
        if (queue_.empty()) return;
        w = std::move(queue_.front());
        queue_.pop_front();
        db = db_;
        // Raised under the same lock as the pop, so WaitIdle cannot find a write that is neither
        // queued nor busy.
        ++busy_;
      }
      try {
        w(*db, Context::Background());
      } catch (const std::exception& e) {
        logger::L().Warn("background write failed", {logger::String("error", e.what())});
      }
      {
        std::lock_guard lk(mu_);
        --busy_;
        if (queue_.empty() && busy_ == 0) idle_cv_.notify_all();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<Write> queue_;
  std::vector<std::thread> threads_;
  std::shared_ptr<data::Client> db_;
  bool running_ = false;
  int busy_ = 0;
  std::atomic<uint64_t> dropped_{0};
};

Recorder& TheRecorder() {
  static Recorder* r = new Recorder();  // outlives static destruction of callers
  return *r;
}

// Open refusal windows by event type and key.
class Refusals {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts one refusal under its event type and key. Nothing is stored here: three refusals inside
  // kRefusalWindow leave one window with count 3, which Take later turns into one event with the
  // fields of the first.
  void Add(Input in, const std::string& key) {
    std::lock_guard lk(mu_);
    std::string slot = in.EventType + '\n' + key;
    auto it = open_.find(slot);
    if (it == open_.end()) {
      // With kMaxRefusalKeys windows open, a new key joins the shared window of its event type, so
      // the map exceeds the limit by at most one such window per event type.
      if (open_.size() >= kMaxRefusalKeys) slot = in.EventType + "\n*";  // one event for all further keys
      // try_emplace leaves a shared window that is already open as it is, with its count and end;
      // a new one starts at 0 and the increment below makes it 1.
      it = open_.try_emplace(slot, Window{std::move(in), 0, Clock::now() + kRefusalWindow}).first;
    }
    ++it->second.count;
  }

  // Takes the windows that ended (all with `all`) as events to store.
  std::vector<Input> Take(bool all) {
    std::vector<Input> out;
    const auto now = Clock::now();
    std::lock_guard lk(mu_);
    for (auto it = open_.begin(); it != open_.end();) {
      if (!all && it->second.ends > now) {
        ++it;
        continue;
      }
      Input in = std::move(it->second.first);
      // Replaces details the caller gave; the number is stored as text, so three refusals give
      // {"count":"3"}.
      in.Details = std::map<std::string, std::string>{{"count", std::to_string(it->second.count)}};
      out.push_back(std::move(in));
      it = open_.erase(it);
    }
    return out;
  }

 private:
  struct Window {
    Input first;
    uint64_t count;
    Clock::time_point ends;
  };
  std::mutex mu_;
  std::map<std::string, Window> open_;
};

Refusals& TheRefusals() {
  static auto* r = new Refusals();
  return *r;
}

// Take removes the windows before they are recorded, so two idle writers cannot queue one twice;
// if the queue is full, the count is lost with the dropped write.
void QueueRefusals(bool all) {
  for (Input& in : TheRefusals().Take(all)) Record(std::move(in));
}

}  // namespace

// Copies the request's facts into owned strings, because the event may be stored after the request
// has ended.
Input InputFromCtx(const http::Ctx& c) {
  Input in;
  in.ActorIP = c.IP();
  in.UserAgent = std::string(c.Get("User-Agent"));
  in.RequestPath = std::string(c.Path());
  in.RequestMethod = std::string(c.Method());
  if (const std::string* id = c.Locals(logger::kRequestIDKey)) in.RequestID = *id;
  return in;
}

// Empty e-mail, user agent and request ID and nil UUIDs leave their columns unset, while address,
// path and method are written even when empty.
Error Store(const data::Client& db, const Context& ctx, const Input& in) {
  data::SecurityEventCreate create = db.SecurityEvent().Create();
  create.SetEventType(in.EventType)
      .SetSeverity(in.Severity)
      .SetOutcome(in.Outcome)
      .SetActorIP(in.ActorIP)
      .SetRequestPath(in.RequestPath)
      .SetRequestMethod(in.RequestMethod);
  if (!in.ActorEmail.empty()) create.SetActorEmail(in.ActorEmail);
  if (!in.UserAgent.empty()) create.SetUserAgent(in.UserAgent);
  if (!in.RequestID.empty()) create.SetRequestID(in.RequestID);
  if (in.Details) {
    std::string text;
    try {
      // An empty map gives "{}", distinct from absent details, which skip this block.
      text = nlohmann::json(*in.Details).dump();
    } catch (const std::exception&) {
      text.clear();  // e.g. invalid UTF-8: stored as empty text
    }
    create.SetDetails(text);
  }
  if (!in.TenantID.IsNil()) create.SetTenantID(in.TenantID);
  if (!in.ActorID.IsNil()) create.SetActorID(in.ActorID);
  return create.Exec(ctx);
}

void Record(Input in) {
  Submit([in = std::move(in)](const data::Client& db, const Context& ctx) {
    if (Error e = Store(db, ctx, in)) {
      logger::L().Warn("failed to record security event",
                       {logger::String("event_type", in.EventType), logger::Err(e)});
    }
  });
}

void RecordRefusal(Input in, const std::string& key) { TheRefusals().Add(std::move(in), key); }
void FlushRefusals() { QueueRefusals(true); }

bool Submit(Write w) { return TheRecorder().Submit(std::move(w)); }
void StartRecorder(data::Client db) { TheRecorder().Start(std::move(db)); }
void StopRecorder() {
  // The windows are queued while the recorder still accepts work; after Stop, Submit would drop
  // them.
  QueueRefusals(true);
  TheRecorder().Stop();
}
bool WaitIdle(std::chrono::milliseconds timeout) {
  QueueRefusals(true);
  return TheRecorder().WaitIdle(timeout);
}

Result<int64_t> DeleteOlderThan(const data::Client& db, const Context& ctx, Time cutoff) {
  auto n = db.SecurityEvent().Delete().Where(data::securityevent::CreatedAt.LT(cutoff)).Exec(ctx);
  if (!n.ok()) return Wrap(n.error(), "deleting old security events: ");
  return n;
}

int RetentionDays() {
  const char* v = std::getenv(kRetentionEnv);
  if (!v || !*v) return kDefaultRetentionDays;
  char* end = nullptr;
  long days = std::strtol(v, &end, 10);
  // Text after the number ("90d") or a value outside -1 to 100000 gives the default, while 0 and
  // -1 pass and switch retention off. The upper limit also keeps ScheduleRetention's nanoseconds
  // in range: 100000 days are 8.64e18, below the int64_t maximum of about 9.22e18.
  if (*end != '\0' || days > 100000 || days < -1) {
    logger::L().Warn("invalid security-event retention; keeping the default",
                     {logger::String("value", v), logger::Int("days", kDefaultRetentionDays)});
    return kDefaultRetentionDays;
  }
  return static_cast<int>(days);
}

std::shared_ptr<scheduler::Scheduler::Handle> ScheduleRetention(scheduler::Scheduler& s, data::Client db, int days) {
  if (days <= 0) return nullptr;
  scheduler::Worker w;
  w.name = "security-event retention";
  w.period = std::chrono::hours(24);
  w.first = std::chrono::minutes(1);
  return s.Add(w, [db = std::move(db), days](const Context& ctx) {
    // Computed anew on each pass, so the next pass also covers what a failed one left behind.
    const Time cutoff = Time::Now().Add(-int64_t{days} * 24 * 3600 * 1000000000LL);
    auto n = DeleteOlderThan(db, ctx, cutoff);
    if (!n.ok()) {
      logger::L().Warn("security-event retention failed", {logger::Err(n.error())});
    } else if (*n > 0) {
      logger::L().Info("old security events deleted", {logger::Int("deleted", *n), logger::Int("days", days)});
    }
  });
}
uint64_t Dropped() { return TheRecorder().Dropped(); }

namespace {

// The query of the page (newest first), and a query of every matching row
// for the count.
struct Page {
  data::SecurityEventQuery all;
  int size = 0;
  int64_t skip = 0;  // rows before the page

  // The number of every matching row. A page that is not full ends the
  // rows; a full one takes the count read with its rows (`counted`), and
  // the count is asked for only when that is missing, or the page is empty
  // past the first page.
  Result<int64_t> Total(const Context& ctx, int64_t rows, std::optional<int64_t> counted = std::nullopt) {
    // With 50 per page, page 3 skips 100 rows; 20 rows found there prove a total of 120. An empty
    // page 3 proves nothing, as the rows may have ended earlier.
    if (rows < size && (rows > 0 || skip == 0)) return skip + rows;
    if (counted) return *counted;
    return all.Count(ctx);
  }
};

Page PageQuery(const Filter& f, data::SecurityEventQuery& q) {
  // A nil TenantID adds no condition, so events of every tenant match; a caller showing one
  // tenant's log must set it.
  if (!f.TenantID.IsNil()) {
    q.Where(data::securityevent::Tenant.HasWith({data::tenant::ID(f.TenantID)}));
  }
  if (!f.EventType.empty()) q.Where(data::securityevent::EventType(f.EventType));
  if (!f.Severity.empty()) q.Where(data::securityevent::Severity(f.Severity));
  if (!f.ActorIP.empty()) q.Where(data::securityevent::ActorIP(f.ActorIP));

  // Cloned after the filters but before order, limit and offset, so a count over it sees every
  // matching row.
  Page p{q.Clone()};
  p.size = f.PageSize <= 0 ? 50 : f.PageSize;
  q.Order(data::securityevent::CreatedAt.Desc()).Limit(p.size);
  if (f.Page >= 1) {
    // Formed in 64 bits, then capped at the int range that Offset takes; page 3 of 50 skips 100,
    // and page 0 reads the same rows as page 1.
    int64_t skip = int64_t{p.size} * (int64_t{f.Page} - 1);
    p.skip = std::min<int64_t>(skip, std::numeric_limits<int>::max());
    q.Offset(static_cast<int>(p.skip));
  }
  return p;
}

}  // namespace

Result<ListResult> List(const data::Client& db, const Context& ctx, const Filter& f) {
  data::SecurityEventQuery q = db.SecurityEvent().Query();
  Page page = PageQuery(f, q);
  auto rows = q.All(ctx);
  if (!rows.ok()) return rows.error();
  auto total = page.Total(ctx, static_cast<int64_t>(rows->size()));
  if (!total.ok()) return total.error();
  ListResult out;
  out.Total = *total;
  out.Rows = std::move(*rows);
  return out;
}

// Hands the rows to `each` one at a time instead of returning them, and gives the total of all
// matching rows; a count filled in by q.Each saves the second query that List needs for a full
// page.
Result<int64_t> Visit(const data::Client& db, const Context& ctx, const Filter& f,
                      const std::function<Error(const data::SecurityEvent&)>& each) {
  data::SecurityEventQuery q = db.SecurityEvent().Query();
  Page page = PageQuery(f, q);
  q.AddFields(data::securityevent::Columns);  // the fields alone: the keys are not shown
  int64_t rows = 0;
  std::optional<int64_t> counted;
  if (Error e = q.Each(
          ctx,
          [&](const data::SecurityEvent& r) {
            ++rows;
            return each(r);
          },
          &counted)) {
    return e;
  }
  return page.Total(ctx, rows, counted);
}

}  // namespace nq::accounts::securityevent
