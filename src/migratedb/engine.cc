/*
 * Copies tables from a SQLite file into PostgreSQL with COPY and checks each copy by checksum.
 * ReadConverted streams converted source rows, which are written as COPY text and hashed;
 * TargetSum reads the target back and hashes it through a matching canonical form. Row hashes are
 * added up, so row order does not matter. Each table, and each deferred column filled later by
 * BackfillDeferred, is committed together with its progress row, from which ReadProgress tells
 * what is done. Source::Ping must run before the reads for them to share one snapshot.
 */
#include "migratedb/engine.h"

#include "core/strings.h"
#include "core/time.h"
#include "migratedb/convert.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>

namespace nq::migratedb {

using data::driver::Bytes;
using data::driver::Cell;

namespace {

// Quotes a name for both databases by doubling inner quotes: a"b becomes "a""b". Names cannot be
// bound as parameters, so statements built here pass them through this.
std::string Ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The order is that of t.columns. ReadConverted relies on it to match result column i with
// t.columns[i], and CopyTable to match the fields it writes with the COPY column list.
std::string ColumnList(const data::TableDesc& t) {
  std::string out;
  for (const auto& c : t.columns) out += (out.empty() ? "" : ", ") + Ident(c.name);
  return out;
}

bool IsDeferred(const std::vector<std::string>& deferred, const std::string& col) {
  return std::find(deferred.begin(), deferred.end(), col) != deferred.end();
}

// ---- Row hashes: FNV-1a over the columns' canonical texts, mixed once more.

struct RowHash {
  uint64_t h = 1469598103934665603ULL;
  void Byte(unsigned char b) {
    h ^= b;
    h *= 1099511628211ULL;
  }
  void Add(std::string_view s) {
    for (unsigned char c : s) Byte(c);
    // Ends each value, so that the columns "ab", "c" and "a", "bc" do not feed the same bytes to
    // the hash.
    Byte(0x1f);
  }
  // A null adds one byte more than an empty text, which is the terminator alone, so the two hash
  // differently.
  void Null() {
    Byte(0x1e);
    Byte(0x1f);
  }
  // Row hashes are summed into a table checksum, so the bits are spread once more before the
  // addition. h itself is left unchanged.
  uint64_t Finish() const {
    uint64_t z = h + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

// The shortest digits that read back as the same double, so equal doubles give equal text on both
// sides: 3.0 gives "3". The special values are spelled as PostgreSQL accepts them.
std::string Shortest(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // to_chars writes no terminating zero; r.ptr marks the end of the text.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// JSON with every number as a double and keys sorted, so the target's jsonb
// text and the source's text compare alike.
void CanonJson(const nlohmann::json& j, std::string& out) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      // The default object type of nlohmann::json iterates in key order, so the order in which the
      // keys were written has no effect.
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += nlohmann::json(it.key()).dump();
        out += ':';
        CanonJson(it.value(), out);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < j.size(); ++i) {
        if (i) out += ',';
        CanonJson(j[i], out);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // 1, 1.0 and 1e0 all come out as "1". Integers beyond 2^53 may lose digits here, in the same
      // way on both sides.
      out += Shortest(j.get<double>());
      return;
    default:
      // The replace handler keeps dump from throwing on bytes that are not valid UTF-8.
      out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

std::string CanonJsonText(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  // Parsing is told not to throw. Text that is not JSON is compared as it stands.
  if (j.is_discarded()) return std::string(text);
  std::string out;
  CanonJson(j, out);
  return out;
}

// A time at whole microseconds (PostgreSQL's precision), rounded half up.
int64_t Micros(const Time& t) {
  // Rounding may carry into the next second: with 999999500 nanoseconds the second term is
  // 1000000000 / 1000, a full 1000000 microseconds.
  return t.Unix() * 1000000 + (static_cast<int64_t>(t.Nanosecond()) + 500) / 1000;
}

// Booleans are written as COPY output shows them and times as whole microseconds since 1970, the
// number TargetSum selects for a time column. A null gives an empty text, so HashSourceRow handles
// nulls before coming here.
std::string CellText(const Cell& c) {
  if (const auto* s = std::get_if<std::string>(&c)) return *s;
  if (const auto* b = std::get_if<Bytes>(&c)) return std::string(b->begin(), b->end());
  if (const auto* i = std::get_if<int64_t>(&c)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&c)) return Shortest(*d);
  if (const auto* b = std::get_if<bool>(&c)) return *b ? "t" : "f";
  if (const auto* t = std::get_if<Time>(&c)) return std::to_string(Micros(*t));
  return {};
}

// The canonical text of a converted source value (what the target will give back).
std::string SourceCanon(data::Kind kind, const Cell& c) {
  // Must agree with TargetCanon kind by kind. A change to one side alone makes the comparison in
  // CopyTable fail for rows that were copied correctly.
  switch (kind) {
    case data::Kind::Json: return CanonJsonText(CellText(c));
    case data::Kind::Uuid: return strings::Lower(CellText(c));
    case data::Kind::Bytes: return strings::Hex(CellText(c));
    case data::Kind::Float64:
      // SQLite may hand back an integer or a text for a float column. Both are turned into a
      // double first, so an integer 3 and the target's 3 both read "3".
      if (const auto* i = std::get_if<int64_t>(&c)) return Shortest(static_cast<double>(*i));
      if (const auto* s = std::get_if<std::string>(&c)) return Shortest(std::strtod(s->c_str(), nullptr));
      return CellText(c);
    default: return CellText(c);
  }
}

// The canonical text of a value as the target's COPY output gives it.
std::string TargetCanon(data::Kind kind, std::string text) {
  switch (kind) {
    case data::Kind::Json: return CanonJsonText(text);
    case data::Kind::Uuid: return strings::Lower(text);
    // A bytea in hex form starts with \x, which is cut off to leave the bare digits SourceCanon
    // produces. Any other form is hexed here.
    case data::Kind::Bytes: return text.rfind("\\x", 0) == 0 ? text.substr(2) : strings::Hex(text);
    case data::Kind::Float64: return Shortest(std::strtod(text.c_str(), nullptr));
    default: return text;
  }
}

// ---- COPY text format.

void AppendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    // A raw tab or newline would end the field or the row, and a lone backslash would start an
    // escape. Escaping the backslash also keeps a text that reads \N from being taken for a null.
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
}

// Writes one field without its separator; CopyTable adds the tabs and newlines. The cell's own
// type decides the form, and kind matters only in telling binary columns from text ones.
void AppendCopyValue(std::string& out, data::Kind kind, const Cell& c) {
  if (std::holds_alternative<std::monostate>(c)) {
    out += "\\N";
  } else if (const auto* b = std::get_if<bool>(&c)) {
    out += *b ? 't' : 'f';
  } else if (const auto* i = std::get_if<int64_t>(&c)) {
    out += std::to_string(*i);
  } else if (const auto* d = std::get_if<double>(&c)) {
    out += Shortest(*d);
  } else if (const auto* t = std::get_if<Time>(&c)) {
    int64_t us = Micros(*t);
    // Division truncates toward zero, so negative times are rounded down by hand to keep the
    // fraction positive: us = -1 gives sec = -1 and frac = 999999, written as 1969-12-31
    // 23:59:59.999999.
    int64_t sec = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
    int64_t frac = us - sec * 1000000;
    Time::Civil cv = Time::FromUnix(sec).UTC().ToCivil();
    out += fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}+00", cv.year, cv.month, cv.day, cv.hour,
                       cv.minute, cv.second, frac);
  } else if (const auto* bytes = std::get_if<Bytes>(&c)) {
    std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (kind == data::Kind::Bytes) {
      // Two backslashes and an x go on the wire; COPY reads the pair as one backslash, which
      // leaves the \x that starts a hex bytea.
      out += "\\\\x";
      out += strings::Hex(raw);
    } else {
      AppendEscaped(out, raw);
    }
  } else if (const auto* s = std::get_if<std::string>(&c)) {
    if (kind == data::Kind::Bytes) {
      out += "\\\\x";
      out += strings::Hex(*s);
    } else {
      AppendEscaped(out, *s);
    }
  }
}

// Splits one COPY output line into its fields (nullopt for \N).
std::vector<std::optional<std::string>> ParseCopyLine(std::string_view line) {
  std::vector<std::optional<std::string>> out;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    std::string_view f = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    // Compared before unescaping: a real text \N arrives as \\N, does not match, and is unescaped
    // to \N below.
    if (f == "\\N") {
      out.emplace_back(std::nullopt);
    } else {
      std::string v;
      v.reserve(f.size());
      for (size_t i = 0; i < f.size(); ++i) {
        // A backslash at the very end of a field has nothing to escape and is kept.
        if (f[i] != '\\' || i + 1 == f.size()) {
          v += f[i];
          continue;
        }
        char n = f[++i];
        switch (n) {
          case 'n': v += '\n'; break;
          case 'r': v += '\r'; break;
          case 't': v += '\t'; break;
          case 'b': v += '\b'; break;
          case 'f': v += '\f'; break;
          case 'v': v += '\v'; break;
          default: v += n;
        }
      }
      out.emplace_back(std::move(v));
    }
    // The last field has no tab after it. An empty line therefore yields one empty field, not
    // none.
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return out;
}

// Reduces libpq's message to its first line without the "ERROR:  " prefix. The text is copied, so
// the result may be cleared afterwards but not before the call.
std::string PgMessage(pg_conn* conn, PGresult* r = nullptr) {
  std::string m = r ? PQresultErrorMessage(r) : PQerrorMessage(conn);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  if (m.rfind("ERROR:  ", 0) == 0) m = m.substr(8);
  if (size_t nl = m.find('\n'); nl != std::string::npos) m.resize(nl);
  return m;
}

// Reads one cell of the current row of `st`.
Cell ReadCell(sqlite3_stmt* st, int i) {
  // The type is asked of the value, not the column, because SQLite may store different types in
  // one column. It is read before any column call that could convert the value.
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return Cell(static_cast<int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT: return Cell(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      // The length is taken after the text call, so it is the size of the UTF-8 form, and zero
      // bytes inside the text are kept.
      return Cell(std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
      // An empty blob comes back as a null pointer with size 0, which makes empty Bytes and not a
      // null cell.
      return Cell(Bytes(p, p + sqlite3_column_bytes(st, i)));
    }
    default: return Cell();
  }
}

// Owns one prepared statement for a scope. Check ok() before stepping; after a failed prepare the
// handle is null and finalizing it does nothing. It must be gone before the database is closed.
class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql) { rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

// Streams the converted rows of a table: `each` gets the converted cells.
Error ReadConverted(sqlite3* db, const data::TableDesc& t, const std::vector<std::string>& deferred,
                    const std::function<Error(const std::vector<Cell>&)>& each) {
  Stmt st(db, fmt::format("SELECT {} FROM {}", ColumnList(t), Ident(t.name)));
  if (!st.ok()) return Errorf("read: {}", sqlite3_errmsg(db));
  // One buffer is reused for every row, so a callback must copy whatever it wants to keep past its
  // return.
  std::vector<Cell> row(t.columns.size());
  while (true) {
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Errorf("read: {}", sqlite3_errmsg(db));
    for (size_t i = 0; i < t.columns.size(); ++i) {
      const auto& col = t.columns[i];
      if (IsDeferred(deferred, col.name)) {
        // Deferred columns are handed on as nulls. CopyTable so writes \N for them, and
        // BackfillDeferred sets the real values later.
        row[i] = Cell();
        continue;
      }
      auto v = ConvertValue(col.kind, ReadCell(st.get(), static_cast<int>(i)));
      if (!v.ok()) return Errorf("column {}: {}", Quote(col.name), v.error().Message());
      row[i] = std::move(*v);
    }
    // An error from the callback ends the read at once and is returned as it is.
    if (Error e = each(row)) return e;
  }
  return Error();
}

uint64_t HashSourceRow(const data::TableDesc& t, const std::vector<std::string>& deferred, const std::vector<Cell>& row) {
  RowHash h;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    // Skipped and not hashed as null, since TargetSum leaves these columns out of its query too.
    // The checksum therefore stays the same when the backfill fills them.
    if (IsDeferred(deferred, t.columns[i].name)) continue;
    if (std::holds_alternative<std::monostate>(row[i])) {
      h.Null();
    } else {
      h.Add(SourceCanon(t.columns[i].kind, row[i]));
    }
  }
  return h.Finish();
}

}  // namespace

