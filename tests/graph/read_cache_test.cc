// The graph reads' cache of memberships, tenants, creators and active
// versions: whatever another connection writes (typed or raw SQL) shows on the
// very next read, a dropped trigger switches the cache off, the cached answers
// are the uncached ones byte for byte, and the bounds hold. PostgreSQL keeps
// no cache and reads the same.
#include "data/data_fixture.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/graph_schema.h"
#include "data/gen/graph_schema_version.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "consortium/membership.h"
#include "graph/neighbourhood.h"
#include "graph/node_store.h"
#include "graph/read_cache.h"
#include "graph/rest/views.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <unistd.h>

namespace nq::graph {
namespace {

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
    if (Error e = EnsureReadGenerations(ctx_, client_)) FAIL() << e.Message();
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

  // The three reads as the handlers make them: through the cache.
  Result<NodeWithCompat> Get(const Uuid& id) {
    return ReadAsViewer(ctx_, client_, tenant_, "red", [&](const Viewer& v, ReadCache& c) {
             return GetNode(ctx_, client_, v, id, &c);
           }).second;
  }
  NodePage List() {
    NodeFilter f;
    f.type_name = "hbi";
    f.limit = 50;
    return Must(ReadAsViewer(ctx_, client_, tenant_, "red", [&](const Viewer& v, ReadCache& c) {
                  return ListNodesSearch(ctx_, client_, v, f, &c);
                }).second);
  }
  NodeNeighbors Neighbours() {
    return Must(ReadAsViewer(ctx_, client_, tenant_, "red", [&](const Viewer& v, ReadCache& c) {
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

  bool Cached() { return ReadCache::Stats(client_).active; }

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
      {"membership joined (typed)",
       [&] {
         Must(Writer()
                  .ConsortiumMembership()
                  .Create()
                  .SetConsortiumID(consortium_)
                  .SetTenantID(tenant_)
                  .SetJoinedAt(Time::Now())
                  .SetRevokedAt(Time())
                  .Save(ctx_));
       },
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
      EXPECT_GT(ReadCache::Stats(client_).entries, 0u);
    }
    s.write();
    s.expect();
    EXPECT_EQ(Texts(true), Texts(false));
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
  // Start-up puts both back and the cache is used again.
  ASSERT_FALSE(EnsureReadGenerations(ctx_, client_));
  (void)Texts(true);
  EXPECT_TRUE(Cached());
  Write("UPDATE tenants SET name = ? WHERE id = ?", {std::string("seen again"), tenant_.String()});
  EXPECT_EQ(Must(Get(node_)).node->Edges.Org->Name, "seen again");
}

TEST_P(ReadCacheTest, TheBoundsHold) {
  if (pg()) GTEST_SKIP() << "the cache is kept on SQLite only";
  ReadCache cache(client_);
  cache.Start(ctx_);
  ASSERT_TRUE(cache.active());
  for (size_t i = 0; i < kReadCacheMaxEntries + 100; ++i) {
    cache.KeepMemberships(Uuid::New(), {Uuid::New()});
    ASSERT_LE(ReadCache::Stats(client_).entries, kReadCacheMaxEntries);
  }
  const std::string big(kReadCacheMaxBytes / 8, 'v');
  for (int i = 0; i < 20; ++i) {
    cache.KeepActiveMark(Uuid::New(), ActiveVersionMark{Uuid::New(), big});
    ASSERT_LE(ReadCache::Stats(client_).bytes, kReadCacheMaxBytes);
  }
  // One entry over the bound alone is not kept.
  const Uuid huge = Uuid::New();
  cache.KeepActiveMark(huge, ActiveVersionMark{Uuid::New(), std::string(kReadCacheMaxBytes + 1, 'v')});
  EXPECT_LE(ReadCache::Stats(client_).bytes, kReadCacheMaxBytes);
  // Reads still come out right after the cache was emptied for room.
  EXPECT_EQ(Texts(true), Texts(false));
}

TEST_P(ReadCacheTest, KeptAnswersGoWithAWriteAndHoldTheirBounds) {
  if (pg()) GTEST_SKIP() << "answers are kept on SQLite only";
  AnswerCache first(client_);
  EXPECT_EQ(first.Find(ctx_, "a"), nullptr);
  first.Keep("a", "one");
  AnswerCache again(client_);
  auto kept = again.Find(ctx_, "a");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, "one");
  EXPECT_EQ(again.Find(ctx_, "b"), nullptr);
  // Another connection's write of a graph row: gone on the next look.
  Write("UPDATE graph_nodes SET note = ? WHERE id = ?", {std::string("seen"), node_.String()});
  AnswerCache after(client_);
  EXPECT_EQ(after.Find(ctx_, "a"), nullptr);

  for (size_t i = 0; i < kAnswerCacheMaxEntries + 10; ++i) {
    after.Keep("k" + std::to_string(i), "v");
    ASSERT_LE(AnswerCache::Stats(client_).entries, kAnswerCacheMaxEntries);
  }
  const std::string big(kAnswerCacheMaxAnswer / 2, 'v');
  for (int i = 0; i < 10; ++i) {
    after.Keep("big" + std::to_string(i), big);
    ASSERT_LE(AnswerCache::Stats(client_).bytes, kAnswerCacheMaxBytes);
  }
  // One answer over the bound alone is not kept; the last ones are.
  after.Keep("huge", std::string(kAnswerCacheMaxAnswer + 1, 'v'));
  AnswerCache last(client_);
  EXPECT_EQ(last.Find(ctx_, "huge"), nullptr);
  EXPECT_NE(last.Find(ctx_, "big9"), nullptr);
}

NQ_DATA_BACKENDS(ReadCacheTest);

}  // namespace
}  // namespace nq::graph
