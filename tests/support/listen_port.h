// Ports for servers that tests start (nqdb, pebble, fakes that are told their
// port before they bind): below the kernel's ephemeral range, free when drawn,
// and claimed across the test processes that run in parallel.
#pragma once

#include <cstdint>

namespace nq::testsupport {

uint16_t ClaimListenPort();

}  // namespace nq::testsupport