// Padded to 16 digits: 255 becomes 00000000000000ff. ReadProgress parses the text back in base 16.
std::string ChecksumText(uint64_t c) { return fmt::format("{:016x}", c); }

// IF NOT EXISTS keeps the rows of an earlier run, so it can be resumed. The primary key on item is
// what the ON CONFLICT clause of UpsertProgress needs.
std::string CreateProgressTableStatement() {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (item text PRIMARY KEY, row_count bigint NOT NULL DEFAULT 0, "
      "checksum text NOT NULL DEFAULT '', note text NOT NULL DEFAULT '')",
      kProgressTable);
}
std::string DropProgressTableStatement() { return fmt::format("DROP TABLE IF EXISTS {}", kProgressTable); }

// ---- Source.

Result<std::unique_ptr<Source>> Source::Open(const std::string& path) {
  std::error_code ec;
  const std::string file = std::filesystem::absolute(path, ec).string();
  if (ec) return NewError(ec.message());
  // A serve holds its lock exclusively for its life; held shared here, no serve
  // starts on the file while it is read.
  int lock_fd = ::open((file + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  bool served = false;
  // LOCK_NB makes the attempt return at once when another process holds the lock. A lock file that
  // cannot be opened leaves lock_fd at -1 and served false; it is not created here.
  if (lock_fd >= 0 && ::flock(lock_fd, LOCK_SH | LOCK_NB) != 0) {
    served = true;
    ::close(lock_fd);
    lock_fd = -1;
  }
  struct stat st {};
  const bool journal = ::stat((file + "-wal").c_str(), &st) == 0 || ::stat((file + "-journal").c_str(), &st) == 0;
  std::string uri = "file:";
  // Everything outside the plain path characters is percent-encoded, so a space becomes %20. A
  // bare ? or # would end the path inside the URI.
  for (unsigned char c : file) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) {
      uri += static_cast<char>(c);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  // Without a log or journal, everything is in the file: read it as it is,
  // making no log or index beside it.
  uri += journal || served ? "?mode=ro" : "?mode=ro&immutable=1";
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which must be closed. The message belongs to that
    // handle, so it is copied first.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    if (lock_fd >= 0) ::close(lock_fd);
    return NewError(msg);
  }
  // A read that meets a lock of another connection is retried for up to 5000 milliseconds before
  // it fails as busy.
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<Source>(new Source(db, lock_fd));
}

// Ends the read transaction Ping began; without one the ROLLBACK fails and is ignored. Closing the
// descriptor last keeps the shared lock until the database is closed.
Source::~Source() {
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// BEGIN alone takes no snapshot, hence the count that follows it in the same string. Call it once:
// a second BEGIN inside the open transaction is an error.
Error Source::Ping() {
  // The read transaction starts at the first read and holds the snapshot
  // until the source is closed.
  char* err = nullptr;
  if (sqlite3_exec(db_, "PRAGMA query_only = 1; BEGIN; SELECT count(*) FROM sqlite_master", nullptr, nullptr,
                   &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return NewError(msg);
  }
  return Error();
}

Error Source::CheckHasSchema(const std::vector<data::TableDesc>& tables) {
  for (const auto& t : tables) {
    Stmt st(db_, "SELECT name FROM pragma_table_info(?)");
    if (!st.ok()) return NewError(sqlite3_errmsg(db_));
    sqlite3_bind_text(st.get(), 1, t.name.c_str(), -1, SQLITE_TRANSIENT);
    std::set<std::string> have;
    while (sqlite3_step(st.get()) == SQLITE_ROW)
      have.insert(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0)));
    if (have.empty()) {
      return Errorf(
          "the source has no table {} of this version's schema: start this version's `serve` on it once, then run "
          "migrate-db again",
          Quote(t.name));
    }
    for (const auto& c : t.columns) {
      if (!have.count(c.name)) {
        return Errorf(
            "the source's table {} has no column {} of this version's schema: start this version's `serve` on it "
            "once, then run migrate-db again",
            Quote(t.name), Quote(c.name));
      }
    }
  }
  return Error();
}

Result<TableSum> Source::Sum(const data::TableDesc& t, const std::vector<std::string>& deferred) {
  TableSum sum;
  Error e = ReadConverted(db_, t, deferred, [&](const std::vector<Cell>& row) {
    sum.rows++;
    // Unsigned addition wraps and does not depend on order, which is why the SELECT needs no ORDER
    // BY.
    sum.checksum += HashSourceRow(t, deferred, row);
    return Error();
  });
  if (e) return e;
  return sum;
}

// ---- Target.

Result<std::unique_ptr<Target>> Target::Connect(const std::vector<std::pair<std::string, std::string>>& params) {
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params) {
    // An empty value is left out, so libpq falls back to its own default for that key.
    if (v.empty()) continue;
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  // libpq finds the end of both arrays by a null entry. The pointers borrow from params, which
  // outlives the call.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  pg_conn* c = PQconnectdbParams(keys.data(), values.data(), 0);
  if (!c || PQstatus(c) != CONNECTION_OK) {
    // After a failed connection the object still exists and holds the message, so it is read
    // before PQfinish frees it.
    std::string msg = c ? PgMessage(c) : "out of memory";
    PQfinish(c);
    return NewError(msg);
  }
  auto t = std::unique_ptr<Target>(new Target(c));
  // Times read back in UTC, in the ISO form.
  if (Error e = t->Exec("SET TimeZone = 'UTC'; SET DateStyle = 'ISO'")) return e;
  return t;
}

Target::~Target() { PQfinish(conn_); }

// Sends the string as a simple query, so it may hold several statements, as in Connect. Result
// rows are dropped; Rows is for reading them.
Error Target::Exec(const std::string& sql) {
  PGresult* r = PQexec(conn_, sql.c_str());
  auto st = PQresultStatus(r);
  Error e;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) e = NewError(PgMessage(conn_, r));
  PQclear(r);
  return e;
}

