// The client of the consortium and tenant ledgers: one session on the ledger
// server for all of them, opened on first use in "defaultdb" and switched to
// the consortium's ("c_" + 32 hex) or tenant's ("t_" + 32 hex) database for
// each call, under one mutex so that a switch and the call after it are
// never interleaved with another caller's. Unconfigured (no host and no
// client options) every operation succeeds without effect. A scan of a
// consortium whose database does not exist yet finds nothing.
#pragma once

#include "core/federation.h"
#include "core/mutex.h"
#include "ledger/client.h"

#include <memory>
#include <optional>
#include <string>

namespace nq::ledger {

struct ConnectOptions {
  std::string host;  // empty: not configured, unless client options are given
  int port = 0;      // used when > 0
  std::string username;
  std::string password;
  std::string state_dir;  // used when non-empty
  std::optional<ClientOptions> client_options;  // used unchanged when present
};

std::string ConsortiumDatabaseName(const Uuid& consortium);
std::string TenantDatabaseName(const Uuid& tenant);
// True when the error's text, in lower case, says "already exists".
bool IsAlreadyExistsErr(const Error& e);

class ConsortiumLedger final : public federation::ConsortiumLedger {
 public:
  explicit ConsortiumLedger(ConnectOptions opts) : opts_(std::move(opts)) {}

  bool Configured() const override;
  Error Open(const Context& ctx) const EXCLUDES(mu_);
  Error Ping(const Context& ctx) const override EXCLUDES(mu_);
  Error CreateDatabase(const Context& ctx, const Uuid& consortium) const override EXCLUDES(mu_);
  Result<int64_t> Append(const Context& ctx, std::string_view key, std::string_view value,
                         const Uuid& consortium) const override EXCLUDES(mu_);
  Result<std::vector<federation::ScanEntry>> ScanPrefixEntries(const Context& ctx, std::string_view prefix,
                                                               const Uuid& consortium) const override EXCLUDES(mu_);
  Error VerifyProof(const Context& ctx, int64_t tx, const Uuid& consortium) const override EXCLUDES(mu_);
  Error CreateTenantDatabase(const Context& ctx, const Uuid& tenant) const override EXCLUDES(mu_);
  Result<int64_t> AppendTenant(const Context& ctx, std::string_view key, std::string_view value,
                               const Uuid& tenant) const override EXCLUDES(mu_);
  Error VerifyTenantProof(const Context& ctx, int64_t tx, const Uuid& tenant) const override EXCLUDES(mu_);

 private:
  ClientOptions BuildClientOptions() const;
  Error Create(const Context& ctx, const std::string& name) const EXCLUDES(mu_);
  Result<int64_t> AppendTo(const Context& ctx, std::string_view key, std::string_view value,
                           const std::string& name) const EXCLUDES(mu_);
  Error Verify(const Context& ctx, int64_t tx, const std::string& name) const EXCLUDES(mu_);
  Error UseDatabaseLocked(const Context& ctx, const std::string& name) const REQUIRES(mu_);

  const ConnectOptions opts_;
  mutable Mutex mu_;
  mutable std::unique_ptr<Client> client_ GUARDED_BY(mu_);
};

}  // namespace nq::ledger
