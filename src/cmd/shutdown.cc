#include "cmd/serve_steps.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace nq::cmd {

// SIGINT/SIGTERM are blocked in every thread (RunServe blocks them before any
// thread starts) and taken here; a second signal stays pending and changes nothing.
void SetGracefulShutdown(http::App& app) {
  std::thread([&app] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    FlushErrorReports(std::chrono::seconds(2));
    app.Shutdown();
    StopBackgroundWorkers();
    CloseDatabase();
    std::fflush(nullptr);
    _exit(0);
  }).detach();
}

}  // namespace nq::cmd
