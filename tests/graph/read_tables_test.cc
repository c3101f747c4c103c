// Each cached read and each tagged graph read declares the tables its
// statements read (graph/read_cache.h, graph/read_generation.h), and the
// generation's triggers watch exactly those. This runs every declared read
// as its callers do, cold and warm, and asks SQLite (its authorizer, while
// preparing each statement sent) which tables the statements read: one that
// is not declared fails, as would a declared read that nothing runs.
#include "data/client.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/graph_schema.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/must.h"
#include "data/sql_log.h"
#include "graph/edge_store.h"
#include "graph/membership.h"
#include "graph/neighbourhood.h"
#include "graph/node_counts.h"
#include "graph/node_degrees.h"
#include "graph/node_store.h"
#include "graph/read_cache.h"
#include "graph/read_generation.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <unistd.h>

namespace nq::graph {
namespace {


// The tables SQLite reports a statement reads or writes (outside trigger
// bodies), or the preparing error.
std::set<std::string> TablesOf(sqlite3* db, const std::string& sql, std::string& error) {
  // SQLite calls the authorizer while it compiles a statement, so the tables are known without
  // running it: nothing is stepped, no argument needs binding, and a write statement sent here
  // changes no row.
  std::set<std::string> tables;
  sqlite3_set_authorizer(
      db,
      [](void* out, int action, const char* a, const char*, const char*, const char* trigger) {
        // For these four actions the first string is the table name. A table whose rows are used
        // without any column value, as in a count, is still reported as SQLITE_READ, with an empty
        // column name.
        const bool table_action = action == SQLITE_READ || action == SQLITE_INSERT || action == SQLITE_UPDATE ||
                                  action == SQLITE_DELETE;
        // The last argument names the innermost trigger or view behind an access and is null for
        // the statement's own, so tables touched only inside a trigger do not count against a
        // read.
        if (table_action && a && !trigger) static_cast<std::set<std::string>*>(out)->insert(a);
        return SQLITE_OK;
      },
      &tables);
  sqlite3_stmt* st = nullptr;
  // The message is copied into the string before finalize, because SQLite owns its text and later
  // calls on the connection may replace it. A failed prepare leaves st null, which finalize
  // accepts.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) error = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  // The callback holds a pointer to the local set, while the connection outlives this call; left
  // installed, the next prepare would write through a dangling pointer.
  sqlite3_set_authorizer(db, nullptr, nullptr);
  return tables;
}

// The statement texts of a logging client's lines.
std::vector<std::string> StatementTexts(const data::testing::SqlLog& log) {
  std::vector<std::string> out;
  for (const auto& line : log.Statements()) {
    // The 6 is the length of "query=". Searching for " args=" from the right keeps a statement
    // that itself contains that text whole: "query=SELECT 1 args=[]" gives "SELECT 1". Without
    // arguments the rest of the line is taken.
    const size_t from = line.find("query=") + 6, to = line.rfind(" args=");
    out.push_back(line.substr(from, to == std::string::npos ? std::string::npos : to - from));
  }
  return out;
}

// Gives each test its own database file with one row or more in the tables the reads go through,
// plus a second, raw connection to the same file that only compiles statements.
class ReadTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and a fresh UUID keep tests that run at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("nq-read-tables-" + std::to_string(::getpid()) + "-" + Uuid::New().String());
    std::filesystem::create_directories(dir_);
    const std::string file = (dir_ / "nq.db").string();
    client_ = data::Client::Open("sqlite3", file).value();
    ASSERT_FALSE(client_.Schema().Create(ctx_));
    ASSERT_FALSE(EnsureNodeCounts(ctx_, client_));
    ASSERT_FALSE(EnsureNodeDegrees(ctx_, client_));
    ASSERT_FALSE(EnsureReadGenerations(ctx_, client_));
    // Opened after the schema is in place: a read-only open does not create the file, and
    // preparing a statement fails if its tables do not exist.
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &raw_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);

