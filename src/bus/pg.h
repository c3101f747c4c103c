// A handle of a PostgreSQL database reached through libpq, for the message
// bus: it holds the connection string and a few idle connections, hands one
// connection to one caller at a time, and drops a connection that broke.
#pragma once

#include "core/error.h"
#include "core/mutex.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace nq::bus {

// The rows of one statement as text; a null cell is nullopt.
struct Rows {
  std::vector<std::vector<std::optional<std::string>>> rows;
  size_t size() const { return rows.size(); }
};

// One connection, used by one caller at a time.
class PgConn {
 public:
  explicit PgConn(pg_conn* c) : c_(c) {}
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // Runs one statement with text parameters ($1, $2, ...); a null pointer in
  // `params` is a SQL null.
  Result<Rows> Exec(const std::string& sql, const std::vector<const std::string*>& params = {});
  Result<Rows> Exec(const std::string& sql, std::initializer_list<std::string> params);
  // Several statements without parameters in one round trip (values written
  // in with Literal); the rows of the last one.
  Result<Rows> ExecScript(const std::string& sql);
  // The name of a prepared statement of `sql` on this connection, prepared
  // on first use (for statements run for every message: no planning each time).
  Result<std::string> Prepare(const std::string& sql);
  // Drops the prepared statements (after a failure: a table made again
  // invalidates them), to be prepared afresh.
  void ForgetPrepared();
  // The text as a quoted SQL literal, escaped by libpq for this connection.
  Result<std::string> Literal(std::string_view text);
  // The identifier quoted for SQL ("a""b").
  static std::string QuoteIdent(std::string_view id);
  bool Broken() const;

 private:
  Result<Rows> Collect(pg_result* r);
  pg_conn* c_;
  std::map<std::string, std::string> prepared_;  // statement text -> name
};

class PgDB {
 public:
  // Checks the connection string; connects to nothing yet.
  static Result<std::shared_ptr<PgDB>> Open(const std::string& dsn);
  ~PgDB();

  // Connects (or takes an idle connection) and runs a trivial statement.
  Error Ping();

  // A connection for the caller alone; give it back with Release.
  Result<std::unique_ptr<PgConn>> Acquire();
  // Keeps the connection for the next caller unless it broke or a
  // transaction was left open; closes it otherwise.
  void Release(std::unique_ptr<PgConn> c);

  // A connection borrowed for one scope.
  class Lease {
   public:
    Lease(PgDB& db, std::unique_ptr<PgConn> c) : db_(&db), c_(std::move(c)) {}
    Lease(Lease&& o) noexcept : db_(o.db_), c_(std::move(o.c_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (c_) db_->Release(std::move(c_));
    }
    PgConn* operator->() const { return c_.get(); }
    PgConn& operator*() const { return *c_; }

   private:
    PgDB* db_;
    std::unique_ptr<PgConn> c_;
  };
  Result<Lease> Borrow();

 private:
  explicit PgDB(std::string dsn) : dsn_(std::move(dsn)) {}
  std::string dsn_;
  nq::Mutex mu_;
  std::vector<std::unique_ptr<PgConn>> idle_ GUARDED_BY(mu_);
};

}  // namespace nq::bus
