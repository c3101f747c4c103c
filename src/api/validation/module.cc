// The message bus to the rule-validation service, built when WYRT_BUS_DSN
// names a bus database that answers (and the platform configuration record
// could be read): its relay and the results subscriber run on the services'
// scheduler, and the validation client goes over it.
#include "api/module/module.h"
#include "bus/bus.h"
#include "core/kvlog.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "data/driver/driver.h"
#include "svcclient/client.h"
#include "svcclient/results.h"

namespace nq::modules {
namespace {

struct ValidationState {
  // The current validation client (empty while no message bus was built).
  svcclient::Slot slot;
  std::unique_ptr<bus::Bus> bus;
  ValidationState() = default;
  ValidationState(const ValidationState&) = delete;
  ValidationState& operator=(const ValidationState&) = delete;
  ~ValidationState() {
    if (bus) (void)bus->Close();
  }
};

void OpenBus(Services& s, ValidationState& v) {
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
  v.bus = std::move(*b);
  if (Error e = v.bus->Start(Context::Background(), bus::RelayConfig{})) {
    kvlog::Warn("nq-bus relay start failed", {{"err", e.Message()}});
  }
  (void)bus::ScheduleOutboxRetention(*s.scheduler, *s.db);
  v.slot.UseBus(
      std::make_shared<svcclient::BusClient>(std::make_shared<svcclient::OutboxPublisher>(*v.bus), "nq-backend"));
  if (Error e = svcclient::SubscribeResults(Context::Background(), v.bus.get(), *s.db)) {
    kvlog::Warn("bv result subscribe failed", {{"err", e.Message()}});
  } else {
    kvlog::Info("bv result subscriber active");
  }
  kvlog::Info("nq-bus active", {{"dsn_set", "true"}});
}

}  // namespace

Module Validation() {
  return {
      .name = "validation",
      .folders = {"bus", "svcclient"},
      .depends = {},
      .build = [](Services& s) -> std::shared_ptr<void> {
        auto state = std::make_shared<ValidationState>();
        OpenBus(s, *state);
        s.validation = &state->slot;
        return state;
      },
  };
}

}  // namespace nq::modules