    tenant_ = Must(client_.Tenant().Create().SetName("acme").Save(ctx_))->ID;
    const Uuid other = Must(client_.Tenant().Create().SetName("other").Save(ctx_))->ID;
    const Uuid user = Must(client_.User()
                               .Create()
                               .SetEmail("ana@example.com")
                               .SetUsername("ana")
                               .SetFirstName("Ana")
                               .SetLastName("Lopes")
                               .SetEnabled(true)
                               .SetSessionExpire(Time::Now())
                               .SetPassword("secret")
                               .SetTenantID(tenant_)
                               .Save(ctx_))
                          ->ID;
    const Uuid ring = Must(client_.Consortium().Create().SetName("ring").SetSlug("ring").SetDescription("").Save(ctx_))->ID;
    Must(client_.ConsortiumMembership()
             .Create()
             .SetConsortiumID(ring)
             .SetTenantID(tenant_)
             .SetJoinedAt(Time::Now())
             .SetRevokedAt(Time())
             .Save(ctx_));
    Must(client_.GraphSchema().Create().SetTenantID(tenant_).Save(ctx_));
    // Makes a node owned by tenant t, and puts it in the consortium when shared is set. All nodes
    // have the same type and creator, so a filter on "hbi" matches each of them.
    auto node = [&](const Uuid& t, bool shared) {
      auto b = client_.GraphNode().Create().SetTypeName("hbi").SetTLP("white").SetOrgID(t).SetCreatedByID(user);
      if (shared) b.SetConsortiumID(ring);
      return Must(b.Save(ctx_))->ID;
    };
    node_ = node(tenant_, false);
    // One end belongs to the viewer's tenant, the other to a different tenant that shares it
    // through the ring, so reads from node_ meet both kinds of neighbour.
    const Uuid end = node(tenant_, false), shared = node(other, true);
    for (const Uuid& to : {end, shared}) {
      // edge_ is overwritten on each pass and ends up as the edge to the shared node.
      edge_ = Must(client_.GraphEdge()
                       .Create()
                       .SetTypeName("related-to")
                       .SetTLP("white")
                       .SetOrgID(tenant_)
                       .SetFromNodeID(node_)
                       .SetToNodeID(to)
                       .Save(ctx_))
                  ->ID;
    }
  }

  void TearDown() override {
    // TearDown runs even when an ASSERT stopped SetUp early, so raw_ may still be null. Both
    // connections are closed before the directory goes.
    if (raw_) sqlite3_close(raw_);
    (void)client_.Close();
    std::filesystem::remove_all(dir_);
  }

  // Runs `read` on a logging client over the database, cold and then warm
  // (one cache for both), and checks the tables of every statement sent.
  void Check(const CachedRead& declared, const std::function<void(const data::Client&, ReadRowCache&)>& read) {
    SCOPED_TRACE(declared.name);
    data::testing::SqlLog log;
    // Only statements sent through this client are logged; what a run does through client_ itself
    // stays out of the check.
    const data::Client logged = log.Over(client_);
    ReadRowCache rows;
    read(logged, rows);
    read(logged, rows);
    std::set<std::string> allowed(declared.tables.begin(), declared.tables.end());
    // The generation's own rows, which a warm read checks.
    for (const char* t : {"graph_read_generation", "graph_answer_generation", "sqlite_master", "pragma_schema_version"}) {
      allowed.insert(t);
    }
    const auto statements = StatementTexts(log);
    // A run that sent nothing would pass the loop below without checking anything.
    EXPECT_FALSE(statements.empty());
    for (const auto& sql : statements) {
      std::string error;
      // The check goes one way: a table read but not declared fails, while a declared table that
      // no statement reads is not reported.
      for (const auto& t : TablesOf(raw_, sql, error)) EXPECT_TRUE(allowed.count(t)) << t << " read by: " << sql;
      // A statement that does not compile may have reported only some of its tables, so it counts
      // as a failure too.
      EXPECT_EQ(error, "") << sql;
    }
  }

  Viewer Plain() const { return {tenant_, {}, "red"}; }

  Context ctx_ = Context::Background();
  std::filesystem::path dir_;
  data::Client client_;
  sqlite3* raw_ = nullptr;
  Uuid tenant_, node_, edge_;
};

