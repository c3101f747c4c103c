/*
 * Runs two scheduler workers that meet in Trigger: one fetches the inbox and passes its contents
 * to the handler, the other reads the broker's event stream and wakes the first on each
 * announcement. Stream bytes go through StreamLines, whose matches only cause a poll and carry no
 * data of their own. RunStreamListener reopens the stream with growing waits after errors. The
 * workers hold a pointer to the poller, so it must outlive them.
 */
#include "federation/inbox_poller.h"

#include "core/http_client.h"
#include "core/cursor_poller.h"
#include "core/linelog.h"
#include "federation/broker_client.h"
#include "federation/instance.h"
#include "federation/relay_client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <thread>

namespace nq::federation {

namespace {

// A worker period that never comes due: the poll worker of a run without a
// ticker answers triggers only.
constexpr auto kNever = std::chrono::hours(24 * 365 * 10);

// Leaves out leading zero units: 3725 s gives 1h2m5s, where 3725 / 60 is 62 and 62 % 60 is 2; 90 s
// gives 1m30s.
std::string Seconds(std::chrono::seconds s) {
  const auto n = s.count();
  if (n >= 3600) return fmt::format("{}h{}m{}s", n / 3600, n / 60 % 60, n % 60);
  if (n >= 60) return fmt::format("{}m{}s", n / 60, n % 60);
  return fmt::format("{}s", n);
}

// Waits `d` in short steps, returning early when `ctx` ends.
void SleepFor(const Context& ctx, std::chrono::seconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!ctx.Done() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(100), until - std::chrono::steady_clock::now()));
  }
}

}  // namespace

std::chrono::seconds Backoff::Next() {
  const auto now = cur_;
  // Runs 1, 2, 4, 8, 16, then 30, since 32 is capped.
  cur_ = std::min(cur_ * 2, std::chrono::seconds(30));
  return now;
}

Error StreamLines::Feed(std::string_view chunk) {
  for (char ch : chunk) {
    if (ch != '\n') {
      // The check runs before the append, so 65536 bytes fit and the next one fails; a carriage
      // return counts too.
      if (line_.size() >= kMaxStreamLine) return NewError("sse: line longer than 64 KiB");
      line_.push_back(ch);
      continue;
    }
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    // line_ outlives the call, so an announcement split between two chunks still matches here.
    if (line_ == "event: new-message") announce_();
    line_.clear();
  }
  return Error();
}

void RunStreamListener(const Context& ctx, const std::function<Error()>& stream,
                       const std::function<void(std::chrono::seconds)>& sleep) {
  Backoff backoff;
  while (!ctx.Done()) {
    Error e = stream();
    // Checked again so that an end brought about by shutdown is neither logged nor waited on.
    if (ctx.Done()) return;
    if (!e) {
      backoff.Reset();
      continue;
    }
    // Current must be read before Next doubles it, so the logged wait is the one taken.
    linelog::Warn("[!] relay sse: stream ended: {} -- reconnecting in {}", e.Message(), Seconds(backoff.Current()));
    sleep(backoff.Next());
  }
}

void InboxPoller::Start(scheduler::Scheduler& sched, std::chrono::seconds interval) {
  const std::string broker = identity_ ? identity_->broker_url : std::string();
  const bool ticking = !broker.empty() && interval.count() > 0 && identity_ && identity_->Complete();
  auto poll = Task();
  poll.worker.name = "relay inbox poll";
  poll.worker.period =
      ticking ? std::chrono::duration_cast<scheduler::Duration>(interval) : scheduler::Duration(kNever);
  poll.worker.deadline = kPollDeadline;
  auto handle = poller::AddPollTask(sched, std::move(poll));
  {
    // Stored before the listener is added, so its first announcement finds a handle; the lock is
    // needed because Trigger can run on another thread.
    MutexLock lk(mu_);
    poll_ = std::move(handle);
  }
  if (!ticking) return;
  linelog::Info("[-] relay poller: starting (interval {}, tenant {})", Seconds(interval),
                identity_->InstanceTenantID());
  scheduler::Worker listen;
  listen.name = "relay event stream";
  listen.once = true;
  listen.first = scheduler::Duration::zero();
  sched.Add(listen, [this](const Context& ctx) {
    RunStreamListener(
        ctx, [&] { return StreamOnce(ctx); }, [&](std::chrono::seconds d) { SleepFor(ctx, d); });
  });
}