Result<std::vector<std::vector<std::string>>> Target::Rows(const std::string& sql,
                                                           const std::vector<std::string>& params) {
  std::vector<const char*> vals;
  // Parameters go as text with no types given, so the server infers them from the statement; where
  // it cannot, the SQL needs a cast, as in BackfillDeferred.
  for (const auto& p : params) vals.push_back(p.c_str());
  PGresult* r = PQexecParams(conn_, sql.c_str(), static_cast<int>(vals.size()), nullptr, vals.data(), nullptr,
                             nullptr, 0);
  if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK) {
    Error e = NewError(PgMessage(conn_, r));
    PQclear(r);
    return e;
  }
  std::vector<std::vector<std::string>> out;
  for (int i = 0; i < PQntuples(r); ++i) {
    std::vector<std::string> row;
    // A null comes back from PQgetvalue as an empty text and cannot be told apart from one here.
    for (int j = 0; j < PQnfields(r); ++j) row.emplace_back(PQgetvalue(r, i, j));
    out.push_back(std::move(row));
  }
  PQclear(r);
  return out;
}

std::string Target::RoleName() {
  auto rows = Rows("SELECT current_user");
  // A failed query yields the placeholder, so callers get a printable name in either case.
  return rows.ok() && !rows->empty() ? (*rows)[0][0] : std::string("<role>");
}

