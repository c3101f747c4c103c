// The outbox bus. Publishers store each message as an outbox row in the
// system's own database, in their own transaction or the caller's; a relay
// (a scheduler worker) forwards due rows to the bus database, oldest first,
// and marks them sent; subscribers receive a topic's messages under a
// consumer group and ack (handler returns no error) or nack each one.
// Delivery is at least once: a row forwarded but not marked sent is forwarded
// again under a new message UUID and the same "nq_outbox_id".
#pragma once

#include "bus/log.h"
#include "bus/router.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/retry_delay.h"
#include "core/scheduler.h"
#include "data/client.h"
#include "data/gen/outbox.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nq::bus {

// The metadata key holding the outbox row's id.
inline constexpr std::string_view kOutboxIDKey = "nq_outbox_id";

struct RelayConfig {
  std::chrono::milliseconds PollInterval{0};  // default 1 s
  int BatchSize = 0;                          // default 50
  int MaxAttempts = 0;                        // default 5
};

// Error rejects (nacks) the message; none acknowledges it.
using Handler = std::function<Error(const Context&, const Message&)>;

// Applied to the outbox row under construction before it is saved.
using EnvelopeOption = std::function<void(data::CreateBuilder<data::Outbox>&)>;

// The delay before a row is tried again after its n-th failed forward: 1 s,
// doubling, at most 5 min (the back-off of every durable delivery).
using nq::RetryDelay;

// Timings of the subscriptions' polling; a nacked message is offered again at
// the next poll.
inline constexpr std::chrono::milliseconds kSubscriberPoll{100};

class Bus {
 public:
  // `local` is required; `bus_db` null makes an inactive bus; `log` null
  // writes through the process's key-value logger. The relay and the
  // subscriptions run as workers of `workers`.
  static Result<std::unique_ptr<Bus>> New(const data::Client* local, std::shared_ptr<BusDB> bus_db,
                                          scheduler::Scheduler& workers, const Logger* log = nullptr);
  ~Bus();

  bool Active() const;
  Error PublishViaTx(const Context& ctx, data::Tx* tx, const std::string& topic, std::string_view payload,
                     const std::vector<EnvelopeOption>& opts = {}) const;
  Error PublishViaOutbox(const Context& ctx, const std::string& topic, std::string_view payload,
                         const std::vector<EnvelopeOption>& opts = {}) const;
  Error Start(const Context& ctx, RelayConfig cfg);
  Error Subscribe(const Context& ctx, const std::string& topic, const std::string& consumer_group,
                  Handler handler);
  Error Close();

  // One relay pass: forwards the due rows; the number of rows fetched.
  Result<int> RelayPass(const Context& ctx, const RelayConfig& cfg);

 private:
  struct Relay;
  struct Subscription;
  Bus(const data::Client* local, std::shared_ptr<BusDB> db, scheduler::Scheduler& workers, Logger log);
  Error Forward(const data::Outbox& row);
  void Deliver(Subscription& s, const Context& pass_ctx);

  Logger logger;
  const data::Client* localClient;
  std::shared_ptr<BusDB> busDB;
  std::unique_ptr<Publisher> publisher;
  std::shared_ptr<BusDB> subscriberDB;
  scheduler::Scheduler& workers_;
  nq::Mutex relayMu;
  std::shared_ptr<Relay> relay GUARDED_BY(relayMu);  // relayCancel and the relay's wait, together
  nq::Mutex subscriberMu;
  std::vector<std::shared_ptr<Subscription>> subscribers GUARDED_BY(subscriberMu);
};

// Deletes outbox rows sent more than `days` days before `now`; the number
// deleted.
Result<int64_t> PruneSentOutbox(const Context& ctx, const data::Client& db, Time now, int64_t days = 7);
// The hourly pass that prunes sent outbox rows.
std::shared_ptr<scheduler::Scheduler::Handle> ScheduleOutboxRetention(scheduler::Scheduler& s, data::Client db);

}  // namespace nq::bus
