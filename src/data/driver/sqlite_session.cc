#include "data/driver/sqlite_session.h"

#include "data/driver/casefold.h"
#include "data/driver/sqlite_map_vfs.h"
#include "data/driver/time_text.h"
#include "data/driver/write_gate.h"

#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <unordered_map>

namespace nq::data::driver {

namespace {

using std::chrono::milliseconds;

// nq_fold(text): the text case-folded (see casefold.h); NULL stays NULL, and
// any other value is folded as its text.
void FoldFunction(sqlite3_context* c, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(c);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (!text) {
    sqlite3_result_error_nomem(c);
    return;
  }
  std::string folded = FoldCase(std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
  sqlite3_result_text(c, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

// Statements kept prepared per connection; the cache is emptied when full.
constexpr size_t kStatementCacheSize = 256;

// In WAL mode: pages in the log before a commit copies them into the
// database (the committing writer holds the write gate meanwhile, so this
// also bounds that pause, to tens of MiB written), and the size a log larger
// than that is cut back to. While CheckpointLog is called (serve's checkpoint
// task), commits copy nothing: the task does it on a connection of its own,
// without the gate. A commit copies again when no call came for
// kCheckpointerGone.
constexpr int kWalCheckpointPages = 8192;
constexpr int64_t kWalKeepBytes = int64_t{64} << 20;
constexpr auto kCheckpointerGone = std::chrono::seconds(5);

// Emptying the log first drains the reads (ReadDrain): new ones wait, and
// those already running get this long to end. Writers go on meanwhile. Under
// constant reading some read always began before the newest frames, and its
// snapshot keeps the log from being copied to its end; once the drain has
// let them end, a PASSIVE checkpoint copies it all without stopping anyone.
constexpr auto kLogDrainWait = milliseconds(1000);
// A read held back by a drain waits this long at most, then goes on: longer
// than any drain lasts (kLogDrainWait, the copy, and the two waits of
// kLogRestartWait), so this only cuts short a drain stuck on a slow copy.
constexpr auto kLogDrainReadWait = milliseconds(3000);
// After the drain, the TRUNCATE checkpoint waits this long at most for its
// turn among the writers, and again for the readers of older pages (only
// those this process does not count remain), and never more than a fifth
// of the busy timeout each: a writer that comes meanwhile waits for both
// and must still be well within its own time-out, and an attempt that fails
// costs writers little.
constexpr auto kLogRestartWait = milliseconds(200);
// After an attempt that found the log held, the next waits this long, so
// that reads that never let go are not held back at every pass.
constexpr auto kLogRestartRetry = std::chrono::seconds(2);
// Pages of the log that the PASSIVE checkpoint after the drain could not
// copy yet (a write transaction's snapshot, or a reader of another process,
// still needs older ones) beyond which emptying the log is not tried: the
// TRUNCATE checkpoint copies them while writers wait, and the time that
// takes is bounded by nothing but their number.
constexpr int kLogRestartBacklogPages = 8192;

// Page cache of the connection that runs read-write transactions, in KiB
// (the others keep SQLite's default of about 2 MiB).
constexpr int kWriterCacheKiB = 16 << 10;

// How much of the database file the other connections map into memory. They
// read its pages where the kernel keeps them instead of copying each into a
// page cache of their own: with a few dozen connections reading the same hot
// pages, those copies are dozens of times the working set, and each read
// found its pages out of the processor's caches. (The log's pages are still
// copied, as are pages past the mapped size.) One map serves every
// connection of the file (SharedMapVfs): made once, not again after each
// commit.
constexpr int64_t kReaderMapBytes = int64_t{1} << 30;

struct SqliteShared {
  SqliteDsn dsn;
  // The VFS whose one map of the file every reader reads through (none in
  // memory).
  const char* vfs = nullptr;
  bool gated = false;  // several connections: writers pass the gate
  WriteGate gate;
  ReadDrain reads;  // reads that open a snapshot of the file (in WAL mode)
  // When CheckpointLog last copied the log (steady clock, in nanoseconds
  // since its epoch); 0: never.
  std::atomic<int64_t> checkpointed_at{0};

  bool Wal() const { return dsn.journal_mode == "WAL" && !dsn.memory; }
  bool CheckpointerRuns() const {
    const int64_t at = checkpointed_at.load(std::memory_order_relaxed);
    return at != 0 && std::chrono::steady_clock::now().time_since_epoch() - std::chrono::nanoseconds(at) <
                          kCheckpointerGone;
  }
};

// Called after every commit in WAL mode, with the pages the log holds:
// copies them into the database (as SQLite's own auto-checkpoint would)
// unless the checkpoint task does.
int AfterCommit(void* arg, sqlite3* db, const char* name, int pages) {
  const auto* shared = static_cast<const SqliteShared*>(arg);
  if (pages >= kWalCheckpointPages && !shared->CheckpointerRuns()) (void)sqlite3_wal_checkpoint(db, name);
  return SQLITE_OK;
}

int64_t FileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

Error DbErrorOf(sqlite3* db, int rc) {
  int code = db ? sqlite3_extended_errcode(db) : rc;
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  std::string msg = db && sqlite3_errcode(db) != SQLITE_OK ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  bool constraint = (code & 0xff) == SQLITE_CONSTRAINT;
  // Busy or locked past the time-out, or the file cannot be opened: the
  // database may be usable later.
  const int primary = code & 0xff;
  ErrorKind kind = primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_CANTOPEN
                       ? ErrorKind::kUnavailable
                       : ErrorKind::kNone;
  return Error(std::make_shared<DbError>(std::move(msg), std::to_string(code), constraint, kind));
}

Error LockedError() {
  return Error(std::make_shared<DbError>(sqlite3_errstr(SQLITE_BUSY), std::to_string(SQLITE_BUSY), false,
                                         ErrorKind::kUnavailable));
}

bool Blank(const char* p, const char* end) {
  return std::all_of(p, end, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';'; });
}

Error ArgCountError(size_t expected, size_t got) {
  return Errorf("sql: expected {} arguments, got {}", expected, got);
}

int Bind(sqlite3_stmt* st, int i, const Cell& c) {
  struct Binder {
    sqlite3_stmt* st;
    int i;
    int operator()(std::monostate) const { return sqlite3_bind_null(st, i); }
    int operator()(bool b) const { return sqlite3_bind_int64(st, i, b ? 1 : 0); }
    int operator()(int64_t v) const { return sqlite3_bind_int64(st, i, v); }
    int operator()(double v) const { return sqlite3_bind_double(st, i, v); }
    int operator()(const std::string& s) const {
      return sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    int operator()(const Bytes& b) const {
      if (b.empty()) return sqlite3_bind_zeroblob(st, i, 0);
      return sqlite3_bind_blob64(st, i, b.data(), b.size(), SQLITE_STATIC);
    }
    int operator()(const Time& t) const {
      char s[kTimeTextSize];
      return sqlite3_bind_text64(st, i, s, SortableText(t, s), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  };
  return std::visit(Binder{st, i}, c);
}

// The current row of a statement, read column by column in place. Each
// column is read through its value (one call into the statement instead of
// one per question): the session is used by one thread at a time, so the
// value needs no protection of its own.
class StatementRow final : public RowView {
 public:
  StatementRow(sqlite3_stmt* st, int cols) : st_(st), cols_(cols) {}
  size_t size() const override { return static_cast<size_t>(cols_); }
  CellView At(size_t col) const override {
    sqlite3_value* x = sqlite3_column_value(st_, static_cast<int>(col));
    CellView v;
    switch (sqlite3_value_type(x)) {
      case SQLITE_INTEGER:
        v.type = CellView::Int;
        v.i = sqlite3_value_int64(x);
        break;
      case SQLITE_FLOAT:
        v.type = CellView::Float;
        v.d = sqlite3_value_double(x);
        break;
      case SQLITE_TEXT: {
        v.type = CellView::Text;
        auto* p = reinterpret_cast<const char*>(sqlite3_value_text(x));
        v.data = std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(x)));
        break;
      }
      case SQLITE_BLOB: {
        v.type = CellView::Blob;
        auto* p = static_cast<const char*>(sqlite3_value_blob(x));
        v.data = std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(x)));
        break;
      }
      default: break;
    }
    return v;
  }

 private:
  sqlite3_stmt* st_;
  int cols_;
};

// Hashes statement texts for the statement cache: a few hundred bytes each,
// hashed on every statement, eight bytes at a time.
struct TextHash {
  size_t operator()(const std::string& s) const noexcept {
    uint64_t h = 0x9e3779b97f4a7c15ULL ^ s.size();
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      h = (h ^ w) * 0xff51afd7ed558ccdULL;
      h ^= h >> 32;
    }
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ULL;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

class SqliteSession : public StatementSession {
 public:
  SqliteSession(sqlite3* db, std::shared_ptr<SqliteShared> shared) : db_(db), shared_(std::move(shared)) {
    sqlite3_progress_handler(db_, 1000, &SqliteSession::Progress, this);
  }

  ~SqliteSession() override {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    if (in_gate_) shared_->gate.Leave();
    if (in_read_) shared_->reads.Leave();
    sqlite3_close_v2(db_);
  }

  Error Begin(const Context& ctx, const TxOptions& opts) override {
    if (Error e = ctx.Err()) return e;
    // SQLite's transactions are serializable, which every isolation level allows.
    if (opts.foreign_keys_off) {
      // Outside the transaction: SQLite ignores the setting inside one.
      if (Error e = Internal("PRAGMA foreign_keys = OFF")) return e;
      fk_off_ = true;
    }
    if (opts.read_only) {
      if (Error e = Internal("PRAGMA query_only = ON")) return e;
      read_only_ = true;
      if (shared_->Wal()) {
        shared_->reads.Enter(kLogDrainReadWait);
        in_read_ = true;
      }
      if (Error e = Internal("BEGIN")) {
        EndTx();
        return e;
      }
      tx_open_ = true;
      return Error();
    }
    if (shared_->gated) {
      if (!shared_->gate.Enter(BusyTimeout())) {
        EndTx();
        return LockedError();
      }
      in_gate_ = true;
    }
    // IMMEDIATE takes the write lock now, so that two transactions that both
    // read and then write cannot deadlock on upgrading their locks.
    if (Error e = Internal("BEGIN IMMEDIATE")) {
      EndTx();
      return e;
    }
    tx_open_ = true;
    return Error();
  }

  Error Commit() override {
    if (TxLost()) {
      EndTx();
      return TxLostError();
    }
    Error e = Internal("COMMIT");
    if (e && !sqlite3_get_autocommit(db_)) (void)Internal("ROLLBACK");
    EndTx();
    return e;
  }

  Error Rollback() override {
    Error e;
    // SQLite ends a transaction by itself on some errors; then there is nothing to undo.
    if (!sqlite3_get_autocommit(db_)) e = Internal("ROLLBACK");
    EndTx();
    return e;
  }

  bool Reset() override {
    bool ok = true;
    if (!sqlite3_get_autocommit(db_)) ok = !Internal("ROLLBACK");
    ok = EndTx() && ok;
    // An in-memory database dies with its last connection: never drop that one.
    return ok || shared_->dsn.memory;
  }

  Error Setup() {
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, shared_->dsn.busy_timeout_ms);
    if (Error e = Internal("PRAGMA foreign_keys = ON")) return e;
    if (sqlite3_create_function_v2(db_, kFoldFunction, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                   nullptr, &FoldFunction, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Errorf("sqlite3: cannot register {}: {}", kFoldFunction, sqlite3_errmsg(db_));
    }
    if (!shared_->dsn.journal_mode.empty()) {
      // The mode comes from a fixed list (see ParseSqliteDsn), never from raw input.
      if (Error e = Internal("PRAGMA journal_mode = " + shared_->dsn.journal_mode)) return e;
    }
    if (shared_->dsn.journal_mode == "WAL") {
      // A checkpoint copies each page once however many commits changed it:
      // with SQLite's default of one every 1000 pages, a batch that dirties
      // more than that is copied into the database at every commit.
      if (Error e = Internal("PRAGMA journal_size_limit = " + std::to_string(kWalKeepBytes))) return e;
      sqlite3_wal_hook(db_, &AfterCommit, shared_.get());
    }
    return Error();
  }

  // Settings of the connections that run reads (and, with one connection,
  // everything).
  Error SetUpReader() { return Internal("PRAGMA mmap_size = " + std::to_string(kReaderMapBytes)); }

  // Settings of the connection that runs read-write transactions. Its
  // statement journals and savepoint journals (the pages a multi-row insert
  // or a savepoint changed, as they were before, kept so that it can be
  // rolled back alone) stay in memory: SQLite writes them to a temporary
  // file once they pass 64 KiB, which the savepoint of every row group of an
  // import does, so an import wrote most pages it changed to that file too
  // (about 830 of the 1,450 MiB a bundle of 100,000 objects wrote). They
  // live as long as one statement or savepoint, a few MiB for a group of
  // 500 rows. Temporary tables and sorts of this connection are in memory
  // too; its transactions are short writes.
  Error SetUpWriter() {
    if (Error e = Internal("PRAGMA temp_store = MEMORY")) return e;
    return Internal("PRAGMA cache_size = -" + std::to_string(kWriterCacheKiB));
  }

 private:
  static int Progress(void* self) {
    const Context* ctx = static_cast<SqliteSession*>(self)->ctx_;
    return ctx && ctx->Done() ? 1 : 0;
  }

  milliseconds BusyTimeout() const { return milliseconds(shared_->dsn.busy_timeout_ms); }

  // False when the connection could not be made writable again.
  bool EndTx() {
    tx_open_ = false;
    bool ok = true;
    if (read_only_) {
      read_only_ = false;
      ok = !Internal("PRAGMA query_only = OFF");
    }
    if (fk_off_) {
      fk_off_ = false;
      ok = !Internal("PRAGMA foreign_keys = ON") && ok;
    }
    if (in_gate_) {
      in_gate_ = false;
      shared_->gate.Leave();
    }
    if (in_read_) {
      in_read_ = false;
      shared_->reads.Leave();
    }
    return ok;
  }

  // SQLite rolls a transaction back by itself when a statement in it is
  // interrupted or fails for want of memory, disk or lock; statements after
  // that would each commit on their own, so they must fail instead.
  bool TxLost() const { return tx_open_ && sqlite3_get_autocommit(db_); }
  static Error TxLostError() {
    return Error(std::make_shared<DbError>("sqlite3: the transaction was rolled back by an earlier failure",
                                           std::to_string(SQLITE_ABORT), false));
  }

  // Statements of the session itself: transaction control and settings.
  Error Internal(const std::string& sql) {
    auto r = RunStatements(Context::Background(), sql, {}, nullptr, /*writer=*/false);
    return r.ok() ? Error() : r.error();
  }

  Result<int64_t> Run(const Context& ctx, const std::string& query, const Args& args, ResultSet* out) override {
    if (TxLost()) return TxLostError();
    return RunStatements(ctx, query, args, out, /*writer=*/true);
  }

  // Rows straight from the statement, without gathering them first.
  Error QueryEach(const Context& ctx, const std::string& query, const Args& args, const RowFunc& each) override {
    if (TxLost()) return TxLostError();
    auto r = RunStatements(ctx, query, args, nullptr, /*writer=*/true, &each);
    return r.ok() ? Error() : r.error();
  }

  // Runs every statement of `query` in turn, each taking its parameters from
  // the front of `args`. Rows of the last statement with columns go to `out`,
  // or one at a time to `each`.
  // `writer`: statements that write pass the write gate (the session's own
  // settings and transaction control need not).
  Result<int64_t> RunStatements(const Context& ctx, const std::string& query, const Args& args, ResultSet* out,
                                bool writer, const RowFunc* each = nullptr) {
    if (Error e = ctx.Err()) return e;
    ctx_ = &ctx;
    struct ClearCtx {
      const Context*& c;
      ~ClearCtx() { c = nullptr; }
    } clear{ctx_};

    const char* sql = query.c_str();
    const char* end = sql + query.size();
    size_t next_arg = 0;
    int64_t affected = 0;
    while (sql < end) {
      sqlite3_stmt* st = nullptr;
      const char* tail = end;
      bool cached = false;
      if (sql == query.c_str()) {
        if (auto it = cache_.find(query); it != cache_.end()) {
          st = it->second;
          cached = true;
        }
      }
      if (!st) {
        int rc = sqlite3_prepare_v3(db_, sql, static_cast<int>(end - sql), SQLITE_PREPARE_PERSISTENT, &st, &tail);
        if (rc != SQLITE_OK) return DbErrorOf(db_, rc);
        if (!st) {  // only blanks or a comment
          sql = tail;
          continue;
        }
        if (sql == query.c_str() && Blank(tail, end)) {
          if (cache_.size() >= kStatementCacheSize) DropCache();
          cache_.emplace(query, st);
          cached = true;
        }
      }
      struct Finish {
        sqlite3_stmt* st;
        bool cached;
        ~Finish() {
          sqlite3_reset(st);
          sqlite3_clear_bindings(st);
          if (!cached) sqlite3_finalize(st);
        }
      } finish{st, cached};

      bool last = Blank(tail, end);
      int params = sqlite3_bind_parameter_count(st);
      if (next_arg + params > args.size() || (last && next_arg + params != args.size())) {
        return ArgCountError(next_arg + params, args.size());
      }
      for (int i = 1; i <= params; ++i) {
        if (int rc = Bind(st, i, args[next_arg++]); rc != SQLITE_OK) return DbErrorOf(db_, rc);
      }
      auto n = Step(ctx, st, out, writer, each);
      if (!n.ok()) return n.error();
      affected = *n;
      sql = tail;
    }
    if (next_arg != args.size()) return ArgCountError(next_arg, args.size());
    return affected;
  }

  // Runs one bound statement to its end; gives the rows it changed.
  Result<int64_t> Step(const Context& ctx, sqlite3_stmt* st, ResultSet* out, bool writer,
                       const RowFunc* each) {
    int cols = sqlite3_column_count(st);
    if (out && cols > 0) {
      out->columns.clear();
      out->rows.clear();
      out->columns.reserve(cols);
      for (int i = 0; i < cols; ++i) out->columns.emplace_back(sqlite3_column_name(st, i));
    }
    bool gate = writer && shared_->gated && !in_gate_ && !sqlite3_stmt_readonly(st);
    if (gate && !shared_->gate.Enter(BusyTimeout())) return LockedError();
    struct LeaveGate {
      WriteGate* g;
      ~LeaveGate() {
        if (g) g->Leave();
      }
    } leave{gate ? &shared_->gate : nullptr};
    // A read of its own (outside any transaction) is counted until its
    // snapshot ends, at the reset.
    const bool read = writer && !tx_open_ && !gate && shared_->Wal() && sqlite3_stmt_readonly(st);
    if (read) shared_->reads.Enter(kLogDrainReadWait);
    struct EndRead {
      sqlite3_stmt* st;
      ReadDrain* reads;
      ~EndRead() {
        if (!reads) return;
        sqlite3_reset(st);
        reads->Leave();
      }
    } end_read{st, read ? &shared_->reads : nullptr};

    int64_t before = sqlite3_total_changes64(db_);
    auto give_up = std::chrono::steady_clock::now() + BusyTimeout();
    const StatementRow view(st, cols);  // each row, read in place
    bool handed = false;                // rows went to `each`: the statement cannot start over
    for (;;) {
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (each && cols > 0) {
          handed = true;
          if (Error e = (*each)(view)) return e;
          continue;
        }
        if (!out || cols == 0) continue;
        auto& row = out->rows.emplace_back();
        row.reserve(cols);
        for (int i = 0; i < cols; ++i) row.push_back(view.At(static_cast<size_t>(i)).ToCell());
      }
      if (rc == SQLITE_DONE) break;
      // A shared cache reports table locks at once instead of calling the
      // busy handler; wait for them the same way.
      if ((rc & 0xff) == SQLITE_LOCKED && !handed && std::chrono::steady_clock::now() < give_up) {
        sqlite3_reset(st);
        if (out) out->rows.clear();
        std::this_thread::sleep_for(milliseconds(2));
        continue;
      }
      if (rc == SQLITE_INTERRUPT) {
        if (Error e = ctx.Err()) return e;
      }
      return DbErrorOf(db_, rc);
    }
    return sqlite3_total_changes64(db_) == before ? 0 : sqlite3_changes64(db_);
  }

  void DropCache() {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    cache_.clear();
  }

  sqlite3* db_;
  std::shared_ptr<SqliteShared> shared_;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash> cache_;
  const Context* ctx_ = nullptr;  // of the running statement, for Progress
  bool in_gate_ = false;          // a read-write transaction holds the gate
  bool in_read_ = false;          // a read-only transaction is counted in shared_->reads
  bool read_only_ = false;        // a read-only transaction is open
  bool fk_off_ = false;           // foreign keys are off until the transaction ends
  bool tx_open_ = false;          // Begin succeeded and no end came yet
};

// SQLite counts every allocation under one process-wide mutex unless told not
// to before its first use (any call that initialises it, finding a VFS
// included); with many readers that mutex is the ceiling.
void ConfigureSqlite() {
  static const bool memstatus_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)memstatus_off;
}

class SqliteFactory : public SessionFactory {
 public:
  explicit SqliteFactory(SqliteDsn dsn) : shared_(std::make_shared<SqliteShared>()) {
    ConfigureSqlite();
    shared_->dsn = std::move(dsn);
    size_t cores = std::max(2u, std::thread::hardware_concurrency());
    max_open_ = shared_->dsn.SingleConnection() ? 1 : 2 * cores;
    shared_->gated = max_open_ > 1;
    if (!shared_->dsn.memory) shared_->vfs = SharedMapVfs(kReaderMapBytes);
  }

