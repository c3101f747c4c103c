/*
 * Keeps each ledger database in one SQLite file and answers requests with entries and the hashes
 * that prove them. Store finds or opens a Database by name; each Database runs its connection and
 * cached statements under its own mutex. Set appends the entry, its Merkle nodes and the key index
 * in one write transaction and builds the proofs before committing. Get checks an entry against
 * its chain and leaf, then proves it in the current tree. Both first bring size_ and last_hash_ in
 * line with the file; once broken_ is set, Set, Get and State refuse to answer.
 */
#include "ledger/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nq::ledger {
namespace {

// A node at (level, idx) covers 2^level entries, starting at tx idx * 2^level + 1: node 1/1 covers
// tx 3 and 4. The keys table holds just the latest tx of a key, while entries keeps the older
// values.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS entries(tx INTEGER PRIMARY KEY, key BLOB NOT NULL, value BLOB NOT NULL,"
    " prev BLOB NOT NULL, hash BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS nodes(level INTEGER NOT NULL, idx INTEGER NOT NULL, hash BLOB NOT NULL,"
    " PRIMARY KEY(level, idx)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS keys(key BLOB PRIMARY KEY, tx INTEGER NOT NULL) WITHOUT ROWID;";

Error SqlError(sqlite3* db, std::string_view what) {
  return Errorf("ledger store: {}: {}", what, sqlite3_errmsg(db));
}

}  // namespace

// Prepared statements of one connection, kept for its life (keyed by the
// address of their SQL text, a literal).
struct StmtCache {
  explicit StmtCache(sqlite3* db) : db(db) {}
  ~StmtCache() {
    for (auto& [sql, e] : stmts) sqlite3_finalize(e.stmt);
  }
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  sqlite3* db;
  // Stmt keeps a pointer to its Entry while other statements are added; std::map never moves its
  // elements, so the pointer stays valid.
  std::map<const char*, Entry> stmts;
};

namespace {

// A statement for one use, reset and unbound when it goes out of scope: the
// cached one, or a private one while the cached one is in use further up.
class Stmt {
 public:
  Stmt(StmtCache& cache, const char* sql) {
    StmtCache::Entry& e = cache.stmts[sql];
    if (!e.busy) {
      // A failed prepare leaves the entry empty and not busy, so the next use tries again, and
      // this Stmt tests false.
      if (!e.stmt && sqlite3_prepare_v3(cache.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &e.stmt, nullptr) != SQLITE_OK) {
        e.stmt = nullptr;
        return;
      }
      entry_ = &e;
      e.busy = true;
      s_ = e.stmt;
    } else if (sqlite3_prepare_v2(cache.db, sql, -1, &s_, nullptr) != SQLITE_OK) {
      s_ = nullptr;
    }
  }
  ~Stmt() {
    if (!s_) return;
    if (!entry_) {
      sqlite3_finalize(s_);
      return;
    }
    // Reset alone keeps the bound values. They are cleared as well because Scan relies on an
    // unbound parameter being NULL, and because blobs are bound by pointer to memory that may be
    // gone by the next use.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    entry_->busy = false;
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  explicit operator bool() const { return s_ != nullptr; }
  sqlite3_stmt* get() { return s_; }
  // SQLITE_STATIC means SQLite makes no copy: the bytes have to stay alive and unchanged until the
  // statement has been stepped.
  void Blob(int i, std::string_view b) { sqlite3_bind_blob(s_, i, b.data(), static_cast<int>(b.size()), SQLITE_STATIC); }
  void Int(int i, uint64_t v) { sqlite3_bind_int64(s_, i, static_cast<sqlite3_int64>(v)); }
  int Step() { return sqlite3_step(s_); }
  std::string Text(int col) {
    const void* p = sqlite3_column_blob(s_, col);
    int n = sqlite3_column_bytes(s_, col);
    // SQLite returns a null pointer for a blob of length zero, which becomes an empty string here.
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  bool HashAt(int col, Hash& out) {
    const void* p = sqlite3_column_blob(s_, col);
    // The length is checked first, since the copy below reads exactly out.size() bytes from the
    // column.
    if (!p || sqlite3_column_bytes(s_, col) != static_cast<int>(out.size())) return false;
    std::memcpy(out.data(), p, out.size());
    return true;
  }
  uint64_t U64(int col) { return static_cast<uint64_t>(sqlite3_column_int64(s_, col)); }

 private:
  StmtCache::Entry* entry_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
};

// Runs a statement without rows (BEGIN, COMMIT, ...).
Error Run(sqlite3* db, StmtCache& cache, const char* sql) {
  Stmt s(cache, sql);
  if (!s || s.Step() != SQLITE_DONE) return Errorf("ledger store: {}", sqlite3_errmsg(db));
  return Error();
}

Error Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return Errorf("ledger store: {}", text);
  }
  return Error();
}

// The smallest key above every key that starts with `prefix`; false when
// there is none (an empty prefix, or one of 0xff bytes only).
bool PrefixEnd(std::string prefix, std::string& out) {
  while (!prefix.empty() && static_cast<uint8_t>(prefix.back()) == 0xff) prefix.pop_back();
  if (prefix.empty()) return false;
  // The last byte is below 0xff here, so adding one cannot wrap. The prefix "ab" followed by 0xff
  // becomes "ac", and every key with that prefix sorts below it.
  prefix.back() = static_cast<char>(static_cast<uint8_t>(prefix.back()) + 1);
  out = std::move(prefix);
  return true;
}

// For stored rows that contradict each other or are missing, as opposed to SqlError, which reports
// a failing SQLite call.
Error DataLoss(const std::string& db, std::string text) {
  return Errorf(ErrorKind::kInternal, "ledger database {}: {}", db, text);
}

}  // namespace

