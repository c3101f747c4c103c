/*
 * Carries messages from an outbox table in the local database to a bus database, and from there to
 * handlers registered by topic and consumer group. Publishing only writes a row; a periodic relay
 * pass forwards due rows, marks them sent and wakes this process's subscriptions to those topics.
 * Relay and subscriptions are scheduler workers built on the same state, whose pass lock lets
 * Close wait for running work. A row is marked after it was forwarded, so a message can arrive
 * more than once. Without a bus database rows are still written, but Start and Subscribe do
 * nothing.
 */
#include "bus/bus.h"

#include "core/uuid.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

namespace nq::bus {

namespace ob = data::outbox;

namespace {
constexpr auto kDefaultPoll = std::chrono::seconds(1);
constexpr int kDefaultBatch = 50;
constexpr int kDefaultMaxAttempts = 5;

// Zero and negative values count as unset. Start and RelayPass both apply this; a second
// application changes nothing.
RelayConfig WithDefaults(RelayConfig c) {
  if (c.PollInterval.count() <= 0) c.PollInterval = kDefaultPoll;
  if (c.BatchSize <= 0) c.BatchSize = kDefaultBatch;
  if (c.MaxAttempts <= 0) c.MaxAttempts = kDefaultMaxAttempts;
  return c;
}

// Whole seconds lose the fraction: 2000 ms gives "2s", 1500 ms gives "1500ms".
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}
}  // namespace

// What the relay and each subscription keep of their scheduler worker: the
// context that Close cancels, a lock held for a whole pass (so Close waits
// for a pass in progress) with the flag that ends later passes, and the
// worker's handle for passes at once.
struct WorkerState {
  Context ctx = Context::Background();
  std::function<void()> cancel;
  nq::Mutex pass_mu;
  bool stopped GUARDED_BY(pass_mu) = false;
  // Separate from pass_mu because Trigger is called during passes: the relay triggers itself while
  // holding its own pass_mu, and triggers subscriptions whose handler may be running. With one
  // shared lock the first would block on itself and the second would wait for the handler.
  nq::Mutex handle_mu;
  std::shared_ptr<scheduler::Scheduler::Handle> handle GUARDED_BY(handle_mu);

  void SetHandle(std::shared_ptr<scheduler::Scheduler::Handle> h) {
    nq::MutexLock l(handle_mu);
    handle = std::move(h);
  }
  void Trigger() {
    nq::MutexLock l(handle_mu);
    // A pass can run before SetHandle was called. The trigger is then dropped, and the work waits
    // for the next period.
    if (handle) handle->Trigger();
  }
};

struct Bus::Relay : WorkerState {
  // Set before the worker is added and not changed afterwards, so passes read it without a lock.
  RelayConfig cfg;
};

struct Bus::Subscription : WorkerState {
  std::string topic, group;
  Handler handler;
  std::unique_ptr<Subscriber> sub;
};

// The local client and the scheduler are held by pointer and reference, so both must outlive the
// Bus; the bus database is shared with the publisher and the subscribers.
Bus::Bus(const data::Client* local, std::shared_ptr<BusDB> db, scheduler::Scheduler& workers, Logger log)
    : logger(std::move(log)), localClient(local), busDB(db), subscriberDB(db), workers_(workers) {}

// Close can run again after an explicit call: it then finds no relay, no subscriptions and a
// closed publisher.
Bus::~Bus() { (void)Close(); }

Result<std::unique_ptr<Bus>> Bus::New(const data::Client* local, std::shared_ptr<BusDB> bus_db,
                                      scheduler::Scheduler& workers, const Logger* log) {
  if (!local) return NewError("bus.New: LocalClient is nil");
  Logger l = (log ? *log : Logger()).With({{"component", "nq-bus"}});
  std::unique_ptr<Bus> b(new Bus(local, bus_db, workers, l));
  if (bus_db) {
    b->publisher = std::make_unique<Publisher>(bus_db, busLogAdapter(l));
    l.Info("bus: active");
  } else {
    l.Info("bus: inactive (no bus DB configured)");
  }
  return b;
}

bool Bus::Active() const { return busDB != nullptr; }