  Dialect dialect() const override { return Dialect::SQLite; }

  Result<std::unique_ptr<Session>> Connect(const Context& ctx) override {
    auto s = Open(ctx);
    if (!s.ok()) return s;
    if (Error e = static_cast<SqliteSession&>(**s).SetUpReader()) return e;
    return s;
  }

  // Read-write transactions get a connection of their own whose page cache
  // holds the B-tree pages that writes keep coming back to (the indexes of
  // random ids above all): a batch reads them once and the next finds them
  // there. The other connections keep SQLite's small default cache, so this
  // is the only large one: memory stays within kWriterCacheKiB more. (A
  // 64 MiB cache was no faster on a million-row import, where the indexes
  // outgrow any cache of that order, and cost four times the memory.)
  bool DedicatedWriter() const override { return shared_->gated; }
  bool StatementWriterWaiting() const override { return shared_->gate.Waiting(); }
  Result<std::unique_ptr<Session>> ConnectWriter(const Context& ctx) override {
    auto s = Open(ctx);
    if (!s.ok()) return s;
    if (Error e = static_cast<SqliteSession&>(**s).SetUpWriter()) return e;
    return s;
  }

  size_t MaxOpen() const override { return max_open_; }
  size_t MaxIdle() const override { return max_open_; }
  std::optional<milliseconds> MaxWait() const override { return milliseconds(shared_->dsn.busy_timeout_ms); }
  Error WaitTimeoutError() const override { return LockedError(); }