// PathOf puts the name into a file name unchanged, so '/' and '.' must not pass.
bool ValidDatabaseName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

Result<std::unique_ptr<Database>> Database::Open(const std::string& path, const std::string& name) {
  // The file is made owner-only before SQLite opens it; SQLite gives its
  // journal files the same mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("ledger store: open {}: {}", path, std::strerror(errno));
  ::close(fd);
  sqlite3* db = nullptr;
  // No create flag is needed, as the file exists by now. NOMUTEX turns off SQLite's own lock on
  // the connection, so its use by several threads depends on mu_.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    Error e = SqlError(db, "open " + path);
    // SQLite usually hands back a handle even when opening fails; its message is read first, then
    // the handle is closed.
    sqlite3_close(db);
    return e;
  }
  // From here the Database owns the handle, so each early return below closes it through the
  // destructor.
  std::unique_ptr<Database> d(new Database(db, name));
  {
    MutexLock lk(d->mu_);
    d->stmts_ = std::make_unique<StmtCache>(db);
  }
  // Waits up to 5 seconds for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  // Every commit is durable before the client advances its trusted state to it.
  if (Error e = Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;")) return e;
  if (Error e = Exec(db, kSchema)) return e;
  // Declared after d, so on an error the lock is released before d is destroyed; the destructor
  // takes the same mutex.
  MutexLock lk(d->mu_);
  if (Error e = d->Load()) return e;
  return d;
}

Database::Database(sqlite3* db, std::string name) : db_(db), name_(std::move(name)) {}

Database::~Database() {
  {
    MutexLock lk(mu_);
    // The statements go first: sqlite3_close refuses to close a connection that still has
    // unfinalized ones.
    stmts_.reset();
  }
  sqlite3_close(db_);
}

// The size, the last entry's hash, and a check that the log and the tree end
// at the same entry and that the last entry matches what the tree holds.
Error Database::Load() {
  Stmt max(*stmts_, "SELECT coalesce(max(tx), 0) FROM entries");
  if (!max || max.Step() != SQLITE_ROW) return SqlError(db_, "read size");
  size_ = max.U64(0);
  last_hash_ = Hash{};
  if (size_ == 0) return Error();
  Row row;
  auto found = ReadRow(size_, row);
  if (!found.ok()) return found.error();
  Hash recomputed = EntryHash(size_, row.key, row.value, row.prev);
  if (recomputed != row.hash) {
    broken_ = DataLoss(name_, fmt::format("ledger entry {} does not match its stored hash", size_));
  }
  Stmt leaf(*stmts_, "SELECT level FROM nodes WHERE level = 0 AND idx = ?1");
  // Leaves count from 0 and entries from 1, so index size_ is the leaf of an entry past the end.
  // With 5 entries the leaves are 0 to 4, and a leaf 5 means that entries were removed from the
  // end of the log.
  leaf.Int(1, size_);
  if (leaf && leaf.Step() == SQLITE_ROW) {
    broken_ = DataLoss(name_, fmt::format("the Merkle tree holds more leaves than the {} entries of the log", size_));
  }
  last_hash_ = recomputed;
  return Error();
}

// Another connection to the file (one that is closing, or a second process)
// may have appended: the size and last hash follow the file.
Error Database::Refresh() {
  uint64_t size = 0;
  {
    Stmt max(*stmts_, "SELECT coalesce(max(tx), 0) FROM entries");
    if (!max || max.Step() != SQLITE_ROW) return SqlError(db_, "read size");
    size = max.U64(0);
  }
  return size == size_ ? Error() : Load();
}

