// The background worker of the TLP:WHITE feed: a pass for the installation's
// primary tenant at start and then every `tlp-white-sync-interval` minutes,
// each pass writing nothing while that tenant has the feed switched off.
#pragma once

#include "core/context.h"
#include "core/scheduler.h"

#include <memory>

namespace nq {
struct Services;
}

namespace nq::tlpwhite {

class Syncer;

// Starts nothing without a broker address, an interval above 0 or a primary
// tenant; otherwise the worker on the services' scheduler, and its handle.
std::shared_ptr<scheduler::Scheduler::Handle> StartTLPWhiteSyncer(const Services& s, Syncer& syncer);

// One pass of the worker.
void RunTLPWhiteSync(const Context& ctx, const Services& s, Syncer& syncer);

}  // namespace nq::tlpwhite
