#include "data/driver/pg_session.h"

#include "data/driver/pg_values.h"
#include "data/driver/time_text.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <unordered_map>

namespace nq::data::driver {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kMaxOpen = 64;
constexpr size_t kMaxIdle = 8;
// Prepared statements kept per session; all are dropped when it is full.
constexpr size_t kPreparedCacheSize = 256;
// Waits for the server wake this often to notice a cancelled context.
constexpr auto kWaitSlice = milliseconds(50);
// How long to wait for the server to answer a cancel request.
constexpr auto kCancelGrace = milliseconds(10000);

std::string Trimmed(const char* s) {
  std::string t = s ? s : "";
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

Error ClientError(std::string msg, ErrorKind kind = ErrorKind::kNone) {
  if (msg.empty()) msg = "connection failed";
  return Error(std::make_shared<DbError>("pq: " + msg, "", false, kind));
}

// The connection could not be made or was lost: the server may be back later.
Error ConnectionError(std::string msg) { return ClientError(std::move(msg), ErrorKind::kUnavailable); }

// Connection exceptions (08), insufficient resources (53: too many
// connections, out of memory or disk) and the server shutting down or not
// yet accepting connections (57P01 to 57P03).
bool ServerUnavailable(const std::string& code) {
  return code.rfind("08", 0) == 0 || code.rfind("53", 0) == 0 || code == "57P01" || code == "57P02" ||
         code == "57P03";
}

Error ResultError(const PGresult* res, PGconn* conn) {
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  // Without a server's answer the failure is the connection's.
  if (!state || !primary) return ConnectionError(Trimmed(PQerrorMessage(conn)));
  std::string code = state;
  bool constraint = code.rfind("23", 0) == 0;
  ErrorKind kind = ServerUnavailable(code) ? ErrorKind::kUnavailable : ErrorKind::kNone;
  return Error(std::make_shared<DbError>(std::string("pq: ") + primary, std::move(code), constraint, kind));
}

Error FailedTxError() {
  return Error(std::make_shared<DbError>("pq: Could not complete operation in a failed transaction", "25P02", false));
}

const char* IsolationSql(TxOptions::Isolation i) {
  switch (i) {
    case TxOptions::Isolation::ReadUncommitted: return " ISOLATION LEVEL READ UNCOMMITTED";
    case TxOptions::Isolation::ReadCommitted: return " ISOLATION LEVEL READ COMMITTED";
    case TxOptions::Isolation::RepeatableRead: return " ISOLATION LEVEL REPEATABLE READ";
    case TxOptions::Isolation::Serializable: return " ISOLATION LEVEL SERIALIZABLE";
    case TxOptions::Isolation::Default: break;
  }
  return "";
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// What the sessions of one pool share.
struct PgShared {
  // Bumped by every statement of the pool that may change tables; sessions
  // then drop their prepared statements, whose result shape may be stale.
  std::atomic<uint64_t> schema_generation{0};
};

// Whether a statement may change the shape of tables or views.
bool ChangesSchema(std::string_view sql) {
  size_t p = sql.find_first_not_of(" \t\r\n(");
  if (p == std::string_view::npos) return false;
  std::string word;
  for (; p < sql.size() && std::isalpha(static_cast<unsigned char>(sql[p])); ++p) {
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[p]))));
  }
  return word == "CREATE" || word == "ALTER" || word == "DROP";
}

class PgSession : public StatementSession {
 public:
  PgSession(PGconn* conn, std::shared_ptr<PgShared> shared)
      : conn_(conn), shared_(std::move(shared)), generation_(shared_->schema_generation.load()) {}
  ~PgSession() override { PQfinish(conn_); }

  Error Begin(const Context& ctx, const TxOptions& opts) override {
    std::string sql = std::string("BEGIN") + IsolationSql(opts.isolation);
    if (opts.read_only) sql += " READ ONLY";
    return Internal(ctx, sql);
  }

  Error Commit() override {
    // After a failed statement the server takes COMMIT as ROLLBACK without
    // complaint; the caller must hear that nothing was stored.
    if (PQtransactionStatus(conn_) == PQTRANS_INERROR) {
      (void)Internal(Context::Background(), "ROLLBACK");
      return FailedTxError();
    }
    if (Error e = Internal(Context::Background(), "COMMIT")) return e;
    if (last_status_ == "ROLLBACK") return FailedTxError();
    return Error();
  }