Result<Progress> ReadProgress(Target& t) {
  Progress p;
  auto rows = t.Rows(fmt::format("SELECT item, row_count, checksum, note FROM {}", kProgressTable));
  if (!rows.ok()) return Wrap(rows.error(), "reading the progress table: ");
  for (const auto& r : *rows) {
    // Any row sets found, even when no table has been finished yet.
    p.found = true;
    const std::string& item = r[0];
    if (item == "run") {
      p.fk_mode = r[3];
    } else if (item.rfind("table:", 0) == 0) {
      TableSum s;
      s.rows = std::stoll(r[1]);
      s.checksum = std::stoull(r[2], nullptr, 16);
      // The prefix is cut off: "table:users" gives the key "users". Only these rows have their
      // checksum parsed; UpsertProgress is given an empty one for the others.
      p.tables[item.substr(6)] = s;
    } else if (item.rfind("backfill:", 0) == 0) {
      // The key has the form "table.column", the same that BackfillDeferred looks up in done.
      p.backfilled[item.substr(9)] = true;
    }
  }
  return p;
}

namespace {

std::string UpsertProgress(const std::string& item, int64_t rows, const std::string& checksum,
                           const std::string& note) {
  // Makes a string literal by doubling single quotes: it's becomes 'it''s'.
  auto lit = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  };
  return fmt::format(
      "INSERT INTO {} (item, row_count, checksum, note) VALUES ({}, {}, {}, {}) ON CONFLICT (item) DO UPDATE SET "
      "row_count = EXCLUDED.row_count, checksum = EXCLUDED.checksum, note = EXCLUDED.note",
      kProgressTable, lit(item), rows, lit(checksum), lit(note));
}

}  // namespace

