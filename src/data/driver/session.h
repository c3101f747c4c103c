// One open database connection as the pool hands it out. A session is used by
// one thread at a time; the pool and the transaction wrapper guarantee that.
#pragma once

#include "data/driver/driver.h"

#include <chrono>
#include <memory>
#include <optional>

namespace nq::data::driver {

class Session {
 public:
  virtual ~Session() = default;

  virtual Result<ExecResult> Exec(const Context& ctx, const std::string& query, const Args& args) = 0;
  virtual Result<ResultSet> Query(const Context& ctx, const std::string& query, const Args& args) = 0;
  // Hands the rows to `each` one at a time (see Conn::QueryEach); this form
  // reads the whole result with Query first.
  virtual Error QueryEach(const Context& ctx, const std::string& query, const Args& args, const RowFunc& each);

  // See HeldSession::Batch; this form refuses.
  virtual Result<ResultSet> Batch(const Context& ctx, const std::vector<Statement>& stmts);

  virtual Error Begin(const Context& ctx, const TxOptions& opts) = 0;
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;

  // Called when a session comes back to the pool: leaves no transaction open
  // and tells whether the session is still fit for use. An unfit session is
  // closed.
  virtual bool Reset() = 0;
  // Called before an idle session is handed out again: false when it has
  // died while idle (it is then closed).
  virtual bool Alive() { return true; }

  // Whether the last statement failed because the server had ended the
  // connection before it could run: the same statement may safely be tried
  // again on another session.
  virtual bool LostBeforeRun() const { return false; }
};

// A session whose statements, queries or not, run through one Run.
class StatementSession : public Session {
 public:
  Result<ExecResult> Exec(const Context& ctx, const std::string& query, const Args& args) override {
    auto n = Run(ctx, query, args, nullptr);
    if (!n.ok()) return n.error();
    return ExecResult{*n};
  }
  Result<ResultSet> Query(const Context& ctx, const std::string& query, const Args& args) override {
    ResultSet rs;
    auto n = Run(ctx, query, args, &rs);
    if (!n.ok()) return n.error();
    return rs;
  }

 protected:
  // Runs `query` and gives the rows it changed; rows it gives go to `out`
  // when that is set.
  virtual Result<int64_t> Run(const Context& ctx, const std::string& query, const Args& args, ResultSet* out) = 0;
};

// Opens sessions for one pool and says how the pool may grow.
class SessionFactory {
 public:
  virtual ~SessionFactory() = default;
  virtual Dialect dialect() const = 0;
  virtual Result<std::unique_ptr<Session>> Connect(const Context& ctx) = 0;
  // Most sessions open at once; callers beyond it wait for one to come back.
  virtual size_t MaxOpen() const = 0;
  // Most idle sessions kept for reuse.
  virtual size_t MaxIdle() const = 0;
  // How long a caller waits for a free session before giving up (besides its
  // context); empty: only the context limits the wait.
  virtual std::optional<std::chrono::milliseconds> MaxWait() const = 0;
  // The error of a caller that waited MaxWait in vain.
  virtual Error WaitTimeoutError() const = 0;
  // Whether read-write transactions run on one session of their own (opened
  // with ConnectWriter, outside MaxOpen), kept between them: the database
  // lets one writer in at a time anyway, and that session can then hold the
  // pages writes touch without every session holding as many.
  virtual bool DedicatedWriter() const { return false; }
  virtual Result<std::unique_ptr<Session>> ConnectWriter(const Context& ctx) { return Connect(ctx); }
  // Whether a statement outside a transaction waits to write (SQLite's
  // write gate).
  virtual bool StatementWriterWaiting() const { return false; }
  // See Driver::CheckpointLog and Driver::LogBytes; by default there is no log.
  virtual Result<std::optional<LogCheckpoint>> CheckpointLog(const Context&, int64_t) {
    return std::optional<LogCheckpoint>();
  }
  virtual std::optional<int64_t> LogBytes() const { return std::nullopt; }
};

}  // namespace nq::data::driver
