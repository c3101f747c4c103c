#include "data/driver/pool_driver.h"

#include "core/mutex.h"

namespace nq::data::driver {

const Error& ErrTxDone() {
  static const Error e = NewError("sql: transaction has already been committed or rolled back");
  return e;
}

const Error& ErrDatabaseClosed() {
  static const Error e = NewError(ErrorKind::kUnavailable, "sql: database is closed");
  return e;
}

namespace {

Error EachOf(Result<ResultSet> rs, const RowFunc& each) {
  if (!rs.ok()) return rs.error();
  for (auto& row : rs->rows) {
    if (Error e = each(CellsRow(row))) return e;
  }
  return Error();
}

}  // namespace

Cell CellView::ToCell() const {
  switch (type) {
    case Null: return std::monostate{};
    case Bool: return b;
    case Int: return i;
    case Float: return d;
    case Text: return std::string(data);
    case Blob: return Bytes(data.begin(), data.end());
    case Stamp: return t;
  }
  return std::monostate{};
}

std::vector<Cell> RowView::Cells() const {
  std::vector<Cell> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.push_back(At(i).ToCell());
  return out;
}

CellView CellsRow::At(size_t i) const {
  const Cell& c = (*row_)[i];
  CellView v;
  v.type = static_cast<CellView::Type>(c.index());
  switch (v.type) {
    case CellView::Null: break;
    case CellView::Bool: v.b = std::get<bool>(c); break;
    case CellView::Int: v.i = std::get<int64_t>(c); break;
    case CellView::Float: v.d = std::get<double>(c); break;
    case CellView::Text: {
      const std::string& s = std::get<std::string>(c);
      v.data = s;
      if (mutable_) v.take = &std::get<std::string>((*mutable_)[i]);
      break;
    }
    case CellView::Blob: {
      const Bytes& b = std::get<Bytes>(c);
      v.data = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
      break;
    }
    case CellView::Stamp: v.t = std::get<Time>(c); break;
  }
  return v;
}

Error Conn::QueryEach(const Context& ctx, const std::string& query, const Args& args, const RowFunc& each) {
  return EachOf(Query(ctx, query, args), each);
}

Result<ResultSet> Session::Batch(const Context&, const std::vector<Statement>&) {
  return NewError("sql: this session runs no batches");
}

Result<std::optional<LogCheckpoint>> Driver::CheckpointLog(const Context&, int64_t) {
  return std::optional<LogCheckpoint>();
}

Result<std::unique_ptr<HeldSession>> Driver::HoldSession(const Context&) {
  return NewError("sql: this driver cannot hold a session");
}

Error Session::QueryEach(const Context& ctx, const std::string& query, const Args& args, const RowFunc& each) {
  return EachOf(Query(ctx, query, args), each);
}

namespace {

constexpr int kLostRetries = 2;

// A transaction on one session. It ends with Commit, Rollback or the end of
// the context it was started with (then it rolls back); afterwards every
// call fails with ErrTxDone. Calls from several threads run one at a time.
class PoolTx : public Tx {
 public:
  PoolTx(std::shared_ptr<SessionPool> pool, std::unique_ptr<Session> s, Context ctx, Dialect d)
      : pool_(std::move(pool)), session_(std::move(s)), ctx_(std::move(ctx)), dialect_(d) {}

  ~PoolTx() override {
    nq::MutexLock lock(mu_);
    if (session_) (void)Finish(session_->Rollback());
  }

  Result<ExecResult> Exec(const Context& ctx, const std::string& query, const Args& args) override {
    nq::MutexLock lock(mu_);
    if (Error e = Usable(ctx)) return e;
    return session_->Exec(ctx, query, args);
  }

  Result<ResultSet> Query(const Context& ctx, const std::string& query, const Args& args) override {
    nq::MutexLock lock(mu_);
    if (Error e = Usable(ctx)) return e;
    return session_->Query(ctx, query, args);
  }

  Dialect dialect() const override { return dialect_; }

  Error Commit() override {
    nq::MutexLock lock(mu_);
    if (!session_) return ErrTxDone();
    if (Error e = ctx_.Err()) {
      (void)Finish(session_->Rollback());
      return e;
    }
    return Finish(session_->Commit());
  }

  Error Rollback() override {
    nq::MutexLock lock(mu_);
    if (!session_) return ErrTxDone();
    return Finish(session_->Rollback());
  }

 private:
  // Why a statement cannot run now: the transaction has ended, or its own
  // context ended (which rolls it back), or the statement's context ended.
  Error Usable(const Context& ctx) REQUIRES(mu_) {
    if (!session_) return ErrTxDone();
    if (Error e = ctx_.Err()) {
      (void)Finish(session_->Rollback());
      return e;
    }
    return ctx.Err();
  }

  Error Finish(Error e) REQUIRES(mu_) {
    pool_->Release(std::move(session_));
    return e;
  }

