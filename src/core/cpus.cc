/*
 * Counts the CPUs in the calling thread's affinity mask, or falls back to the hardware count.
 */
#include "core/cpus.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace nq {

unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace nq
