// The graph walks of a real nqdb with the tenants' adjacency index give what
// the same database answers without it (a serve with --graph-index-mb 0, run
// in turn with the indexed one: one serve per database): over a seeded graph
// of two tenants, a consortium, every TLP, archived and draft rows; after another
// client wrote while the walks ran; and after the indexed serve was killed in
// the middle of the writes and started again. Answers are compared in
// order: every walk lists its rows in an order of its own, which the reads
// that found them do not decide.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <random>
#include <thread>

namespace nq::e2e::graph_index {
namespace {

using nlohmann::json;

const std::string kTenantB = "00000000-0000-4000-8000-0000000000b7";
const std::vector<std::string> kTLPs = {"white", "green", "amber", "red"};
// The walks' seeds in tenant A: with a loop and parallel edges (0), shared
// (10), a draft (42), archived (120).
const std::vector<size_t> kSeeds = {0, 1, 4, 10, 42, 120};

// A walk's answer as the serve wrote it (every walk lists its rows in an
// order of its own), or its status and body.
std::string Canonical(const probe::Reply& r) {
  json j = json::parse(r.body, nullptr, false);
  if (r.status != 200 || !j.is_object()) return std::to_string(r.status) + " " + r.body;
  return j.dump();
}

// Two tables of answers agree, walk by walk (the first few that differ are shown).
void ExpectSame(const std::vector<std::string>& got, const std::vector<std::string>& want, const char* when) {
  ASSERT_EQ(got.size(), want.size()) << when;
  int shown = 0;
  for (size_t i = 0; i < got.size() && shown < 5; ++i) {
    if (got[i] == want[i]) continue;
    ++shown;
    ADD_FAILURE() << when << ":\n  with the index: " << got[i] << "\n  in SQL only:    " << want[i];
  }
}

// A counter or gauge of the serve's /metrics (-1 when it is missing).
double Metric(uint16_t port, const std::string& name) {
  const probe::Reply m = probe::Fetch(port, "GET", "/metrics");
  const std::string line = "\n" + name + " ";
  const size_t at = ("\n" + m.body).find(line);
  return at == std::string::npos ? -1 : std::strtod(m.body.c_str() + at + line.size() - 1, nullptr);
}

struct Walk {
  const probe::Headers* as;
  std::string query;
};

class GraphIndexE2E : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!BackendServer::Available(GetParam())) NQ_SKIP_WITHOUT_PG();
    s_ = std::make_unique<BackendServer>(GetParam(), std::vector<std::string>{"--test"});
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    // The administrator cleared to green, for good: a later start would
    // otherwise raise the sole founder from white to red, and the serves
    // compared would count degrees under different clearances.
    const std::string cleared =
        s_->Sql("UPDATE users SET tlp = 'green' WHERE email = '" + std::string(kAdminEmail) + "'");
    ASSERT_TRUE(cleared.empty() || cleared == "UPDATE 1") << cleared;
    admin_ = SignIn(*s_);
    const std::string out = s_->Sql("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + kTenantB +
                                    "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'Beta')");
    ASSERT_TRUE(out.empty() || out == "INSERT 0 1") << out;
    AddOperator(*s_, "00000000-0000-4000-8000-0000000000e7", "beta@example.com", kTenantB, "amber");
    beta_ = SignIn(*s_, "beta@example.com");
    Loosen(s_->port());
    Seed();
  }

  // No query or sign-in limit gets in the way of the walks (set on every start).
  void Loosen(uint16_t port) {
    probe::Reply r = probe::Fetch(port, "PUT", "/api/v1/admin/config/", admin_,
                                  R"({"rate_limit_query_per_min":100000,"rate_limit_login_per_min":100000})");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  json Post(const probe::Headers& h, const std::string& path, const json& body, int want = 201) {
    probe::Reply r = s_->Do("POST", "/api/v1" + path, h, body.dump());
    EXPECT_EQ(r.status, want) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  static json Indicator(const std::string& value, size_t i) {
    if (i % 2) {
      return {{"type_name", "nbi"},
              {"tlp", kTLPs[i % 4]},
              {"properties", {{"value", value}, {"indicator_type", "ip"}}}};
    }
    return {{"type_name", "hbi"}, {"tlp", kTLPs[i % 4]}, {"properties", {{"value", value}, {"hash_type", "sha256"}}}};
  }

  static std::string Name(char tenant, size_t i) {
    char b[16];
    std::snprintf(b, sizeof b, "%c%03zu", tenant, i);
    return b;
  }

  std::vector<std::string> Bulk(const probe::Headers& h, const std::string& path, const json& items,
                                const char* key, const char* ids) {
    const json made = Post(h, path, json{{key, items}});
    std::vector<std::string> out;
    if (made.contains(ids)) {
      for (const auto& id : made[ids]) out.push_back(id.get<std::string>());
    }
    EXPECT_EQ(out.size(), items.size()) << made.dump().substr(0, 300);
    return out;
  }

  // The edge routes take no TLP: the edges get theirs in the database.
  void SpreadTLPs(const std::vector<std::string>& edges) {
    for (size_t t = 1; t < kTLPs.size(); ++t) {
      std::string ids;
      for (size_t i = t; i < edges.size(); i += kTLPs.size()) ids += (ids.empty() ? "'" : ", '") + edges[i] + "'";
      const std::string out = s_->Sql("UPDATE graph_edges SET tlp = '" + kTLPs[t] + "' WHERE id IN (" + ids + ")");
      EXPECT_TRUE(out.empty() || out.rfind("UPDATE ", 0) == 0) << out;
    }
  }

  // Tenant A (the administrator's): 200 indicators and 20 clusters of every
  // TLP, edges of three types and every TLP, some nodes and edges archived or
  // drafts, some nodes shared with a consortium tenant B belongs to. Tenant B
  // (an operator cleared to amber): 40 indicators and edges among them.
  void Seed() {
    json nodes = json::array();
    for (size_t i = 0; i < 200; ++i) nodes.push_back(Indicator(Name('a', i), i));
    for (size_t i = 0; i < 20; ++i) {
      nodes.push_back({{"type_name", "cluster"}, {"tlp", kTLPs[i % 4]}, {"properties", {{"name", Name('c', i)}}}});
    }
    a_ = Bulk(admin_, "/graph/bulk", nodes, "nodes", "node_ids");
    ASSERT_EQ(a_.size(), 220u);
    std::mt19937 random(11);
    auto pick = [&](size_t from, size_t to) { return a_[from + random() % (to - from)]; };
    json edges = json::array();
    auto edge = [&](const char* type, const std::string& from, const std::string& to) {
      edges.push_back(
          {{"type_name", type}, {"from_node_id", from}, {"to_node_id", to}, {"properties", {{"w", edges.size() % 5}}}});
    };
    for (int i = 0; i < 420; ++i) edge("leads_to", pick(0, 200), pick(0, 200));
    for (int i = 0; i < 100; ++i) edge("forms", pick(0, 200), pick(200, 220));
    for (int i = 0; i < 30; ++i) edge("related_to", pick(200, 220), pick(200, 220));
    edge("leads_to", a_[0], a_[0]);  // a loop
    edge("leads_to", a_[0], a_[1]);  // parallel edges
    edge("leads_to", a_[0], a_[1]);
    a_edges_ = Bulk(admin_, "/graph/edges/bulk", edges, "edges", "edge_ids");
    ASSERT_FALSE(HasFailure());
    SpreadTLPs(a_edges_);
    for (size_t i = 0; i < a_edges_.size(); i += 13) {
      EXPECT_EQ(s_->Do("DELETE", "/api/v1/graph/edges/" + a_edges_[i], admin_).status, 204) << i;
    }
    for (size_t i = 5; i < 200; i += 23) {
      EXPECT_EQ(s_->Do("DELETE", "/api/v1/graph/nodes/" + a_[i], admin_).status, 204) << i;
    }
    // The consortium of A and B; A shares every tenth indicator that is not red.
    const std::string ring = Post(admin_, "/consortium/", json{{"name", "Ring"}}).value("id", "");
    ASSERT_FALSE(ring.empty());
    const std::string out = s_->Sql(
        "INSERT INTO consortium_memberships (id, created_at, updated_at, joined_at, revoked_at, role, "
        "consortium_memberships, consortium_membership_tenant) VALUES ('00000000-0000-4000-8000-00000000cc07', "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '0001-01-01T00:00:00.000000000Z', "
        "'member', '" + ring + "', '" + kTenantB + "')");
    ASSERT_TRUE(out.empty() || out == "INSERT 0 1") << out;
    for (size_t i = 0; i < 200; i += 10) {
      if (i % 4 == 3) continue;
      Post(admin_, "/graph/nodes/" + a_[i] + "/share", json{{"consortium_id", ring}}, 200);
    }
    // Drafts (as pending changes leave them), which the walks do not show.
    std::string drafts, draft_edges;
    for (size_t i = 8; i < 200; i += 17) drafts += (drafts.empty() ? "'" : ", '") + a_[i] + "'";
    for (size_t i = 2; i < a_edges_.size(); i += 19) {
      draft_edges += (draft_edges.empty() ? "'" : ", '") + a_edges_[i] + "'";
    }
    for (const std::string& sql : {"UPDATE graph_nodes SET draft = true WHERE id IN (" + drafts + ")",
                                   "UPDATE graph_edges SET draft = true WHERE id IN (" + draft_edges + ")"}) {
      const std::string done = s_->Sql(sql);
      EXPECT_TRUE(done.empty() || done.rfind("UPDATE ", 0) == 0) << done;
    }
    SeedHub();
    nodes = json::array();
    for (size_t i = 0; i < 40; ++i) nodes.push_back(Indicator(Name('b', i), i));
    b_ = Bulk(beta_, "/graph/bulk", nodes, "nodes", "node_ids");
    ASSERT_EQ(b_.size(), 40u);
    edges = json::array();
    for (int i = 0; i < 90; ++i) edge("leads_to", b_[random() % 40], b_[random() % 40]);
    SpreadTLPs(Bulk(beta_, "/graph/edges/bulk", edges, "edges", "edge_ids"));
  }

  // A hub of tenant A with 1,300 neighbours, some with edges to the hub
  // archived or drafts, and 1,500 edges among them: levels and steps wider
  // than one statement's 1,000 ids.
  void SeedHub() {
    json nodes = json::array();
    nodes.push_back(Indicator("hub", 0));
    for (size_t i = 0; i < 1300; ++i) nodes.push_back(Indicator("h" + std::to_string(i), i));
    std::vector<std::string> ids;
    for (size_t at = 0; at < nodes.size(); at += 1000) {
      json part(nodes.begin() + static_cast<std::ptrdiff_t>(at),
                nodes.begin() + static_cast<std::ptrdiff_t>(std::min(nodes.size(), at + 1000)));
      for (auto& id : Bulk(admin_, "/graph/bulk", part, "nodes", "node_ids")) ids.push_back(std::move(id));
    }
    ASSERT_EQ(ids.size(), 1301u);
    std::mt19937 random(5);
    json edges = json::array();
    for (size_t i = 1; i < ids.size(); ++i) {
      const bool out = i % 3 != 0;
      edges.push_back({{"type_name", "leads_to"}, {"from_node_id", out ? ids[0] : ids[i]},
                       {"to_node_id", out ? ids[i] : ids[0]}, {"properties", {{"w", i % 5}}}});
    }
    for (size_t i = 0; i < 1500; ++i) {
      edges.push_back({{"type_name", "leads_to"}, {"from_node_id", ids[1 + random() % 1300]},
                       {"to_node_id", ids[1 + random() % 1300]}, {"properties", {{"w", i % 5}}}});
    }
    std::vector<std::string> made;
    for (size_t at = 0; at < edges.size(); at += 1000) {
      json part(edges.begin() + static_cast<std::ptrdiff_t>(at),
                edges.begin() + static_cast<std::ptrdiff_t>(std::min(edges.size(), at + 1000)));
      for (auto& id : Bulk(admin_, "/graph/edges/bulk", part, "edges", "edge_ids")) made.push_back(std::move(id));
    }
    ASSERT_EQ(made.size(), edges.size());
    std::string archived, drafts;
    for (size_t i = 7; i < 1300; i += 101) archived += (archived.empty() ? "'" : ", '") + made[i] + "'";
    for (size_t i = 9; i < 1300; i += 83) drafts += (drafts.empty() ? "'" : ", '") + made[i] + "'";
    for (const std::string& sql : {"UPDATE graph_edges SET archived = true WHERE id IN (" + archived + ")",
                                   "UPDATE graph_edges SET draft = true WHERE id IN (" + drafts + ")"}) {
      const std::string done = s_->Sql(sql);
      EXPECT_TRUE(done.empty() || done.rfind("UPDATE ", 0) == 0) << done;
    }
  }

  // 2- and 3-hop chains with and without type filters, expansions, counts,
  // shortest paths, for either tenant.
  std::vector<Walk> Walks() const {
    std::vector<Walk> out;
    auto chains = [&](const probe::Headers* as, const std::string& seed) {
      for (const std::string& q :
           {"from " + seed + " depth 1", "from " + seed + " depth 2", "from " + seed + " depth 3", "from " + seed,
            seed + " >> indicator >> indicator", seed + " >> >> >>", seed + " << indicator << indicator",
            seed + " > +leads_to > indicator > +forms > cluster", seed + " > +leads_to > nbi > +leads_to > hbi",
            seed + " >> hbi << indicator", "count " + seed + " >> indicator >> indicator",
            "path from " + seed + " to cluster", "path from " + seed + " to hbi",
            seed + " > +leads_to [w >= 2] > indicator > +leads_to [w <= 3] > +indicator.value ~= \"a1\"",
            seed + " >> -cluster.value ~= \"a0\" or .value ~= \"a1\" > +leads_to [w != 0] > indicator > -forms [w = 1] > indicator"}) {
        out.push_back({as, q});
      }
    };
    for (size_t i : kSeeds) chains(&admin_, "indicator.value = \"" + Name('a', i) + "\"");
    for (size_t i : {0, 3}) chains(&admin_, "cluster.name = \"" + Name('c', i) + "\"");
    for (size_t i : {0, 10}) chains(&beta_, "indicator.value = \"" + Name('b', i) + "\"");
    const std::string hub = "indicator.value = \"hub\"";
    for (const std::string& q :
         {"from " + hub + " depth 1", "from " + hub + " depth 2", "count from " + hub + " depth 2",
          hub + " >> >> indicator", hub + " << >> indicator", "count " + hub + " >> << >>",
          hub + " > +leads_to [w >= 2] > +indicator.value ~= \"h1\" > +leads_to [w <= 3] > indicator"}) {
      out.push_back({&admin_, q});
    }
    for (const probe::Headers* as : {&admin_, &beta_}) {
      for (const char* q : {"count hbi >> indicator >> indicator", "nbi > +leads_to > hbi > +leads_to > indicator",
                            "cluster >> cluster >> cluster", "from cluster depth 2", "count indicator >> >> >>"}) {
        out.push_back({as, q});
      }
    }
    return out;
  }

  std::vector<std::string> Answers(uint16_t port) const {
    std::vector<std::string> out;
    for (const Walk& w : Walks()) {
      probe::Reply r = probe::Fetch(port, "POST", "/api/v1/graph/query", *w.as, json{{"query", w.query}}.dump());
      EXPECT_EQ(r.status, 200) << w.query << ": " << r.body;
      out.push_back(w.query + (w.as == &beta_ ? " (B)" : "") + " -> " + Canonical(r));
    }
    return out;
  }

  // The indexed serve's answers, walked until its index serves them.
  std::vector<std::string> IndexedAnswers() {
    const uint16_t port = s_->port();
    const double hits = Metric(port, "nq_graph_index_hits_total");
    const std::vector<std::string> first = Answers(port), second = Answers(port);
    EXPECT_GT(Metric(port, "nq_graph_index_builds_total"), 0);
    EXPECT_GT(Metric(port, "nq_graph_index_hits_total"), hits);
    EXPECT_EQ(first, second);
    return second;
  }

  // The answers of a serve on the same database that walks in SQL only; the
  // indexed serve is stopped meanwhile and started again afterwards.
  std::vector<std::string> SQLAnswers() {
    EXPECT_EQ(s_->process().Stop(SIGTERM), 0);
    const uint16_t port = FreePort();
    std::vector<std::string> args = s_->SameDatabaseArgs(port);
    args.insert(args.end(), {"--graph-index-mb", "0"});
    std::vector<std::string> out;
    {
      NqdbProcess plain(args);
      EXPECT_TRUE(plain.WaitReady(port, std::chrono::seconds(30))) << plain.Stderr();
      Loosen(port);
      out = Answers(port);
      EXPECT_EQ(Metric(port, "nq_graph_index_hits_total"), 0);
      EXPECT_EQ(plain.Stop(SIGTERM), 0) << plain.Stderr();
    }
    EXPECT_TRUE(s_->Restart()) << s_->process().Stderr();
    Loosen(s_->port());
    return out;
  }

  // A second client of tenant A writing as fast as it is answered until it
  // has made `limit` writes: nodes reached from the walks' seeds, edges,
  // archived nodes and edges, TLP changes.
  class Writer {
   public:
    Writer(uint16_t port, probe::Headers as, std::vector<std::string> nodes, std::vector<std::string> edges,
           int limit)
        : limit_(limit), thread_([this, port, as, nodes, edges] { Run(port, as, nodes, edges); }) {}
    ~Writer() { Stop(); }
    void Stop() {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
    }
    int writes() const { return writes_; }
    bool done() const { return done_; }

   private:
    void Run(uint16_t port, const probe::Headers& as, const std::vector<std::string>& nodes,
             const std::vector<std::string>& edges) {
      std::mt19937 random(static_cast<unsigned>(port));
      std::vector<std::string> mine;
      for (int i = 0; !stop_ && writes_ < limit_; ++i) {
        auto send = [&](const std::string& method, const std::string& path, const json& body) {
          probe::Reply r = probe::Fetch(port, method, "/api/v1" + path, as, body.is_null() ? "" : body.dump());
          if (r.status == 200 || r.status == 201 || r.status == 204) ++writes_;
          return json::parse(r.body, nullptr, false);
        };
        const std::string seed = nodes[kSeeds[i % kSeeds.size()]];
        const std::string value = "w" + std::to_string(port) + "-" + std::to_string(i);
        const json made = send("POST", "/graph/nodes", Indicator(value, i));
        if (made.is_object() && made.contains("id")) {
          mine.push_back(made["id"].get<std::string>());
          send("POST", "/graph/edges",
               {{"type_name", "leads_to"}, {"from_node_id", seed}, {"to_node_id", mine.back()}});
          send("POST", "/graph/edges",
               {{"type_name", "leads_to"}, {"from_node_id", mine.back()}, {"to_node_id", nodes[random() % 200]}});
        }
        if (i % 5 == 4) send("DELETE", "/graph/edges/" + edges[random() % edges.size()], nullptr);
        if (i % 7 == 6) send("PUT", "/graph/nodes/" + nodes[random() % 200], {{"tlp", kTLPs[random() % 4]}});
        if (i % 11 == 10 && !mine.empty()) send("DELETE", "/graph/nodes/" + mine[random() % mine.size()], nullptr);
      }
      done_ = true;
    }
    const int limit_;
    std::atomic<bool> stop_{false}, done_{false};
    std::atomic<int> writes_{0};
    std::thread thread_;
  };

  std::unique_ptr<BackendServer> s_;
  probe::Headers admin_, beta_;
  std::vector<std::string> a_, a_edges_, b_;
};

TEST_P(GraphIndexE2E, WalksAnswerAsWithoutTheIndexAtRestUnderWritesAndAfterAKill) {
  // At rest.
  const std::vector<std::string> rest = IndexedAnswers();
  ExpectSame(rest, SQLAnswers(), "at rest");

  // While another client writes, the walks keep answering; once it stops,
  // both serves answer alike again.
  {
    Writer writer(s_->port(), admin_, a_, a_edges_, 150);
    do (void)Answers(s_->port());
    while (!writer.done());
  }
  const std::vector<std::string> written = IndexedAnswers();
  EXPECT_NE(written, rest);  // the writes reached the walks
  ExpectSame(written, SQLAnswers(), "after the writes");

  // Killed in the middle of the writes and started again: the new process
  // builds its index afresh from the database.
  (void)Answers(s_->port());
  (void)Answers(s_->port());
  EXPECT_GT(Metric(s_->port(), "nq_graph_index_tenants"), 0);  // the process to be killed holds indexes
  {
    Writer writer(s_->port(), admin_, a_, a_edges_, 200);
    ASSERT_TRUE(Eventually([&] { return writer.writes() >= 40; }));
    ASSERT_TRUE(s_->Restart(SIGKILL)) << s_->process().Stderr();
    Loosen(s_->port());
    const int after = writer.writes();
    ASSERT_TRUE(Eventually([&] { return writer.writes() >= after + 10; }));  // also against the new process
  }
  const std::vector<std::string> killed = IndexedAnswers();
  EXPECT_NE(killed, written);
  ExpectSame(killed, SQLAnswers(), "after the kill");
}

INSTANTIATE_TEST_SUITE_P(Backends, GraphIndexE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e::graph_index
