// The graph reads' cache of memberships, tenants, creators and active
// versions: whatever another connection writes (typed or raw SQL) shows on the
// very next read, a dropped trigger switches the cache off, the cached answers
// are the uncached ones byte for byte, and the bound holds by evicting the
// least recently used rows one at a time. PostgreSQL keeps no cache and reads
// the same. The answers' tags move with the same writes on both databases,
// and every cached or tagged read reads only the tables it declares.
#include "data/data_fixture.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/graph_schema.h"
#include "data/gen/graph_schema_version.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/sql_log.h"
#include "graph/edge_store.h"
#include "consortium/membership.h"
#include "graph/neighbourhood.h"
#include "graph/node_store.h"
#include "graph/read_cache.h"
#include "api/graph/views.h"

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
  std::set<std::string> tables;
  sqlite3_set_authorizer(
      db,
      [](void* out, int action, const char* a, const char*, const char*, const char* trigger) {
        const bool table_action = action == SQLITE_READ || action == SQLITE_INSERT || action == SQLITE_UPDATE ||
                                  action == SQLITE_DELETE;
        if (table_action && a && !trigger) static_cast<std::set<std::string>*>(out)->insert(a);
        return SQLITE_OK;
      },
      &tables);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) error = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_set_authorizer(db, nullptr, nullptr);
  return tables;
}

// The statement texts of a logging client's lines.
std::vector<std::string> StatementTexts(const data::testing::SqlLog& log) {
  std::vector<std::string> out;
  for (const auto& line : log.Statements()) {
    const size_t from = line.find("query=") + 6, to = line.rfind(" args=");
    out.push_back(line.substr(from, to == std::string::npos ? std::string::npos : to - from));
  }
  return out;
}

