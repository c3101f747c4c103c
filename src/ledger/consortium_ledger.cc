#include "ledger/consortium_ledger.h"

#include "core/strings.h"

namespace nq::ledger {

std::string ConsortiumDatabaseName(const Uuid& consortium) {
  return "c_" + strings::Hex(consortium.bytes().data(), consortium.bytes().size());
}

std::string TenantDatabaseName(const Uuid& tenant) {
  return "t_" + strings::Hex(tenant.bytes().data(), tenant.bytes().size());
}

bool IsAlreadyExistsErr(const Error& e) {
  return e && strings::Lower(e.Message()).find("already exists") != std::string::npos;
}

bool ConsortiumLedger::Configured() const { return opts_.client_options.has_value() || !opts_.host.empty(); }

ClientOptions ConsortiumLedger::BuildClientOptions() const {
  if (opts_.client_options) return *opts_.client_options;
  ClientOptions c;
  c.address = opts_.host;
  if (opts_.port > 0) c.port = opts_.port;
  if (!opts_.state_dir.empty()) c.state_dir = opts_.state_dir;
  return c;
}

Error ConsortiumLedger::Open(const Context& ctx) const {
  if (!Configured()) return Error();
  MutexLock lk(mu_);
  if (client_) return Error();
  auto c = Client::Open(ctx, BuildClientOptions(), opts_.username, opts_.password, kDefaultDatabase);
  if (!c.ok()) return Wrap(c.error(), "open session: ");
  client_ = std::move(*c);
  return Error();
}

Error ConsortiumLedger::Ping(const Context& ctx) const {
  if (!Configured()) return Error();
  if (Error e = Open(ctx)) return e;
  MutexLock lk(mu_);
  if (auto st = client_->CurrentState(ctx); !st.ok()) {
    const ClientOptions c = BuildClientOptions();
    return Wrap(st.error(), fmt::format("ledger server unreachable at {}:{}: ", c.address, c.port));
  }
  return Error();
}

Error ConsortiumLedger::UseDatabaseLocked(const Context& ctx, const std::string& name) const {
  if (Error e = client_->UseDatabase(ctx, name)) return Wrap(e, fmt::format("use database \"{}\": ", name));
  return Error();
}

Error ConsortiumLedger::Create(const Context& ctx, const std::string& name) const {
  if (!Configured()) return Error();
  if (Error e = Open(ctx)) return e;
  MutexLock lk(mu_);
  Error e = client_->CreateDatabase(ctx, name);
  if (!e || IsAlreadyExistsErr(e)) return Error();
  return Wrap(e, fmt::format("create database \"{}\": ", name));
}

Result<int64_t> ConsortiumLedger::AppendTo(const Context& ctx, std::string_view key, std::string_view value,
                                           const std::string& name) const {
  if (Error e = Open(ctx)) return e;
  MutexLock lk(mu_);
  if (Error e = UseDatabaseLocked(ctx, name)) return e;
  auto hdr = client_->VerifiedSet(ctx, key, value);
  if (!hdr.ok()) return Wrap(hdr.error(), "verified set: ");
  return hdr->id;
}

Error ConsortiumLedger::Verify(const Context& ctx, int64_t tx, const std::string& name) const {
  if (!Configured()) return Error();
  if (tx <= 0) return Errorf(ErrorKind::kInvalidInput, "invalid txID {}", tx);
  if (Error e = Open(ctx)) return e;
  MutexLock lk(mu_);
  if (Error e = UseDatabaseLocked(ctx, name)) return e;
  if (auto v = client_->VerifiedGet(ctx, tx); !v.ok()) return Wrap(v.error(), fmt::format("verify proof {}: ", tx));
  return Error();
}

Error ConsortiumLedger::CreateDatabase(const Context& ctx, const Uuid& consortium) const {
  return Create(ctx, ConsortiumDatabaseName(consortium));
}

Error ConsortiumLedger::CreateTenantDatabase(const Context& ctx, const Uuid& tenant) const {
  return Create(ctx, TenantDatabaseName(tenant));
}

Result<int64_t> ConsortiumLedger::Append(const Context& ctx, std::string_view key, std::string_view value,
                                         const Uuid& consortium) const {
  if (!Configured()) return int64_t{0};
  return AppendTo(ctx, key, value, ConsortiumDatabaseName(consortium));
}

Result<int64_t> ConsortiumLedger::AppendTenant(const Context& ctx, std::string_view key, std::string_view value,
                                               const Uuid& tenant) const {
  if (!Configured()) return int64_t{0};
  if (Error e = Open(ctx)) return e;
  if (Error e = CreateTenantDatabase(ctx, tenant)) return e;
  return AppendTo(ctx, key, value, TenantDatabaseName(tenant));
}

Result<std::vector<federation::ScanEntry>> ConsortiumLedger::ScanPrefixEntries(const Context& ctx,
                                                                               std::string_view prefix,
                                                                               const Uuid& consortium) const {
  if (!Configured()) return std::vector<federation::ScanEntry>{};
  if (Error e = Open(ctx)) return e;
  MutexLock lk(mu_);
  if (Error e = UseDatabaseLocked(ctx, ConsortiumDatabaseName(consortium))) {
    // A consortium whose database was never made (nothing appended yet) has
    // no entries; failing would fail every reader of all its consortia.
    if (e.Kind() == ErrorKind::kNotFound) return std::vector<federation::ScanEntry>{};
    return e;
  }
  auto rows = client_->Scan(ctx, prefix);
  if (!rows.ok()) return Wrap(rows.error(), fmt::format("scan prefix \"{}\": ", prefix));
  return std::move(*rows);
}

Error ConsortiumLedger::VerifyProof(const Context& ctx, int64_t tx, const Uuid& consortium) const {
  return Verify(ctx, tx, ConsortiumDatabaseName(consortium));
}

Error ConsortiumLedger::VerifyTenantProof(const Context& ctx, int64_t tx, const Uuid& tenant) const {
  return Verify(ctx, tx, TenantDatabaseName(tenant));
}

}  // namespace nq::ledger