  nq::Mutex mu_;
  std::shared_ptr<SessionPool> pool_;
  std::unique_ptr<Session> session_ GUARDED_BY(mu_);  // null once the transaction has ended
  const Context ctx_;
  const Dialect dialect_;
};

// A session out of the pool until the handle is dropped; the pool's Release
// rolls back what the caller left open.
class PoolHeld : public HeldSession {
 public:
  PoolHeld(std::shared_ptr<SessionPool> pool, std::unique_ptr<Session> s, Dialect d)
      : pool_(std::move(pool)), session_(std::move(s)), dialect_(d) {}
  ~PoolHeld() override { pool_->Release(std::move(session_)); }

  Result<ExecResult> Exec(const Context& ctx, const std::string& query, const Args& args) override {
    nq::MutexLock lock(mu_);
    return session_->Exec(ctx, query, args);
  }
  Result<ResultSet> Query(const Context& ctx, const std::string& query, const Args& args) override {
    nq::MutexLock lock(mu_);
    return session_->Query(ctx, query, args);
  }
  Result<ResultSet> Batch(const Context& ctx, const std::vector<Statement>& stmts) override {
    nq::MutexLock lock(mu_);
    return session_->Batch(ctx, stmts);
  }
  Dialect dialect() const override { return dialect_; }

 private:
  nq::Mutex mu_;
  std::shared_ptr<SessionPool> pool_;
  std::unique_ptr<Session> session_ GUARDED_BY(mu_);
  const Dialect dialect_;
};

// Returns the session to the pool however the statement ends.
class Borrowed {
 public:
  Borrowed(SessionPool& pool, std::unique_ptr<Session> s) : pool_(pool), s_(std::move(s)) {}
  ~Borrowed() { pool_.Release(std::move(s_)); }
  Session* operator->() const { return s_.get(); }
  Session& operator*() const { return *s_; }

 private:
  SessionPool& pool_;
  std::unique_ptr<Session> s_;
};

}  // namespace

PoolDriver::PoolDriver(std::unique_ptr<SessionFactory> factory)
    : pool_(std::make_shared<SessionPool>(std::move(factory))) {}

namespace {

// Runs `run` on a borrowed session. A statement the server refused because it
// had closed the connection is tried again on another session, as often as
// the pool may hold sessions that died the same way.
template <class R, class F>
Result<R> OnSession(SessionPool& pool, const Context& ctx, F run) {
  for (int attempt = 0;; ++attempt) {
    auto s = pool.Acquire(ctx);
    if (!s.ok()) return s.error();
    Borrowed b(pool, std::move(*s));
    Result<R> r = run(*b);
    if (r.ok() || !b->LostBeforeRun() || attempt == kLostRetries) return r;
  }
}

}  // namespace

Result<ExecResult> PoolDriver::Exec(const Context& ctx, const std::string& query, const Args& args) {
  return OnSession<ExecResult>(*pool_, ctx, [&](Session& s) { return s.Exec(ctx, query, args); });
}

Result<ResultSet> PoolDriver::Query(const Context& ctx, const std::string& query, const Args& args) {
  return OnSession<ResultSet>(*pool_, ctx, [&](Session& s) { return s.Query(ctx, query, args); });
}

Error PoolDriver::QueryEach(const Context& ctx, const std::string& query, const Args& args, const RowFunc& each) {
  struct Done {};
  auto r = OnSession<Done>(*pool_, ctx, [&](Session& s) -> Result<Done> {
    if (Error e = s.QueryEach(ctx, query, args, each)) return e;
    return Done{};
  });
  return r.ok() ? Error() : r.error();
}

Result<std::shared_ptr<Tx>> PoolDriver::BeginTx(const Context& ctx) {
  return BeginTxWithOptions(ctx, TxOptions{});
}

Result<std::shared_ptr<Tx>> PoolDriver::BeginTxWithOptions(const Context& ctx, const TxOptions& opts) {
  auto s = opts.read_only ? pool_->Acquire(ctx) : pool_->AcquireWriter(ctx);
  if (!s.ok()) return s.error();
  std::unique_ptr<Session> session = std::move(*s);
  if (Error e = session->Begin(ctx, opts)) {
    pool_->Release(std::move(session));
    return e;
  }
  return std::shared_ptr<Tx>(std::make_shared<PoolTx>(pool_, std::move(session), ctx, dialect()));
}

Result<std::unique_ptr<HeldSession>> PoolDriver::HoldSession(const Context& ctx) {
  // SQLite's writes go through its write gate and dedicated writer, which a
  // transaction begun by the caller's own statement would pass by.
  if (dialect() != Dialect::Postgres) return Driver::HoldSession(ctx);
  auto s = pool_->Acquire(ctx);
  if (!s.ok()) return s.error();
  return std::unique_ptr<HeldSession>(std::make_unique<PoolHeld>(pool_, std::move(*s), dialect()));
}

Error PoolDriver::Close() {
  pool_->Close();
  return Error();
}

}  // namespace nq::data::driver