class ReadCacheTest : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!pg()) {
      // A file, so that a second connection pool writes beside the reads.
      (void)client_.Close();
      dir_ = std::filesystem::temp_directory_path() / ("nq-read-cache-" + std::to_string(::getpid()) + "-" +
                                                      Uuid::New().String());
      std::filesystem::create_directories(dir_);
      const std::string file = (dir_ / "nq.db").string();
      client_ = data::Client::Open("sqlite3", file).value();
      if (Error e = client_.Schema().Create(ctx_)) FAIL() << e.Message();
      writer_ = data::Client::Open("sqlite3", file).value();
    }
    if (Error e = client_.Schema().Create(ctx_, MigrationOptions())) FAIL() << e.Message();
    tenant_ = Must(client_.Tenant().Create().SetName("acme").Save(ctx_))->ID;
    other_ = Must(client_.Tenant().Create().SetName("other").Save(ctx_))->ID;
    user_ = Must(client_.User()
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
    consortium_ = Must(client_.Consortium().Create().SetName("ring").SetSlug("ring").SetDescription("").Save(ctx_))->ID;
    schema_ = Must(client_.GraphSchema().Create().SetTenantID(tenant_).Save(ctx_))->ID;
    node_ = Node(tenant_, std::nullopt);
    end_ = Node(tenant_, std::nullopt);
    shared_ = Node(other_, consortium_);
    for (const Uuid& to : {end_, shared_}) {
      Must(client_.GraphEdge()
               .Create()
               .SetTypeName("related-to")
               .SetTLP("white")
               .SetOrgID(tenant_)
               .SetFromNodeID(node_)
               .SetToNodeID(to)
               .Save(ctx_));
    }
  }

  void TearDown() override {
    if (raw_) sqlite3_close(raw_);
    if (writer_.valid()) (void)writer_.Close();
    DataTest::TearDown();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  Uuid Node(const Uuid& tenant, std::optional<Uuid> consortium) {
    auto b = client_.GraphNode().Create().SetTypeName("hbi").SetTLP("white").SetOrgID(tenant).SetCreatedByID(user_);
    if (consortium) b.SetConsortiumID(*consortium);
    return Must(b.Save(ctx_))->ID;
  }

  // The other connection's raw SQL (on PostgreSQL the test's own).
  void Write(const std::string& q, const data::driver::Args& args = {}) {
    if (pg()) {
      Sql(q, args);
    } else {
      writer_.config().driver->Exec(ctx_, q, args).value();
    }
  }
  const data::Client& Writer() const { return pg() ? client_ : writer_; }

  // The tenant joins the consortium (written through `db`).
  void Join(const data::Client& db) {
    Must(db.ConsortiumMembership()
             .Create()
             .SetConsortiumID(consortium_)
             .SetTenantID(tenant_)
             .SetJoinedAt(Time::Now())
             .SetRevokedAt(Time())
             .Save(ctx_));
  }

  // The three reads as the handlers make them: through the cache.
  Result<NodeWithCompat> Get(const Uuid& id) {
    return ReadAsViewer(ctx_, client_, rows_.get(), members_, tenant_, "red", [&](const Viewer& v, ReadCache& c) {
             return GetNode(ctx_, client_, v, id, &c);
           }).second;
  }
  NodePage List() {
    NodeFilter f;
    f.type_name = "hbi";
    f.limit = 50;
    return Must(ReadAsViewer(ctx_, client_, rows_.get(), members_, tenant_, "red", [&](const Viewer& v, ReadCache& c) {
                  return ListNodesSearch(ctx_, client_, v, f, &c);
                }).second);
  }
  NodeNeighbors Neighbours() {
    return Must(ReadAsViewer(ctx_, client_, rows_.get(), members_, tenant_, "red", [&](const Viewer& v, ReadCache& c) {
                  return GetNodeNeighbors(ctx_, client_, v, node_, &c);
                }).second);
  }

  // The texts of the three answers, so that a cached read can be compared
  // with an uncached one.
  std::string Texts(bool cached) {
    const Viewer plain{tenant_, Must(nq::consortium::ActiveConsortiumIDs(ctx_, client_, tenant_)), "red"};
    std::string out;
    const NodeWithCompat got = cached ? Must(Get(node_)) : Must(GetNode(ctx_, client_, plain, node_));
    rest::AppendNodeResponse(out, *got.node, got.compat, ComputeProvenance(got.node.get(), tenant_));
    NodeFilter f;
    f.type_name = "hbi";
    f.limit = 50;
    const NodePage page = cached ? List() : Must(ListNodesSearch(ctx_, client_, plain, f));
    for (const auto& item : page.items) {
      rest::AppendNodeResponse(out, *item.node, item.compat, ComputeProvenance(item.node.get(), tenant_));
    }
    const NodeNeighbors nb = cached ? Neighbours() : Must(GetNodeNeighbors(ctx_, client_, plain, node_));
    for (const auto* list : {&nb.outbound, &nb.inbound}) {
      for (const auto& ne : *list) {
        rest::AppendEdgeJson(out, *ne.edge);
        rest::AppendNodeJson(out, *ne.node);
      }
    }
    return out;
  }

  bool Cached() { return ReadCache(rows_.get(), client_).active(); }

  // The answers' generation as a tag would take it.
  std::optional<std::string> TagGeneration() {
    // On SQLite the first look after a schema change counts the triggers.
    if (auto g = tags_.Generation(ctx_, client_)) return g;
    return tags_.Generation(ctx_, client_);
  }

  // Runs `read` on a logging client over the database, cold and then warm
  // (one cache for both), and checks the tables of every statement sent.
  void Check(const CachedRead& declared, const std::function<void(const data::Client&, ReadRowCache&)>& read) {
    SCOPED_TRACE(declared.name);
    data::testing::SqlLog log;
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
    EXPECT_FALSE(statements.empty());
    for (const auto& sql : statements) {
      std::string error;
      for (const auto& t : TablesOf(raw_, sql, error)) EXPECT_TRUE(allowed.count(t)) << t << " read by: " << sql;
      EXPECT_EQ(error, "") << sql;
    }
  }

  std::unique_ptr<ReadRowCache> rows_ = std::make_unique<ReadRowCache>();
  const Memberships members_ = consortium::GraphMemberships();
  sqlite3* raw_ = nullptr;  // the database file, read-only, for the authorizer
  AnswerTags tags_{"test"};
  std::filesystem::path dir_;
  data::Client writer_;
  Uuid tenant_, other_, user_, consortium_, schema_, node_, end_, shared_;
};

