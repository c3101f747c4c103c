/*
 * Runs SQL over libpq and turns each result into text rows or an error. PgDB hands out
 * connections, the most recently returned idle one first, and Release decides whether one is kept.
 * While lent out, a connection belongs to its borrower and is used without a lock; the idle list
 * is what callers share, under mu_. Statements, whichever call runs them, end in Collect, which
 * frees the libpq result.
 */
#include "bus/pg.h"

#include <libpq-fe.h>

#include <mutex>

namespace nq::bus {

namespace {
constexpr size_t kMaxIdle = 4;

std::string ConnError(pg_conn* c) {
  // libpq gives a null connection when it cannot allocate one, hence the fixed text. Its own
  // messages end in a newline, which the loop cuts off.
  std::string m = c ? PQerrorMessage(c) : "out of memory";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}
}  // namespace

PgConn::~PgConn() {
  if (c_) PQfinish(c_);
}

// An open or failed transaction counts as broken too: Release then closes the connection instead
// of lending the next caller somebody else's transaction.
bool PgConn::Broken() const { return PQstatus(c_) != CONNECTION_OK || PQtransactionStatus(c_) != PQTRANS_IDLE; }

std::string PgConn::QuoteIdent(std::string_view id) {
  std::string out = "\"";
  for (char ch : id) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

Result<Rows> PgConn::Exec(const std::string& sql, std::initializer_list<std::string> params) {
  std::vector<const std::string*> p;
  // Pointers into the list are enough, since its elements live until this call returns.
  for (const auto& s : params) p.push_back(&s);
  return Exec(sql, p);
}

Result<std::string> PgConn::Literal(std::string_view text) {
  char* q = PQescapeLiteral(c_, text.data(), text.size());
  if (!q) return NewError(ConnError(c_));
  std::string out(q);
  PQfreemem(q);
  return out;
}

Result<std::string> PgConn::Prepare(const std::string& sql) {
  if (auto it = prepared_.find(sql); it != prepared_.end()) return it->second;
  // The number is unused because entries leave the map only all together, in ForgetPrepared: with
  // two statements known, the next is nq_bus_3. A failed PREPARE is not recorded, so the next call
  // tries it again.
  std::string name = "nq_bus_" + std::to_string(prepared_.size() + 1);
  if (Error e = Exec("PREPARE " + name + " AS " + sql).error()) return e;
  prepared_.emplace(sql, name);
  return name;
}

void PgConn::ForgetPrepared() {
  if (prepared_.empty()) return;
  (void)Exec("DEALLOCATE ALL");
  prepared_.clear();
}

// PQexec, because PQexecParams accepts a single statement only.
Result<Rows> PgConn::ExecScript(const std::string& sql) { return Collect(PQexec(c_, sql.c_str())); }

Result<Rows> PgConn::Exec(const std::string& sql, const std::vector<const std::string*>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto* p : params) values.push_back(p ? p->c_str() : nullptr);
  // The null type list lets the server infer each parameter's type; the closing 0 asks for results
  // as text, which Collect relies on.
  return Collect(PQexecParams(c_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                              nullptr, 0));
}

// Takes ownership of `r` and clears it on both paths, after copying what it needs. Any status but
// the two successes is an error, an empty query included.
Result<Rows> PgConn::Collect(pg_result* r) {
  if (!r) return NewError(ConnError(c_));
  ExecStatusType st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string m = PQresultErrorMessage(r);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    PQclear(r);
    return NewError(m.empty() ? ConnError(c_) : m);
  }
  Rows out;
  const int n = PQntuples(r), cols = PQnfields(r);
  out.rows.resize(n);
  for (int i = 0; i < n; ++i) {
    out.rows[i].reserve(cols);
    for (int j = 0; j < cols; ++j) {
      // PQgetvalue gives an empty string for a null cell as well, so null has to be asked for
      // separately.
      if (PQgetisnull(r, i, j)) {
        out.rows[i].emplace_back(std::nullopt);
      } else {
        out.rows[i].emplace_back(std::string(PQgetvalue(r, i, j), PQgetlength(r, i, j)));
      }
    }
  }
  PQclear(r);
  return out;
}

Result<std::shared_ptr<PgDB>> PgDB::Open(const std::string& dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (!opts) {
    std::string m = err ? err : "invalid connection string";
    if (err) PQfreemem(err);
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return NewError(m);
  }
  PQconninfoFree(opts);
  return std::shared_ptr<PgDB>(new PgDB(dsn));
}

PgDB::~PgDB() = default;

Result<std::unique_ptr<PgConn>> PgDB::Acquire() {
  {
    // The lock ends with this block, so a slow connect below does not hold up other callers.
    nq::MutexLock l(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  pg_conn* c = PQconnectdb(dsn_.c_str());
  if (!c || PQstatus(c) != CONNECTION_OK) {
    std::string m = ConnError(c);
    if (c) PQfinish(c);
    return NewError(m);
  }
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);  // "already exists, skipping" and the like
  return std::make_unique<PgConn>(c);
}

void PgDB::Release(std::unique_ptr<PgConn> c) {
  if (!c || c->Broken()) return;
  nq::MutexLock l(mu_);
  // With four connections already idle, this one is closed when `c` is destroyed.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
}

// The lease keeps a plain pointer to this PgDB, so it must end before the PgDB does.
Result<PgDB::Lease> PgDB::Borrow() {
  auto c = Acquire();
  if (!c.ok()) return c.error();
  return Lease(*this, std::move(*c));
}

Error PgDB::Ping() {
  auto c = Borrow();
  if (!c.ok()) return c.error();
  auto r = (*c)->Exec("SELECT 1");
  return r.ok() ? Error() : r.error();
}

}  // namespace nq::bus
