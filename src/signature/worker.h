// The signature scoring worker: every 5 minutes (the first pass one period
// after start), one pass over the tenants with a deadline of 10 minutes.
#pragma once

#include "core/scheduler.h"

#include <memory>

namespace nq {
struct Services;
}

namespace nq::signature {

std::shared_ptr<scheduler::Scheduler::Handle> StartScoringWorker(const Services& s);

}  // namespace nq::signature
