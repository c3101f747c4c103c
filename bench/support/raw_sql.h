// The hand-written side of the service benchmarks: statements prepared once
// over sqlite3 or libpq, bound by position ($1, $2, ... in the text, which
// SQLite takes as named parameters numbered in order of first appearance) and
// stepped row by row; and the checks that turn a failed set-up step into an
// exception.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace nq::benchsql {

// Takes the Result by value so that the held value can be moved out to the caller. A failed open
// under the label "open" throws with the text "open: " followed by the error's message.
template <class T>
T Must(Result<T> r, const char* what) {
  if (!r.ok()) throw std::runtime_error(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}
// For calls that return just an Error, which tests true when it carries a failure.
inline void Must(Error e, const char* what) {
  if (e) throw std::runtime_error(std::string(what) + ": " + e.Message());
}

inline const Context& Ctx() {
  static const Context ctx = Context::Background();
  return ctx;
}

// One round is Text for the parameters, Step until it returns false, then Reset before binding
// again. Parameters count from 1, columns from 0, and Col is meaningful only after a Step that
// returned true.
class Stmt {
 public:
  virtual ~Stmt() = default;
  virtual Stmt& Text(int i, const std::string& v) = 0;
  virtual bool Step() = 0;
  virtual void Reset() = 0;
  virtual std::string Col(int i) const = 0;
  // Parses the column's text, so a NULL, which Col gives as "", makes std::stoll throw
  // std::invalid_argument.
  int64_t Int(int i) const { return std::stoll(Col(i)); }
};

// Statements keep the connection's bare handle, so destroy them before the Raw that prepared them:
// sqlite3_close refuses to close while a statement is not finalized.
class Raw {
 public:
  virtual ~Raw() = default;
  virtual std::unique_ptr<Stmt> Prepare(const std::string& sql) = 0;
  virtual void Exec(const std::string& sql) = 0;
};

class SqliteStmt : public Stmt {
 public:
  SqliteStmt(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db) + ": " + sql);
    }
  }
  ~SqliteStmt() override { sqlite3_finalize(s_); }
  Stmt& Text(int i, const std::string& v) override {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so v may be a temporary.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  bool Step() override {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("step: ") + sqlite3_errmsg(sqlite3_db_handle(s_)));
    return false;
  }
  void Reset() override {
    // A stepped statement must be reset before it takes new bindings. Resetting keeps the old
    // values, hence the separate clear, after which an unbound parameter is NULL.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  std::string Col(int i) const override {
    const auto* t = sqlite3_column_text(s_, i);
    return t ? reinterpret_cast<const char*>(t) : "";
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// A connection to an existing database file, set up as the data layer's
// driver sets up its own (busy timeout, foreign keys; the file is in WAL mode).
class SqliteRaw : public Raw {
 public:
  explicit SqliteRaw(const std::string& path) {
    // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new, empty database.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("open raw");
    }
    Exec("PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON");
  }
  ~SqliteRaw() override { sqlite3_close(db_); }
  std::unique_ptr<Stmt> Prepare(const std::string& sql) override { return std::make_unique<SqliteStmt>(db_, sql); }
  void Exec(const std::string& sql) override {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message belongs to SQLite, so it is copied before being freed, and freed before the
      // throw.
      std::string why = err ? err : "";
      sqlite3_free(err);
      throw std::runtime_error("exec: " + why);
    }
  }

 private:
  sqlite3* db_ = nullptr;
};

class PgStmt : public Stmt {
 public:
  PgStmt(PGconn* c, std::string name, const std::string& sql) : c_(c), name_(std::move(name)) {
    PGresult* r = PQprepare(c_, name_.c_str(), sql.c_str(), 0, nullptr);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) throw std::runtime_error(std::string("prepare: ") + PQerrorMessage(c_) + sql);
  }
  ~PgStmt() override { Reset(); }
  Stmt& Text(int i, const std::string& v) override {
    // Lets parameters be bound in any order: binding 3 first makes three slots, and a slot never
    // bound is sent as "", not NULL as in SqliteStmt.
    if (static_cast<int>(args_.size()) < i) args_.resize(static_cast<size_t>(i));
    args_[static_cast<size_t>(i - 1)] = v;
    return *this;
  }
  bool Step() override {
    // The first Step after a Reset runs the statement and fetches the whole result; later ones
    // just advance row_. Two rows give true, true, false, and a command without rows gives false
    // at once.
    if (!r_) {
      std::vector<const char*> values;
      for (const auto& a : args_) values.push_back(a.c_str());
      r_ = PQexecPrepared(c_, name_.c_str(), static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
      const auto st = PQresultStatus(r_);
      if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) throw std::runtime_error(PQerrorMessage(c_));
      row_ = -1;
    }
    return ++row_ < PQntuples(r_);
  }
  void Reset() override {
    if (r_) PQclear(r_);
    r_ = nullptr;
    args_.clear();
  }
  std::string Col(int i) const override { return PQgetvalue(r_, row_, i); }

 private:
  PGconn* c_;
  std::string name_;
  std::vector<std::string> args_;
  PGresult* r_ = nullptr;
  int row_ = -1;
};

class PgRaw : public Raw {
 public:
  explicit PgRaw(const std::string& conninfo) : c_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(c_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c_));
    PQsetNoticeProcessor(c_, [](void*, const char*) {}, nullptr);  // the drop's cascade notices
  }
  ~PgRaw() override { PQfinish(c_); }
  std::unique_ptr<Stmt> Prepare(const std::string& sql) override {
    // The server keeps a prepared name until the connection ends, as PgStmt does not deallocate
    // it, so each statement gets a new one: s1, s2 and so on.
    return std::make_unique<PgStmt>(c_, "s" + std::to_string(++n_), sql);
  }
  void Exec(const std::string& sql) override {
    PGresult* r = PQexec(c_, sql.c_str());
    const auto st = PQresultStatus(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(PQerrorMessage(c_));
  }

 private:
  PGconn* c_;
  int n_ = 0;
};

}  // namespace nq::benchsql
