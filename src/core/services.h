// The process-wide services that `serve` builds once during start-up and hands
// to every feature's route registration (`Register(http::Router&, const
// Services&)`) and background task. A feature reads what it needs from here;
// nothing below is reached through a global. Pointers are null when the
// service is not part of this run (for example no database for a bare app in
// a test).
#pragma once

namespace nq::data {
class Client;
}
namespace nq::events {
class Hub;
}
namespace nq::scheduler {
class Scheduler;
}

namespace nq {

struct Services {
  const data::Client* db = nullptr;
  events::Hub* hub = nullptr;
  scheduler::Scheduler* scheduler = nullptr;
};

}  // namespace nq