// Three outcomes: true with the row filled, false when there is no such tx, and an error for a
// failed read or a hash of the wrong length. The hashes are not recomputed here; that is left to
// Load and GetLocked.
Result<bool> Database::ReadRow(uint64_t tx, Row& row) {
  Stmt s(*stmts_, "SELECT key, value, prev, hash FROM entries WHERE tx = ?1");
  if (!s) return SqlError(db_, "read entry");
  s.Int(1, tx);
  int rc = s.Step();
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return SqlError(db_, "read entry");
  row.key = s.Text(0);
  row.value = s.Text(1);
  if (!s.HashAt(2, row.prev) || !s.HashAt(3, row.hash)) {
    return DataLoss(name_, fmt::format("ledger entry {} has a malformed hash", tx));
  }
  return true;
}

// Returns a callback that looks up one tree node and stores the reason in `failure` when it
// returns false. It holds a reference, so `failure` must outlive the callback.
NodeSource Database::Nodes(Error& failure) {
  return [this, &failure](int level, uint64_t index, Hash& out) NO_THREAD_SAFETY_ANALYSIS {
    // Called only inside Prove and Get, with mu_ held.
    Stmt s(*stmts_, "SELECT hash FROM nodes WHERE level = ?1 AND idx = ?2");
    if (!s) {
      failure = SqlError(db_, "read tree node");
      return false;
    }
    s.Int(1, static_cast<uint64_t>(level));
    s.Int(2, index);
    int rc = s.Step();
    if (rc == SQLITE_ROW && s.HashAt(0, out)) return true;
    failure = rc == SQLITE_ROW || rc == SQLITE_DONE
                  ? DataLoss(name_, fmt::format("Merkle node {}/{} is missing or malformed", level, index))
                  : SqlError(db_, "read tree node");
    return false;
  };
}

// Needs p.tx set by the caller, because the inclusion proof is for leaf p.tx - 1. A consistency
// proof is added only for 0 < since < size: with size 8, since 5 gets one, while 0 and 8 do not.
Error Database::Prove(ProvenEntry& p, uint64_t size, uint64_t since) {
  Error failure;
  NodeSource nodes = Nodes(failure);
  p.database = name_;
  p.tree_size = size;
  if (!Root(nodes, size, p.root) || !InclusionProof(nodes, p.tx - 1, size, p.inclusion)) return failure;
  if (since > 0 && since < size && !ConsistencyProof(nodes, since, size, p.consistency)) return failure;
  return Error();
}

