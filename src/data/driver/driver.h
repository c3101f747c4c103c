// The database driver interface the data layer runs on: a pool of connections
// to SQLite or PostgreSQL that executes statements with bound arguments and
// starts transactions. The data layer builds SQL; drivers only run it.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nq::data::driver {

enum class Dialect { SQLite, Postgres };

// The dialect's name as the data layer's Open takes it ("sqlite3", "postgres").
const char* DialectName(Dialect d);

using Bytes = std::vector<uint8_t>;

// One bound argument or one result cell.
//  - Arguments: booleans, integers, floats, texts, byte strings and times. A
//    driver writes a Time in its dialect's form (SQLite: the sortable UTC text
//    of Time::SortableUTC; PostgreSQL: RFC 3339) and a bool as 0/1 in SQLite.
//  - Cells: SQLite gives null, int64, double, text or bytes as stored;
//    PostgreSQL gives bool for boolean, int64 for integer types, double for
//    float and numeric types, Bytes for bytea, Time for timestamp types, and
//    text for everything else (text, uuid, json, jsonb, ...).
using Cell = std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, Time>;
using Args = std::vector<Cell>;

// Go-like %v text of a cell and of an argument list ("[a 1 true]"), for logs.
std::string CellText(const Cell& c);
std::string ArgsText(const Args& a);

struct ResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
};

// One cell of a row read in place. `type` is the index of the Cell
// alternative the cell would be; texts and byte strings are in `data`, valid
// as long as the row. `take`, when set, is the cell's own text, which the
// reader may move out of.
struct CellView {
  enum Type : uint8_t { Null, Bool, Int, Float, Text, Blob, Stamp };
  Type type = Null;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  Time t;
  std::string_view data;
  std::string* take = nullptr;

  // The cell as a value of its own (texts and bytes copied).
  Cell ToCell() const;
};

// One row of a result as Conn::QueryEach hands it on, read cell by cell
// without copying the row first (a pool's SQLite session reads straight from
// the statement). A view is the row's only while the call lasts: it cannot be
// copied or moved, and what its cells point at changes with the next row.
class RowView {
 public:
  RowView(const RowView&) = delete;
  RowView& operator=(const RowView&) = delete;

  virtual size_t size() const = 0;
  virtual CellView At(size_t i) const = 0;
  // The row's cells as values of their own.
  std::vector<Cell> Cells() const;

 protected:
  RowView() = default;
  ~RowView() = default;
};

// A row of cells held elsewhere (a result set) seen as a RowView; over a
// mutable row, text cells may be moved out of.
class CellsRow final : public RowView {
 public:
  explicit CellsRow(const std::vector<Cell>& row) : row_(&row) {}
  explicit CellsRow(std::vector<Cell>& row) : row_(&row), mutable_(&row) {}
  size_t size() const override { return row_->size(); }
  CellView At(size_t i) const override;

 private:
  const std::vector<Cell>* row_;
  std::vector<Cell>* mutable_ = nullptr;
};

// Called with each row of a result in turn, by Conn::QueryEach; a failure it
// returns ends the read with that failure.
using RowFunc = std::function<Error(const RowView& row)>;

struct ExecResult {
  int64_t rows_affected = 0;
};

// SQL transaction options.
struct TxOptions {
  enum class Isolation { Default, ReadUncommitted, ReadCommitted, RepeatableRead, Serializable };
  Isolation isolation = Isolation::Default;
  bool read_only = false;
  // SQLite only: the transaction's connection enforces no foreign keys until
  // the transaction ends (table rebuilds; the caller checks the keys itself).
  bool foreign_keys_off = false;
};

// A failure reported by the database itself. `constraint` is set for unique,
// foreign-key, not-null and check violations, which the data layer reports as
// constraint errors; `code` is the SQLSTATE (PostgreSQL) or the extended
// result code in decimal (SQLite). Failures of the connection or the server
// rather than of the statement (refused or lost connection, server shutting
// down, too many connections, database busy) are of kind unavailable.
class DbError : public ErrorBase {
 public:
  DbError(std::string msg, std::string code, bool constraint, ErrorKind kind = ErrorKind::kNone)
      : msg_(std::move(msg)), code_(std::move(code)), constraint_(constraint), kind_(kind) {}
  std::string Message() const override { return msg_; }
  const char* TypeName() const override { return "*driver.DbError"; }
  ErrorKind Kind() const override { return kind_; }
  const std::string& code() const { return code_; }
  bool constraint() const { return constraint_; }

 private:
  std::string msg_;
  std::string code_;
  bool constraint_;
  ErrorKind kind_;
};

// "sql: transaction has already been committed or rolled back": every
// statement, commit or rollback on a transaction that has ended.
const Error& ErrTxDone();
// "sql: database is closed" (kind unavailable): every call on a pool after Close.
const Error& ErrDatabaseClosed();

class Tx;
class HeldSession;

