/*
 * Builds the databases the data benchmarks run on and holds the data layer's side of the measured
 * operations. Each backend has four stores, one to read and one to write for the data layer and
 * the same for the raw driver, so writes do not change what the reads see. Backend opens a set on
 * first use, adds the same tenants to all four and fills the read stores; later calls return the
 * same set. CloseBackends closes and removes what was opened and belongs at the end.
 */
#include "bench_databases.h"

#include "data/gen/all.h"
#include "data/migrate/migrate.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

namespace nq::bench {

namespace {

const Context& Ctx() {
  static const Context ctx = Context::Background();
  return ctx;
}

template <class T>
T Must(Result<T> r, const std::string& what) {
  if (!r.ok()) Fail(what + ": " + r.error().Message());
  return std::move(*r);
}

void Must(const Error& e, const std::string& what) {
  if (e) Fail(what + ": " + e.Message());
}

// An empty variable counts as unset.
const char* PgDsn() {
  const char* dsn = std::getenv("NQ_TEST_PG_DSN");
  return dsn && *dsn ? dsn : nullptr;
}

// The hyphens go because the text becomes part of a schema name that is written without quotes.
// Twelve random characters keep runs on the same server or machine apart.
std::string UniqueSuffix() {
  std::string id = Uuid::New().String();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id.substr(0, 12);
}

// The statements of the data layer's migration of an empty SQLite database.
std::string SqliteDdl() {
  // WriteTo collects the migration's statements as text. The raw SQLite stores run that text and
  // so get the same tables and indexes as the data layer.
  auto c = Must(data::Client::Open("sqlite3", ":memory:"), "open sqlite");
  std::string ddl;
  Must(c.Schema().WriteTo(Ctx(), ddl), "sqlite migration plan");
  (void)c.Close();
  return ddl;
}

// NQ_BENCH_SHOW_SQL=1 logs every statement of the data layer's clients.
data::Client OpenMigrated(const std::string& driver, const std::string& dsn) {
  auto c = Must(data::Client::Open(driver, dsn), "open " + driver);
  Must(c.Schema().Create(Ctx()), "migrate " + driver);
  const char* show = std::getenv("NQ_BENCH_SHOW_SQL");
  // Only the first character is looked at. Debug is applied after the migration, so the
  // migration's own statements are not logged through it.
  return show && *show == '1' ? c.Debug() : c;
}

void AddTenants(BackendDbs& b) {
  // The ids are made once and used in all four stores, so a NodeInput naming one of them fits any
  // store. This must come before Seed, whose nodes refer to these tenants.
  for (int i = 0; i < 4; ++i) b.orgs.push_back(Uuid::New());
  for (const data::Client* c : {&b.data_read, &b.data_write}) {
    for (size_t i = 0; i < b.orgs.size(); ++i) {
      Must(c->Tenant().Create().SetID(b.orgs[i]).SetName("org-" + std::to_string(i)).Save(Ctx()), "tenant");
    }
  }
  for (RawStore* r : {b.raw_read.get(), b.raw_write.get()}) {
    for (size_t i = 0; i < b.orgs.size(); ++i) r->AddTenant(b.orgs[i], "org-" + std::to_string(i));
  }
}

void Seed(BackendDbs& b) {
  auto inputs = MakeInputs(kBulkRows, b.orgs);
  // Only the read stores are filled; the write stores hold nothing but the tenants. Both sides get
  // the same inputs in the same chunks of 1000.
  DataCreateBulk(b.data_read, inputs, 1000);
  b.raw_read->CreateChunked(inputs, 1000);
  // The ids are read back from each store separately, so a lookup uses ids that exist on its own
  // side.
  b.data_ids = Must(b.data_read.GraphNode().Query().IDs(Ctx()), "node ids");
  b.raw_ids = b.raw_read->NodeIds();
  if (b.data_ids.size() != kBulkRows || b.raw_ids.size() != kBulkRows) Fail("seeding left the wrong row count");
  // Shuffled so that lookups do not follow the order in which the ids came back. The generator
  // starts from a fixed seed.
  std::mt19937 rng(42);
  std::shuffle(b.data_ids.begin(), b.data_ids.end(), rng);
  std::shuffle(b.raw_ids.begin(), b.raw_ids.end(), rng);
}

std::unique_ptr<BackendDbs> OpenSqliteMemory() {
  auto b = std::make_unique<BackendDbs>();
  std::string ddl = SqliteDdl();
  // Each open of ":memory:" is a database of its own, so the four stores share nothing and the raw
  // ones need the DDL themselves.
  b->data_read = OpenMigrated("sqlite3", ":memory:");
  b->data_write = OpenMigrated("sqlite3", ":memory:");
  b->raw_read = OpenRawSqlite(":memory:", ddl);
  b->raw_write = OpenRawSqlite(":memory:", ddl);
  return b;
}

std::unique_ptr<BackendDbs> OpenSqliteWal() {
  auto b = std::make_unique<BackendDbs>();
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("nq-data-bench-" + UniqueSuffix());
  fs::create_directories(dir);
  std::string ddl = SqliteDdl();
  b->data_read = OpenMigrated("sqlite3", (dir / "data_read.db").string());
  b->data_write = OpenMigrated("sqlite3", (dir / "data_write.db").string());
  b->raw_read = OpenRawSqlite((dir / "raw_read.db").string(), ddl);
  b->raw_write = OpenRawSqlite((dir / "raw_write.db").string(), ddl);
  b->cleanup = [dir] { fs::remove_all(dir); };
  return b;
}

std::unique_ptr<BackendDbs> OpenPostgres() {
  const char* dsn = PgDsn();
  if (!dsn) Fail("NQ_TEST_PG_DSN is not set");
  auto b = std::make_unique<BackendDbs>();
  auto admin = Must(data::driver::Open("postgres", dsn), "open postgres");
  std::string prefix = "bench_" + UniqueSuffix() + "_";
  std::vector<std::string> schemas;
  // Creates a schema, notes it for the cleanup and returns a connection string that has it as
  // search path. The option is appended as keyword=value, so the DSN must have that form.
  auto in_schema = [&](const std::string& role) {
    std::string schema = prefix + role;
    Must(admin->Exec(Ctx(), "CREATE SCHEMA " + schema, {}), "create schema");
    schemas.push_back(schema);
    return std::string(dsn) + " options='-c search_path=" + schema + "'";
  };
  b->data_read = OpenMigrated("postgres", in_schema("data_read"));
  b->data_write = OpenMigrated("postgres", in_schema("data_write"));
  for (auto* raw : {&b->raw_read, &b->raw_write}) {
    // The data layer migrates the raw schema and disconnects before the raw store connects, so
    // both sides have the same tables.
    std::string conninfo = in_schema(raw == &b->raw_read ? "raw_read" : "raw_write");
    (void)OpenMigrated("postgres", conninfo).Close();
    *raw = OpenRawPostgres(conninfo);
  }
  // Made last because it copies the list of schemas, which is complete only once all four exist.
  b->cleanup = [admin, schemas] {
    for (const auto& s : schemas) (void)admin->Exec(Ctx(), "DROP SCHEMA IF EXISTS " + s + " CASCADE", {});
    (void)admin->Close();
  };
  return b;
}

std::map<std::string, std::unique_ptr<BackendDbs>>& Opened() {
  static std::map<std::string, std::unique_ptr<BackendDbs>> m;
  return m;
}

}  // namespace

std::vector<std::string> BackendNames() {
  std::vector<std::string> names = {"sqlite_mem", "sqlite_wal"};
  if (PgDsn()) names.push_back("postgres");
  return names;
}

BackendDbs& Backend(const std::string& name) {
  // A reference into the map, so assigning to it below stores the backend for later calls.
  auto& slot = Opened()[name];
  if (slot) return *slot;
  if (name == "sqlite_mem") {
    slot = OpenSqliteMemory();
  } else if (name == "sqlite_wal") {
    slot = OpenSqliteWal();
  } else if (name == "postgres") {
    slot = OpenPostgres();
  } else {
    Fail("unknown backend " + name);
  }
  slot->name = name;
  AddTenants(*slot);
  Seed(*slot);
  return *slot;
}

void CloseBackends() {
  // The stores close first, because the cleanup deletes their files or drops their schemas.
  for (auto& [name, b] : Opened()) {
    if (!b) continue;
    b->raw_read.reset();
    b->raw_write.reset();
    (void)b->data_read.Close();
    (void)b->data_write.Close();
    if (b->cleanup) b->cleanup();
  }
  // With the map empty, a later call of Backend would open and seed a new set.
  Opened().clear();
}

void DataCreate(const data::Client& c, const NodeInput& in) {
  auto r = c.GraphNode().Create().SetTypeName(in.type_name).SetProperties(in.properties).SetOrgID(in.org).Save(Ctx());
  if (!r.ok()) Fail("create: " + r.error().Message());
}

namespace {
data::GraphNodeCreate Builder(const data::GraphNodeClient& nodes, const NodeInput& in) {
  auto b = nodes.Create();
  b.SetTypeName(in.type_name).SetProperties(in.properties).SetOrgID(in.org);
  return b;
}
}  // namespace

// When all rows fit one chunk they go in a single bulk save. Otherwise one transaction spans the
// chunks, so either all rows are stored or none: 2,500 rows with a chunk of 1000 are saved as
// 1000, 1000 and 500. chunk must be above 0, or start would not advance.
void DataCreateBulk(const data::Client& c, const std::vector<NodeInput>& in, size_t chunk) {
  if (chunk >= in.size()) {
    std::vector<data::GraphNodeCreate> builders;
    builders.reserve(in.size());
    auto nodes = c.GraphNode();
    for (const auto& node : in) builders.push_back(Builder(nodes, node));
    Must(nodes.CreateBulk(std::move(builders)).Save(Ctx()), "create bulk");
    return;
  }
  auto tx = Must(c.BeginTx(Ctx()), "begin");
  auto nodes = tx->GraphNode();
  for (size_t start = 0; start < in.size(); start += chunk) {
    size_t end = std::min(in.size(), start + chunk);
    std::vector<data::GraphNodeCreate> builders;
    builders.reserve(end - start);
    for (size_t i = start; i < end; ++i) builders.push_back(Builder(nodes, in[i]));
    auto r = nodes.CreateBulk(std::move(builders)).Save(Ctx());
    if (!r.ok()) {
      (void)tx->Rollback();
      Fail("create bulk: " + r.error().Message());
    }
  }
  Must(tx->Commit(), "commit");
}

void DataGet(const data::Client& c, Uuid id) {
  auto r = c.GraphNode().Get(Ctx(), id);
  if (!r.ok()) Fail("get: " + r.error().Message());
}

size_t DataLatest(const data::Client& c, const std::string& type_name, Uuid org, int limit) {
  namespace gn = data::graphnode;
  // The tenant is matched through the node's Org relation and not by a column named here. The
  // result may hold fewer than limit rows, and the count lets the caller check it.
  auto r = c.GraphNode()
               .Query()
               .Where(gn::TypeName(type_name))
               .Where(gn::Org.HasWith({data::tenant::ID(org)}))
               .Order(gn::CreatedAt.Desc())
               .Limit(limit)
               .All(Ctx());
  if (!r.ok()) Fail("query: " + r.error().Message());
  return r->size();
}

// The delete has no condition and takes the nodes of all tenants. The tenants stay, so new nodes
// can be added right after.
void DataClearNodes(const data::Client& c) { Must(c.GraphNode().Delete().Exec(Ctx()), "clear"); }

}  // namespace nq::bench
