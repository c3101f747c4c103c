#include "accounts/security_events/securityevent.h"

#include "core/context.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/mutex.h"
#include "core/scheduler.h"
#include "data/client.h"
#include "data/codec.h"
#include "data/driver/driver.h"
#include "data/gen/security_event.h"
#include "data/gen/tenant.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace nq::accounts::securityevent {
namespace {

constexpr std::size_t kQueueCapacity = 4096;
constexpr int kWriters = 2;
// A store that fails for want of the database (busy past its time-out, a
// lost connection) is tried again, with growing pauses, for this long: a
// moment of contention loses no event.
constexpr auto kStoreRetryFor = std::chrono::seconds(30);
constexpr auto kStoreFirstPause = std::chrono::milliseconds(50);
constexpr auto kStoreLongestPause = std::chrono::seconds(2);

}  // namespace

// Open refusal windows by event type and key, and the events they made that
// wait for a write: the first refusal of each window, and the count of a
// window that ended with more than one.
class Recorder::Refusals {
 public:
  using Clock = std::chrono::steady_clock;

  // True when the caller must queue a write for the waiting events.
  bool Add(Input in, const std::string& key) {
    nq::MutexLock lk(mu_);
    const auto now = Clock::now();
    auto it = Live(in.EventType + '\n' + key, now);
    if (it == open_.end() && open_.size() >= kMaxRefusalKeys) {
      it = Live(in.EventType + "\n*", now);  // one window for all further keys
      if (it == open_.end()) it = Open(in, in.EventType + "\n*", now);
    } else if (it == open_.end()) {
      it = Open(in, in.EventType + '\n' + key, now);
    }
    ++it->second.count;
    if (ready_.empty() || write_queued_) return false;
    write_queued_ = true;
    return true;
  }

  // The waiting events, after closing the windows that ended (all with `all`).
  std::vector<Input> Take(bool all) {
    nq::MutexLock lk(mu_);
    const auto now = Clock::now();
    for (auto it = open_.begin(); it != open_.end();) {
      it = all || it->second.ends <= now ? Close(it) : std::next(it);
    }
    write_queued_ = false;
    return std::exchange(ready_, {});
  }

  // Events given up because too many were waiting.
  uint64_t Lost() {
    nq::MutexLock lk(mu_);
    return lost_;
  }

  // The queued write was dropped: the next refusal queues another.
  void WriteDropped() {
    nq::MutexLock lk(mu_);
    write_queued_ = false;
  }

 private:
  struct Window {
    Input first;
    uint64_t count;
    Clock::time_point ends;
  };
  using Windows = std::map<std::string, Window>;

  // The open window of `slot`; one that ended is closed first and not found.
  Windows::iterator Live(const std::string& slot, Clock::time_point now) REQUIRES(mu_) {
    auto it = open_.find(slot);
    if (it != open_.end() && it->second.ends <= now) {
      Close(it);
      return open_.end();
    }
    return it;
  }

  Windows::iterator Open(const Input& in, const std::string& slot, Clock::time_point now) REQUIRES(mu_) {
    Wait(in);
    return open_.try_emplace(slot, Window{in, 0, now + kRefusalWindow}).first;
  }

  Windows::iterator Close(Windows::iterator it) REQUIRES(mu_) {
    if (it->second.count > 1) {
      Input in = std::move(it->second.first);
      in.Details = std::map<std::string, std::string>{{"count", std::to_string(it->second.count)}};
      Wait(std::move(in));
    }
    return open_.erase(it);
  }

  // Each window adds at most two events, so the waiting ones stay within a
  // few windows' worth even while no write drains them (no recorder yet).
  void Wait(Input in) REQUIRES(mu_) {
    if (ready_.size() < 2 * kMaxRefusalKeys) {
      ready_.push_back(std::move(in));
    } else {
      ++lost_;
    }
  }

  nq::Mutex mu_;
  Windows open_ GUARDED_BY(mu_);
  std::vector<Input> ready_ GUARDED_BY(mu_);
  bool write_queued_ GUARDED_BY(mu_) = false;  // a write that takes ready_ is in the queue
  uint64_t lost_ GUARDED_BY(mu_) = 0;
};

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

