// The hand-written yardstick on SQLite: sqlite3 prepared statements.
#include "raw_store.h"

#include "core/json.h"

#include <sqlite3.h>

#include <sstream>

namespace nq::bench {

namespace {

// Owns one connection and its prepared statements, which are reused from call to call. Each run of
// a statement has to end in Finish (or Done), because SQLite refuses new bindings on a statement
// that has been stepped and not reset.
class RawSqlite : public RawStore {
 public:
  RawSqlite(const std::string& path, const std::string& ddl) {
    // NOMUTEX leaves out the lock around the connection, so only one thread at a time may use a
    // store.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) Fail("sqlite open " + path);
    sqlite3_extended_result_codes(db_, 1);
    // Waits up to five seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    // SQLite keeps this setting per connection, so it is set on each open.
    Exec("PRAGMA foreign_keys = ON");
    // An in-memory database has no file to log for and cannot switch to WAL.
    if (path != ":memory:") Exec("PRAGMA journal_mode = WAL");
    std::istringstream lines(ddl);
    // Each line of `ddl` runs by itself, so a statement must not span two lines. This has to come
    // before the prepares below, which fail when graph_nodes does not exist.
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) Exec(line);
    }
    std::string cols = kInsertColumns;
    insert_one_ = Prepare("INSERT INTO graph_nodes (" + cols + ") VALUES " + ValuesList(1, kInsertColumnCount, false));
    get_ = Prepare(std::string("SELECT ") + kNodeColumns + " FROM graph_nodes WHERE id = ?");
    latest_ = Prepare(std::string("SELECT ") + kNodeColumns +
                      " FROM graph_nodes WHERE type_name = ? AND graph_node_org = ? ORDER BY created_at DESC LIMIT ?");
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not at the first INSERT.
    begin_ = Prepare("BEGIN IMMEDIATE");
    commit_ = Prepare("COMMIT");
  }

  ~RawSqlite() override {
    // Finalizing a null pointer does nothing, so the statements made on demand may still be unset.
    // All go before the connection, which would otherwise linger until the last one is finalized.
    for (sqlite3_stmt* st : {insert_one_, insert_chunk_, get_, latest_, begin_, commit_, has_value_}) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }

  // Runs without BEGIN, so each call is a transaction of its own.
  Uuid Create(const NodeInput& in) override {
    Uuid id = Uuid::New();
    BindNode(insert_one_, 1, id, in);
    Done(insert_one_);
    return id;
  }

  // Works in one transaction with `chunk` rows per INSERT; `chunk` must be at least 1, as the loop
  // advances by it.
  void CreateChunked(const std::vector<NodeInput>& in, size_t chunk) override {
    // The number of placeholders is fixed at prepare time, so a new chunk size needs a new
    // statement; the same size reuses the old one.
    if (chunk != chunk_rows_) {
      sqlite3_finalize(insert_chunk_);
      insert_chunk_ = Prepare("INSERT INTO graph_nodes (" + std::string(kInsertColumns) + ") VALUES " +
                              ValuesList(chunk, kInsertColumnCount, false));
      chunk_rows_ = chunk;
    }
    Done(begin_);
    for (size_t start = 0; start < in.size(); start += chunk) {
      size_t n = std::min(chunk, in.size() - start);
      sqlite3_stmt* st = insert_chunk_;
      if (n != chunk) {  // a short tail goes as its own statement
        st = Prepare("INSERT INTO graph_nodes (" + std::string(kInsertColumns) + ") VALUES " +
                     ValuesList(n, kInsertColumnCount, false));
      }
      // SQLite counts parameters from 1, so with eleven columns row 0 starts at 1 and row 2 at 23.
      for (size_t i = 0; i < n; ++i) BindNode(st, static_cast<int>(i) * kInsertColumnCount + 1, Uuid::New(), in[start + i]);
      Done(st);
      // Only the tail's statement is dropped; the full-size one is kept for the next call.
      if (st != insert_chunk_) sqlite3_finalize(st);
    }
    Done(commit_);
  }

  // One step per node with Create's statement, but a single commit for all of them.
  void CreateEach(const std::vector<NodeInput>& in) override {
    Done(begin_);
    for (const auto& node : in) {
      BindNode(insert_one_, 1, Uuid::New(), node);
      Done(insert_one_);
    }
    Done(commit_);
  }