  Error Rollback() override { return Internal(Context::Background(), "ROLLBACK"); }

  bool LostBeforeRun() const override { return lost_before_run_; }

  bool Reset() override {
    if (broken_ || PQstatus(conn_) != CONNECTION_OK) return false;
    switch (PQtransactionStatus(conn_)) {
      case PQTRANS_IDLE: return true;
      case PQTRANS_INTRANS:
      case PQTRANS_INERROR:
        return !Internal(Context::Background(), "ROLLBACK") && PQtransactionStatus(conn_) == PQTRANS_IDLE;
      default: return false;
    }
  }

  bool Alive() override {
    // Anything the server sent to an idle session is its farewell: read it,
    // and the end of the connection after it.
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (poll(&p, 1, 0) == 0) return true;
    return PQconsumeInput(conn_) && PQconsumeInput(conn_) && PQstatus(conn_) == CONNECTION_OK;
  }

  Error Internal(const Context& ctx, const std::string& sql) {
    auto r = Run(ctx, sql, {}, nullptr);
    return r.ok() ? Error() : r.error();
  }

 private:
  // Statements with arguments run as statements prepared once per session;
  // without arguments the query goes as it is and may hold several
  // statements. Rows of the last statement with columns go to `out`.
  Result<int64_t> Run(const Context& ctx, const std::string& query, const Args& args, ResultSet* out) override {
    if (Error e = ctx.Err()) return e;
    if (broken_) return ConnectionError("connection is broken");
    lost_before_run_ = false;
    in_tx_ = PQtransactionStatus(conn_) != PQTRANS_IDLE;
    if (args.empty()) {
      if (!PQsendQuery(conn_, query.c_str())) return Broken();
      auto r = Collect(ctx, out);
      if (r.ok() && ChangesSchema(query)) shared_->schema_generation.fetch_add(1);
      return r;
    }
    std::vector<std::string> texts;
    std::vector<const char*> values;
    if (Error e = ParamValues(args, texts, values)) return e;
    auto r = RunPrepared(ctx, query, values, out);
    // A plan prepared before a table changed may no longer fit it. Outside a
    // transaction the failed statement changed nothing: prepare it again.
    if (!r.ok() && IsStalePlan(r.error())) {
      prepared_.erase(query);
      if (PQtransactionStatus(conn_) == PQTRANS_IDLE) r = RunPrepared(ctx, query, values, out);
    }
    return r;
  }

  // The texts libpq sends for `args` (null for SQL null). Texts are sent as
  // they are; other values are converted into `texts`, whose room is
  // reserved up front so that no pointer moves.
  static Error ParamValues(const Args& args, std::vector<std::string>& texts, std::vector<const char*>& values) {
    texts.reserve(args.size());
    values.reserve(args.size());
    for (const Cell& c : args) {
      if (const auto* s = std::get_if<std::string>(&c)) {
        if (s->find('\0') == std::string::npos) {
          values.push_back(s->c_str());
          continue;
        }
      } else if (const auto* t = std::get_if<Time>(&c)) {
        char buf[kTimeTextSize];
        values.push_back(texts.emplace_back(buf, Rfc3339UtcText(*t, buf)).c_str());
        continue;
      }
      auto t = PgParamText(c);
      if (!t.ok()) return t.error();
      values.push_back(*t ? texts.emplace_back(std::move(**t)).c_str() : nullptr);
    }
    return Error();
  }

  Result<int64_t> RunPrepared(const Context& ctx, const std::string& query, const std::vector<const char*>& values,
                              ResultSet* out) {
    auto name = PreparedName(ctx, query);
    if (!name.ok()) return name.error();
    int n = static_cast<int>(values.size());
    int sent = name->empty()
                   ? PQsendQueryParams(conn_, query.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0)
                   : PQsendQueryPrepared(conn_, name->c_str(), n, values.data(), nullptr, nullptr, 0);
    if (!sent) return Broken();
    return Collect(ctx, out);
  }

  static bool IsStalePlan(const Error& e) {
    const auto* db = e.As<DbError>();
    return db && db->code() == "0A000" && db->Message().find("cached plan") != std::string::npos;
  }