  // A PASSIVE checkpoint on a connection of its own: it copies the pages no
  // reader still needs and takes no lock a writer waits for. Past `bound`,
  // the log is emptied:
  //  1. New reads are held back and those running get kLogDrainWait to end
  //     (ReadDrain); writers go on.
  //  2. A PASSIVE checkpoint copies the log: no snapshot older than the
  //     writers' holds it now.
  //  3. Under the write gate (writers of this process wait there, in turn),
  //     a TRUNCATE checkpoint copies the few frames written since and
  //     empties the file; both its waits are cut short (RestartWait).
  //  4. Reads and writers go on.
  // A step that does not finish in time (a read outlasts the drain's wait,
  // more than kLogRestartBacklogPages are left after step 2, the gate or
  // another process's reader is not free within RestartWait) gives the
  // attempt up; the log stays until one kLogRestartRetry later.
  Result<std::optional<LogCheckpoint>> CheckpointLog(const Context& ctx, int64_t bound) override {
    if (!shared_->Wal()) return std::optional<LogCheckpoint>();
    if (Error e = ctx.Err()) return e;
    nq::MutexLock lock(ckpt_mu_);
    if (Error e = OpenCheckpointer(ctx)) return e;
    wait_until_ = std::chrono::steady_clock::now();  // PASSIVE never waits
    const int rc = sqlite3_wal_checkpoint_v2(ckpt_db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) return DbErrorOf(ckpt_db_, rc);
    shared_->checkpointed_at.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                   std::memory_order_relaxed);
    LogCheckpoint out;
    out.bytes = FileBytes(WalPath());
    if (out.bytes <= bound) return std::optional<LogCheckpoint>(out);
    out.deferred = true;
    if (std::chrono::steady_clock::now() < next_restart_) return std::optional<LogCheckpoint>(out);
    Error e = EmptyLog(out);
    next_restart_ = out.truncated ? std::chrono::steady_clock::time_point()
                                  : std::chrono::steady_clock::now() + kLogRestartRetry;
    if (e) return e;
    return std::optional<LogCheckpoint>(out);
  }