void InboxPoller::Trigger() const {
  MutexLock lk(mu_);
  if (poll_) poll_->Trigger();
}

Error InboxPoller::StreamOnce(const Context& ctx) const {
  if (!http_ || !identity_) return NewError("sse: no HTTP client");
  const std::string broker = identity_->broker_url;
  BrokerCall call;
  call.path = "/relay/events";
  call.headers.emplace_back("Accept", "text/event-stream");
  call.headers.emplace_back("X-Tenant-ID", identity_->InstanceTenantID());
  call.sign_text = "sse broker auth: ";
  StreamLines lines([this] { Trigger(); });
  bool connected = false;
  int bad_status = 0;
  Error line_error;
  call.on_body = [&](int status, std::string_view chunk) {
    // An error page must not reach the line splitter; its status is kept for the checks after the
    // call.
    if (status != 200) {
      bad_status = status;
      return false;
    }
    if (!connected) {
      connected = true;
      linelog::Info("[-] relay sse: connected to {}", broker);
    }
    line_error = lines.Feed(chunk);
    return !line_error;
  };
  // Open as long as the broker keeps it.
  const BrokerClient client(broker, identity_->BrokerAuth(), *http_, std::chrono::milliseconds(0));
  auto resp = client.Signed(ctx, std::move(call));
  if (!resp.ok() && resp.error().Is(ErrBrokerSigning())) return resp.error();
  // What the callback recorded is checked before the general error in resp, so a refused status or
  // an overlong line is reported as such and not as a read failure.
  if (bad_status != 0) return Errorf("sse status {}", bad_status);
  if (line_error) return line_error;
  if (!resp.ok()) return Wrap(resp.error(), connected ? "sse read: " : "sse dial: ");
  // A refusal without a body never reaches the callback, so the status is checked here as well.
  if (resp->status != 200) return Errorf("sse status {}", resp->status);
  return Error();
}

void InboxPoller::Poll(const Context& ctx) const { poller::RunTask(ctx, Task()); }

poller::PollTask<size_t> InboxPoller::Task() const {
  poller::PollTask<size_t> task;
  task.pass = [this](const Context& ctx) { return PollOnce(ctx); };
  task.failed = [](const Error& e) { linelog::Warn("[!] relay poller: inbox fetch failed: {}", e.Message()); };
  return task;
}

Result<size_t> InboxPoller::PollOnce(const Context& ctx) const {
  // Not being set up is no failure: it counts as zero envelopes offered.
  if (!identity_ || identity_->broker_url.empty() || !identity_->Complete() || !http_) return 0;
  const std::string broker = identity_->broker_url;
  auto inbox = relay::FetchInbox(ctx, *http_, identity_->BrokerAuth(), broker,
                                 identity_->InstanceTenantID());
  if (!inbox.ok()) return inbox.error();
  for (const relay::PassedOver& p : inbox->passed_over) {
    linelog::Warn("[!] relay poller: passed over inbox entry {} (msg {}): {}", p.index, p.id.empty() ? "?" : p.id,
                  p.reason);
  }
  const size_t offered = inbox->messages.size();
  if (!handler_) return offered;
  // Each sender's key history is refreshed from the broker at most once per poll.
  KeyRefreshes refreshes;
  for (const relay::Envelope& env : inbox->messages) {
    // A rejected envelope must not hold up those after it, so its error ends here and it still
    // counts as offered.
    if (Error e = handler_->Receive(ctx, env, refreshes)) {
      linelog::Warn("[!] relay poller: ingest failed for msg {}: {}", env.id, e.Message());
    }
  }
  if (inbox->missed_summary.empty()) return offered;
  for (const auto& [id, m] : inbox->missed_summary) {
    linelog::Warn("[!] relay poller: missed {} shares in consortium {} (senders: [{}], since_seq={})", m.count, id,
                  fmt::join(m.senders, " "), m.since_seq);
  }
  handler_->Missed(inbox->missed_summary);
  return offered;
}

}  // namespace nq::federation