// The mode is stored in the note column, from which ReadProgress takes it back as fk_mode.
Error RecordRun(Target& t, const std::string& fk_mode) { return t.Exec(UpsertProgress("run", 0, "", fk_mode)); }

Result<int64_t> TenantCount(Target& t) {
  auto rows = t.Rows("SELECT count(*) FROM tenants");
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return NewError("no row");
  return std::stoll((*rows)[0][0]);
}

// Finds out by trying, since the server refuses this setting to roles without the right. Call it
// outside a transaction: a refused SET would abort an open one.
bool CanDisableFKChecks(Target& t) {
  if (t.Exec("SET session_replication_role = replica")) return false;
  (void)t.Exec("SET session_replication_role = origin");
  return true;
}

Result<TableSum> TargetSum(Target& t, const data::TableDesc& table, const std::vector<std::string>& deferred) {
  std::vector<const data::ColumnDesc*> cols;
  std::string select;
  for (const auto& c : table.columns) {
    if (IsDeferred(deferred, c.name)) continue;
    cols.push_back(&c);
    if (!select.empty()) select += ", ";
    if (c.kind == data::Kind::Time) {
      // Gives microseconds since 1970 as an integer, the form CellText has for a time, so no date
      // text has to be parsed.
      select += fmt::format("CAST(EXTRACT(EPOCH FROM {}) * 1000000 AS bigint)", Ident(c.name));
    } else {
      select += Ident(c.name);
    }
  }
  // With every column deferred the query still has to return one row per table row. cols stays
  // empty, so the 1 is not hashed and each row gets the hash HashSourceRow gives for no columns.
  if (cols.empty()) select = "1";
  TableSum sum;
  PGresult* r = PQexec(t.conn(), fmt::format("COPY (SELECT {} FROM {}) TO STDOUT", select, Ident(table.name)).c_str());
  if (PQresultStatus(r) != PGRES_COPY_OUT) {
    Error e = Errorf("reading back: {}", PgMessage(t.conn(), r));
    PQclear(r);
    return e;
  }
  PQclear(r);
  char* buf = nullptr;
  int n;
  // Each call returns one whole row in a buffer libpq allocated. ParseCopyLine copies the fields,
  // so the buffer can be freed right after it.
  while ((n = PQgetCopyData(t.conn(), &buf, 0)) > 0) {
    auto fields = ParseCopyLine(std::string_view(buf, static_cast<size_t>(n)));
    PQfreemem(buf);
    RowHash h;
    for (size_t i = 0; i < cols.size() && i < fields.size(); ++i) {
      if (!fields[i]) {
        h.Null();
      } else {
        h.Add(TargetCanon(cols[i]->kind, std::move(*fields[i])));
      }
    }
    sum.rows++;
    sum.checksum += h.Finish();
  }
  Error e;
  // The connection takes no new command until PQgetResult has returned null, so the results are
  // drained even after an error and the first error is kept.
  while (PGresult* rr = PQgetResult(t.conn())) {
    if (PQresultStatus(rr) != PGRES_COMMAND_OK && !e) e = Errorf("reading back: {}", PgMessage(t.conn(), rr));
    PQclear(rr);
  }
  if (n == -2 && !e) e = Errorf("reading back: {}", PgMessage(t.conn()));
  if (e) return e;
  return sum;
}

