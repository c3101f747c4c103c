#include "cmd/serve_steps.h"

#include "data/client.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace nq::cmd {

// SIGINT/SIGTERM are blocked in every thread (RunServe blocks them before any
// thread starts) and taken here; a second signal stays pending and changes
// nothing. This thread is the one that stops the scheduler, so it is not one
// of its tasks.
void SetGracefulShutdown(http::App& app, const Services& s) {
  std::thread([&app, s] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    FlushErrorReports(std::chrono::seconds(2));
    app.Shutdown();
    StopBackgroundWorkers(s);
    if (s.db) (void)s.db->Close();
    std::fflush(nullptr);
    _exit(0);
  }).detach();
}

}  // namespace nq::cmd
