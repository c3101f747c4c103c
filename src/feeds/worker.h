// The feed poller of the server: every 60 s, one pass at a time with one
// 300 s deadline for all tenants, it polls each tenant whose feeds are on and
// whose own interval has passed since its latest poll.
#pragma once

#include "core/context.h"
#include "core/scheduler.h"

#include <memory>

namespace nq {
struct Services;
}

namespace nq::feeds {

class Poller;

std::shared_ptr<scheduler::Scheduler::Handle> StartFeedPoller(const Services& s, Poller& poller);
// One pass over the tenants.
void RunFeedPass(const Context& ctx, const Services& s, Poller& poller);

}  // namespace nq::feeds