// The row belongs to the caller's transaction, so the message exists only if that transaction
// commits. Options run after topic and payload are set, on the same builder; empty ones are
// skipped.
Error Bus::PublishViaTx(const Context& ctx, data::Tx* tx, const std::string& topic, std::string_view payload,
                        const std::vector<EnvelopeOption>& opts) const {
  if (!tx) return NewError("bus: PublishViaTx requires a non-nil tx");
  if (topic.empty()) return NewError("bus: topic must not be empty");
  auto b = tx->Outbox().Create().SetTopic(topic).SetPayload(data::Bytes(payload.begin(), payload.end()));
  for (const auto& o : opts) {
    if (o) o(b);
  }
  if (Error e = b.Exec(ctx)) return Wrap(e, "bus: write outbox row: ");
  return Error();
}

Error Bus::PublishViaOutbox(const Context& ctx, const std::string& topic, std::string_view payload,
                            const std::vector<EnvelopeOption>& opts) const {
  if (topic.empty()) return NewError("bus: topic must not be empty");
  auto tx = localClient->BeginTx(ctx);
  if (!tx.ok()) return Wrap(tx.error(), "bus: open tx: ");
  if (Error e = PublishViaTx(ctx, tx->get(), topic, payload, opts)) {
    (void)(*tx)->Rollback();
    return e;
  }
  if (Error e = (*tx)->Commit()) return Wrap(e, "bus: commit outbox tx: ");
  return Error();
}

Error Bus::Start(const Context& ctx, RelayConfig cfg) {
  if (!Active()) {
    logger.Debug("bus: Start no-op on inactive bus");
    return Error();
  }
  // Held until the relay is stored, so of two concurrent Start calls the second sees the first
  // one's relay and is refused.
  nq::MutexLock l(relayMu);
  if (relay) return NewError("bus: relay already started");
  auto r = std::make_shared<Relay>();
  r->cfg = WithDefaults(cfg);
  std::tie(r->ctx, r->cancel) = WithCancel(ctx);
  scheduler::Worker w;
  w.name = "nq-bus relay";
  w.period = r->cfg.PollInterval;
  w.first = std::chrono::milliseconds(0);
  // The worker holds no ownership: after Close has dropped the Relay, lock() fails and the pass
  // returns before it touches the Bus.
  std::weak_ptr<Relay> weak = r;
  auto h = workers_.Add(w, [this, weak](const Context& pass_ctx) {
    auto rl = weak.lock();
    if (!rl) return;
    nq::MutexLock pl(rl->pass_mu);
    // Either context ends the work: the relay's own, cancelled by Close or through Start's
    // context, or the scheduler's. The stopped flag is read under the lock that Close takes to set
    // it.
    if (rl->stopped || rl->ctx.Done() || pass_ctx.Done()) return;
    auto n = RelayPass(rl->ctx, rl->cfg);
    if (!n.ok()) {
      logger.Error("bus: relay batch failed", {{"err", n.error().Message()}});
    } else if (*n >= rl->cfg.BatchSize) {
      rl->Trigger();  // a full batch: the backlog goes on at once
    }
  });
  r->SetHandle(std::move(h));
  relay = r;
  logger.Info("bus: relay started", {{"poll", DurationText(r->cfg.PollInterval)}, {"batch", std::to_string(r->cfg.BatchSize)}});
  return Error();
}