  // The name of the session's prepared statement for `query`, preparing it
  // on first use; empty when the statement is better sent unprepared (the
  // transaction has failed and can run nothing anyway).
  Result<std::string> PreparedName(const Context& ctx, const std::string& query) {
    if (auto it = prepared_.find(query); it != prepared_.end() && generation_ == shared_->schema_generation.load()) {
      return it->second;
    }
    if (PQtransactionStatus(conn_) == PQTRANS_INERROR) return std::string();
    if (Error e = FreshPrepared(ctx, 1)) return e;
    std::string name = "nq" + std::to_string(++prepared_count_);
    if (!PQsendPrepare(conn_, name.c_str(), query.c_str(), 0, nullptr)) return Broken();
    auto r = Collect(ctx, nullptr);
    if (!r.ok()) return r.error();
    prepared_.emplace(query, name);
    return name;
  }

  // Drops the session's prepared statements when a table may have changed
  // since they were made, or when `more` new ones would overfill the cache.
  Error FreshPrepared(const Context& ctx, size_t more) {
    uint64_t generation = shared_->schema_generation.load();
    if (generation != generation_ || prepared_.size() + more > kPreparedCacheSize) {
      if (!prepared_.empty()) {
        if (Error e = Internal(ctx, "DEALLOCATE ALL")) return e;
        prepared_.clear();
      }
      generation_ = generation;
    }
    return Error();
  }