TEST_F(ReadTablesTest, EveryDeclaredReadReadsOnlyItsTables) {
  using Run = std::function<void(const data::Client&, ReadRowCache&)>;
  // As the routes read: through the cache, the viewer's memberships with it.
  auto as_viewer = [&](const data::Client& db, ReadRowCache& rows, auto read) {
    // The callback gets the viewer and the cache to read with; r carries the outcome of the read,
    // whose type differs between runs, hence the generic parameter.
    auto [v, r] = ReadAsViewer(ctx_, db, &rows, tenant_, "red", [&](const Viewer& viewer, ReadCache& c) {
      return read(viewer, c);
    });
    EXPECT_TRUE(r.ok()) << r.error().Message();
  };
  const std::map<std::string, Run> runs = {
      {"memberships",
       [&](const data::Client& db, ReadRowCache& rows) {
         // Each call builds a new ReadCache over the shared rows, so the second call starts as a
         // separate read that finds what the first one left.
         ReadCache c(&rows, db);
         c.Start(ctx_);
         EXPECT_EQ(Must(CachedMemberships(ctx_, db, tenant_, c)).size(), 1u);
       }},
      {"active version",
       [&](const data::Client& db, ReadRowCache& rows) {
         ReadCache c(&rows, db);
         c.Start(ctx_);
         (void)Must(CachedActiveVersionMark(ctx_, db, tenant_, c));
       }},
      {"owners",
       [&](const data::Client& db, ReadRowCache& rows) {
         // Loaded through client_ to keep this query out of the log. The node comes without its
         // owners, which LoadOwners must then fill in.
         auto n = Must(client_.GraphNode().Query().Where(data::graphnode::ID(node_)).Only(ctx_));
         ReadCache c(&rows, db);
         c.Start(ctx_);
         ASSERT_FALSE(c.LoadOwners(ctx_, {n.get()}));
         EXPECT_TRUE(n->Edges.Org && n->Edges.CreatedBy);
       }},
      {"node",
       [&](const data::Client& db, ReadRowCache& rows) {
         as_viewer(db, rows, [&](const Viewer& v, ReadCache& c) { return GetNode(ctx_, db, v, node_, &c); });
       }},
      {"node list",
       [&](const data::Client& db, ReadRowCache& rows) {
         NodeFilter f;
         f.type_name = "hbi";
         f.limit = 1;  // a full page: the total is counted too
         as_viewer(db, rows, [&](const Viewer& v, ReadCache& c) { return ListNodesSearch(ctx_, db, v, f, &c); });
       }},
      {"neighbours",
       [&](const data::Client& db, ReadRowCache& rows) {
         as_viewer(db, rows, [&](const Viewer& v, ReadCache& c) { return GetNodeNeighbors(ctx_, db, v, node_, &c); });
       }},
      {"edge list",
       [&](const data::Client& db, ReadRowCache&) {
         Viewer v = Plain();
         // Sent through the logging client, so the membership tables must be among those declared
         // for this read as well.
         v.consortia = Must(consortium::ActiveConsortiumIDs(ctx_, db, tenant_));
         EdgeFilter f;
         f.limit = 1;
         // An empty page could mean that later statements of the read were skipped.
         EXPECT_FALSE(Must(ListEdges(ctx_, db, v, f)).items.empty());
       }},
      {"edge",
       [&](const data::Client& db, ReadRowCache&) {
         Viewer v = Plain();
         v.consortia = Must(consortium::ActiveConsortiumIDs(ctx_, db, tenant_));
         (void)Must(GetEdge(ctx_, db, v, edge_));
       }},
  };
  for (const auto* reads : {&CachedReads(), &TaggedReads()}) {
    for (const auto& declared : *reads) {
      // Runs are matched by the declared name, so renaming a declaration means renaming its key
      // above.
      auto it = runs.find(declared.name);
      if (it == runs.end()) {
        // Not fatal, so one pass names every declaration that lacks a run.
        ADD_FAILURE() << "no run of the declared read " << declared.name;
        continue;
      }
      Check(declared, it->second);
    }
  }
}

// The check itself sees a table a statement reads beyond its declaration.
TEST_F(ReadTablesTest, AnUndeclaredTableIsSeen) {
  std::string error;
  // tenants appears only in the join condition, with no column selected, and must still be found.
  const auto tables = TablesOf(raw_, "SELECT n.id FROM graph_nodes n JOIN tenants t ON t.id = n.graph_node_org", error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(tables, (std::set<std::string>{"graph_nodes", "tenants"}));
}

}  // namespace
}  // namespace nq::graph
