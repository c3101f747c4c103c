// The database client: one connection pool (or transaction) and one entity
// client per entity, with the mutation hooks and query interceptors that every
// client, transaction and builder made from it shares.
#pragma once

#include "core/mutex.h"
#include "data/builders.h"
#include "data/entity.h"
#include "data/gen/client_fwd.h"

#include <memory>
#include <mutex>

namespace nq::data {

class Tx;

using Option = std::function<void(Config&)>;
// Sets the driver of the configuration.
Option WithDriver(std::shared_ptr<driver::Driver> d);
// Turns on statement logging (as Debug does) for the client being built.
Option WithDebug();
Option WithLog(LogFunc log);

class Client {
 public:
  Client() = default;
  explicit Client(Config c) : config_(std::move(c)) {}

  static Client New(std::vector<Option> opts);
  // Opens a pool for "postgres" or "sqlite3" ("mysql" passes the name check
  // and fails in the driver); any other name: unsupported driver: "<name>".
  static Result<Client> Open(const std::string& driver_name, const std::string& dsn,
                             std::vector<Option> opts = {});

  // A client whose statements are logged; itself when it is already logging.
  Client Debug() const;
  Error Close() const;
  void Use(std::vector<Hook> hooks) const;
  void Intercept(std::vector<Interceptor> inters) const;
  Result<std::any> Mutate(const Context& ctx, Mutation& m) const;

  // Starts a transaction (default options). "ent: cannot start a transaction
  // within a transaction" when this client is bound to one.
  Result<std::shared_ptr<Tx>> BeginTx(const Context& ctx) const;
  Result<std::shared_ptr<Tx>> BeginTx(const Context& ctx, const driver::TxOptions& opts) const;
  Result<std::shared_ptr<Tx>> TxOf(const Context& ctx) const { return BeginTx(ctx); }

  const Config& config() const { return config_; }
  bool valid() const { return config_.driver != nullptr; }
  driver::Dialect dialect() const { return config_.dialect(); }

  // The migration handle over this client's driver.
  migrate::Schema Schema() const;

  // One accessor per entity: client.GraphNode(), client.Tenant(), ...
#include "data/gen/client_methods.inc"

 private:
  Result<std::shared_ptr<Tx>> StartTx(const Context& ctx, const driver::TxOptions* opts) const;
  Config config_;
};

using Committer = std::function<Error(const Context&, Tx&)>;
using CommitHook = std::function<Committer(Committer)>;
using Rollbacker = std::function<Error(const Context&, Tx&)>;
using RollbackHook = std::function<Rollbacker(Rollbacker)>;

// The driver of a running transaction: statements go to the transaction; a
// builder's own nested begin/commit/rollback are no-ops; only Tx ends it.
class TxDriver : public driver::Driver {
 public:
  TxDriver(std::shared_ptr<driver::Driver> drv, std::shared_ptr<driver::Tx> tx)
      : drv_(std::move(drv)), tx_(std::move(tx)) {}
  Result<driver::ExecResult> Exec(const Context& ctx, const std::string& q, const driver::Args& a) override {
    return tx_->Exec(ctx, q, a);
  }
  Result<driver::ResultSet> Query(const Context& ctx, const std::string& q, const driver::Args& a) override {
    return tx_->Query(ctx, q, a);
  }
  driver::Dialect dialect() const override { return drv_->dialect(); }
  Result<std::shared_ptr<driver::Tx>> BeginTx(const Context&) override;
  Result<std::shared_ptr<driver::Tx>> BeginTxWithOptions(const Context& c, const driver::TxOptions&) override {
    return BeginTx(c);
  }
  Error Close() override { return Error(); }
  bool WritersWaiting() const override { return drv_->WritersWaiting(); }

  const std::shared_ptr<driver::Driver>& parent() const { return drv_; }
  const std::shared_ptr<driver::Tx>& tx() const { return tx_; }

  nq::Mutex mu;
  std::vector<CommitHook> on_commit GUARDED_BY(mu);
  std::vector<RollbackHook> on_rollback GUARDED_BY(mu);

 private:
  std::shared_ptr<driver::Driver> drv_;
  std::shared_ptr<driver::Tx> tx_;
};

class Tx : public std::enable_shared_from_this<Tx> {
 public:
  Tx(Config c, Context ctx) : config_(std::move(c)), ctx_(std::move(ctx)) {}

  Error Commit();
  Error Rollback();
  void OnCommit(CommitHook h);
  void OnRollback(RollbackHook h);
  // The client bound to this transaction (the same one on every call).
  Client GetClient();

  const Config& config() const { return config_; }

#include "data/gen/client_methods.inc"

 private:
  TxDriver& txd() const { return static_cast<TxDriver&>(*config_.driver); }
  Config config_;
  Context ctx_;
  std::once_flag client_once_;
  std::optional<Client> client_;
};

// Runs `fn` inside a transaction: commits when it succeeds, rolls back when it
// fails or throws. The usual shape of a unit of several writes.
Error WithTx(const Client& c, const Context& ctx, const std::function<Error(Tx&)>& fn);

}  // namespace nq::data