Result<ProvenEntry> Database::Set(std::string_view key, std::string_view value, uint64_t since) {
  MutexLock lk(mu_);
  if (broken_) return broken_;
  // IMMEDIATE takes the write lock before the size is read. Otherwise another process could append
  // in between and both would pick the same tx.
  if (Error e = Run(db_, *stmts_, "BEGIN IMMEDIATE")) return e;
  // The argument is built before the lambda runs, so SqlError reads SQLite's message before
  // ROLLBACK can replace it.
  auto fail = [this](Error e) REQUIRES(mu_) {
    (void)Run(db_, *stmts_, "ROLLBACK");
    return e;
  };
  if (Error e = Refresh()) return fail(e);
  if (broken_) return fail(broken_);
  const uint64_t tx = size_ + 1;
  const Hash prev = last_hash_;
  // The hash covers the previous entry's hash, which links the new entry to the log before it.
  const Hash entry = EntryHash(tx, key, value, prev);
  {
    Stmt ins(*stmts_, "INSERT INTO entries(tx, key, value, prev, hash) VALUES(?1, ?2, ?3, ?4, ?5)");
    if (!ins) return fail(SqlError(db_, "append"));
    ins.Int(1, tx);
    ins.Blob(2, key);
    ins.Blob(3, value);
    ins.Blob(4, HashBytes(prev));
    ins.Blob(5, HashBytes(entry));
    if (ins.Step() != SQLITE_DONE) return fail(SqlError(db_, "append"));
  }
  {
    // The new leaf and every subtree it completes; a left sibling comes from
    // the table, as stored by an earlier append.
    Stmt node(*stmts_, "INSERT INTO nodes(level, idx, hash) VALUES(?1, ?2, ?3)");
    Stmt left(*stmts_, "SELECT hash FROM nodes WHERE level = ?1 AND idx = ?2");
    if (!node || !left) return fail(SqlError(db_, "append"));
    // Climbs while the current node is a right child. For tx 4 the leaf is 0/3; with sibling 0/2
    // it makes 1/1, and with 1/0 it makes 2/0, where the even index ends the loop. For tx 3 the
    // index is 2, so only the leaf is stored.
    Hash cur = LeafHash(entry);
    uint64_t idx = tx - 1;
    int level = 0;
    for (;;) {
      // SQLite rejects new bindings on a statement that has been stepped and not reset, so each
      // round starts with a reset.
      sqlite3_reset(node.get());
      node.Int(1, static_cast<uint64_t>(level));
      node.Int(2, idx);
      node.Blob(3, HashBytes(cur));
      if (node.Step() != SQLITE_DONE) return fail(SqlError(db_, "append tree node"));
      if (!(idx & 1)) break;
      sqlite3_reset(left.get());
      left.Int(1, static_cast<uint64_t>(level));
      left.Int(2, idx - 1);
      Hash sibling;
      if (left.Step() != SQLITE_ROW || !left.HashAt(0, sibling)) {
        return fail(DataLoss(name_, fmt::format("Merkle node {}/{} is missing or malformed", level, idx - 1)));
      }
      cur = NodeHash(sibling, cur);
      idx >>= 1;
      ++level;
    }
  }
  {
    // A repeated key moves its index row to the new tx; the older entry stays in the log.
    Stmt k(*stmts_, "INSERT INTO keys(key, tx) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET tx = excluded.tx");
    if (!k) return fail(SqlError(db_, "append"));
    k.Blob(1, key);
    k.Int(2, tx);
    if (k.Step() != SQLITE_DONE) return fail(SqlError(db_, "index key"));
  }
  // The proofs are read inside the write transaction: one lock for both.
  ProvenEntry p;
  p.tx = tx;
  p.key = std::string(key);
  p.value = std::string(value);
  p.prev = prev;
  // Passes tx as the tree size because size_ still holds the old value until the commit.
  if (Error e = Prove(p, tx, since)) return fail(e);
  if (Error e = Run(db_, *stmts_, "COMMIT")) return fail(e);
  // Changed only after COMMIT, so a rolled-back append leaves both fields at their earlier values.
  size_ = tx;
  last_hash_ = entry;
  return p;
}

Result<ProvenEntry> Database::Get(uint64_t tx, uint64_t since) {
  MutexLock lk(mu_);
  if (broken_) return broken_;
  // One read transaction for every row and node the answer needs.
  if (Error e = Run(db_, *stmts_, "BEGIN")) return e;
  // Runs inside the read transaction, so the size and the rows read after it come from the same
  // snapshot.
  Error refreshed = Refresh();
  if (!refreshed && broken_) refreshed = broken_;
  // The result is held in p so that the transaction is ended on the error paths too.
  Result<ProvenEntry> p = refreshed ? Result<ProvenEntry>(refreshed) : GetLocked(tx, since);
  (void)Run(db_, *stmts_, "COMMIT");
  return p;
}

Result<ProvenEntry> Database::GetLocked(uint64_t tx, uint64_t since) {
  // Entries are numbered from 1, so with 5 entries, 0 and 6 are both not found.
  if (tx == 0 || tx > size_) {
    return Errorf(ErrorKind::kNotFound, "tx {} not found in database {} ({} transactions)", tx, name_, size_);
  }
  Row row;
  auto found = ReadRow(tx, row);
  if (!found.ok()) return found.error();
  if (!*found) return DataLoss(name_, fmt::format("ledger entry {} is missing", tx));
  const Hash recomputed = EntryHash(tx, row.key, row.value, row.prev);
  if (recomputed != row.hash) return DataLoss(name_, fmt::format("ledger entry {} does not match its stored hash", tx));
  if (tx > 1) {
    Row before;
    auto had = ReadRow(tx - 1, before);
    if (!had.ok()) return had.error();
    if (!*had) return DataLoss(name_, fmt::format("ledger entry {} is missing", tx - 1));
    // The link is checked against a hash recomputed from the earlier entry's columns, so an edit
    // to that row shows here even if its stored hash was changed to match.
    if (EntryHash(tx - 1, before.key, before.value, before.prev) != row.prev) {
      return DataLoss(name_, fmt::format("ledger entry {} does not chain to entry {}", tx, tx - 1));
    }
  } else if (row.prev != Hash{}) {
    return DataLoss(name_, "ledger entry 1 does not start the chain");
  }
  Error failure;
  Hash leaf;
  // Nodes returns the lookup, which is called at once for level 0; when it returns false it has
  // filled `failure`.
  if (!Nodes(failure)(0, tx - 1, leaf)) return failure;
  if (leaf != LeafHash(recomputed)) return DataLoss(name_, fmt::format("ledger entry {} does not match its Merkle leaf", tx));
  ProvenEntry p;
  p.tx = tx;
  p.key = std::move(row.key);
  p.value = std::move(row.value);
  p.prev = row.prev;
  if (Error e = Prove(p, size_, since)) return e;
  return p;
}

