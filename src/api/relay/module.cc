// The relay inbox: the poller that fetches what peers sent through the broker,
// and the route that wakes it.
#include "api/module/module.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "consortium/ingest.h"
#include "federation/inbox_poller.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace nq::modules {

Module Relay() {
  // Built at start-up; the route reads it once serving has begun. The poller
  // hands what it receives to the consortium's receiving side, which it outlives.
  struct Parts {
    std::unique_ptr<consortium::InboxReceiver> receiver;
    std::unique_ptr<federation::InboxPoller> poller;
  };
  auto parts = std::make_shared<Parts>();
  auto poller = std::shared_ptr<std::unique_ptr<federation::InboxPoller>>(parts, &parts->poller);
  return {
      .name = "relay",
      .folders = {},
      .depends = {"identity", "consortium", "graph"},
      .routes = {{Zone::kAuthenticated, false,
                  [poller](http::Router& api, const Services&) {
                    // The trigger wakes the relay poller's scheduler task: one
                    // poll at a time, and a trigger during a poll only asks for
                    // one more.
                    api.Post("/relay/sync/", [poller](http::Ctx& c) -> Error {
                      if (*poller) (*poller)->Trigger();
                      return c.JSON(202, nlohmann::json{{"status", "sync triggered"}});
                    });
                  }}},
      .flags = {"broker-poll-interval"},
      .build = [parts](Services& s) -> std::shared_ptr<void> {
        if (!s.identity) return nullptr;
        consortium::IngestDeps deps{s.db, s.identity, s.http, s.consortium_ledger, s.hub, s.graph_followups};
        parts->receiver = std::make_unique<consortium::InboxReceiver>(deps, s.missed_shares);
        parts->poller = std::make_unique<federation::InboxPoller>(s.identity, s.http, parts->receiver.get());
        return parts;
      },
      .start = [poller](const Services& s) {
        if (*poller && s.scheduler && s.options) {
          (*poller)->Start(*s.scheduler, std::chrono::seconds(s.options->broker_poll_interval));
        }
      },
  };
}

}  // namespace nq::modules
