// The CPUs this process may run on: its affinity mask, as `taskset` or a
// container's CPU set leaves it, not every CPU of the machine.
#pragma once

namespace nq {

// At least 1.
unsigned UsableCpus();

}  // namespace nq