  RawNode Get(Uuid id) override {
    std::string key = id.String();
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so `key` must live until Finish
    // clears the binding.
    sqlite3_bind_text(get_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (sqlite3_step(get_) != SQLITE_ROW) Fail("sqlite get: no row");
    // Read before the next step, which invalidates the current row's column data.
    RawNode n = ReadNode(get_);
    // The second step has to report the end of the rows; a further row or an error fails in
    // Finish.
    Finish(get_, sqlite3_step(get_));
    return n;
  }

  std::vector<RawNode> Latest(const std::string& type_name, Uuid org, int limit) override {
    std::string key = org.String();
    sqlite3_bind_text(latest_, 1, type_name.data(), static_cast<int>(type_name.size()), SQLITE_STATIC);
    sqlite3_bind_text(latest_, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_int64(latest_, 3, limit);
    std::vector<RawNode> out;
    int rc;
    while ((rc = sqlite3_step(latest_)) == SQLITE_ROW) out.push_back(ReadNode(latest_));
    // The loop stops on anything but a row, so `rc` is either the normal end or an error, and
    // Finish tells them apart.
    Finish(latest_, rc);
    return out;
  }

  // MakeInputs stores "value" as a JSON string, which json_extract returns as text, so it compares
  // equal to the bound text. A node without the key gives NULL and does not match.
  bool HasValue(const std::string& type_name, Uuid org, const std::string& value) override {
    if (!has_value_) {
      has_value_ = Prepare("SELECT 1 FROM graph_nodes WHERE graph_node_org = ? AND type_name = ? AND "
                           "json_extract(\"properties\", '$.value') = ? LIMIT 1");
    }
    std::string key = org.String();
    sqlite3_bind_text(has_value_, 1, key.data(), -1, SQLITE_STATIC);
    sqlite3_bind_text(has_value_, 2, type_name.data(), -1, SQLITE_STATIC);
    sqlite3_bind_text(has_value_, 3, value.data(), -1, SQLITE_STATIC);
    int rc = sqlite3_step(has_value_);
    const bool found = rc == SQLITE_ROW;
    // LIMIT 1 means that the step after a hit reports the end, which is what Finish expects.
    // Without a hit, `rc` already holds the end or an error.
    if (found) rc = sqlite3_step(has_value_);
    Finish(has_value_, rc);
    return found;
  }

  void AddTenant(Uuid id, const std::string& name) override {
    // Every other column of a tenant has a default in the table.
    sqlite3_stmt* st = Prepare("INSERT INTO tenants (id, created_at, updated_at, name) VALUES (?, ?, ?, ?)");
    // ORDER BY created_at compares these times as text, so they are written in the sortable form.
    std::string key = id.String(), now = Time::Now().SortableUTC();
    sqlite3_bind_text(st, 1, key.data(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, now.data(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, now.data(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, name.data(), -1, SQLITE_STATIC);
    Done(st);
    sqlite3_finalize(st);
  }

  void ClearNodes() override { Exec("DELETE FROM graph_nodes"); }

  std::vector<Uuid> NodeIds() override {
    sqlite3_stmt* st = Prepare("SELECT id FROM graph_nodes ORDER BY id");
    std::vector<Uuid> ids;
    while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(Uuid::Parse(Text(st, 0)).value());
    sqlite3_finalize(st);
    return ids;
  }

 private:
  // The caller owns the result: it is either kept in a member for the destructor or finalized by
  // the method that asked for it. PERSISTENT hints to SQLite that the statement will be kept for
  // long.
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
        SQLITE_OK) {
      Fail(std::string("sqlite prepare: ") + sqlite3_errmsg(db_));
    }
    return st;
  }

  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message is SQLite's allocation, so it is copied first and then released with
      // sqlite3_free.
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      Fail("sqlite exec: " + msg + ": " + sql);
    }
  }

  void Finish(sqlite3_stmt* st, int rc) {
    // The error is read before the reset, while the connection still holds the message of the
    // failed step.
    if (rc != SQLITE_DONE) Fail(std::string("sqlite step: ") + sqlite3_errmsg(db_));
    sqlite3_reset(st);
    // A reset alone keeps the bindings; clearing them drops pointers to caller strings that are
    // about to go away.
    sqlite3_clear_bindings(st);
  }

  // For statements that return no rows: a row would count as a failure.
  void Done(sqlite3_stmt* st) { Finish(st, sqlite3_step(st)); }

  // Binds one new row's eleven values from parameter `at` on. The texts stay
  // alive only for this call: SQLite copies them (SQLITE_TRANSIENT).
  static void BindNode(sqlite3_stmt* st, int at, Uuid id, const NodeInput& in) {
    std::string key = id.String(), now = Time::Now().SortableUTC(), props = DumpJson(in.properties), org = in.org.String();
    auto text = [&](int i, const std::string& s) {
      sqlite3_bind_text64(st, at + i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    };
    // String literals live as long as the program, so these need no copy.
    auto literal = [&](int i, const char* s) { sqlite3_bind_text(st, at + i, s, -1, SQLITE_STATIC); };
    // The offsets 0 to 10 follow kInsertColumns; a change to that list has to be made here too.
    text(0, key);
    text(1, now);
    text(2, now);
    literal(3, "white");
    // SQLite has no boolean type; false is stored as 0, and ReadNode tests for non-zero.
    sqlite3_bind_int64(st, at + 4, 0);
    text(5, in.type_name);
    text(6, props);
    literal(7, "unknown");
    sqlite3_bind_int64(st, at + 8, 0);
    literal(9, "manual");
    text(10, org);
  }

  static std::string Text(sqlite3_stmt* st, int i) {
    // The text is fetched before its size, so that the byte count is that of the UTF-8 form. The
    // copy is needed because the pointer dies with the next step.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))) : std::string();
  }
  // Ask this before reading the column as text, since a conversion can leave the reported type
  // undefined.
  static bool Null(sqlite3_stmt* st, int i) { return sqlite3_column_type(st, i) == SQLITE_NULL; }
  static std::optional<std::string> OptText(sqlite3_stmt* st, int i) {
    if (Null(st, i)) return std::nullopt;
    return Text(st, i);
  }
  static Time TimeAt(sqlite3_stmt* st, int i) { return Time::ParseFlexible(Text(st, i)).value(); }
  static std::optional<Time> OptTime(sqlite3_stmt* st, int i) {
    if (Null(st, i)) return std::nullopt;
    return TimeAt(st, i);
  }
  static nlohmann::json JsonAt(sqlite3_stmt* st, int i) {
    if (Null(st, i)) return nullptr;
    return nlohmann::json::parse(Text(st, i));
  }

  // Reads the current row by position in kNodeColumns order, so the statement must stand on a row.
  static RawNode ReadNode(sqlite3_stmt* st) {
    RawNode n;
    n.id = Uuid::Parse(Text(st, 0)).value();
    n.created_at = TimeAt(st, 1);
    n.updated_at = TimeAt(st, 2);
    n.tlp = Text(st, 3);
    n.status = OptText(st, 4);
    n.archived = sqlite3_column_int64(st, 5) != 0;
    n.ns = OptText(st, 6);
    n.note = OptText(st, 7);
    n.type_name = Text(st, 8);
    n.properties = JsonAt(st, 9);
    n.first_observed = OptTime(st, 10);
    n.last_observed = OptTime(st, 11);
    n.labels = JsonAt(st, 12);
    n.semantic_label = OptText(st, 13);
    n.verdict = Text(st, 14);
    n.draft = sqlite3_column_int64(st, 15) != 0;
    n.source_system = Text(st, 16);
    return n;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_one_ = nullptr;
  sqlite3_stmt* insert_chunk_ = nullptr;
  // Rows that insert_chunk_ was prepared for; 0 while there is none.
  size_t chunk_rows_ = 0;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* latest_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  // Stays null until the first HasValue call.
  sqlite3_stmt* has_value_ = nullptr;
};

}  // namespace

std::unique_ptr<RawStore> OpenRawSqlite(const std::string& path, const std::string& ddl) {
  return std::make_unique<RawSqlite>(path, ddl);
}

}  // namespace nq::bench
