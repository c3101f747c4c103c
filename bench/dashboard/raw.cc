/*
 * Runs plain SQL over sqlite3 or libpq behind the one Raw interface, so a benchmark can issue the
 * same statement to either backend. An opener returns a connected object; Query binds text
 * arguments and calls back once per row, while Exec takes statements without arguments and drops
 * their rows. A failed connection or statement goes to Die and ends the process, so callers get no
 * error to check.
 */
#include "raw.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace nq::bench {

void Die(const std::string& what) {
  std::fprintf(stderr, "dashboard_bench: %s\n", what.c_str());
  std::exit(1);
}

namespace {

class RawSqlite : public Raw {
 public:
  explicit RawSqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("open " + path);
    // The data client works on the same file, so a lock it holds is waited for, up to ten seconds,
    // before a statement fails.
    sqlite3_busy_timeout(db_, 10000);
    // The mode is stored in the database file and so holds for its other connections too. Readers
    // and a writer then do not block each other.
    Exec("PRAGMA journal_mode=WAL");
  }
  ~RawSqlite() override { sqlite3_close(db_); }
  bool postgres() const override { return false; }
  void Exec(const std::string& sql) override {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) Die(sql + ": " + (err ? err : ""));
  }
  void Query(const std::string& sql, const std::vector<std::string>& args,
             const std::function<void(const RawRow&)>& each) override {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) Die(sql + ": " + sqlite3_errmsg(db_));
    // SQLite counts parameters from 1. SQLITE_STATIC makes no copy of the text, which works
    // because args outlives the statement.
    for (size_t i = 0; i < args.size(); ++i) sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_STATIC);
    RawRow row;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const int n = sqlite3_column_count(st);
      // The row is reused, so it is reset to nulls first; otherwise a null column would keep the
      // previous row's value.
      row.assign(n, std::nullopt);
      for (int c = 0; c < n; ++c) {
        if (sqlite3_column_type(st, c) == SQLITE_NULL) continue;
        row[c] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)), sqlite3_column_bytes(st, c));
      }
      each(row);
    }
    // The loop also ends on an error, and only SQLITE_DONE means that all rows were read.
    if (rc != SQLITE_DONE) Die(sql + ": " + sqlite3_errmsg(db_));
    sqlite3_finalize(st);
  }

 private:
  sqlite3* db_ = nullptr;
};

class RawPostgres : public Raw {
 public:
  explicit RawPostgres(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) Die(std::string("connect: ") + PQerrorMessage(conn_));
  }
  ~RawPostgres() override { PQfinish(conn_); }
  bool postgres() const override { return true; }
  void Exec(const std::string& sql) override {
    PGresult* r = PQexec(conn_, sql.c_str());
    // A statement that returns rows counts as a success too.
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
      Die(sql + ": " + PQerrorMessage(conn_));
    }
    PQclear(r);
  }
  void Query(const std::string& sql, const std::vector<std::string>& args,
             const std::function<void(const RawRow&)>& each) override {
    std::string text;
    int n = 0;
    // libpq numbers its parameters: "a = ? AND b >= ?" becomes "a = $1 AND b >= $2". Quotes are
    // not looked at, so the SQL must not hold a "?" inside a literal.
    for (char ch : sql) {
      if (ch == '?') {
        text += "$" + std::to_string(++n);
      } else {
        text += ch;
      }
    }
    std::vector<const char*> values;
    for (const auto& a : args) values.push_back(a.c_str());
    // No types are given, so the server infers them from the context; the last 0 asks for results
    // as text.
    PGresult* r = PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) Die(text + ": " + PQerrorMessage(conn_));
    RawRow row;
    for (int i = 0; i < PQntuples(r); ++i) {
      row.assign(PQnfields(r), std::nullopt);
      for (int c = 0; c < PQnfields(r); ++c) {
        if (!PQgetisnull(r, i, c)) row[c] = std::string(PQgetvalue(r, i, c), PQgetlength(r, i, c));
      }
      each(row);
    }
    PQclear(r);
  }

 private:
  PGconn* conn_;
};

}  // namespace

std::unique_ptr<Raw> OpenRawSqlite(const std::string& path) { return std::make_unique<RawSqlite>(path); }
std::unique_ptr<Raw> OpenRawPostgres(const std::string& conninfo) { return std::make_unique<RawPostgres>(conninfo); }

}  // namespace nq::bench