Result<std::vector<ScanRow>> Database::Scan(std::string_view prefix, const std::string* after, size_t limit,
                                            size_t byte_budget, bool& more) {
  MutexLock lk(mu_);
  more = false;
  std::string end;
  bool bounded = PrefixEnd(std::string(prefix), end);
  Stmt s(*stmts_,
         "SELECT k.key, e.value, e.tx FROM keys k JOIN entries e ON e.tx = k.tx"
         " WHERE k.key >= ?1 AND (?2 IS NULL OR k.key < ?2) AND (?3 IS NULL OR k.key > ?3)"
         " ORDER BY k.key LIMIT ?4");
  if (!s) return SqlError(db_, "scan");
  s.Blob(1, prefix);
  // An unbound parameter is NULL, which switches off its condition in the query: no upper bound,
  // or no starting key.
  if (bounded) s.Blob(2, end);
  if (after) s.Blob(3, *after);
  // One row more than asked for shows whether anything is left: with limit 2 and three matches,
  // the third row is not returned but sets `more`.
  s.Int(4, limit + 1);
  std::vector<ScanRow> rows;
  size_t bytes = 0;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    // The budget is tested before a row is added, so the total can pass it by one row, and a first
    // row larger than the budget is still returned. That lets a caller paging with `after` always
    // move forward.
    if (rows.size() == limit || (bytes >= byte_budget && !rows.empty())) {
      more = true;
      break;
    }
    ScanRow r{s.Text(0), s.Text(1), s.U64(2)};
    bytes += r.key.size() + r.value.size();
    rows.push_back(std::move(r));
  }
  // After an early break rc is still SQLITE_ROW, which is no failure.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlError(db_, "scan");
  return rows;
}

Result<TreeState> Database::State() {
  MutexLock lk(mu_);
  if (broken_) return broken_;
  Error failure;
  TreeState st;
  st.size = size_;
  if (Error e = Run(db_, *stmts_, "BEGIN")) return e;
  bool ok = Root(Nodes(failure), size_, st.root);
  (void)Run(db_, *stmts_, "COMMIT");
  if (!ok) return failure;
  return st;
}

void Store::Keep(const std::string& name, std::shared_ptr<Database> db) {
  // The new entry gets the highest tick, so the search below cannot pick it for removal.
  open_[name] = {std::move(db), ++tick_};
  if (open_.size() <= kMaxOpen) return;
  // The least recently used one is closed once its last caller lets go.
  auto oldest = open_.begin();
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->second.used < oldest->second.used) oldest = it;
  }
  open_.erase(oldest);
}

Error Store::Create(const std::string& name) {
  if (!ValidDatabaseName(name)) return Errorf(ErrorKind::kInvalidInput, "invalid database name {:?}", name);
  MutexLock lk(mu_);
  const std::string path = PathOf(name);
  struct stat st {};
  // The file is checked as well as the map, since a database dropped from open_ still exists on
  // disk.
  if (open_.count(name) || ::stat(path.c_str(), &st) == 0) {
    return Errorf(ErrorKind::kConflict, "database {} already exists", name);
  }
  auto db = Database::Open(path, name);
  if (!db.ok()) return db.error();
  Keep(name, std::move(*db));
  return Error();
}

Result<std::shared_ptr<Database>> Store::Get(const std::string& name) {
  if (!ValidDatabaseName(name)) return Errorf(ErrorKind::kInvalidInput, "invalid database name {:?}", name);
  // Held while the file is opened, so two callers asking for the same name get one shared Database
  // instead of opening it twice.
  MutexLock lk(mu_);
  if (auto it = open_.find(name); it != open_.end()) {
    it->second.used = ++tick_;
    return it->second.db;
  }
  const std::string path = PathOf(name);
  struct stat st {};
  // Database::Open creates a missing file, so without this check asking for an unknown name would
  // make an empty database.
  if (::stat(path.c_str(), &st) != 0) return Errorf(ErrorKind::kNotFound, "database {} does not exist", name);
  auto db = Database::Open(path, name);
  if (!db.ok()) return db.error();
  std::shared_ptr<Database> d = std::move(*db);
  Keep(name, d);
  return d;
}

}  // namespace nq::ledger
