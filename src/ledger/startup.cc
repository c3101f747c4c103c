/*
 * Decides at start-up which ledgers this run has. SetLedger may first start the in-process server
 * and write its address into the options, so that the connecting code below treats it like a
 * configured host. It then opens the audit session and the consortium ledger in turn. Objects are
 * owned by Ledgers, while Services receives plain pointers, set only after a connection succeeds.
 */
#include "ledger/startup.h"

#include "core/linelog.h"
#include "core/strings.h"
#include "core/uuid.h"
#include "ledger/consortium_ledger.h"
#include "ledger/embedded.h"
#include "ledger/server_ledger.h"

#include <unistd.h>

#include <climits>

namespace nq::ledger {
namespace {

std::string WorkingDirectory() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

// The text is twice as long as the byte count: 4 bytes give 8 hex digits, 24 give 48.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  SecureRandom(raw.data(), raw.size());
  return strings::Hex(raw);
}

}  // namespace

// Defined here, where the three ledger types are complete; the header only declares them, and
// unique_ptr needs the full type to delete one.
Ledgers::Ledgers() = default;
Ledgers::~Ledgers() = default;

void Ledgers::Stop() {
  if (embedded) (void)embedded->Stop();
}

void SetLedger(Services& svc, ServeOptions& o, Ledgers& out) {
  std::string user = o.ledger_user;
  std::string password = o.ledger_password;
  if (o.ledger_host.empty() && !o.test && !o.no_ledger) {
    const std::string dir = o.ledger_state_dir.empty() ? WorkingDirectory() + "/ledger-state" : o.ledger_state_dir;
    // The in-process server takes the configured login, or one made for this
    // run and held only in memory.
    if (user.empty()) user = "nqdb-" + RandomHex(4);
    if (password.empty()) password = RandomHex(24);
    auto srv = StartEmbedded(dir, user, password);
    if (!srv.ok()) {
      linelog::Warn("[!] embedded ledger server failed to start ({}) -- audit running in noop mode",
                    srv.error().Message());
      // Returning here leaves both service pointers as they were and tries no connection.
      return;
    }
    out.embedded = std::move(*srv);
    linelog::Info("[-] embedded ledger server started: gRPC {}:{}, REST {}:{}, state dir {}", out.embedded->GRPCHost,
                  out.embedded->GRPCPort, out.embedded->WebHost, out.embedded->WebPort, dir);
    // From here on the embedded server is simply the configured host; user and password already
    // hold the login it was started with.
    o.ledger_host = out.embedded->GRPCHost;
    o.ledger_grpc_port = out.embedded->GRPCPort;
    o.ledger_port = out.embedded->WebPort;
  }
  if (o.ledger_host.empty()) {
    linelog::Info("[-] no ledger host set -- audit running in noop mode");
    return;
  }
  const std::string& host = o.ledger_host;
  // Out-of-range values fall back instead of being cut by the cast: 70000 gives kDefaultPort, not
  // 4464.
  const int port = o.ledger_grpc_port > 0 && o.ledger_grpc_port <= 65535 ? static_cast<int>(o.ledger_grpc_port)
                                                                         : kDefaultPort;
  const std::string db = o.ledger_db.empty() ? kDefaultDatabase : o.ledger_db;
  if (password.empty()) {
    // A remote server is never offered an empty password.
    const char* why = "no ledger password set (--ledger-password)";
    linelog::Warn("[!] audit ledger gRPC session failed ({}) -- audit running in noop mode", why);
    linelog::Warn("[!] consortium ledger unreachable ({}) -- running in noop mode", why);
    return;
  }
  const Context ctx = Context::Background();
  auto audit = NewServerLedger(ctx, host, port, db, user, password, o.ledger_state_dir);
  if (!audit.ok()) {
    // A failed audit session does not end the step; the consortium ledger is still tried.
    linelog::Warn("[!] audit ledger gRPC session failed ({}) -- audit running in noop mode", audit.error().Message());
  } else {
    out.audit = std::move(*audit);
    // The service holds a borrowed pointer, so `out` has to outlive its use.
    svc.audit_ledger = out.audit.get();
    linelog::Info("[-] audit ledger connected: {}:{}/{} (gRPC)", host, port, db);
  }
  ConnectOptions co;
  co.host = host;
  co.port = port;
  co.username = user;
  co.password = password;
  co.state_dir = o.ledger_state_dir;
  auto consortium = std::make_unique<ConsortiumLedger>(std::move(co));
  // The ledger is pinged before it is published; on failure the local unique_ptr destroys it.
  if (Error e = consortium->Ping(ctx)) {
    linelog::Warn("[!] consortium ledger unreachable ({}) -- running in noop mode", e.Message());
    return;
  }
  out.consortium = std::move(consortium);
  svc.consortium_ledger = out.consortium.get();
  linelog::Info("[-] consortium ledger connected: {}:{} (gRPC)", host, port);
}

}  // namespace nq::ledger