namespace {

void StoreOrWarn(const data::Client& db, const Context& ctx, const Input& in) {
  const auto give_up = std::chrono::steady_clock::now() + kStoreRetryFor;
  std::chrono::milliseconds pause = kStoreFirstPause;
  for (;;) {
    Error e = Store(db, ctx, in);
    if (!e) return;
    const bool later = e.Kind() == ErrorKind::kUnavailable && !e.Is(data::driver::ErrDatabaseClosed()) && !ctx.Err();
    if (!later || std::chrono::steady_clock::now() + pause > give_up) {
      logger::L().Warn("failed to record security event", {logger::String("event_type", in.EventType), logger::Err(e)});
      return;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kStoreLongestPause));
  }
}

// One queued write for all the events taken: there can be more of them
// (up to two per key and type) than the queue has room for.
void StoreRefusals(const data::Client& db, const Context& ctx, const std::vector<Input>& events) {
  for (const Input& in : events) StoreOrWarn(db, ctx, in);
}

BackgroundWriter<Write>::Options QueueOptions(std::function<void()> on_idle) {
  BackgroundWriter<Write>::Options o;
  o.capacity = kQueueCapacity;
  o.threads = kWriters;
  // An idle writer wakes every second to close the refusal windows that ended.
  o.idle_tick = std::chrono::seconds(1);
  o.on_idle = std::move(on_idle);
  o.on_error = [](const std::exception& e) {
    logger::L().Warn("background write failed", {logger::String("error", e.what())});
  };
  return o;
}

}  // namespace

Recorder::Recorder()
    : refusals_(std::make_unique<Refusals>()),
      queue_(std::make_unique<BackgroundWriter<Write>>(QueueOptions([this] { QueueRefusals(false); }),
                                                       [this](Write& w) { Run(w); })) {}

Recorder::~Recorder() { Stop(); }

void Recorder::Start(data::Client db) {
  if (!db_) db_ = std::make_shared<data::Client>(std::move(db));
  queue_->Start();
}

void Recorder::Stop() {
  QueueRefusals(true);
  queue_->Stop();
  db_.reset();
}

void Recorder::Run(Write& w) { w(*db_, Context::Background()); }

bool Recorder::Submit(Write w) {
  if (queue_->Offer(std::move(w))) return true;
  uint64_t n = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n == 1 || n % 1000 == 0) {
    logger::L().Warn("background write dropped: queue full or recorder stopped",
                     {logger::Int("dropped_total", static_cast<int64_t>(n))});
  }
  return false;
}

void Recorder::QueueRefusals(bool all) {
  std::vector<Input> taken = refusals_->Take(all);
  if (taken.empty()) return;
  Submit([taken = std::move(taken)](const data::Client& db, const Context& ctx) { StoreRefusals(db, ctx, taken); });
}

void Recorder::Record(Input in) {
  Submit([in = std::move(in)](const data::Client& db, const Context& ctx) { StoreOrWarn(db, ctx, in); });
}

void Recorder::RecordRefusal(Input in, const std::string& key) {
  if (!refusals_->Add(std::move(in), key)) return;
  // The write takes the events waiting when it runs, so a burst of refusals
  // needs one place in the queue, not one per key.
  const bool queued = Submit([this](const data::Client& db, const Context& ctx) {
    StoreRefusals(db, ctx, refusals_->Take(false));
  });
  if (!queued) refusals_->WriteDropped();
}

void Recorder::FlushRefusals() { QueueRefusals(true); }

bool Recorder::WaitIdle(std::chrono::milliseconds timeout) {
  QueueRefusals(true);
  return queue_->WaitIdle(timeout);
}

uint64_t Recorder::Dropped() const { return dropped_.load(std::memory_order_relaxed) + refusals_->Lost(); }

namespace {
const ContextKey<Recorder*> kRecorderKey{"security_event_recorder"};
}  // namespace

Recorder* RecorderOf(const Context& ctx) {
  Recorder* const* r = ctx.Value(kRecorderKey);
  return r ? *r : nullptr;
}

Context WithRecorder(const Context& parent, Recorder* r) { return parent.WithValue(kRecorderKey, r); }

Result<int64_t> DeleteOlderThan(const data::Client& db, const Context& ctx, Time cutoff) {
  auto n = db.SecurityEvent().Delete().Where(data::securityevent::CreatedAt.LT(cutoff)).Exec(ctx);
  if (!n.ok()) return Wrap(n.error(), "deleting old security events: ");
  return n;
}

int RetentionDays(const char* v) {
  if (!v || !*v) return kDefaultRetentionDays;
  char* end = nullptr;
  long days = std::strtol(v, &end, 10);
  if (*end != '\0' || days > 100000 || days < -1) {
    logger::L().Warn("invalid security-event retention; keeping the default",
                     {logger::String("value", v), logger::Int("days", kDefaultRetentionDays)});
    return kDefaultRetentionDays;
  }
  return static_cast<int>(days);
}