// Copies one table in a single transaction: count what is there, stream the rows, read the target
// back, record progress, commit. Any failure before the commit rolls back both the rows and the
// progress entry, so a table listed as done was copied and compared in full.
Result<int64_t> CopyTable(Source& src, Target& dst, const data::TableDesc& t, const std::vector<std::string>& deferred,
                          bool checks_off) {
  if (Error e = dst.Exec("BEGIN")) return e;
  auto fail = [&](Error e) -> Error {
    (void)dst.Exec("ROLLBACK");
    return e;
  };
  if (checks_off) {
    // SET LOCAL ends with the transaction, so the checks are back on after either COMMIT or
    // ROLLBACK.
    if (Error e = dst.Exec("SET LOCAL session_replication_role = replica")) return fail(Wrap(e, "disable fk triggers: "));
  }
  // Rows the target held before (a forced run): counted out of the comparison.
  TableSum before;
  {
    auto rows = dst.Rows(fmt::format("SELECT count(*) FROM {}", Ident(t.name)));
    if (!rows.ok()) return fail(rows.error());
    // The full read-back is done only when rows exist; for an empty table before stays at zero.
    if (std::stoll((*rows)[0][0]) > 0) {
      auto s = TargetSum(dst, t, deferred);
      if (!s.ok()) return fail(s.error());
      before = *s;
    }
  }
  PGresult* r = PQexec(dst.conn(), fmt::format("COPY {} ({}) FROM STDIN", Ident(t.name), ColumnList(t)).c_str());
  if (PQresultStatus(r) != PGRES_COPY_IN) {
    Error e = Errorf("prepare insert: {}", PgMessage(dst.conn(), r));
    PQclear(r);
    return fail(e);
  }
  PQclear(r);
  TableSum sent;
  std::string buf;
  buf.reserve(1 << 20);
  bool send_failed = false;
  // Sends whole rows only, as it is called between rows. After a failed send the buffer is no
  // longer sent and the connection's results are left to tell why.
  auto flush = [&]() {
    if (buf.empty() || send_failed) return;
    if (PQputCopyData(dst.conn(), buf.data(), static_cast<int>(buf.size())) != 1) send_failed = true;
    buf.clear();
  };
  Error read_err = ReadConverted(src.db(), t, deferred, [&](const std::vector<Cell>& row) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) buf += '\t';
      AppendCopyValue(buf, t.columns[i].kind, row[i]);
    }
    buf += '\n';
    sent.rows++;
    // Hashed from the same converted cells that were just written, so the comparison covers
    // escaping, transfer and the server's own parsing.
    sent.checksum += HashSourceRow(t, deferred, row);
    if (buf.size() >= (1 << 20)) flush();
    return Error();
  });
  if (!read_err) flush();
  // A non-null message makes the server fail the COPY, so a source that broke off halfway does not
  // count as a complete load.
  PQputCopyEnd(dst.conn(), read_err ? "source read failed" : nullptr);
  Error copy_err;
  while (PGresult* rr = PQgetResult(dst.conn())) {
    if (PQresultStatus(rr) != PGRES_COMMAND_OK && !copy_err) {
      std::string msg = PgMessage(dst.conn(), rr);
      const char* context = PQresultErrorField(rr, PG_DIAG_CONTEXT);
      long line = 0;
      if (context) {
        if (const char* l = std::strstr(context, ", line ")) line = std::strtol(l + 7, nullptr, 10);
      }
      copy_err = line > 0 ? Errorf("insert row {}: {}", line, msg) : Errorf("insert: {}", msg);
    }
    PQclear(rr);
  }
  // Tested first: after a read error the COPY fails too, but only because it was told to, and the
  // cause is the read error.
  if (read_err) return fail(read_err);
  if (copy_err) return fail(copy_err);
  // What the target now holds must be what was read, row for row.
  auto after = TargetSum(dst, t, deferred);
  if (!after.ok()) return fail(after.error());
  // Checksums are sums modulo 2^64, so subtracting the earlier sum leaves the sum of the new rows,
  // even if the addition wrapped.
  TableSum got{after->rows - before.rows, after->checksum - before.checksum};
  if (!(got == sent)) {
    return fail(Errorf("check: the target holds {} new row(s) with checksum {}, the source {} with checksum {}",
                       got.rows, ChecksumText(got.checksum), sent.rows, ChecksumText(sent.checksum)));
  }
  if (Error e = dst.Exec(UpsertProgress("table:" + t.name, sent.rows, ChecksumText(sent.checksum), ""))) {
    return fail(Wrap(e, "recording progress: "));
  }
  if (Error e = dst.Exec("COMMIT")) return Wrap(e, "commit: ");
  return sent.rows;
}

