// The audit ledger on a session of its own, opened in the audit database:
// writes and proof checks run one at a time under its mutex, apart from the
// consortium ledger's session and lock.
#pragma once

#include "core/federation.h"
#include "core/mutex.h"
#include "ledger/client.h"

#include <memory>
#include <string>

namespace nq::ledger {

class ServerLedger final : public federation::AuditLedger {
 public:
  ServerLedger(std::unique_ptr<Client> client, std::string db_name)
      : client_(std::move(client)), db_name_(std::move(db_name)) {}

  bool Noop() const override { return false; }
  Result<int64_t> Write(const Context& ctx, std::string_view key, std::string_view value) const override EXCLUDES(mu_);
  Error VerifyProof(const Context& ctx, int64_t tx) const override EXCLUDES(mu_);
  // A health check of the session (without the mutex).
  Error Ping(const Context& ctx) const;
  // Later writes and checks fail with "audit ledger closed"; a second call
  // does nothing.
  Error Close(const Context& ctx) EXCLUDES(mu_);
  const std::string& db_name() const { return db_name_; }

 private:
  const std::unique_ptr<Client> client_;  // its own calls are safe from several threads
  const std::string db_name_;
  mutable Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Opens the session (an empty database means "defaultdb"; a port of 0 or
// less the client's default, an empty state directory the working directory).
Result<std::unique_ptr<ServerLedger>> NewServerLedger(const Context& ctx, const std::string& host, int port,
                                                      const std::string& database, const std::string& user,
                                                      const std::string& password, const std::string& state_dir);

}  // namespace nq::ledger
