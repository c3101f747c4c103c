/*
 * Wraps a Driver so that statements and transaction steps reach a log function as text, while the
 * calls and their results pass through unchanged. LoggingDriver gives each transaction it begins a
 * new id and wraps it in a LoggingTx, so the lines of concurrent transactions can be told apart.
 * Closing, dialect and write-ahead log calls are forwarded without a line.
 */
#include "core/uuid.h"
#include "data/driver/driver.h"

namespace nq::data::driver {

namespace {

std::string StatementLine(std::string_view op, const std::string& query, const Args& args) {
  return fmt::format("{}: query={} args={}", op, query, ArgsText(args));
}

class LoggingTx : public Tx {
 public:
  LoggingTx(std::shared_ptr<Tx> inner, std::string id, LogFunc log)
      : inner_(std::move(inner)), id_(std::move(id)), log_(std::move(log)) {}

  Result<ExecResult> Exec(const Context& ctx, const std::string& query, const Args& args) override {
    // Logged before the call, so a statement that blocks or fails still has its line. With id 7 it
    // starts "Tx(7).ExecContext: query=".
    log_(StatementLine(fmt::format("Tx({}).ExecContext", id_), query, args));
    return inner_->Exec(ctx, query, args);
  }
  Result<ResultSet> Query(const Context& ctx, const std::string& query, const Args& args) override {
    log_(StatementLine(fmt::format("Tx({}).QueryContext", id_), query, args));
    return inner_->Query(ctx, query, args);
  }
  Dialect dialect() const override { return inner_->dialect(); }
  Error Commit() override {
    log_(fmt::format("Tx({}): committed", id_));
    return inner_->Commit();
  }
  Error Rollback() override {
    log_(fmt::format("Tx({}): rollbacked", id_));
    return inner_->Rollback();
  }

 private:
  std::shared_ptr<Tx> inner_;
  std::string id_;
  LogFunc log_;
};

class LoggingDriver : public Driver {
 public:
  LoggingDriver(std::shared_ptr<Driver> inner, LogFunc log) : inner_(std::move(inner)), log_(std::move(log)) {}

  Result<ExecResult> Exec(const Context& ctx, const std::string& query, const Args& args) override {
    log_(StatementLine("driver.ExecContext", query, args));
    return inner_->Exec(ctx, query, args);
  }
  Result<ResultSet> Query(const Context& ctx, const std::string& query, const Args& args) override {
    log_(StatementLine("driver.QueryContext", query, args));
    return inner_->Query(ctx, query, args);
  }
  Dialect dialect() const override { return inner_->dialect(); }

  // The start is logged once the transaction exists, under its new id.
  Result<std::shared_ptr<Tx>> BeginTx(const Context& ctx) override {
    return Started("driver.Tx", inner_->BeginTx(ctx));
  }
  Result<std::shared_ptr<Tx>> BeginTxWithOptions(const Context& ctx, const TxOptions& opts) override {
    return Started("driver.BeginTx", inner_->BeginTxWithOptions(ctx, opts));
  }
  Error Close() override { return inner_->Close(); }
  bool WritersWaiting() const override { return inner_->WritersWaiting(); }
  // A LogCheckpointer over this wrapper reaches the wrapped driver's log, and its pass every 250
  // ms adds no statement lines.
  Result<std::optional<LogCheckpoint>> CheckpointLog(const Context& ctx, int64_t bound) override {
    return inner_->CheckpointLog(ctx, bound);
  }
  std::optional<int64_t> LogBytes() const override { return inner_->LogBytes(); }

 private:
  Result<std::shared_ptr<Tx>> Started(std::string_view op, Result<std::shared_ptr<Tx>> tx) {
    // A transaction that could not begin gets no id and no line; the caller just receives the
    // error.
    if (!tx.ok()) return tx.error();
    std::string id = Uuid::New().String();
    log_(fmt::format("{}({}): started", op, id));
    // The id is moved only now, after the started line has used it. log_ is copied, since the
    // driver needs it for later transactions.
    return std::shared_ptr<Tx>(std::make_shared<LoggingTx>(std::move(*tx), std::move(id), log_));
  }

  std::shared_ptr<Driver> inner_;
  LogFunc log_;
};

}  // namespace

// Only calls made through the returned driver are logged; a caller that keeps using inner directly
// bypasses the log.
std::shared_ptr<Driver> NewLoggingDriver(std::shared_ptr<Driver> inner, LogFunc log) {
  return std::make_shared<LoggingDriver>(std::move(inner), std::move(log));
}

}  // namespace nq::data::driver