  std::optional<int64_t> LogBytes() const override {
    if (!shared_->Wal()) return std::nullopt;
    const std::string path = WalPath();
    if (path.empty()) return std::nullopt;
    return FileBytes(path);
  }

  ~SqliteFactory() override {
    if (ckpt_db_) sqlite3_close_v2(ckpt_db_);
  }

 private:
  std::string WalPath() const {
    nq::MutexLock lock(path_mu_);
    return wal_path_;
  }

  // Steps 1 to 4 of CheckpointLog; `out` says how far they got.
  Error EmptyLog(LogCheckpoint& out) REQUIRES(ckpt_mu_) {
    out.drain = LogDrain::kGivenUp;
    if (!shared_->reads.Start(kLogDrainWait)) return Error();
    struct EndDrain {
      ReadDrain& reads;
      ~EndDrain() { reads.End(); }
    } end_drain{shared_->reads};
    wait_until_ = std::chrono::steady_clock::now();  // PASSIVE never waits
    int log_pages = 0, copied_pages = 0;
    int rc = sqlite3_wal_checkpoint_v2(ckpt_db_, "main", SQLITE_CHECKPOINT_PASSIVE, &log_pages, &copied_pages);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) return DbErrorOf(ckpt_db_, rc);
    if (log_pages - copied_pages > kLogRestartBacklogPages) return Error();
    if (shared_->gated && !shared_->gate.Enter(RestartWait())) return Error();
    wait_until_ = std::chrono::steady_clock::now() + RestartWait();
    rc = sqlite3_wal_checkpoint_v2(ckpt_db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (shared_->gated) shared_->gate.Leave();
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) return DbErrorOf(ckpt_db_, rc);
    out.bytes = FileBytes(WalPath());
    out.truncated = rc == SQLITE_OK;
    out.deferred = !out.truncated;
    if (out.truncated) out.drain = LogDrain::kDone;
    return Error();
  }