 public:
  // The statements go in one pipeline with one sync at its end, each
  // statement with arguments prepared within it on first use; the server
  // skips what follows a failure up to the sync. Each entry is one statement.
  Result<ResultSet> Batch(const Context& ctx, const std::vector<Statement>& stmts) override {
    if (Error e = ctx.Err()) return e;
    if (broken_) return ConnectionError("connection is broken");
    lost_before_run_ = false;
    if (stmts.empty()) return ResultSet{};
    std::vector<std::vector<std::string>> texts(stmts.size());
    std::vector<std::vector<const char*>> values(stmts.size());
    size_t with_args = 0;
    for (size_t i = 0; i < stmts.size(); ++i) {
      if (Error e = ParamValues(stmts[i].args, texts[i], values[i])) return e;
      if (!stmts[i].args.empty()) ++with_args;
    }
    // Statement names, and which of them this batch prepares; a failed
    // transaction can run nothing, so then nothing is prepared.
    const bool failed_tx = PQtransactionStatus(conn_) == PQTRANS_INERROR;
    if (with_args > 0 && !failed_tx) {
      if (Error e = FreshPrepared(ctx, with_args)) return e;
    }
    std::vector<std::string> names(stmts.size());
    std::vector<bool> prepares(stmts.size(), false);
    std::unordered_map<std::string, std::string> fresh;  // query -> name, prepared by this batch
    for (size_t i = 0; i < stmts.size(); ++i) {
      if (stmts[i].args.empty() || failed_tx) continue;
      if (auto it = prepared_.find(stmts[i].query); it != prepared_.end()) {
        names[i] = it->second;
      } else if (auto f = fresh.find(stmts[i].query); f != fresh.end()) {
        names[i] = f->second;
      } else {
        names[i] = fresh.emplace(stmts[i].query, "nq" + std::to_string(++prepared_count_)).first->second;
        prepares[i] = true;
      }
    }

    if (!PQenterPipelineMode(conn_)) return Broken();
    for (size_t i = 0; i < stmts.size(); ++i) {
      const std::string& q = stmts[i].query;
      const int n = static_cast<int>(values[i].size());
      if (prepares[i] && !PQsendPrepare(conn_, names[i].c_str(), q.c_str(), 0, nullptr)) return Broken();
      int sent = names[i].empty()
                     ? PQsendQueryParams(conn_, q.c_str(), n, nullptr, values[i].data(), nullptr, nullptr, 0)
                     : PQsendQueryPrepared(conn_, names[i].c_str(), n, values[i].data(), nullptr, nullptr, 0);
      if (!sent) return Broken();
    }
    if (!PQpipelineSync(conn_)) return Broken();

    Error first_error;
    ResultSet last;
    for (size_t i = 0; i < stmts.size(); ++i) {
      if (prepares[i]) {
        bool ok = false;
        if (Error e = PipelineStep(ctx, first_error, [&](PGresult*) { ok = true; })) return e;
        if (ok) prepared_.emplace(stmts[i].query, names[i]);
      }
      const bool is_last = i + 1 == stmts.size();
      const bool commit = stmts[i].query == "COMMIT";
      bool ran = false;
      if (Error e = PipelineStep(ctx, first_error, [&](PGresult* res) {
            ran = true;
            last_status_ = PQcmdStatus(res);
            if (commit && last_status_ == "ROLLBACK" && !first_error) first_error = FailedTxError();
            if (is_last && PQnfields(res) > 0) {
              if (Error e = ReadRows(res, last); e && !first_error) first_error = e;
            }
          })) {
        return e;
      }
      if (ran && stmts[i].args.empty() && ChangesSchema(stmts[i].query)) shared_->schema_generation.fetch_add(1);
    }
    // The sync's own result ends the pipeline.
    if (Error e = AwaitResult(Context::Background())) return e;
    ResultPtr sync(PQgetResult(conn_));
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC || !PQexitPipelineMode(conn_)) {
      broken_ = true;
      return first_error ? first_error : ClientError("pipeline out of step");
    }
    if (first_error) {
      if (IsStalePlan(first_error)) {
        for (const Statement& st : stmts) prepared_.erase(st.query);
      }
      return first_error;
    }
    return last;
  }

 private:
  // Reads the results of one statement of a pipeline, up to the null that
  // ends them: `ok` is called with a successful one; the first failure of
  // the pipeline is kept in `first_error`, and after it the statement's
  // results are only read (the server skips it). A lost connection is the
  // answer.
  template <class F>
  Error PipelineStep(const Context& ctx, Error& first_error, F ok) {
    for (;;) {
      if (Error e = AwaitResult(first_error ? Context::Background() : ctx)) {
        if (!first_error) first_error = e;
        if (broken_) return first_error;
      }
      ResultPtr res(PQgetResult(conn_));
      if (!res) return Error();
      switch (PQresultStatus(res.get())) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
          if (!first_error) ok(res.get());
          break;
        case PGRES_FATAL_ERROR:
          if (!first_error) first_error = ResultError(res.get(), conn_);
          break;
        default: break;  // PGRES_PIPELINE_ABORTED: skipped after a failure
      }
      if (PQstatus(conn_) != CONNECTION_OK) {
        broken_ = true;
        return first_error ? first_error : ConnectionError(Trimmed(PQerrorMessage(conn_)));
      }
    }
  }

  // Waits for every result of the statement just sent; gives the rows
  // changed (or read) by the last one.
  Result<int64_t> Collect(const Context& ctx, ResultSet* out) {
    Error first_error;
    bool any_result = false;
    int64_t affected = 0;
    for (;;) {
      // Once a statement failed, the rest is only drained.
      if (Error e = AwaitResult(first_error ? Context::Background() : ctx)) {
        if (!first_error) first_error = e;
        if (broken_) return first_error;
      }
      ResultPtr res(PQgetResult(conn_));
      if (!res) break;
      if (first_error) continue;
      switch (PQresultStatus(res.get())) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK: {
          any_result = true;
          last_status_ = PQcmdStatus(res.get());
          affected = std::atoll(PQcmdTuples(res.get()));
          if (out && PQnfields(res.get()) > 0) {
            if (Error e = ReadRows(res.get(), *out)) first_error = e;
          }
          break;
        }
        case PGRES_EMPTY_QUERY: break;
        case PGRES_FATAL_ERROR: first_error = ResultError(res.get(), conn_); break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          first_error = ClientError("COPY is not supported");
          broken_ = true;
          return first_error;
        default: break;
      }
    }
    if (PQstatus(conn_) != CONNECTION_OK) {
      broken_ = true;
      // The server ended the session (terminated by an administrator, idle
      // timeout) before a statement outside a transaction gave any result:
      // its implicit transaction cannot have committed.
      if (const auto* e = first_error.As<DbError>();
          e && !in_tx_ && !any_result && (e->code() == "57P01" || e->code() == "57P05")) {
        lost_before_run_ = true;
      }
    }
    if (first_error) return first_error;
    return affected;
  }

  static Error ReadRows(const PGresult* res, ResultSet& out) {
    int cols = PQnfields(res);
    int rows = PQntuples(res);
    out.columns.clear();
    out.rows.clear();
    out.columns.reserve(cols);
    for (int c = 0; c < cols; ++c) out.columns.emplace_back(PQfname(res, c));
    out.rows.reserve(rows);
    for (int r = 0; r < rows; ++r) {
      auto& row = out.rows.emplace_back();
      row.reserve(cols);
      for (int c = 0; c < cols; ++c) {
        if (PQgetisnull(res, r, c)) {
          row.emplace_back();
          continue;
        }
        auto cell = PgCell(PQftype(res, c), std::string_view(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
        if (!cell.ok()) return cell.error();
        row.push_back(std::move(*cell));
      }
    }
    return Error();
  }

  // Waits until the next result can be read without blocking. When the
  // context ends first, asks the server to cancel the statement, waits for it
  // to give up, and reports the context's error.
  Error AwaitResult(const Context& ctx) {
    Error ended;
    Clock::time_point give_up{};
    while (PQisBusy(conn_)) {
      if (!ended) {
        if ((ended = ctx.Err())) {
          Cancel();
          give_up = Clock::now() + kCancelGrace;
        }
      } else if (Clock::now() >= give_up) {
        broken_ = true;
        return ended;
      }
      pollfd p{PQsocket(conn_), POLLIN, 0};
      int timeout = static_cast<int>(kWaitSlice.count());
      if (auto d = ctx.Deadline(); d && !ended) {
        auto left = std::chrono::duration_cast<milliseconds>(*d - Clock::now()).count() + 1;
        timeout = static_cast<int>(std::clamp<long long>(left, 0, timeout));
      }
      if (poll(&p, 1, timeout) < 0 && errno != EINTR) return Broken();
      if (!PQconsumeInput(conn_)) return Broken();
    }
    return ended;
  }

  void Cancel() {
    if (PGcancel* c = PQgetCancel(conn_)) {
      char err[256];
      PQcancel(c, err, sizeof err);
      PQfreeCancel(c);
    }
  }

  Error Broken() {
    broken_ = true;
    return ConnectionError(Trimmed(PQerrorMessage(conn_)));
  }

  PGconn* conn_;
  std::shared_ptr<PgShared> shared_;
  std::unordered_map<std::string, std::string> prepared_;  // query -> statement name
  uint64_t generation_;                                    // schema generation of prepared_
  uint64_t prepared_count_ = 0;
  bool broken_ = false;
  bool lost_before_run_ = false;
  bool in_tx_ = false;  // a transaction was open when the statement was sent
  std::string last_status_;  // command tag of the last statement
};

class PgFactory : public SessionFactory {
 public:
  explicit PgFactory(std::string conninfo)
      : conninfo_(std::move(conninfo)), shared_(std::make_shared<PgShared>()) {}

  Dialect dialect() const override { return Dialect::Postgres; }

  Result<std::unique_ptr<Session>> Connect(const Context& ctx) override {
    if (Error e = ctx.Err()) return e;
    // The caller's deadline bounds the connect; a connect_timeout in the
    // connection string, which comes later, wins.
    std::string timeout;
    std::vector<const char*> keys, values;
    if (auto d = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(*d - Clock::now()).count() + 1;
      timeout = std::to_string(std::max<long long>(left, 2));
      keys.push_back("connect_timeout");
      values.push_back(timeout.c_str());
    }
    keys.push_back("dbname");
    values.push_back(conninfo_.c_str());
    keys.push_back("client_encoding");
    values.push_back("UTF8");
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
    if (!conn) return ClientError("out of memory");
    if (PQstatus(conn) != CONNECTION_OK) {
      Error e = ConnectionError(Trimmed(PQerrorMessage(conn)));
      PQfinish(conn);
      return e;
    }
    // Server notices ("table exists, skipping") are no concern of the caller.
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    auto s = std::make_unique<PgSession>(conn, shared_);
    // Timestamps are read in the ISO form, and in UTC: a day or a cut-off the
    // server works out itself never depends on its own zone setting.
    if (Error e = s->Internal(ctx, "SET DateStyle = 'ISO, MDY'")) return e;
    if (Error e = s->Internal(ctx, "SET TimeZone = 'UTC'")) return e;
    return std::unique_ptr<Session>(std::move(s));
  }

  size_t MaxOpen() const override { return kMaxOpen; }
  size_t MaxIdle() const override { return kMaxIdle; }
  std::optional<milliseconds> MaxWait() const override { return std::nullopt; }
  Error WaitTimeoutError() const override { return Error(); }

 private:
  std::string conninfo_;
  std::shared_ptr<PgShared> shared_;
};

}  // namespace

Error ValidatePgConnInfo(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (err) PQfreemem(err);
  if (!opts) return NewError("pq: invalid connection string");
  PQconninfoFree(opts);
  return Error();
}

std::unique_ptr<SessionFactory> NewPgFactory(std::string conninfo) {
  return std::make_unique<PgFactory>(std::move(conninfo));
}

}  // namespace nq::data::driver
