#include "cmd/serve_steps.h"

#include "cmd/serve_lock.h"

#include "acme/listener.h"
#include "core/logger.h"
#include "core/mutex.h"
#include "data/client.h"
#include "enrichment/service.h"
#include "ledger/startup.h"

#include <signal.h>

namespace nq::cmd {

void AcmeSlot::Set(std::unique_ptr<acme::Listener> l) {
  nq::MutexLock lk(mu_);
  listener_ = std::move(l);
}

void AcmeSlot::Stop() {
  std::unique_ptr<acme::Listener> l;
  {
    nq::MutexLock lk(mu_);
    l.swap(listener_);
  }
  l.reset();  // its destructor stops the renewal worker and the port-80 server
}

AcmeSlot::~AcmeSlot() { Stop(); }

// The signal is taken here, not in a handler: a second signal stays pending and
// changes nothing. This thread stops the scheduler, so it is not one of its tasks.
GracefulShutdown::GracefulShutdown(http::App& app, const Services& s, const BuiltModules& modules, AcmeSlot& acme,
                                   ledger::Ledgers& ledgers, ServeLock* lock)
    : thread_([&app, s, &modules, &acme, &ledgers, lock] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        if (lock) lock->Stopping();  // a serve starting on this database waits for this one
        FlushErrorReports(std::chrono::seconds(2));
        // Before the wait for open requests: a plug-in run in progress ends now
        // (its request is answered with the stop), not at its own deadline.
        if (s.enrichment) s.enrichment->StopPluginRuns();
        app.Shutdown();
        acme.Stop();
        StopBackgroundWorkers(s, modules);
        // After the workers and the audit writer: nothing writes to the ledger now.
        ledgers.Stop();
        CloseErrorReports();
        if (s.db) (void)s.db->Close();
        if (lock) lock->Release();
        logger::CloseOutput();
      }) {}

GracefulShutdown::~GracefulShutdown() { Join(); }

void GracefulShutdown::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace nq::cmd