Result<int> Bus::RelayPass(const Context& ctx, const RelayConfig& given) {
  const RelayConfig cfg = WithDefaults(given);
  const Time now = Time::Now();
  // Takes unsent rows that are due and have attempts left, oldest first, with the ID to break
  // ties. A row that used up its attempts stays in the table but is not selected again.
  auto rows = localClient->Outbox()
                  .Query()
                  .Where({ob::SentAt.IsNil(), ob::ScheduledFor.LTE(now), ob::Attempts.LT(int64_t{cfg.MaxAttempts})})
                  .Order(ob::CreatedAt.Asc())
                  .Order(ob::ID.Asc())
                  .Limit(cfg.BatchSize)
                  .All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "query pending outbox: ");
  std::vector<Uuid> sent;
  std::set<std::string> sent_topics;
  for (const auto& row : *rows) {
    if (ctx.Done()) break;
    const std::string id = row->ID.String();
    if (Error e = Forward(*row)) {
      // With a limit of 5, a row that has 4 failed attempts gets attempt 5 here, is logged as
      // given up, and no longer matches the query's "less than 5".
      const int64_t attempt = row->Attempts + 1;
      logger.Warn("bus: forward failed", {{"topic", row->Topic}, {"outbox_id", id}, {"attempts", std::to_string(attempt)}, {"err", e.Message()}});
      // The row waits before its next try, so an outage of the bus database
      // does not use up its attempts in quick succession.
      const Time next = Time::Now().Add(std::chrono::nanoseconds(RetryDelay(attempt)).count());
      auto up = localClient->Outbox()
                    .UpdateOneID(row->ID)
                    .SetAttempts(attempt)
                    .SetLastError(e.Message())
                    .SetScheduledFor(next)
                    .Save(ctx);
      if (!up.ok()) {
        logger.Error("bus: update outbox failure metadata", {{"err", up.error().Message()}});
      } else if (attempt >= cfg.MaxAttempts) {
        logger.Error("bus: outbox row given up", {{"topic", row->Topic}, {"outbox_id", id}, {"attempts", std::to_string(attempt)}, {"err", e.Message()}});
      }
      // Later rows still go out, so a failed row can reach the bus after rows that were created
      // later.
      continue;
    }
    sent.push_back(row->ID);
    sent_topics.insert(row->Topic);
  }
  // The forwarded rows are marked in one statement; should it fail they are
  // forwarded again (same "nq_outbox_id"), which consumers deduplicate.
  if (!sent.empty()) {
    auto up = localClient->Outbox().Update().Where(ob::ID.In(sent)).SetSentAt(Time::Now()).Save(ctx);
    if (!up.ok()) {
      std::string ids;
      for (const auto& u : sent) ids += (ids.empty() ? "" : ",") + u.String();
      logger.Error("bus: mark sent failed", {{"err", up.error().Message()}, {"outbox_id", ids}});
    }
  }
  // Subscriptions of this process to those topics look at once rather than
  // at their next poll.
  if (!sent_topics.empty()) {
    // Triggering takes only each subscription's handle lock, so the relay doesn't wait for a
    // running handler. The topic set gives one trigger per subscription, however many rows were
    // sent.
    nq::MutexLock l(subscriberMu);
    for (const auto& sub : subscribers) {
      if (sent_topics.count(sub->topic)) sub->Trigger();
    }
  }
  // Counts the rows read, failed ones included. Start compares it with the batch size: 50 of 50
  // means the limit may have cut off more rows, 49 means the backlog was read to its end.
  return static_cast<int>(rows->size());
}

Error Bus::Forward(const data::Outbox& row) {
  if (!publisher) return NewError("bus: publisher not initialized");
  Message m;
  // Each forward gets a new message uuid, so a repeat can be recognised only by the outbox id in
  // the metadata.
  m.uuid = Uuid::New().String();
  if (row.Metadata.is_object()) {
    for (auto it = row.Metadata.begin(); it != row.Metadata.end(); ++it) {
      // Strings are copied without quotes, other values as JSON text: the number 3 becomes "3",
      // true becomes "true".
      m.metadata[it.key()] = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
    }
  }
  // An entry already present under this key in the row's metadata is kept.
  m.metadata.try_emplace(std::string(kOutboxIDKey), row.ID.String());
  m.payload.assign(row.Payload.begin(), row.Payload.end());
  return publisher->Publish(row.Topic, {m});
}

Error Bus::Subscribe(const Context& ctx, const std::string& topic, const std::string& consumer_group,
                     Handler handler) {
  if (!Active()) {
    logger.Debug("bus: Subscribe no-op on inactive bus", {{"topic", topic}, {"group", consumer_group}});
    return Error();
  }
  if (topic.empty() || consumer_group.empty()) return NewError("bus: topic and consumerGroup must not be empty");
  if (!handler) return NewError("bus: Subscribe requires a non-nil handler");
  if (consumer_group.size() > 255) return Wrap(NewError("consumer group is longer than 255 characters"), "bus: NewSubscriber: ");
  auto s = std::make_shared<Subscription>();
  s->topic = topic;
  s->group = consumer_group;
  s->handler = std::move(handler);
  s->sub = std::make_unique<Subscriber>(subscriberDB, consumer_group,
                                        busLogAdapter(logger).With({{"topic", topic}, {"group", consumer_group}}));
  // On failure the subscriber is closed here, because it isn't in the list yet and Bus::Close
  // would not find it.
  if (Error e = s->sub->Subscribe(topic)) {
    s->sub->Close();
    return Errorf("bus: subscribe {}: {}", Quote(topic), e.Message());
  }
  std::tie(s->ctx, s->cancel) = WithCancel(ctx);
  {
    nq::MutexLock l(subscriberMu);
    // This list is the lasting owner, as the worker has only a weak pointer. Listing comes before
    // adding the worker, so a Close in between stops the subscription and later passes do nothing.
    subscribers.push_back(s);
  }
  scheduler::Worker w;
  w.name = "nq-bus delivery " + topic + " / " + consumer_group;
  w.period = kSubscriberPoll;
  w.first = std::chrono::milliseconds(0);
  std::weak_ptr<Subscription> weak = s;
  auto h = workers_.Add(w, [this, weak](const Context& pass_ctx) {
    if (auto sp = weak.lock()) Deliver(*sp, pass_ctx);
  });
  s->SetHandle(std::move(h));
  logger.Info("bus: subscriber started", {{"topic", topic}, {"group", consumer_group}});
  return Error();
}

