/*
 * Opens a client session for the audit ledger and runs writes and proof checks over it.
 * NewServerLedger settles the defaults, opens the session and hands the client to a ServerLedger.
 * Write, VerifyProof and Close share one mutex and closed_, so Close waits for a call in progress
 * and later calls are refused before they reach the client.
 */
#include "ledger/server_ledger.h"

namespace nq::ledger {

Result<std::unique_ptr<ServerLedger>> NewServerLedger(const Context& ctx, const std::string& host, int port,
                                                      const std::string& database, const std::string& user,
                                                      const std::string& password, const std::string& state_dir) {
  ClientOptions c;
  c.address = host;
  // A port of 0 or less leaves the client's default in c.port, which is why the error text below
  // prints c.port and not port.
  if (port > 0) c.port = port;
  if (!state_dir.empty()) c.state_dir = state_dir;
  const std::string db = database.empty() ? kDefaultDatabase : database;
  auto client = Client::Open(ctx, c, user, password, db);
  if (!client.ok()) {
    return Wrap(client.error(), fmt::format("open audit ledger session at {}:{}/{}: ", host, c.port, db));
  }
  return std::make_unique<ServerLedger>(std::move(*client), db);
}

Result<int64_t> ServerLedger::Write(const Context& ctx, std::string_view key, std::string_view value) const {
  MutexLock lk(mu_);
  if (closed_) return Errorf("audit ledger closed");
  auto hdr = client_->VerifiedSet(ctx, key, value);
  if (!hdr.ok()) return Wrap(hdr.error(), "verified set: ");
  return hdr->id;
}

Error ServerLedger::VerifyProof(const Context& ctx, int64_t tx) const {
  MutexLock lk(mu_);
  if (closed_) return Errorf("audit ledger closed");
  if (tx <= 0) return Errorf(ErrorKind::kInvalidInput, "invalid txID {}", tx);
  if (auto v = client_->VerifiedGet(ctx, tx); !v.ok()) return Wrap(v.error(), fmt::format("verify proof {}: ", tx));
  return Error();
}

Error ServerLedger::Ping(const Context& ctx) const {
  if (auto st = client_->CurrentState(ctx); !st.ok()) return st.error();
  return Error();
}

Error ServerLedger::Close(const Context& ctx) {
  MutexLock lk(mu_);
  if (closed_) return Error();
  // Set before the client is closed: even if that close fails, a second call returns success and
  // does not close again.
  closed_ = true;
  return client_->Close(ctx);
}

}  // namespace nq::ledger
