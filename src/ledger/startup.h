// The ledger step of the serve start-up: the in-process ledger server unless
// a ledger host is given, the ledger is switched off or --test runs; then the
// audit ledger and the consortium ledger, each opened on its own. A ledger
// that cannot be started or reached stays a no-op for the whole run.
#pragma once

#include "core/serve_options.h"
#include "core/services.h"

#include <memory>

namespace nq::ledger {

class EmbeddedServer;
class ServerLedger;
class ConsortiumLedger;

// What the step made; kept alive by serve for the life of the process.
struct Ledgers {
  Ledgers();
  ~Ledgers();
  Ledgers(const Ledgers&) = delete;
  Ledgers& operator=(const Ledgers&) = delete;

  // Stops the embedded server and joins its threads (shutdown); the clients
  // stay, their later calls fail as against any stopped server. Idempotent.
  void Stop();

  std::unique_ptr<EmbeddedServer> embedded;
  std::unique_ptr<ServerLedger> audit;
  std::unique_ptr<ConsortiumLedger> consortium;
};

// Sets svc.audit_ledger and svc.consortium_ledger when they connect. With the
// embedded server, the host and port settings become its address.
void SetLedger(Services& svc, ServeOptions& o, Ledgers& out);

}  // namespace nq::ledger