TEST_P(ReadCacheTest, ChangesFromAnotherConnectionShowOnTheNextRead) {
  auto tenant_name = [&] { return Must(Get(node_)).node->Edges.Org->Name; };
  auto end_tenant_name = [&] { return Neighbours().outbound.at(0).node->Edges.Org->Name; };
  auto creator_name = [&] { return List().items.at(0).node->Edges.CreatedBy->FirstName; };
  auto shared_visible = [&] { return Get(shared_).ok(); };
  auto active_version = [&] { return Must(Get(node_)).compat.active_version; };

  struct Step {
    std::string name;
    std::function<void()> write;
    std::function<void()> expect;
  };
  std::shared_ptr<data::GraphSchemaVersion> version;
  const std::vector<Step> steps = {
      {"tenant renamed (raw SQL)",
       [&] { Write("UPDATE tenants SET name = ? WHERE id = ?", {std::string("acme two"), tenant_.String()}); },
       [&] {
         EXPECT_EQ(tenant_name(), "acme two");
         EXPECT_EQ(end_tenant_name(), "acme two");
       }},
      {"creator renamed (raw SQL)",
       [&] { Write("UPDATE users SET first_name = ? WHERE id = ?", {std::string("Bea"), user_.String()}); },
       [&] { EXPECT_EQ(creator_name(), "Bea"); }},
      {"creator signs in (typed)",
       [&] {
         Must(Writer().User().UpdateOneID(user_).SetSessionExpire(Time::Now().Add(3600'000'000'000)).Save(ctx_));
       },
       [&] {
         const auto want = Must(client_.User().Get(ctx_, user_))->SessionExpire;
         EXPECT_EQ(Must(Get(node_)).node->Edges.CreatedBy->SessionExpire, want);
       }},
      {"membership joined (typed)", [&] { Join(Writer()); },
       [&] { EXPECT_TRUE(shared_visible()); }},
      {"membership revoked (raw SQL)",
       [&] {
         Write("UPDATE consortium_memberships SET revoked_at = joined_at WHERE consortium_membership_tenant = ?",
               {tenant_.String()});
       },
       [&] { EXPECT_FALSE(shared_visible()); }},
      {"version made active (typed)",
       [&] {
         version = Must(Writer()
                            .GraphSchemaVersion()
                            .Create()
                            .SetVersion("2.0")
                            .SetSchemaStatus("active")
                            .SetGraphSchemaID(schema_)
                            .SetTypeDefinitions(nlohmann::json::object())
                            .Save(ctx_));
         Must(Writer().GraphSchema().UpdateOneID(schema_).SetActiveVersionID(version->ID).Save(ctx_));
       },
       [&] { EXPECT_EQ(active_version(), "2.0"); }},
      {"version renamed (raw SQL)",
       [&] { Write("UPDATE graph_schema_versions SET version = ? WHERE id = ?", {std::string("2.1"), version->ID.String()}); },
       [&] { EXPECT_EQ(active_version(), "2.1"); }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Warm: every read once, so what follows is served from the cache.
    (void)Texts(true);
    EXPECT_EQ(Cached(), !pg());
    if (!pg()) {
      EXPECT_GT(rows_->Stats().entries, 0u);
    }
    const auto before = TagGeneration();
    ASSERT_TRUE(before);
    EXPECT_EQ(TagGeneration(), before);
    s.write();
    if (s.name != "creator signs in (typed)") {
      EXPECT_NE(TagGeneration(), before);
    }
    s.expect();
    EXPECT_EQ(Texts(true), Texts(false));
  }
  const uint64_t hits = rows_->Stats().hits;
  (void)Texts(true);
  if (!pg()) {
    EXPECT_GT(rows_->Stats().hits, hits);
  }
}

TEST_P(ReadCacheTest, CachedAnswersAreTheUncachedOnesByteForByte) {
  // Cold, warm, and warm again after a change of a row the answers show.
  EXPECT_EQ(Texts(true), Texts(false));
  EXPECT_EQ(Texts(true), Texts(false));
  Write("UPDATE users SET last_name = ? WHERE id = ?", {std::string("L\xc3\xb3pez \"quoted\""), user_.String()});
  const std::string after = Texts(false);
  EXPECT_NE(after.find("L\xc3\xb3pez"), std::string::npos);
  EXPECT_EQ(Texts(true), after);
  // A node that is not there is not found, through the cache too.
  auto missing = Get(Uuid::New());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(data::IsNotFound(missing.error()));
}

TEST_P(ReadCacheTest, ADroppedTriggerSwitchesTheCacheOff) {
  if (pg()) GTEST_SKIP() << "the cache is kept on SQLite only";
  (void)Texts(true);
  ASSERT_TRUE(Cached());
  Write("DROP TRIGGER graph_read_gen_tenants_au");
  // The change no trigger counts is still seen: the schema changed with the
  // drop, so the cache is not used.
  Write("UPDATE tenants SET name = ? WHERE id = ?", {std::string("renamed unseen by triggers"), tenant_.String()});
  EXPECT_EQ(Must(Get(node_)).node->Edges.Org->Name, "renamed unseen by triggers");
  EXPECT_FALSE(Cached());
  Write("UPDATE tenants SET name = ? WHERE id = ?", {std::string("again"), tenant_.String()});
  EXPECT_EQ(Must(Get(node_)).node->Edges.Org->Name, "again");
  EXPECT_EQ(Texts(true), Texts(false));
  // The counter gone as well: reads go on without it.
  Write("DROP TABLE graph_read_generation");
  EXPECT_EQ(Must(Get(node_)).node->Edges.Org->Name, "again");
  // Start-up puts both back, and the cache it makes is used again.
  ASSERT_FALSE(client_.Schema().Create(ctx_, MigrationOptions()));
  rows_ = std::make_unique<ReadRowCache>();
  (void)Texts(true);
  EXPECT_TRUE(Cached());
  Write("UPDATE tenants SET name = ? WHERE id = ?", {std::string("seen again"), tenant_.String()});
  EXPECT_EQ(Must(Get(node_)).node->Edges.Org->Name, "seen again");
}

TEST_P(ReadCacheTest, TheBoundHoldsByEvictingTheLeastRecentlyUsed) {
  if (pg()) GTEST_SKIP() << "the cache is kept on SQLite only";
  ReadRowCache small(64 << 10);
  ReadCache cache(&small, client_);
  cache.Start(ctx_);
  ASSERT_TRUE(cache.active());
  // A handle that uses kept rows, as the next read would.
  auto reader = [&] { return ReadCache(&small, client_); };
  const Uuid first = Uuid::New(), second = Uuid::New();
  cache.KeepMemberships(first, {Uuid::New()});
  cache.KeepMemberships(second, {Uuid::New()});
  std::vector<Uuid> later;
  for (int i = 0; i < 2000; ++i) {
    // The first entry is used all along; the second never again.
    ASSERT_TRUE(reader().Memberships(first)) << i;
    later.push_back(Uuid::New());
    cache.KeepMemberships(later.back(), {Uuid::New()});
    ASSERT_LE(small.Stats().bytes, size_t{64} << 10);
  }
  const LruCacheStats st = small.Stats();
  EXPECT_GT(st.evictions, 0u);
  EXPECT_EQ(st.entries + st.evictions, 2002u);  // one out for each one in, nothing cleared wholesale
  EXPECT_TRUE(reader().Memberships(first));
  EXPECT_FALSE(reader().Memberships(second));
  EXPECT_FALSE(reader().Memberships(later.front()));
  EXPECT_TRUE(reader().Memberships(later.back()));
  // One entry over the bound alone is not kept, and takes nothing out.
  cache.KeepActiveMark(Uuid::New(), ActiveVersionMark{Uuid::New(), std::string(64 << 10, 'v')});
  EXPECT_EQ(small.Stats().evictions, st.evictions);
  // Rows of an earlier generation are not used.
  Write("UPDATE tenants SET name = ? WHERE id = ?", {std::string("moved"), tenant_.String()});
  ReadCache moved(&small, client_);
  (void)moved.Memberships(first);  // used, unverified
  EXPECT_TRUE(moved.Moved(ctx_));
  EXPECT_FALSE(moved.Memberships(first));
  // Reads through a cache too small for a page of owners come out right.
  ReadRowCache tiny(2048);
  for (int i = 0; i < 3; ++i) {
    auto got = Must(ReadAsViewer(ctx_, client_, &tiny, members_, tenant_, "red", [&](const Viewer& v, ReadCache& c) {
                      return GetNode(ctx_, client_, v, node_, &c);
                    }).second);
    EXPECT_EQ(got.node->Edges.Org->Name, "moved");
    EXPECT_EQ(got.node->Edges.CreatedBy->FirstName, "Ana");
  }
}

TEST_P(ReadCacheTest, CountersShowOnTheMetrics) {
  if (pg()) GTEST_SKIP() << "the cache is kept on SQLite only";
  Join(client_);  // the shared neighbour, and its tenant's row, are read
  (void)Texts(true);
  (void)Texts(true);
  std::string out;
  rows_->WriteMetrics(out);
  const LruCacheStats st = rows_->Stats();
  for (const std::string& line :
       {"nq_graph_read_cache_hits_total " + std::to_string(st.hits), "nq_graph_read_cache_misses_total " + std::to_string(st.misses),
        std::string("nq_graph_read_cache_evictions_total 0"), "nq_graph_read_cache_entries " + std::to_string(st.entries),
        std::string("# TYPE nq_graph_read_cache_hits_total counter")}) {
    EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << out;
  }
  EXPECT_GT(st.hits, 0u);
  EXPECT_GT(st.misses, 0u);
}

TEST_P(ReadCacheTest, AMissingTriggerGivesNoTag) {
  ASSERT_TRUE(TagGeneration());
  Write(pg() ? "DROP TRIGGER graph_gen_graph_edges_w ON graph_edges" : "DROP TRIGGER graph_answer_gen_graph_edges_ai");
  EXPECT_FALSE(TagGeneration());
  ASSERT_FALSE(client_.Schema().Create(ctx_, MigrationOptions()));
  EXPECT_TRUE(TagGeneration());
}

TEST_P(ReadCacheTest, TheFoldKeepsThePostgresGeneration) {
  if (!pg()) GTEST_SKIP() << "PostgreSQL keeps change rows";
  const auto before = TagGeneration();
  Write("UPDATE graph_nodes SET note = 'x' WHERE id = ?", {node_.String()});
  const auto after = TagGeneration();
  EXPECT_NE(after, before);
  // What the fold does, by hand: the rows go into the counter in one statement.
  Sql("WITH d AS (DELETE FROM graph_generation_changes RETURNING 1), c AS (SELECT count(*) AS k FROM d) "
      "UPDATE graph_generation SET n = n + c.k FROM c WHERE id = 1 AND c.k > 0");
  EXPECT_EQ(std::get<int64_t>(Sql("SELECT count(*) FROM graph_generation_changes").rows.at(0).at(0)), 0);
  EXPECT_EQ(TagGeneration(), after);
  Must(client_.GraphEdge()
           .Create()
           .SetTypeName("related-to")
           .SetTLP("white")
           .SetOrgID(tenant_)
           .SetFromNodeID(end_)
           .SetToNodeID(node_)
           .Save(ctx_));
  EXPECT_NE(TagGeneration(), after);
}

// Each cached read and each tagged graph read declares the tables its
// statements read, and the generation's triggers watch exactly those: every
// declared read runs as its callers run it, cold and warm, and SQLite's
// authorizer, preparing each statement sent, names the tables it reads. One
// that is not declared fails, as does a declared read that nothing runs.
TEST_P(ReadCacheTest, EveryDeclaredReadReadsOnlyItsTables) {
  if (pg()) GTEST_SKIP() << "SQLite names the tables";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir_ / "nq.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  raw_ = raw;
  Join(client_);  // so that the reads take the consortium's rows too
  const Uuid edge = Must(client_.GraphEdge().Query().First(ctx_))->ID;
  const Viewer plain{tenant_, {}, "red"};
  using Run = std::function<void(const data::Client&, ReadRowCache&)>;
  // As the routes read: through the cache, the viewer's memberships with it.
  auto as_viewer = [&](const data::Client& db, ReadRowCache& rows, auto read) {
    auto [v, r] = ReadAsViewer(ctx_, db, &rows, members_, tenant_, "red", [&](const Viewer& viewer, ReadCache& c) {
      return read(viewer, c);
    });
    EXPECT_TRUE(r.ok()) << r.error().Message();
  };
  const std::map<std::string, Run> runs = {
      {"memberships",
       [&](const data::Client& db, ReadRowCache& rows) {
         ReadCache c(&rows, db);
         c.Start(ctx_);
         EXPECT_EQ(Must(CachedMemberships(ctx_, db, members_, tenant_, c)).size(), 1u);
       }},
      {"active version",
       [&](const data::Client& db, ReadRowCache& rows) {
         ReadCache c(&rows, db);
         c.Start(ctx_);
         (void)Must(CachedActiveVersionMark(ctx_, db, tenant_, c));
       }},
      {"owners",
       [&](const data::Client& db, ReadRowCache& rows) {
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
         Viewer v = plain;
         v.consortia = Must(consortium::ActiveConsortiumIDs(ctx_, db, tenant_));
         EdgeFilter f;
         f.limit = 1;
         EXPECT_FALSE(Must(ListEdges(ctx_, db, v, f)).items.empty());
       }},
      {"edge",
       [&](const data::Client& db, ReadRowCache&) {
         Viewer v = plain;
         v.consortia = Must(consortium::ActiveConsortiumIDs(ctx_, db, tenant_));
         (void)Must(GetEdge(ctx_, db, v, edge));
       }},
  };
  for (const auto* reads : {&CachedReads(), &TaggedReads()}) {
    for (const auto& declared : *reads) {
      auto it = runs.find(declared.name);
      if (it == runs.end()) {
        ADD_FAILURE() << "no run of the declared read " << declared.name;
        continue;
      }
      Check(declared, it->second);
    }
  }
  sqlite3_close(raw);
  raw_ = nullptr;
}

// The check itself sees a table a statement reads beyond the first.
TEST_P(ReadCacheTest, AnUndeclaredTableIsSeen) {
  if (pg()) GTEST_SKIP() << "SQLite names the tables";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir_ / "nq.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string error;
  const auto tables = TablesOf(raw, "SELECT n.id FROM graph_nodes n JOIN tenants t ON t.id = n.graph_node_org", error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(tables, (std::set<std::string>{"graph_nodes", "tenants"}));
  sqlite3_close(raw);
}

NQ_DATA_BACKENDS(ReadCacheTest);

}  // namespace
}  // namespace nq::graph