std::shared_ptr<scheduler::Scheduler::Handle> ScheduleRetention(scheduler::Scheduler& s, data::Client db, int days) {
  if (days <= 0) return nullptr;
  scheduler::Retention r;
  r.worker.name = "security-event retention";
  r.worker.period = std::chrono::hours(24);
  r.worker.first = std::chrono::minutes(1);
  r.prune = [db = std::move(db), days](const Context& ctx) {
    const Time cutoff = Time::Now().Add(-int64_t{days} * 24 * 3600 * 1000000000LL);
    return DeleteOlderThan(db, ctx, cutoff);
  };
  r.failed = [](const Error& e) { logger::L().Warn("security-event retention failed", {logger::Err(e)}); };
  r.pruned = [days](int64_t n) {
    logger::L().Info("old security events deleted", {logger::Int("deleted", n), logger::Int("days", days)});
  };
  return scheduler::AddRetention(s, std::move(r));
}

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
    if (rows < size && (rows > 0 || skip == 0)) return skip + rows;
    if (counted) return *counted;
    return all.Count(ctx);
  }
};

Page PageQuery(const Filter& f, data::SecurityEventQuery& q) {
  if (!f.TenantID.IsNil()) {
    q.Where(data::securityevent::Tenant.HasWith({data::tenant::ID(f.TenantID)}));
  }
  if (!f.EventType.empty()) q.Where(data::securityevent::EventType(f.EventType));
  if (!f.Severity.empty()) q.Where(data::securityevent::Severity(f.Severity));
  if (!f.ActorIP.empty()) q.Where(data::securityevent::ActorIP(f.ActorIP));

  Page p{q.Clone()};
  p.size = f.PageSize <= 0 ? 50 : f.PageSize;
  q.Order(data::securityevent::CreatedAt.Desc()).Limit(p.size);
  if (f.Page >= 1) {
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

void AppendEvent(std::string& out, const data::SecurityEvent& e) {
  // Each key is written with the quotes around it and the opening quote of its value.
  auto member = [&out](std::string_view key_and_quote, const std::string& value) {
    out.append(key_and_quote);
    AppendJsonStringTextAsIs(out, value);
    out.push_back('"');
  };
  out.append(R"({"id":")");
  e.ID.AppendTo(out);
  member(R"(","event_type":")", e.EventType);
  member(R"(,"severity":")", e.Severity);
  member(R"(,"outcome":")", e.Outcome);
  if (!e.ActorEmail.empty()) member(R"(,"actor_email":")", e.ActorEmail);
  member(R"(,"actor_ip":")", e.ActorIP);
  if (!e.UserAgent.empty()) member(R"(,"user_agent":")", e.UserAgent);
  member(R"(,"request_path":")", e.RequestPath);
  member(R"(,"request_method":")", e.RequestMethod);
  if (!e.RequestID.empty()) member(R"(,"request_id":")", e.RequestID);
  if (!e.Details.empty()) member(R"(,"details":")", e.Details);
  out.append(R"(,"created_at":")");
  e.CreatedAt.AppendRFC3339(out);
  out.append(R"("})");
}

namespace {

namespace se = data::securityevent;
using data::driver::CellView;

bool Digits(std::string_view s, size_t at, size_t n) {
  for (size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

int Num(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// A time stored as "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ" (how times are written to
// SQLite) in the answer's form: the same text with the fraction's trailing
// zeros dropped (and the fraction with them when it is zero). False for any
// other text, which is parsed instead.
bool AppendStoredTime(std::string& out, std::string_view s) {
  if (s.size() != 30 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      s[19] != '.' || s[29] != 'Z' || !Digits(s, 0, 4) || !Digits(s, 5, 2) || !Digits(s, 8, 2) ||
      !Digits(s, 11, 2) || !Digits(s, 14, 2) || !Digits(s, 17, 2) || !Digits(s, 20, 9)) {
    return false;
  }
  const int year = Num(s, 0, 4), month = Num(s, 5, 2), day = Num(s, 8, 2);
  if (year < 1 || month < 1 || month > 12 || day < 1 || Num(s, 11, 2) > 23 || Num(s, 14, 2) > 59 ||
      Num(s, 17, 2) > 59) {
    return false;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  size_t end = 29;
  while (end > 20 && s[end - 1] == '0') --end;
  out.append(s.data(), 19);
  if (end > 20) out.append(s.data() + 19, end - 19);
  out.push_back('Z');
  return true;
}

// An id stored in the form it is written in (lower-case hex in groups).
bool CanonicalId(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const char ch = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (ch != '-') return false;
    } else if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
      return false;
    }
  }
  return true;
}

constexpr int kFields = 12;

// The text of one event straight from the statement's row, the bytes
// AppendEvent writes from the record; false (with nothing written) when a
// cell is not in the form this reads, for the record to take the row.
bool AppendRow(std::string& out, const data::driver::RowView& row, const std::array<int, kFields>& at) {
  std::array<CellView, kFields> c;
  for (int i = 0; i < kFields; ++i) {
    c[i] = row.At(static_cast<size_t>(at[i]));
    if (i == se::ID.index || i == se::CreatedAt.index) continue;
    if (c[i].type != CellView::Text && c[i].type != CellView::Null) return false;  // NULL reads as ""
  }
  const CellView& id = c[se::ID.index];
  if (id.type != CellView::Text || !CanonicalId(id.data)) return false;
  const CellView& created = c[se::CreatedAt.index];
  if (created.type != CellView::Stamp && created.type != CellView::Text) return false;

  const size_t start = out.size();
  auto member = [&out](std::string_view key_and_quote, const CellView& v) {
    out.append(key_and_quote);
    AppendJsonStringTextAsIs(out, v.data);
    out.push_back('"');
  };
  out.append(R"({"id":")");
  out.append(id.data);
  member(R"(","event_type":")", c[se::EventType.index]);
  member(R"(,"severity":")", c[se::Severity.index]);
  member(R"(,"outcome":")", c[se::Outcome.index]);
  if (!c[se::ActorEmail.index].data.empty()) member(R"(,"actor_email":")", c[se::ActorEmail.index]);
  member(R"(,"actor_ip":")", c[se::ActorIP.index]);
  if (!c[se::UserAgent.index].data.empty()) member(R"(,"user_agent":")", c[se::UserAgent.index]);
  member(R"(,"request_path":")", c[se::RequestPath.index]);
  member(R"(,"request_method":")", c[se::RequestMethod.index]);
  if (!c[se::RequestID.index].data.empty()) member(R"(,"request_id":")", c[se::RequestID.index]);
  if (!c[se::Details.index].data.empty()) member(R"(,"details":")", c[se::Details.index]);
  out.append(R"(,"created_at":")");
  if (created.type == CellView::Stamp) {
    created.t.AppendRFC3339(out);
  } else if (!AppendStoredTime(out, created.data)) {
    out.resize(start);
    return false;
  }
  out.append(R"("})");
  return true;
}

}  // namespace

Result<int64_t> AppendPage(const data::Client& db, const Context& ctx, const Filter& f, std::string& out) {
  data::SecurityEventQuery q = db.SecurityEvent().Query();
  Page page = PageQuery(f, q);
  q.AddFields(se::Columns);  // the fields alone: the keys are not shown
  const data::EntityDesc& desc = data::EntityTraits<data::SecurityEvent>::Desc();
  int64_t rows = 0;
  std::optional<int64_t> counted;
  std::array<int, kFields> at{};  // the column of each field
  bool direct = false;            // every field has a plain column the text is written from
  std::optional<data::RowReader> reader;
  std::optional<data::SecurityEvent> rec;
  Error e = q.EachRow(
      ctx,
      [&](const data::driver::RowView& row, const std::vector<std::string>& columns) -> Error {
        if (rows == 0) {
          at.fill(-1);
          for (size_t i = 0; i < columns.size(); ++i) {
            const int fi = desc.FieldIndex(columns[i]);
            if (fi >= 0 && fi < kFields) at[fi] = static_cast<int>(i);
          }
          direct = static_cast<int>(desc.fields.size()) == kFields && row.size() >= columns.size();
          for (int i = 0; i < kFields; ++i) direct = direct && at[i] >= 0 && !desc.fields[i].sealed;
        } else {
          out.push_back(',');
        }
        ++rows;
        if (direct && AppendRow(out, row, at)) return Error();
        // Any other form of a cell is converted as every read converts it.
        if (!reader) {
          reader.emplace(desc, columns);
          rec.emplace();
        }
        if (Error err = reader->Assign(*rec, row)) return err;
        AppendEvent(out, *rec);
        return Error();
      },
      &counted);
  if (e) return e;
  return page.Total(ctx, rows, counted);
}

}  // namespace nq::accounts::securityevent
