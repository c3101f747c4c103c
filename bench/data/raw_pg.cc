// The hand-written yardstick on PostgreSQL: libpq statements prepared once
// on the connection, text parameters (as the data layer's driver sends them).
#include "raw_store.h"

#include "core/json.h"
#include "data/driver/pg_values.h"

#include <libpq-fe.h>

#include <array>
#include <memory>

namespace nq::bench {

namespace {

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

// The eleven parameter texts of one new row; `values` points into `texts`.
struct NodeParams {
  // Order follows kInsertColumns, since parameters are matched to columns by position alone.
  std::array<std::string, kInsertColumnCount> texts;
  // Replaces all eleven strings, so pointers taken from `texts` before a call must be taken again
  // after it.
  void Fill(Uuid id, const NodeInput& in) {
    std::string now = Time::Now().UTC().RFC3339();
    texts = {id.String(), now, now, "white", "false", in.type_name, DumpJson(in.properties),
             "unknown", "false", "manual", in.org.String()};
  }
};

// Holds one connection for its whole life. The prepared statements live on the server under their
// names and belong to that connection, so the methods refer to them by name and keep no handle.
class RawPg : public RawStore {
 public:
  explicit RawPg(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) Fail(std::string("pg connect: ") + PQerrorMessage(conn_));
    std::string cols = kInsertColumns;
    Prepare("insert_one", "INSERT INTO graph_nodes (" + cols + ") VALUES " + ValuesList(1, kInsertColumnCount, true));
    Prepare("get", std::string("SELECT ") + kNodeColumns + " FROM graph_nodes WHERE id = $1");
    Prepare("latest", std::string("SELECT ") + kNodeColumns +
                          " FROM graph_nodes WHERE type_name = $1 AND graph_node_org = $2 ORDER BY created_at DESC "
                          "LIMIT $3");
  }

  ~RawPg() override { PQfinish(conn_); }

  // Opens no transaction, so the server commits each call by itself. The id is made here, which
  // spares the INSERT a RETURNING clause.
  Uuid Create(const NodeInput& in) override {
    Uuid id = Uuid::New();
    NodeParams p;
    p.Fill(id, in);
    const char* values[kInsertColumnCount];
    // libpq takes an array of C strings; these point into `p`, which has to stay alive and
    // unchanged until the statement has run.
    for (int i = 0; i < kInsertColumnCount; ++i) values[i] = p.texts[i].c_str();
    Check(RunPrepared("insert_one", kInsertColumnCount, values), PGRES_COMMAND_OK);
    return id;
  }

  // Inserts all rows in one transaction, `chunk` rows per statement: 2,500 rows with a chunk of
  // 1,000 make two full statements and a tail of 500. `chunk` must be at least 1, as the loop
  // advances by it, and at most 5957, since eleven parameters per row have to stay within 65535.
  void CreateChunked(const std::vector<NodeInput>& in, size_t chunk) override {
    // The prepared text has a fixed number of rows, so it only fits one chunk size. `chunk_rows_`
    // starts at 0, which makes the first call prepare it; later calls with the same size reuse it.
    if (chunk != chunk_rows_) {
      Prepare("insert_chunk", "INSERT INTO graph_nodes (" + std::string(kInsertColumns) + ") VALUES " +
                                  ValuesList(chunk, kInsertColumnCount, true));
      chunk_rows_ = chunk;
    }
    Simple("BEGIN");
    // Both buffers are sized once for a full chunk and reused by each round. `params` must not be
    // resized while `values` points into its strings.
    std::vector<NodeParams> params(chunk);
    std::vector<const char*> values(chunk * kInsertColumnCount);
    for (size_t start = 0; start < in.size(); start += chunk) {
      size_t n = std::min(chunk, in.size() - start);
      for (size_t i = 0; i < n; ++i) {
        params[i].Fill(Uuid::New(), in[start + i]);
        // Rows lie one after another in the flat array: row 2, column 3 lands at index 25, which
        // is parameter $26.
        for (int c = 0; c < kInsertColumnCount; ++c) values[i * kInsertColumnCount + c] = params[i].texts[c].c_str();
      }
      int count = static_cast<int>(n) * kInsertColumnCount;
      if (n == chunk) {
        Check(RunPrepared("insert_chunk", count, values.data()), PGRES_COMMAND_OK);
      } else {  // a short tail goes as its own statement
        // The prepared statement expects exactly `chunk` rows of parameters, so a shorter last
        // round needs SQL with its own row count.
        std::string sql = "INSERT INTO graph_nodes (" + std::string(kInsertColumns) + ") VALUES " +
                          ValuesList(n, kInsertColumnCount, true);
        Check(ResultPtr(PQexecParams(conn_, sql.c_str(), count, nullptr, values.data(), nullptr, nullptr, 0)),
              PGRES_COMMAND_OK);
      }
    }
    Simple("COMMIT");
  }

