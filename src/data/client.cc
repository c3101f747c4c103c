#include "data/client.h"

#include "core/linelog.h"
#include "data/migrate/migrate.h"

namespace nq::data {

namespace {

LogFunc DefaultLog() {
  return [](const std::string& line) { linelog::Print(line); };
}

Config NewConfig() {
  Config c;
  c.log = DefaultLog();
  c.reg = std::make_shared<HookRegistry>();
  c.reg->per_entity.resize(Entities().size());
  c.reg->inters.resize(Entities().size());
  for (const auto* d : Entities()) c.reg->Rebuild(*d);
  return c;
}

}  // namespace

void EntityClientBase::Use(std::vector<Hook> hooks) {
  auto& l = config_.reg->per_entity[desc_->index];
  l.insert(l.end(), hooks.begin(), hooks.end());
  config_.reg->Rebuild(*desc_);
}

void EntityClientBase::Intercept(std::vector<Interceptor> inters) {
  auto& l = config_.reg->inters[desc_->index];
  l.insert(l.end(), inters.begin(), inters.end());
}

Option WithDriver(std::shared_ptr<driver::Driver> d) {
  return [d = std::move(d)](Config& c) { c.driver = d; };
}
Option WithDebug() {
  return [](Config& c) { c.debug = true; };
}
Option WithLog(LogFunc log) {
  return [log = std::move(log)](Config& c) { c.log = log; };
}

Client Client::New(std::vector<Option> opts) {
  Config c = NewConfig();
  for (auto& o : opts) o(c);
  if (c.debug && c.driver) c.driver = driver::NewLoggingDriver(c.driver, c.log);
  return Client(std::move(c));
}

Result<Client> Client::Open(const std::string& driver_name, const std::string& dsn, std::vector<Option> opts) {
  if (driver_name != "mysql" && driver_name != "postgres" && driver_name != "sqlite3") {
    return Errorf("unsupported driver: {}", Quote(driver_name));
  }
  auto d = driver::Open(driver_name, dsn);
  if (!d.ok()) return d.error();
  opts.push_back(WithDriver(*d));
  return New(std::move(opts));
}

Client Client::Debug() const {
  if (config_.debug) return *this;
  Config c = config_;
  c.driver = driver::NewLoggingDriver(config_.driver, config_.log);
  return Client(std::move(c));
}

Error Client::Close() const { return config_.driver ? config_.driver->Close() : Error(); }

void Client::Use(std::vector<Hook> hooks) const {
  for (size_t i = 0; i < config_.reg->per_entity.size(); ++i) {
    auto& l = config_.reg->per_entity[i];
    l.insert(l.end(), hooks.begin(), hooks.end());
    config_.reg->Rebuild(EntityAt(static_cast<int>(i)));
  }
}

void Client::Intercept(std::vector<Interceptor> inters) const {
  for (size_t i = 0; i < config_.reg->inters.size(); ++i) {
    auto& l = config_.reg->inters[i];
    l.insert(l.end(), inters.begin(), inters.end());
  }
}

Result<std::any> EntityClientBase::MutateBase(const Context& ctx, Mutation& m) const {
  // The builder runs over a copy of the record; the caller's record then takes
  // what the save left in it (the new id, the done flag).
  auto run = [&](auto& b, auto save) -> Result<std::any> {
    b.mutation() = m;
    auto r = save();
    m = b.mutation();
    if (!r.ok()) return r.error();
    return std::any(*r);
  };
  switch (m.Op()) {
    case OpCreate: {
      CreateBase b(*desc_, config_);
      return run(b, [&] { return b.SaveBase(ctx); });
    }
    case OpUpdate: {
      UpdateBase b(*desc_, config_, OpUpdate);
      return run(b, [&] { return b.SaveMany(ctx); });
    }
    case OpUpdateOne: {
      UpdateBase b(*desc_, config_, OpUpdateOne);
      return run(b, [&] { return b.SaveOne(ctx); });
    }
    case OpDelete:
    case OpDeleteOne: {
      DeleteBase b(*desc_, config_, m.Op());
      return run(b, [&] { return b.ExecMany(ctx); });
    }
  }
  return Errorf("ent: unknown {} mutation op: {}", desc_->name, Quote(OpString(m.Op())));
}

Result<std::any> Client::Mutate(const Context& ctx, Mutation& m) const {
  EntityClientBase c(m.Desc(), config_);
  return c.MutateBase(ctx, m);
}

const Error& ErrTxStarted() {
  static const Error e = NewError("ent: cannot start a transaction within a transaction");
  return e;
}

Result<std::shared_ptr<Tx>> Client::StartTx(const Context& ctx, const driver::TxOptions* opts) const {
  if (dynamic_cast<TxDriver*>(config_.driver.get())) {
    return opts ? NewError("ent: cannot start a transaction within a transaction") : ErrTxStarted();
  }
  auto tx = opts ? config_.driver->BeginTxWithOptions(ctx, *opts) : config_.driver->BeginTx(ctx);
  if (!tx.ok()) return Wrap(tx.error(), "ent: starting a transaction: ");
  Config c = config_;
  c.driver = std::make_shared<TxDriver>(config_.driver, *tx);
  return std::make_shared<Tx>(std::move(c), ctx);
}

Result<std::shared_ptr<Tx>> Client::BeginTx(const Context& ctx) const { return StartTx(ctx, nullptr); }
Result<std::shared_ptr<Tx>> Client::BeginTx(const Context& ctx, const driver::TxOptions& opts) const {
  return StartTx(ctx, &opts);
}

migrate::Schema Client::Schema() const { return migrate::Schema(config_.driver); }

Result<std::shared_ptr<driver::Tx>> TxDriver::BeginTx(const Context&) {
  // A builder's own transaction joins the running one: its commit and
  // rollback end nothing; only Tx does.
  class Nested : public driver::Tx {
   public:
    explicit Nested(std::shared_ptr<driver::Tx> t) : t_(std::move(t)) {}
    Result<driver::ExecResult> Exec(const Context& c, const std::string& q, const driver::Args& a) override {
      return t_->Exec(c, q, a);
    }
    Result<driver::ResultSet> Query(const Context& c, const std::string& q, const driver::Args& a) override {
      return t_->Query(c, q, a);
    }
    driver::Dialect dialect() const override { return t_->dialect(); }
    Error Commit() override { return Error(); }
    Error Rollback() override { return Error(); }

   private:
    std::shared_ptr<driver::Tx> t_;
  };
  return std::shared_ptr<driver::Tx>(std::make_shared<Nested>(tx_));
}

Error Tx::Commit() {
  Committer fn = [this](const Context&, Tx&) { return txd().tx()->Commit(); };
  std::vector<CommitHook> hooks;
  {
    nq::MutexLock l(txd().mu);
    hooks = txd().on_commit;
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) fn = (*it)(std::move(fn));
  return fn(ctx_, *this);
}

Error Tx::Rollback() {
  Rollbacker fn = [this](const Context&, Tx&) { return txd().tx()->Rollback(); };
  std::vector<RollbackHook> hooks;
  {
    nq::MutexLock l(txd().mu);
    hooks = txd().on_rollback;
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) fn = (*it)(std::move(fn));
  return fn(ctx_, *this);
}

void Tx::OnCommit(CommitHook h) {
  nq::MutexLock l(txd().mu);
  txd().on_commit.push_back(std::move(h));
}

void Tx::OnRollback(RollbackHook h) {
  nq::MutexLock l(txd().mu);
  txd().on_rollback.push_back(std::move(h));
}

Client Tx::GetClient() {
  std::call_once(client_once_, [this] { client_.emplace(config_); });
  return *client_;
}

Error WithTx(const Client& c, const Context& ctx, const std::function<Error(Tx&)>& fn) {
  auto tx = c.BeginTx(ctx);
  if (!tx.ok()) return tx.error();
  Error err;
  try {
    err = fn(**tx);
  } catch (...) {
    (void)(*tx)->Rollback();
    throw;
  }
  if (err) {
    (void)(*tx)->Rollback();
    return err;
  }
  return (*tx)->Commit();
}

}  // namespace nq::data