// What one checkpoint of a SQLite write-ahead log did. To start the log over
// (empty it), new reads of the file are first held back briefly until those
// already running have ended (a drain; writers go on), so that no old
// snapshot keeps the log; then it is emptied only while no writer of this
// process waits longer than a fraction of the busy timeout: the checkpoint
// waits that long at most for its turn among the writers and then for the
// readers of older pages to finish. When a wait runs out, the log is left as
// it is until a later call.
enum class LogDrain {
  kNone,     // no drain was tried
  kDone,     // reads were drained and the log emptied
  kGivenUp,  // a drain was begun, and a wait in it ran out
};
struct LogCheckpoint {
  int64_t bytes = 0;        // the log file's size afterwards
  bool truncated = false;   // the log was emptied
  bool deferred = false;    // it was due to be emptied, but writers or readers held it
  LogDrain drain = LogDrain::kNone;
};

// Something statements can run on: a pool, a logging wrapper or a transaction.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<ExecResult> Exec(const Context& ctx, const std::string& query, const Args& args) = 0;
  virtual Result<ResultSet> Query(const Context& ctx, const std::string& query, const Args& args) = 0;
  // Runs `query` and hands its rows to `each` one at a time. A pool streams
  // them from the statement, holding its connection meanwhile: `each` runs no
  // statements and does not wait. This form reads the whole result with Query
  // first (a transaction's, so `each` may use the transaction).
  virtual Error QueryEach(const Context& ctx, const std::string& query, const Args& args, const RowFunc& each);
  virtual Dialect dialect() const = 0;
};

class Driver : public Conn {
 public:
  // Starts a transaction with the database's default options.
  virtual Result<std::shared_ptr<Tx>> BeginTx(const Context& ctx) = 0;
  // Starts a transaction with the given options.
  virtual Result<std::shared_ptr<Tx>> BeginTxWithOptions(const Context& ctx, const TxOptions& opts) = 0;
  // Closes the pool; statements afterwards fail.
  virtual Error Close() = 0;
  // Whether another caller waits for what a read-write transaction holds
  // (the write lock or the writer session): a transaction kept open across
  // several batches should then commit.
  virtual bool WritersWaiting() const { return false; }
  // A session of the pool for the caller alone until the handle is dropped
  // (see HeldSession): a pool on PostgreSQL; SQLite and wrapping drivers refuse.
  virtual Result<std::unique_ptr<HeldSession>> HoldSession(const Context& ctx);
  // A SQLite file in WAL mode: copies what its write-ahead log holds into the
  // database and, once the log file is larger than `bound` bytes, starts the
  // log over (see LogCheckpoint). From the first call on, commits leave the
  // copying to these calls. Nothing for other databases.
  virtual Result<std::optional<LogCheckpoint>> CheckpointLog(const Context& ctx, int64_t bound);
  // The size of the write-ahead log file in bytes; nothing without one.
  virtual std::optional<int64_t> LogBytes() const { return std::nullopt; }
};

class Tx : public Conn {
 public:
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
};

// One statement of a batch with its bound arguments.
struct Statement {
  std::string query;
  Args args;
};

// One session taken out of a pool for work that spans several round trips on
// one connection, in transactions the caller begins and ends with its own
// statements ("BEGIN", "COMMIT", "ROLLBACK"): a consumer that holds a row lock
// while it handles what it read. Dropping the handle gives the session back
// to the pool, rolling back a transaction left open. Calls from several
// threads run one at a time.
class HeldSession : public Conn {
 public:
  // Runs the statements in order, sent together and answered together (one
  // round trip on PostgreSQL); the first failure ends the batch, the later
  // statements do not run, and it is the answer. The rows of the last
  // statement. Statements with arguments are prepared once per session, as
  // for every other statement; a "COMMIT" that the server takes as a
  // rollback (the transaction had failed) fails.
  virtual Result<ResultSet> Batch(const Context& ctx, const std::vector<Statement>& stmts) = 0;
};

// The log function of the logging driver: one line per call.
using LogFunc = std::function<void(const std::string& line)>;

// Opens a connection pool. `name` is "sqlite3" or "postgres"; anything else
// fails with `sql: unknown driver "<name>" (forgotten import?)`.
//
// SQLite data sources: a path, ":memory:", or a "file:" URI with query
// parameters. Parameters starting with "_" are the driver's own: "_fk" / 
// "_foreign_keys" (foreign keys are always switched on), "_busy_timeout" (ms,
// default 5000), "_journal_mode" (default WAL for files); the rest go to
// SQLite's URI handling ("mode=memory", "cache=shared"). Every connection runs
// with foreign keys on, the busy timeout and (for files) WAL. An in-memory
// database without a shared cache is served by a single connection.
//
// PostgreSQL data sources: a libpq connection string ("host=... port=...") or URI.
Result<std::shared_ptr<Driver>> Open(const std::string& name, const std::string& dsn);

// A driver that writes one line through `log` ahead of every statement and at
// each transaction step, then passes the call on:
//   "driver.ExecContext: query=%v args=%v", "driver.QueryContext: query=%v args=%v",
//   "driver.Tx(<id>): started", "driver.BeginTx(<id>): started",
//   "Tx(<id>).ExecContext: query=%v args=%v", "Tx(<id>).QueryContext: query=%v args=%v",
//   "Tx(<id>): committed", "Tx(<id>): rollbacked"   (<id>: a random UUID per transaction)
std::shared_ptr<Driver> NewLoggingDriver(std::shared_ptr<Driver> inner, LogFunc log);

// Builds a libpq keyword/value connection string from parts, quoting every
// value so that blanks, quotes or "key=" inside a value cannot change other
// parameters. Empty values are left out.
std::string PostgresConnInfo(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace nq::data::driver