  // Same prepared statement as Create, but inside one transaction: the cost per node is a round
  // trip, not a commit.
  void CreateEach(const std::vector<NodeInput>& in) override {
    Simple("BEGIN");
    NodeParams p;
    const char* values[kInsertColumnCount];
    for (const auto& node : in) {
      p.Fill(Uuid::New(), node);
      // Fill has just assigned new strings, so the pointers are collected anew for every row.
      for (int i = 0; i < kInsertColumnCount; ++i) values[i] = p.texts[i].c_str();
      Check(RunPrepared("insert_one", kInsertColumnCount, values), PGRES_COMMAND_OK);
    }
    Simple("COMMIT");
  }

  // Expects the id to exist; anything but exactly one row ends the run through Fail.
  RawNode Get(Uuid id) override {
    std::string key = id.String();
    const char* values[1] = {key.c_str()};
    ResultPtr r = RunPrepared("get", 1, values);
    Check(r, PGRES_TUPLES_OK);
    if (PQntuples(r.get()) != 1) Fail("pg get: no row");
    return ReadNode(r.get(), 0);
  }

  std::vector<RawNode> Latest(const std::string& type_name, Uuid org, int limit) override {
    // Parameters travel as text, the limit included; the server converts them to the types the
    // statement needs.
    std::string key = org.String(), lim = std::to_string(limit);
    const char* values[3] = {type_name.c_str(), key.c_str(), lim.c_str()};
    ResultPtr r = RunPrepared("latest", 3, values);
    Check(r, PGRES_TUPLES_OK);
    std::vector<RawNode> out;
    int rows = PQntuples(r.get());
    out.reserve(rows);
    // ReadNode copies everything out of the result, so the nodes outlive `r`.
    for (int i = 0; i < rows; ++i) out.push_back(ReadNode(r.get(), i));
    return out;
  }

  // Tells whether the tenant has a node of this type whose properties hold `value` under the key
  // "value". A node without that key yields NULL from ->> and does not match.
  bool HasValue(const std::string& type_name, Uuid org, const std::string& value) override {
    // Prepared on first use, so stores that never ask do not pay for it.
    if (!has_value_) {
      Prepare("has_value", "SELECT 1 FROM graph_nodes WHERE graph_node_org = $1 AND type_name = $2 AND "
                           "(\"properties\" ->> 'value') = $3 LIMIT 1");
      has_value_ = true;
    }
    std::string key = org.String();
    // The order follows the SQL (org, type, value), not the argument list.
    const char* values[3] = {key.c_str(), type_name.c_str(), value.c_str()};
    ResultPtr r = RunPrepared("has_value", 3, values);
    Check(r, PGRES_TUPLES_OK);
    return PQntuples(r.get()) > 0;
  }

  void AddTenant(Uuid id, const std::string& name) override {
    // Every other column of a tenant has a default in the table.
    std::string key = id.String(), now = Time::Now().UTC().RFC3339();
    // `now` is passed twice, so created_at and updated_at start out equal.
    const char* values[4] = {key.c_str(), now.c_str(), now.c_str(), name.c_str()};
    Check(ResultPtr(PQexecParams(conn_, "INSERT INTO tenants (id, created_at, updated_at, name) VALUES ($1, $2, $3, $4)",
                                 4, nullptr, values, nullptr, nullptr, 0)),
          PGRES_COMMAND_OK);
  }

  // Removes the nodes only; the tenants stay, so new nodes can refer to them straight away.
  void ClearNodes() override { Simple("DELETE FROM graph_nodes"); }

