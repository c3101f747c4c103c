// Start-up and shutdown steps of subsystems this build does not carry yet. Each
// keeps its place in the start-up order so the subsystem plugs in here.
#include "cmd/serve_steps.h"

namespace nq::cmd {

// The version box after the ready banner (update check).
void PrintVersionStatusBlock() {}

}  // namespace nq::cmd