  milliseconds RestartWait() const {
    return std::min(kLogRestartWait, milliseconds(shared_->dsn.busy_timeout_ms / 5));
  }

  // The checkpoint's busy handler: waits until wait_until_, a millisecond at
  // a time.
  static int CheckpointBusy(void* self, int) {
    if (std::chrono::steady_clock::now() >= static_cast<SqliteFactory*>(self)->wait_until_) return 0;
    std::this_thread::sleep_for(milliseconds(1));
    return 1;
  }

  Error OpenCheckpointer(const Context& ctx) REQUIRES(ckpt_mu_) {
    if (ckpt_db_) return Error();
    if (Error e = ctx.Err()) return e;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(shared_->dsn.filename.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, shared_->vfs);
    if (rc != SQLITE_OK) {
      Error e = DbErrorOf(db, rc);
      sqlite3_close_v2(db);
      return e;
    }
    sqlite3_extended_result_codes(db, 1);
    // A connection learns that the file is in WAL mode (and opens the log)
    // when it first reads it; until then a checkpoint does nothing.
    wait_until_ = std::chrono::steady_clock::now() + milliseconds(shared_->dsn.busy_timeout_ms);
    sqlite3_busy_handler(db, &SqliteFactory::CheckpointBusy, this);
    rc = sqlite3_exec(db, "SELECT COUNT(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      Error e = DbErrorOf(db, rc);
      sqlite3_close_v2(db);
      return e;
    }
    const char* wal = sqlite3_filename_wal(sqlite3_db_filename(db, "main"));
    {
      nq::MutexLock path_lock(path_mu_);
      wal_path_ = wal ? wal : "";
    }
    ckpt_db_ = db;
    return Error();
  }