// Drains the topic one message at a time. The pass lock is held while the handler runs, so a
// subscription handles no two messages at once.
void Bus::Deliver(Subscription& s, const Context& pass_ctx) {
  nq::MutexLock l(s.pass_mu);
  while (!s.stopped && !s.ctx.Done() && !pass_ctx.Done()) {
    auto next = s.sub->Next(s.topic);
    if (!next.ok()) {
      busLogAdapter(logger).Error("bus: receive failed", next.error(), {{"topic", s.topic}, {"group", s.group}});
      return;
    }
    if (!next->has_value()) return;
    Delivery& d = **next;
    // Runs under the subscription's context, which Close cancels, so a handler that watches it can
    // end early.
    Error herr = s.handler(s.ctx, d.message());
    if (herr) {
      logger.Warn("bus: handler returned error — nacking", {{"topic", s.topic}, {"group", s.group}, {"msg_id", d.message().uuid}, {"err", herr.Message()}});
      d.Nack();
      return;  // offered again at the next poll, before any later message
    }
    // Acknowledged only after the handler succeeded; a stop before this point leaves the message
    // unacknowledged.
    if (Error e = d.Ack()) {
      busLogAdapter(logger).Error("bus: ack failed", e, {{"topic", s.topic}, {"group", s.group}, {"msg_id", d.message().uuid}});
      return;
    }
  }
}

// Ends the relay first, since its pass uses the publisher and triggers subscriptions, then the
// subscriptions, and the publisher last. Each list or pointer is emptied under its lock, which is
// released before waiting: a relay pass may itself need subscriberMu to finish.
Error Bus::Close() {
  std::shared_ptr<Relay> r;
  {
    nq::MutexLock l(relayMu);
    r = std::move(relay);
    relay.reset();
  }
  if (r) {
    r->cancel();
    nq::MutexLock pl(r->pass_mu);  // waits for a pass in progress
    r->stopped = true;
  }
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    nq::MutexLock l(subscriberMu);
    subs.swap(subscribers);
  }
  for (auto& s : subs) {
    // Cancelling must come before taking the lock; otherwise Close would wait until a delivery
    // pass had drained its whole backlog.
    s->cancel();
    nq::MutexLock pl(s->pass_mu);
    if (!s->stopped) {
      s->stopped = true;
      s->sub->Close();
    }
  }
  if (publisher && !publisher->Closed()) publisher->Close();
  return Error();
}

Result<int64_t> PruneSentOutbox(const Context& ctx, const data::Client& db, Time now, int64_t days) {
  // The step is in nanoseconds: 7 days go back 604,800 seconds, times 1,000,000,000. Rows sent
  // exactly at the cutoff stay, and unsent rows are not deleted at whatever age.
  const Time cutoff = now.UTC().Add(-days * 24 * 3600 * int64_t{1000000000});
  return db.Outbox().Delete().Where({ob::SentAt.NotNil(), ob::SentAt.LT(cutoff)}).Exec(ctx);
}

std::shared_ptr<scheduler::Scheduler::Handle> ScheduleOutboxRetention(scheduler::Scheduler& s, data::Client db) {
  scheduler::Worker w;
  w.name = "outbox retention";
  w.period = std::chrono::hours(1);
  // The worker keeps its own client object. A failed pass is only logged, and the next hourly pass
  // covers the same rows, as the cutoff only moves forward.
  return s.Add(w, [db = std::move(db)](const Context& ctx) {
    auto n = PruneSentOutbox(ctx, db, Time::Now());
    if (!n.ok()) {
      Logger().With({{"component", "nq-bus"}}).Error("bus: outbox retention failed", {{"err", n.error().Message()}});
    } else if (*n > 0) {
      Logger().With({{"component", "nq-bus"}}).Info("bus: pruned sent outbox rows", {{"count", std::to_string(*n)}});
    }
  });
}

}  // namespace nq::bus
