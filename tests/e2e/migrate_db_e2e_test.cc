// `nqdb migrate-db`: a SQLite file made by serve copied into PostgreSQL under
// each kind of target role, checked row for row by an independent reader
// (tests/e2e/migrate_compare.py), resumed after a kill, and served afterwards.
#include "e2e_session.h"

#include "../pg_required.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace nq::e2e {
namespace {

namespace fs = std::filesystem;

std::string Credentials() { return std::string(NQ_SOURCE_DIR) + "/tests/fixtures/credentials.json"; }

// The fixture operator, signed in.
probe::Headers Operator(uint16_t port) {
  std::ifstream in(Credentials());
  const auto creds = nlohmann::json::parse(in);
  auto login = probe::Fetch(port, "POST", "/api/v1/login/", {{"Content-Type", "application/json"}},
                            nlohmann::json{{"email", "operator@fixtures.nqdb.test"},
                                           {"password", creds["operator"]["password"]}}
                                .dump());
  return SessionHeaders(nlohmann::json::parse(login.body, nullptr, false).value("sessionid", ""));
}

// The fixture operator's dashboard figures that the copy must keep.
std::string OperatorDashboard(uint16_t port) {
  auto r = probe::Fetch(port, "GET", "/api/v1/dashboard/", Operator(port));
  auto d = nlohmann::json::parse(r.body, nullptr, false);
  if (r.status != 200 || !d.is_object()) return "";
  return nlohmann::json{{"from_consortium", d["insights"]["from_consortium"]},
                        {"total_value_usd", d["bounties"]["total_value_usd"]},
                        {"total_nodes", d["graph"]["total_nodes"]},
                        {"approval_rate", d["submissions"]["approval_rate"]}}
      .dump();
}

// What the fixture operator's graph answers: the node counts (all and per
// type), every node's degrees and neighbours, and walks (their nodes' and
// edges' ids: the copy keeps ids, not the precision of every time).
std::string OperatorGraph(uint16_t port) {
  const auto h = Operator(port);
  nlohmann::json out = nlohmann::json::object();
  auto ids = [](const nlohmann::json& list) {
    std::vector<std::string> v;
    if (list.is_array()) {
      for (const auto& x : list) v.push_back(x.value("id", ""));
    }
    std::sort(v.begin(), v.end());
    return v;
  };
  auto all = probe::Fetch(port, "GET", "/api/v1/graph/nodes?limit=1000", h);
  const auto nodes = nlohmann::json::parse(all.body, nullptr, false);
  if (all.status != 200 || !nodes.is_array() || nodes.empty()) return "";
  out["count"] = all.Header("x-total-count");
  std::set<std::string> types;
  for (const auto& n : nodes) types.insert(n.value("type_name", ""));
  for (const auto& t : types) {
    out["count " + t] = probe::Fetch(port, "GET", "/api/v1/graph/nodes?limit=1&type_name=" + t, h).Header("x-total-count");
  }
  for (const auto& id : ids(nodes)) {
    const auto n = nlohmann::json::parse(probe::Fetch(port, "GET", "/api/v1/graph/nodes/" + id + "/neighbors", h).body,
                                         nullptr, false);
    out["degrees " + id] = n.is_object() ? n["node_degrees"] : n;
  }
  for (const char* q : {"from nbi depth 2", "count nbi >> >>", "from cluster depth 2", "campaign >> >>"}) {
    const auto w = nlohmann::json::parse(
        probe::Fetch(port, "POST", "/api/v1/graph/query", h, nlohmann::json{{"query", q}}.dump()).body, nullptr, false);
    if (!w.is_object()) return "";
    out[std::string("walk ") + q] = {ids(w["nodes"]), ids(w["edges"]), w.value("aggregate_count", -1),
                                     w["node_degrees"]};
  }
  return out.dump();
}

std::string Pg() { return std::getenv("NQ_TEST_PG_PORT") ? std::getenv("NQ_TEST_PG_PORT") : ""; }

std::string Psql(const std::string& db, const std::string& sql, const std::string& user = "nqtest") {
  return ShellOut("psql -h 127.0.0.1 -p " + Pg() + " -U " + user + " -d " + db + " -At -c \"" + sql + "\" 2>&1");
}

// The source: the fixture data set on SQLite, with rows added of every value
// form the copy converts (times as text of several forms and as integers,
// booleans as words, bytes); the resumed copy adds one large table.
class MigrateDB : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("nq-migrate-" + std::to_string(::getpid())));
    dashboard_ = new std::string;
    graph_ = new std::string;
    fs::create_directories(*dir_);
    {
      // The fixture data set on SQLite, as a stopped serve leaves it.
      uint16_t port = FreePort();
      const fs::path run = *dir_ / "source";
      fs::create_directories(run);
      NqdbProcess s({"serve", "--test", "--port", std::to_string(port), "--metrics-port", "0", "--no-ledger",
                     "--fixtures", "--fixtures-file", Credentials(), "--admin-email", "admin@fixtures.nqdb.test"},
                    {}, run.string());
      ASSERT_TRUE(s.WaitReady(port, std::chrono::seconds(60))) << s.Stderr();
      *dashboard_ = OperatorDashboard(port);
      EXPECT_FALSE(dashboard_->empty());
      *graph_ = OperatorGraph(port);
      EXPECT_FALSE(graph_->empty());
      ASSERT_EQ(s.Stop(SIGTERM), 0) << s.Stderr();
      fs::copy_file(run / "nq.db", *dir_ / "nq.db");
      fs::copy_file(run / "nq.db.key", *dir_ / "nq.db.key");
    }
    const std::string user = ShellOut("sqlite3 '" + (*dir_ / "nq.db").string() + "' \"SELECT id FROM users LIMIT 1\"");
    ShellOut("sqlite3 '" + (*dir_ / "nq.db").string() + "' \"" +
             "INSERT INTO feedbacks (id, created_at, updated_at, tlp, archived, feedback_type, message, screenshot, "
             "feedback_user) VALUES "
             "('0b8a1f0e-0000-4000-8000-000000000001', 0, '2024-01-02 03:04:05', 'white', 'true', 'bug', 'a', "
             "x'00ff10', '" + user + "'), "
             "('0B8A1F0E-0000-4000-8000-000000000002', '2024-01-02T03:04:05.5+02:00', '2024-01-02 03:04:05,123456789', "
             "'white', 'f', 'idea', 'b\tc\\\\d', NULL, NULL);\" 2>&1");
  }
  // The source with one large table added, long enough to copy that a run
  // can be stopped in the middle of it.
  void UseLargeSource() {
    source_ = work_ / "large.db";
    fs::copy_file(*dir_ / "nq.db", source_);
    fs::copy_file(*dir_ / "nq.db.key", work_ / "large.db.key");
    ShellOut("sqlite3 '" + source_.string() + "' \"" +
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
             "INSERT INTO feedbacks (id, created_at, updated_at, tlp, archived, feedback_type, message, screenshot) "
             "SELECT printf('%08x-0000-4000-8000-%012x', i, i), '2026-12-01T10:00:00.' || printf('%09d', i) || 'Z', "
             "'2026-12-01T10:00:00Z', 'white', 0, 'bug', 'row ' || i, randomblob(16) FROM n;\" 2>&1");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete dashboard_;
    delete graph_;
  }
  void SetUp() override {
    if (Pg().empty()) NQ_SKIP_WITHOUT_PG();
    static int seq = 0;
    db_ = "mig_" + std::to_string(::getpid()) + "_" + std::to_string(++seq);
    work_ = *dir_ / db_;
    fs::create_directories(work_);
    source_ = *dir_ / "nq.db";
  }
  void TearDown() override {
    if (!db_.empty() && !Pg().empty()) Psql("postgres", "DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
  }

  // A target database owned by `owner` (made with that role when absent).
  void MakeTarget(const std::string& owner) {
    if (owner != "nqtest") {
      Psql("postgres", "DO \\$\\$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '" + owner +
                           "') THEN CREATE ROLE " + owner + " LOGIN; END IF; END \\$\\$");
    }
    Psql("postgres", "CREATE DATABASE " + db_ + " OWNER " + owner);
  }
  std::vector<std::string> Args(const std::string& user, std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {"migrate-db", "--from-sqlite", source_.string(), "--db-host", "127.0.0.1",
                                  "--db-port", Pg(), "--db-username", user, "--db-name", db_, "--db-sslmode", "disable"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  RunResult Migrate(const std::string& user, std::vector<std::string> more = {}) const {
    NqdbProcess p(Args(user, std::move(more)), {}, work_.string());
    RunResult r;
    r.code = p.Wait(std::chrono::seconds(120));
    r.out = p.Stdout();
    r.err = p.Stderr();
    return r;
  }
  // The tables the run printed with their counts.
  static std::vector<std::pair<std::string, int64_t>> Printed(const std::string& out) {
    std::vector<std::pair<std::string, int64_t>> t;
    static const std::regex line(R"(^  ([a-z_]+) +(\d+)$)");
    std::istringstream in(out);
    std::string l;
    std::smatch m;
    while (std::getline(in, l)) {
      if (std::regex_match(l, m, line)) t.emplace_back(m[1], std::stoll(m[2]));
    }
    return t;
  }
  std::string Compare(const std::string& out) const {
    std::string cmd = std::string("python3 '") + NQ_MIGRATE_COMPARE + "' '" + source_.string() +
                      "' '-h 127.0.0.1 -p " + Pg() + " -U nqtest -d " + db_ + "'";
    for (const auto& [t, n] : Printed(out)) cmd += " " + t;
    return ShellOut(cmd + " 2>&1");
  }

  static fs::path* dir_;
  static std::string* dashboard_;
  static std::string* graph_;
  std::string db_;
  fs::path work_;
  fs::path source_;  // the SQLite file migrated
};

fs::path* MigrateDB::dir_ = nullptr;
std::string* MigrateDB::dashboard_ = nullptr;
std::string* MigrateDB::graph_ = nullptr;

TEST_F(MigrateDB, RefusalsBeforeAnyDatabaseIsTouched) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"migrate-db"}, "--from-sqlite is required (path to the source nq.db)"},
      {{"migrate-db", "--from-sqlite", "/nonexistent/nq.db"},
       "source SQLite file \"/nonexistent/nq.db\": stat /nonexistent/nq.db: No such file or directory"},
      {{"migrate-db", "--from-sqlite", (*dir_ / "nq.db").string()},
       "migrate-db requires a Postgres target \xe2\x80\x94 pass --db-host/--db-username/--db-name "
       "(SQLite\xe2\x86\x92SQLite is not supported)"},
  };
  for (const auto& c : cases) {
    RunResult r = RunNqdb(c.args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST_F(MigrateDB, SuperuserCopiesFaithfullyAndServeRunsOnIt) {
  MakeTarget("nqtest");
  // A source whose name reads like URI parameters is a file name all the
  // same, and reading it leaves nothing beside it.
  const fs::path source = work_ / "nq.db?mode=rw";
  fs::copy_file(*dir_ / "nq.db", source);
  fs::copy_file(*dir_ / "nq.db.key", work_ / "nq.db?mode=rw.key");
  std::vector<std::string> args = Args("nqtest");
  args[2] = source.string();
  NqdbProcess p(args, {}, work_.string());
  RunResult r;
  r.code = p.Wait(std::chrono::seconds(120));
  r.out = p.Stdout();
  r.err = p.Stderr();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("foreign-key checks: disabled (faithful import, dangling rows preserved)\nmigrating ", 0), 0u)
      << r.out;
  auto tables = Printed(r.out);
  EXPECT_GT(tables.size(), 70u);
  int64_t total = 0;
  for (const auto& [t, n] : tables) total += n;
  EXPECT_NE(r.out.find(fmt::format("\ndone \xe2\x80\x94 {} rows across {} tables.\n\n", total, tables.size())),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Compare(r.out), "ok");
  for (const auto& f : fs::directory_iterator(work_)) {
    const std::string name = f.path().filename();
    EXPECT_FALSE(name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal")) << name;
  }
  EXPECT_EQ(Psql(db_, "SELECT to_regclass('nq_migrate_progress') IS NULL"), "t");
  // The kept node counts are the copied rows' (the copy ran with triggers
  // off; the last migration counted them afresh).
  const std::string key = "graph_node_org, type_name, archived, draft, tlp";
  const std::string kept = "SELECT " + key + ", SUM(n)::bigint FROM graph_node_counts GROUP BY " + key;
  const std::string rows = "SELECT " + key + ", count(*) FROM graph_nodes WHERE graph_node_org IS NOT NULL GROUP BY " + key;
  EXPECT_EQ(Psql(db_, "SELECT (SELECT count(*) FROM (" + kept + " EXCEPT " + rows + ") a) + (SELECT count(*) FROM (" +
                          rows + " EXCEPT " + kept + ") b), (SELECT count(*) FROM graph_nodes) > 0"),
            "0|t");
  EXPECT_EQ(Psql(db_, "SELECT encode(screenshot, 'hex'), archived, created_at FROM feedbacks WHERE message = 'a'"),
            "00ff10|t|1970-01-01 00:00:00+00");
  // The sealing key went along, private, and serve opens the copy with it.
  EXPECT_EQ(fs::status(work_ / "nq-seal.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  uint16_t port = FreePort();
  NqdbProcess serve({"serve", "--test", "--port", std::to_string(port), "--metrics-port", "0", "--db-host", "127.0.0.1",
                     "--db-port", Pg(), "--db-username", "nqtest", "--db-name", db_, "--db-sslmode", "disable",
                     "--no-ledger", "--admin-email", "admin@fixtures.nqdb.test"},
                    {}, work_.string());
  ASSERT_TRUE(serve.WaitReady(port)) << serve.Stderr();
  // The operator's dashboard answers on the copy as it did on the source.
  EXPECT_EQ(OperatorDashboard(port), *dashboard_);
  // The graph's counts, degrees and walks, before any write, as on the source.
  EXPECT_EQ(OperatorGraph(port), *graph_);
  serve.Stop(SIGTERM);

  // A second run meets a non-empty target.
  RunResult again = Migrate("nqtest");
  EXPECT_EQ(again.code, 1);
  const std::string tenants = ShellOut("sqlite3 '" + (*dir_ / "nq.db").string() + "' \"SELECT count(*) FROM tenants\"");
  EXPECT_NE(again.err.find("target already has " + tenants +
                           " tenant(s); refusing to merge into a non-empty database (pass --force to override)"),
            std::string::npos)
      << again.err;
}

TEST_F(MigrateDB, TargetRoles) {
  // A plain owner cannot switch foreign-key checks off: a deferred column the
  // target requires is refused before the first row.
  MakeTarget("nq_mig_owner");
  RunResult plain = Migrate("nq_mig_owner");
  EXPECT_EQ(plain.code, 1);
  EXPECT_NE(plain.out.find("foreign-key checks: enabled (FK-order + backfill; source must be clean)\n"),
            std::string::npos);
  EXPECT_NE(plain.err.find("but the target declares it NOT NULL: let the target role switch foreign-key checks off (as "
                           "a superuser: GRANT SET ON PARAMETER session_replication_role TO nq_mig_owner)"),
            std::string::npos)
      << plain.err;
  EXPECT_EQ(Psql(db_, "SELECT count(*) FROM tenants"), "0");
  Psql("postgres", "DROP DATABASE " + db_ + " WITH (FORCE)");

  // A role granted the right copies as the superuser does.
  MakeTarget("nq_mig_setter");
  Psql("postgres", "GRANT SET ON PARAMETER session_replication_role TO nq_mig_setter");
  RunResult granted = Migrate("nq_mig_setter");
  ASSERT_EQ(granted.code, 0) << granted.out << granted.err;
  EXPECT_NE(granted.out.find("foreign-key checks: disabled"), std::string::npos);
  EXPECT_EQ(Compare(granted.out), "ok");
}

TEST_F(MigrateDB, ResumesAfterAKillAndRefusesAChangedSource) {
  MakeTarget("nqtest");
  UseLargeSource();
  {
    NqdbProcess p(Args("nqtest"), {}, work_.string());
    // Killed while the large table is being copied.
    ASSERT_TRUE(Eventually(
        [&] { return Psql(db_, "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db_ + "' AND query LIKE 'COPY \\\"feedbacks\\\"%'") == "1"; },
        std::chrono::seconds(60)));
    p.Stop(SIGKILL);
  }
  ASSERT_TRUE(Eventually([&] {
    return Psql(db_, "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db_ + "' AND query LIKE 'COPY \\\"feedbacks\\\"%'") == "0";
  }));
  EXPECT_EQ(Psql(db_, "SELECT count(*) FROM feedbacks"), "0");
  const std::string copied = Psql(db_, "SELECT count(*) FROM nq_migrate_progress WHERE item LIKE 'table:%'");
  EXPECT_NE(copied, "0");

  // A source that changed under a copied table is refused.
  const std::string src = source_.string();
  ShellOut("sqlite3 '" + src + "' \"UPDATE tenants SET nqx_balance = nqx_balance + 1\"");
  RunResult changed = Migrate("nqtest");
  EXPECT_EQ(changed.code, 1);
  EXPECT_NE(changed.err.find("the source changed since the interrupted run (\"tenants\" differs from what was copied)"),
            std::string::npos)
      << changed.err;
  ShellOut("sqlite3 '" + src + "' \"UPDATE tenants SET nqx_balance = nqx_balance - 1\"");

  RunResult resumed = Migrate("nqtest");
  ASSERT_EQ(resumed.code, 0) << resumed.out << resumed.err;
  EXPECT_NE(resumed.out.find("resuming: " + copied + " table(s) copied by the interrupted run are checked again"),
            std::string::npos)
      << resumed.out;
  EXPECT_EQ(Compare(resumed.out), "ok");
}

TEST_F(MigrateDB, ASourceOfAnOlderSchemaIsRefused) {
  MakeTarget("nqtest");
  const fs::path old = work_ / "old.db";
  fs::copy_file(*dir_ / "nq.db", old);
  ShellOut("sqlite3 '" + old.string() + "' \"ALTER TABLE feedbacks DROP COLUMN external_url\"");
  std::vector<std::string> args = Args("nqtest");
  args[2] = old.string();
  NqdbProcess p(args, {}, work_.string());
  EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 1);
  EXPECT_NE(p.Stderr().find("the source's table \"feedbacks\" has no column \"external_url\" of this version's "
                            "schema: start this version's `serve` on it once, then run migrate-db again"),
            std::string::npos)
      << p.Stderr();
  EXPECT_EQ(Psql(db_, "SELECT count(*) FROM tenants"), "0");
}

}  // namespace
}  // namespace nq::e2e