  Result<std::unique_ptr<Session>> Open(const Context& ctx) {
    if (Error e = ctx.Err()) return e;
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(shared_->dsn.filename.c_str(), &db, flags, shared_->vfs);
    if (rc != SQLITE_OK) {
      Error e = DbErrorOf(db, rc);
      sqlite3_close_v2(db);
      return e;
    }
    auto s = std::make_unique<SqliteSession>(db, shared_);
    if (Error e = s->Setup()) return e;
    return std::unique_ptr<Session>(std::move(s));
  }

  std::shared_ptr<SqliteShared> shared_;
  size_t max_open_;
  // The connection of CheckpointLog, and what it keeps between calls.
  mutable nq::Mutex ckpt_mu_;
  sqlite3* ckpt_db_ GUARDED_BY(ckpt_mu_) = nullptr;
  // The log file's path, once the connection is open (read by LogBytes
  // without waiting for a checkpoint).
  mutable nq::Mutex path_mu_;
  std::string wal_path_ GUARDED_BY(path_mu_);
  std::chrono::steady_clock::time_point next_restart_ GUARDED_BY(ckpt_mu_);
  // Read by the busy handler, which runs inside calls made under ckpt_mu_.
  std::chrono::steady_clock::time_point wait_until_;
};

}  // namespace

std::unique_ptr<SessionFactory> NewSqliteFactory(SqliteDsn dsn) {
  return std::make_unique<SqliteFactory>(std::move(dsn));
}

}  // namespace nq::data::driver