// Fills the columns that CopyTable wrote as nulls, one transaction per column, matching rows by
// primary key. The rows must already be in the target: an UPDATE that matches nothing is no error.
// The key check comes before the list is looked at, so a composite key is refused even when
// nothing is deferred.
Error BackfillDeferred(Source& src, Target& dst, const data::TableDesc& t, const std::vector<std::string>& deferred,
                       const std::map<std::string, bool>& done) {
  if (t.primary_key.size() != 1) {
    return Errorf("table {} has a composite primary key; cannot backfill deferred foreign keys", Quote(t.name));
  }
  const std::string& pk = t.primary_key[0];
  auto col_of = [&](const std::string& name) -> const data::ColumnDesc* {
    for (const auto& c : t.columns)
      if (c.name == name) return &c;
    return nullptr;
  };
  const data::ColumnDesc* pkc = col_of(pk);
  if (!pkc) return Errorf("table {} has no column {}", Quote(t.name), Quote(pk));
  // Parameters inside VALUES have no column to take a type from and would count as text, which
  // PostgreSQL does not compare with a uuid or bigint key.
  auto cast = [](const data::ColumnDesc& c) -> std::string {
    switch (c.kind) {
      case data::Kind::Uuid: return "::uuid";
      case data::Kind::Json: return "::jsonb";
      case data::Kind::Int:
      case data::Kind::Int64:
      case data::Kind::Uint32: return "::bigint";
      default: return "";
    }
  };
  for (const std::string& col : deferred) {
    // Finished in an earlier run: its progress row was committed together with the values.
    if (done.count(t.name + "." + col)) continue;
    const data::ColumnDesc* cc = col_of(col);
    if (!cc) continue;
    if (Error e = dst.Exec("BEGIN")) return e;
    auto fail = [&](Error e) -> Error {
      (void)dst.Exec("ROLLBACK");
      return e;
    };
    // Nulls are left out because the copy already wrote null there.
    Stmt st(src.db(), fmt::format("SELECT {}, {} FROM {} WHERE {} IS NOT NULL", Ident(pk), Ident(col), Ident(t.name),
                                  Ident(col)));
    if (!st.ok()) return fail(NewError(sqlite3_errmsg(src.db())));
    std::vector<std::string> params;
    auto run_batch = [&]() -> Error {
      if (params.empty()) return Error();
      std::string values;
      for (size_t i = 0; i < params.size(); i += 2) {
        // params holds key and value in turn, so i steps by two and placeholders count from 1: i =
        // 0 gives ($1, $2), i = 2 gives ($3, $4), each with its cast.
        values += fmt::format("{}(${}{}, ${}{})", i ? ", " : "", i + 1, cast(*pkc), i + 2, cast(*cc));
      }
      auto rows = dst.Rows(fmt::format("UPDATE {} AS t SET {} = v.c FROM (VALUES {}) AS v(k, c) WHERE t.{} = v.k",
                                       Ident(t.name), Ident(col), values, Ident(pk)),
                           params);
      // Emptied before the result is checked, so the next batch starts again at $1.
      params.clear();
      if (!rows.ok()) return rows.error();
      return Error();
    };
    int64_t filled = 0;
    while (true) {
      int rc = sqlite3_step(st.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(NewError(sqlite3_errmsg(src.db())));
      auto k = ConvertValue(pkc->kind, ReadCell(st.get(), 0));
      if (!k.ok()) return fail(k.error());
      auto v = ConvertValue(cc->kind, ReadCell(st.get(), 1));
      if (!v.ok()) return fail(v.error());
      std::string ks, vs;
      // Going through the COPY form gives keys and values the same text the copy wrote, times and
      // binary values included.
      AppendCopyValue(ks, pkc->kind, *k);
      AppendCopyValue(vs, cc->kind, *v);
      // The COPY form of a plain value is its text form but for the escapes.
      auto unescape = [](std::string s) {
        auto f = ParseCopyLine(s);
        return f.empty() || !f[0] ? std::string() : *f[0];
      };
      params.push_back(unescape(ks));
      params.push_back(unescape(vs));
      ++filled;
      // Two entries per row, so a batch is 500 rows. This also keeps the statement well below the
      // protocol's limit of 65535 parameters.
      if (params.size() >= 1000) {
        if (Error e = run_batch()) return fail(e);
      }
    }
    if (Error e = run_batch()) return fail(e);
    // Written in the same transaction as the updates, so an interrupted column leaves no entry and
    // is done again from the start.
    if (Error e = dst.Exec(UpsertProgress("backfill:" + t.name + "." + col, filled, "", ""))) return fail(e);
    if (Error e = dst.Exec("COMMIT")) return e;
  }
  return Error();
}

// Counts child rows whose foreign key points at no parent. This matters after a copy with checks
// off, since the server does not check those rows afterwards. A null key refers to nothing and is
// not counted.
Result<std::vector<Dangling>> CountDangling(Target& t, const std::vector<const data::TableDesc*>& tables) {
  std::vector<Dangling> out;
  for (const data::TableDesc* table : tables) {
    for (const auto& fk : table->foreign_keys) {
      if (fk.ref_table.empty()) continue;
      auto rows = t.Rows(fmt::format(
          "SELECT count(*) FROM {} AS c WHERE c.{} IS NOT NULL AND NOT EXISTS (SELECT 1 FROM {} AS p WHERE p.{} = "
          "c.{})",
          Ident(table->name), Ident(fk.column), Ident(fk.ref_table), Ident(fk.ref_column), Ident(fk.column)));
      if (!rows.ok()) return rows.error();
      int64_t n = std::stoll((*rows)[0][0]);
      // Only keys with at least one such row are reported, so an empty result means no dangling
      // references were found.
      if (n > 0) out.push_back({table->name, fk.column, fk.ref_table, n});
    }
  }
  return out;
}

}  // namespace nq::migratedb
