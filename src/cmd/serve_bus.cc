// The message-bus step of serve.
#include "bus/bus.h"
#include "cmd/serve_steps.h"
#include "core/kvlog.h"
#include "data/driver/driver.h"
#include "svcclient/client.h"
#include "svcclient/results.h"

#include <cstdlib>

namespace nq::cmd {

// The slot is handed out first, so s.validation points to one even when the bus stays off: each
// early return below leaves the slot as made, and the start goes on.
MessageBus::MessageBus(Services& s) : slot_(std::make_unique<svcclient::Slot>()) {
  s.validation = slot_.get();
  if (!s.platform_config || !s.db || !s.scheduler) return;
  if (!s.platform_config(Context::Background()).ok()) return;
  const std::string dsn = s.options ? s.options->env.bus_dsn : std::string();
  if (dsn.empty()) {
    kvlog::Info("nq-bus disabled (WYRT_BUS_DSN unset) — HTTP svcclient path is canonical");
    return;
  }
  // The driver names no part of a connection string it cannot read: it may
  // hold a password.
  auto db = data::driver::Open("postgres", dsn);
  if (!db.ok()) {
    kvlog::Warn("wyrt bus DSN open failed; bus disabled", {{"err", db.error().Message()}});
    return;
  }
  // An opened handle alone does not prove that the server answers, so a trivial query is run
  // before anything is built on it.
  if (Error e = (*db)->Exec(Context::Background(), "SELECT 1", {}).error()) {
    kvlog::Warn("wyrt bus ping failed; bus disabled", {{"err", e.Message()}});
    (void)(*db)->Close();
    return;
  }
  auto b = bus::Bus::New(s.db, *db, *s.scheduler, nullptr);
  if (!b.ok()) {
    kvlog::Warn("nq-bus init failed; bus disabled", {{"err", b.error().Message()}});
    return;
  }
  bus_ = std::move(*b);
  // From here on a failure is logged and the bus stays in use, unlike the failures above.
  if (Error e = bus_->Start(Context::Background(), bus::RelayConfig{})) {
    kvlog::Warn("nq-bus relay start failed", {{"err", e.Message()}});
  }
  (void)bus::ScheduleOutboxRetention(*s.scheduler, *s.db);
  // The publisher is built on *bus_, so bus_ has to be set before the slot is switched to it.
  slot_->UseBus(std::make_shared<svcclient::BusClient>(std::make_shared<svcclient::OutboxPublisher>(*bus_),
                                                       "nq-backend"));
  if (Error e = svcclient::SubscribeResults(Context::Background(), bus_.get(), *s.db)) {
    kvlog::Warn("bv result subscribe failed", {{"err", e.Message()}});
  } else {
    kvlog::Info("bv result subscriber active");
  }
  kvlog::Info("nq-bus active", {{"dsn_set", "true"}});
}

// bus_ is null when the constructor gave up early; then there is nothing to close.
MessageBus::~MessageBus() {
  if (bus_) (void)bus_->Close();
}

}  // namespace nq::cmd