  std::vector<Uuid> NodeIds() override {
    ResultPtr r(PQexec(conn_, "SELECT id FROM graph_nodes ORDER BY id"));
    Check(r, PGRES_TUPLES_OK);
    std::vector<Uuid> ids;
    for (int i = 0; i < PQntuples(r.get()); ++i) ids.push_back(Uuid::Parse(PQgetvalue(r.get(), i, 0)).value());
    return ids;
  }

 private:
  void Prepare(const char* name, const std::string& sql) {
    ResultPtr d(PQexec(conn_, (std::string("DEALLOCATE IF EXISTS ") + name).c_str()));
    Check(ResultPtr(PQprepare(conn_, name, sql.c_str(), 0, nullptr)), PGRES_COMMAND_OK);
  }

  // The null lengths and formats mean that every parameter is null-terminated text, and the final
  // 0 asks for text results, which the readers below rely on.
  ResultPtr RunPrepared(const char* name, int n, const char* const* values) {
    return ResultPtr(PQexecPrepared(conn_, name, n, values, nullptr, nullptr, 0));
  }

  // For commands that return no rows; a SELECT would come back as PGRES_TUPLES_OK and fail the
  // check.
  void Simple(const char* sql) { Check(ResultPtr(PQexec(conn_, sql)), PGRES_COMMAND_OK); }

  // libpq can return a null result, for example when out of memory, so that is tested first. The
  // message belongs to the connection, not the result, so check before sending the next command.
  void Check(const ResultPtr& r, ExecStatusType want) {
    if (!r || PQresultStatus(r.get()) != want) Fail(std::string("pg: ") + PQerrorMessage(conn_));
  }

  static bool Null(PGresult* r, int row, int col) { return PQgetisnull(r, row, col); }
  // A NULL column comes back as an empty string here; columns that may be NULL go through OptText
  // to keep the two apart.
  static std::string Text(PGresult* r, int row, int col) {
    return std::string(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
  }
  static std::optional<std::string> OptText(PGresult* r, int row, int col) {
    if (Null(r, row, col)) return std::nullopt;
    return Text(r, row, col);
  }
  static Time TimeAt(PGresult* r, int row, int col) {
    return data::driver::ParsePgTimestamp(PQgetvalue(r, row, col)).value();
  }
  static std::optional<Time> OptTime(PGresult* r, int row, int col) {
    if (Null(r, row, col)) return std::nullopt;
    return TimeAt(r, row, col);
  }
  // In text format PostgreSQL sends booleans as "t" or "f".
  static bool Bool(PGresult* r, int row, int col) { return PQgetvalue(r, row, col)[0] == 't'; }
  static nlohmann::json JsonAt(PGresult* r, int row, int col) {
    // SQL NULL becomes a JSON null, as parsing the empty text libpq gives for it would throw.
    if (Null(r, row, col)) return nullptr;
    return nlohmann::json::parse(PQgetvalue(r, row, col));
  }

  // Columns are read by position, so the numbers must follow kNodeColumns: a column added in the
  // middle of that list shifts every index after it.
  static RawNode ReadNode(PGresult* r, int row) {
    RawNode n;
    n.id = Uuid::Parse(PQgetvalue(r, row, 0)).value();
    n.created_at = TimeAt(r, row, 1);
    n.updated_at = TimeAt(r, row, 2);
    n.tlp = Text(r, row, 3);
    n.status = OptText(r, row, 4);
    n.archived = Bool(r, row, 5);
    n.ns = OptText(r, row, 6);
    n.note = OptText(r, row, 7);
    n.type_name = Text(r, row, 8);
    n.properties = JsonAt(r, row, 9);
    n.first_observed = OptTime(r, row, 10);
    n.last_observed = OptTime(r, row, 11);
    n.labels = JsonAt(r, row, 12);
    n.semantic_label = OptText(r, row, 13);
    n.verdict = Text(r, row, 14);
    n.draft = Bool(r, row, 15);
    n.source_system = Text(r, row, 16);
    return n;
  }

  // Owned; closed by the destructor, which also ends the prepared statements.
  PGconn* conn_;
  bool has_value_ = false;
  size_t chunk_rows_ = 0;
};

}  // namespace

// Connects and prepares before returning, so a bad connection string or a missing table shows up
// here as an exception.
std::unique_ptr<RawStore> OpenRawPostgres(const std::string& conninfo) { return std::make_unique<RawPg>(conninfo); }

}  // namespace nq::bench
