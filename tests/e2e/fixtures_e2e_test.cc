// serve --fixtures on both databases: the base set's figures, sign-in as the
// fixture users, the seeds' counts, the dashboards, restarts that write
// nothing twice and the failures that stop the start. The data set is seeded
// once per database and build (shared by the test processes through a
// directory under /tmp, guarded by a lock file) and copied for each test.
#include "../pg_required.h"
#include "e2e_backend.h"
#include "e2e_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace nq::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Tests read this file and Serve hands the same path to the server with --fixtures-file, so both
// sides work from one set of passwords and session tokens.
const std::string kCredentials = std::string(NQ_SOURCE_DIR) + "/tests/fixtures/credentials.json";
constexpr const char* kDomain = "@fixtures.nqdb.test";

// Parses the file afresh on each call and returns a copy, so no test can change what another one
// sees. A missing or malformed file makes json::parse throw, which fails the calling test.
json Credentials() {
  std::ifstream in(kCredentials);
  return json::parse(in);
}
// An unknown user does not come back as an empty password: indexing the temporary copy yields
// null, and converting null to a string throws.
std::string Password(const std::string& user) { return Credentials()[user]["password"]; }
std::string SessionToken(const std::string& user) { return Credentials()[user]["session"]; }

// Gives the date as eight digits, such as 20240131. Seeded rows are placed relative to the current
// UTC day, so the date is part of the seed's key and tells a test when midnight passed between two
// seeds.
std::string UTCDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[16];
  std::strftime(out, sizeof out, "%Y%m%d", &tm);
  return out;
}

std::string PgPort() { return std::getenv("NQ_TEST_PG_PORT") ? std::getenv("NQ_TEST_PG_PORT") : ""; }

// Builds a shell command whose output is bare rows: no headers, no command tags, '|' between
// columns. Errors are merged into that output, since callers look only at the text. The -c form
// sits inside shell double quotes, so a statement containing double quotes or a dollar sign has to
// go through the file form.
std::string Psql(const std::string& db, const std::string& file_or_sql, bool file) {
  return "psql -h 127.0.0.1 -p " + PgPort() + " -U nqtest -d " + db + " -At -q -v ON_ERROR_STOP=1 " +
         (file ? "-f '" + file_or_sql + "'" : "-c \"" + file_or_sql + "\"") + " 2>&1";
}

// A database of its own for one test: a SQLite file in a scratch directory,
// or a PostgreSQL database; the sealing key lies in the directory.
class Database {
 public:
  // Only records the names and creates nothing, which lets Seeded build one for a directory that
  // does not exist yet. Fresh is what creates the directory and the database.
  Database(std::string backend, std::string dir, std::string pg) : backend_(std::move(backend)), dir_(std::move(dir)), pg_(std::move(pg)) {}
  // Uses the error_code overload because an exception must not leave a destructor. FORCE ends
  // sessions still open on the PostgreSQL database, which would otherwise make the drop fail.
  ~Database() {
    if (!keep_) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
      if (!pg_.empty()) ShellOut(Psql("postgres", "DROP DATABASE IF EXISTS " + pg_ + " WITH (FORCE)", false));
    }
  }
  // An empty database.
  static std::unique_ptr<Database> Fresh(const std::string& backend) {
    // mkdtemp replaces the six X characters in place, so it needs this writable string and not a
    // temporary.
    std::string tmpl = (std::filesystem::temp_directory_path() / "nqdb-fx.XXXXXX").string();
    std::string dir = ::mkdtemp(tmpl.data());
    std::string pg;
    if (backend == "postgres") {
      // The process id keeps parallel test processes apart and the counter keeps databases within
      // one process apart: the second database of process 4242 is fx_4242_2.
      static int seq = 0;
      pg = "fx_" + std::to_string(::getpid()) + "_" + std::to_string(++seq);
      ShellOut(Psql("postgres", "CREATE DATABASE " + pg, false));
    }
    // For SQLite only the directory exists at this point, without a database file in it.
    return std::make_unique<Database>(backend, dir, pg);
  }
  // A copy of this one (stopped) in a new directory and database.
  std::unique_ptr<Database> Copy() const {
    // The source must have no server running: PostgreSQL refuses to use a database with open
    // sessions as a template, and the SQLite files are copied byte by byte.
    auto out = Fresh(backend_);
    for (const auto& f : fs::directory_iterator(dir_)) {
      const std::string name = f.path().filename();
      // The prefix takes the database file, anything beside it whose name starts with it, and the
      // three key files. It leaves out the seeded marker, statement.sql and the run directory,
      // which do not belong to the installation.
      if (name.rfind("nq", 0) == 0) fs::copy_file(f.path(), out->dir_ + "/" + name);
    }
    // Fresh has already created an empty database under this name. It has to go first, because a
    // template is applied only when a database is created and the name must be free.
    if (!pg_.empty()) {
      ShellOut(Psql("postgres", "DROP DATABASE " + out->pg_, false));
      ShellOut(Psql("postgres", "CREATE DATABASE " + out->pg_ + " TEMPLATE " + pg_, false));
    }
    return out;
  }
  // Turns off the clean-up in the destructor, for the seed that other test processes go on using
  // after this one exits.
  void Keep() { keep_ = true; }

  std::vector<std::string> Args() const {
    // The installation's keys with the database, so a copy is the same installation.
    std::vector<std::string> a = {"--seal-key-file", dir_ + "/nq-seal.key", "--identity-key-path",
                                  dir_ + "/nq-identity.pem", "--encryption-key-path", dir_ + "/nq-encryption.pem"};
    // An empty pg_ is what marks a SQLite database throughout this class.
    if (pg_.empty()) {
      a.insert(a.end(), {"--sqlite-dsn", dir_ + "/nq.db"});
    } else {
      a.insert(a.end(), {"--db-host", "127.0.0.1", "--db-port", PgPort(), "--db-username", "nqtest", "--db-name", pg_,
                         "--db-sslmode", "disable"});
    }
    return a;
  }
  // Runs statements; the rows as text, '|' between columns.
  std::string Sql(const std::string& sql) const {
    // Going through a file keeps the SQL away from shell quoting, so double quotes and $$ bodies
    // arrive unchanged. The temporary stream is destroyed at the end of its statement, so the text
    // is flushed before the client opens the file. Each call overwrites the file, so calls on one
    // database must not overlap.
    const std::string file = dir_ + "/statement.sql";
    std::ofstream(file) << sql << "\n";
    if (!pg_.empty()) return ShellOut(Psql(pg_, file, true));
    // The timeout lets the query wait up to five seconds for a lock, as some tests read the
    // database while a serve is still running on it.
    return ShellOut("sqlite3 -cmd '.timeout 5000' '" + dir_ + "/nq.db' < '" + file + "' 2>&1");
  }
  // Takes the text that follows FROM, so callers can pass a table alone or a table with a WHERE
  // clause. If the client printed an error, stoll throws, the text is reported as a failure, and
  // -1 is returned, a value no real count can have.
  int64_t Count(const std::string& from_where) const {
    const std::string out = Sql("SELECT count(*) FROM " + from_where + ";");
    try {
      return std::stoll(out);
    } catch (...) {
      ADD_FAILURE() << from_where << ": " << out;
      return -1;
    }
  }
  const std::string& dir() const { return dir_; }
  const std::string& backend() const { return backend_; }
  const std::string& pg() const { return pg_; }

 private:
  std::string backend_, dir_, pg_;
  // True only for the shared seed; copies and fresh databases are removed with their object.
  bool keep_ = false;
};

// A serve on a database, in its directory's subdirectory "run".
class Serve {
 public:
  // Starts the process and blocks until it is ready or 60 seconds have passed. A start that does
  // not succeed is only recorded in ready_, because the failure tests need the object afterwards
  // to read the exit code and the log.
  Serve(const Database& db, std::vector<std::string> extra, bool fixtures = true) : port_(FreePort()) {
    std::vector<std::string> args = {"serve", "--test", "--deployment", "hosted", "--port", std::to_string(port_),
                                     "--metrics-port", "0", "--no-ledger"};
    // With fixtures the administrator's address is the fixture administrator's and no password is
    // passed. Without them an unrelated administrator is made, which gives the failure tests a
    // migrated database that holds no fixture data.
    if (fixtures) {
      args.insert(args.end(), {"--fixtures", "--fixtures-file", kCredentials, "--admin-email",
                               std::string("admin") + kDomain});
    } else {
      args.insert(args.end(), {"--admin-email", "ops@example.com", "--admin-password", "Correct-Horse-9"});
    }
    const std::vector<std::string> d = db.Args();
    args.insert(args.end(), d.begin(), d.end());
    args.insert(args.end(), extra.begin(), extra.end());
    // The working directory is kept apart from the key and database files, so whatever the process
    // writes there is not picked up by Database::Copy.
    const std::string dir = db.dir() + "/run";
    fs::create_directories(dir);
    proc_ = std::make_unique<NqdbProcess>(args, Env{}, dir);
    ready_ = proc_->WaitReady(port_, std::chrono::seconds(60));
  }
  // Ending the scope of a Serve is enough to stop it. Tests rely on this when they put one in an
  // inner block and query the database after it.
  ~Serve() { Stop(); }
  // Returns the exit code, also for a process that has already ended by itself, which is how the
  // failure tests read it. It may run twice, once from the test and once from the destructor.
  int Stop() { return proc_ ? proc_->Stop(SIGTERM, std::chrono::seconds(30)) : 0; }
  bool ready() const { return ready_; }
  NqdbProcess& process() { return *proc_; }
  probe::Reply Do(const std::string& method, const std::string& path, const probe::Headers& h = {},
                  const std::string& body = {}) const {
    return probe::Fetch(port_, method, "/api/v1" + path, h, body);
  }

 private:
  uint16_t port_;
  std::unique_ptr<NqdbProcess> proc_;
  bool ready_ = false;
};

// The database seeded once for this build, backend, server and UTC date.
const Database& Seeded(const std::string& backend) {
  // Later calls in this process return from this map without touching the lock. The entries are
  // held by pointer, so the returned reference stays valid until the process exits.
  static std::map<std::string, std::unique_ptr<Database>> seeds;
  if (auto it = seeds.find(backend); it != seeds.end()) return *it->second;
  struct stat st {}, self {};
  ::stat(NQDB_BINARY, &st);
  ::stat("/proc/self/exe", &self);
  // A rebuild of the server or of the test binary changes a modification time and so the key, and
  // a new UTC day does too; either way a new seed is made. The port separates PostgreSQL servers,
  // whose databases are not interchangeable.
  std::string key = std::to_string(st.st_mtime) + "_" + std::to_string(self.st_mtime) + "_" + UTCDate() + "_" + backend + (backend == "postgres" ? "_" + PgPort() : "");
  // Shared by this run's test processes; the test command removes it with the
  // run's temporary folder.
  const std::string dir = (fs::temp_directory_path() / ("nqdb-fx-seed-" + std::to_string(::getuid()) + "-" + key)).string();
  // Drops the backend from the key and puts the port at the end: a key of
  // 1700_1800_20240131_postgres_5433 gives fxseed_1700_1800_20240131_5433. Only lower-case
  // letters, digits and underscores occur, so the name needs no quoting in SQL.
  const std::string pg = backend == "postgres" ? "fxseed_" + key.substr(0, key.find("_postgres")) + "_" + PgPort() : "";
  // The lock file lies beside the directory, not in it, because the directory is deleted below. A
  // second process waits here until the first has seeded and then finds the marker. O_CLOEXEC
  // keeps the descriptor out of the serve started below, which would otherwise hold the lock as
  // well.
  int lock = ::open((dir + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ::flock(lock, LOCK_EX);
  auto db = std::make_unique<Database>(backend, dir, pg);
  // Set before anything is created, so that no way out of this function removes data other
  // processes share.
  db->Keep();
  // The marker is the last thing written, so a directory without it comes from a seeding that was
  // cut short. Everything is then cleared and built anew.
  if (!fs::exists(dir + "/seeded")) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    if (!pg.empty()) {
      // An interrupted seeding may have left the database behind even though its directory has
      // just been removed.
      ShellOut(Psql("postgres", "DROP DATABASE IF EXISTS " + pg + " WITH (FORCE)", false));
      ShellOut(Psql("postgres", "CREATE DATABASE " + pg, false));
    }
    {
      // The first start with --fixtures does the seeding. It has to be stopped before the marker
      // is written, since Copy needs a database nobody has open.
      Serve s(*db, {});
      EXPECT_TRUE(s.ready()) << s.process().Stderr();
      EXPECT_EQ(s.Stop(), 0);
    }
    fs::remove_all(dir + "/run", ec);
    std::ofstream(dir + "/seeded") << "1";
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  // The map takes ownership, and later calls for this backend return the same object.
  return *(seeds[backend] = std::move(db));
}

// The session travels in a request header named sessionid, not in a cookie.
probe::Headers SessionOf(const std::string& sid) { return {{"sessionid", sid}, {"Content-Type", "application/json"}}; }

// local_part forms the address and user picks the entry of the credentials file; the two are
// separate arguments because they need not be the same word. The result can be passed straight to
// Serve::Do.
probe::Headers SignInAs(const Serve& s, const std::string& local_part, const std::string& user) {
  probe::Reply r = s.Do("POST", "/login/", {{"Content-Type", "application/json"}},
                        json{{"email", local_part + kDomain}, {"password", Password(user)}}.dump());
  EXPECT_EQ(r.status, 200) << local_part << ": " << r.body;
  return SessionOf(json::parse(r.body, nullptr, false).value("sessionid", ""));
}

// Each test gets its own copy of the seeded database, so it may change rows and restart servers
// without affecting another. The parameter is the backend's name.
class FixturesE2E : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the seeding would go on against a PostgreSQL server that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    db_ = Seeded(GetParam()).Copy();
  }
  // Starts a serve on the test's database; fails the test when it is not ready.
  Serve& Start(std::vector<std::string> extra = {}) {
    // The new Serve is built before the old one in s_ is destroyed, so a test that calls this
    // twice has to stop the first server itself.
    s_ = std::make_unique<Serve>(*db_, std::move(extra));
    EXPECT_TRUE(s_->ready()) << s_->process().Stderr();
    return *s_;
  }
  // The condition has to match exactly one row: several ids would come back joined by newlines and
  // match nothing when put into another statement.
  std::string Id(const std::string& table, const std::string& where) const {
    return db_->Sql("SELECT id FROM " + table + " WHERE " + where + ";");
  }
  // Declared before s_ on purpose: members are destroyed in reverse order, so the server stops
  // before its files and database are removed.
  std::unique_ptr<Database> db_;
  std::unique_ptr<Serve> s_;
};

TEST_P(FixturesE2E, BaseSetFigures) {
  const Database& db = *db_;
  // The first operator tenant stands 39000 below the 10000000 of the second. The check on
  // nqx_transactions below shows that this difference has no transaction row behind it.
  EXPECT_EQ(db.Sql("SELECT name, nqx_balance FROM tenants WHERE name IN ('zell','operator-test','nqx-bounty',"
                   "'operator-test-2') ORDER BY name;"),
            "nqx-bounty|0\noperator-test|9961000\noperator-test-2|10000000\nzell|0");
  // Comparing the whole output also proves there is a single configuration row, as a second one
  // would add a line.
  EXPECT_EQ(db.Sql("SELECT platform_tenant_id FROM platform_configs;"), Id("tenants", "name = 'zell'"));
  EXPECT_EQ(db.Count("role_assignments"), 7);
  EXPECT_EQ(db.Count("users WHERE email LIKE '%@fixtures.nqdb.test'"), 7);
  EXPECT_EQ(db.Count("nqx_transactions"), 0);

  const std::string corp = Id("tenants", "name = 'operator-test'");
  // The base graph beside the diagram showcase's seven nodes and six edges.
  EXPECT_EQ(db.Count("graph_nodes WHERE graph_node_org = '" + corp + "'"), 23 + 7);
  EXPECT_EQ(db.Count("graph_edges WHERE graph_edge_org = '" + corp + "'"), 23 + 6);
  // These two counts run over the whole table, not one tenant. 21 and 2 add up to the 23 edges of
  // the base graph, so the showcase's edges must be of other types.
  EXPECT_EQ(db.Count("graph_edges WHERE type_name = 'forms'"), 21);
  EXPECT_EQ(db.Count("graph_edges WHERE type_name = 'related_to'"), 2);
  // The cast is needed because LIKE works on text and not on a PostgreSQL JSON column. The quotes
  // inside the pattern match the complete name, so a longer name that contains it is not found.
  const std::string apt41 = Id("graph_nodes", "type_name = 'cluster' AND CAST(properties AS TEXT) LIKE '%\"APT41\"%'");
  EXPECT_EQ(db.Count("graph_edges WHERE type_name = 'forms' AND graph_node_inbound_edges = '" + apt41 + "'"), 5);

  // bounty1: four submissions of the base set, four of the activity seed.
  const std::string bounty1 = Id("bounties", "title = 'Hunt: Cobalt Strike Beacons on Port 443'");
  // Ends inside a WHERE clause so the checks below can add conditions with AND, both through Count
  // and in a full SELECT.
  const std::string of_b1 = "bounty_responses WHERE bounty_response_bounty = '" + bounty1 + "'";
  EXPECT_EQ(db.Count(of_b1), 8);
  EXPECT_EQ(db.Count(of_b1 + " AND submission IN ('198.51.100.23','203.0.113.45','192.0.2.77','198.51.100.142')"), 4);
  // Matches only when exactly one submission is accepted, since each further accepted row would
  // add a line to the output.
  EXPECT_EQ(db.Sql("SELECT payout_reference FROM " + of_b1 + " AND status = 'accepted';"), "stripe_tr_abc123");

  // The insight is shared into the demo consortium, which has its two members
  // and the enrolled marketplace tenant of the researcher.
  const std::string demo = Id("consortia", "slug = 'cross-org-demo'");
  EXPECT_EQ(db.Sql("SELECT insight_consortium, form FROM insights WHERE title = 'Qakbot multi-vector distribution "
                   "(Cyble Feb 2023)';"),
            demo + "|long");
  // Joins through to the tenant names because ids differ from one seed to the next. The ORDER BY
  // fixes the order that the expected text relies on.
  EXPECT_EQ(db.Sql("SELECT t.name FROM consortium_memberships m JOIN tenants t ON t.id = m.consortium_membership_tenant "
                   "WHERE m.consortium_memberships = '" + demo + "' ORDER BY t.name;"),
            "nqx-bounty\noperator-test\noperator-test-2");
  EXPECT_EQ(db.Count("campaign_insights"), 2);
  EXPECT_EQ(db.Count("saved_queries"), 6);
  EXPECT_EQ(db.Sql("SELECT query FROM saved_queries WHERE name = 'Diagram: Fancy Bear';"),
            "from cluster.name=\"Fancy Bear\"");
}

TEST_P(FixturesE2E, FixtureUsersSignInAndSessionTokensAreAccepted) {
  Serve& s = Start();
  SignInAs(s, "operator", "operator");
  probe::Reply wrong = s.Do("POST", "/login/", {{"Content-Type", "application/json"}},
                            json{{"email", std::string("operator") + kDomain}, {"password", "not-it"}}.dump());
  EXPECT_EQ(wrong.status, 401) << wrong.body;
  // Uses the token from the credentials file without signing in first, which works only if seeding
  // stored that session for the administrator.
  probe::Reply me = s.Do("GET", "/admin/dashboard/", SessionOf(SessionToken("admin")));
  EXPECT_EQ(me.status, 200) << me.body;
  // Stored as its digest: the token itself is nowhere in the database.
  EXPECT_EQ(db_->Count("users WHERE session_id = '" + SessionToken("admin") + "'"), 0);
}

TEST_P(FixturesE2E, SeedCounts) {
  const Database& db = *db_;
  // Also ends in a WHERE clause; the time checks below extend it with AND.
  const std::string share = "insights WHERE namespace = 'consortium-activity-seed'";
  EXPECT_EQ(db.Count(share), 80);
  // The three groups add up to the 80 rows counted above, so no seeded row lacks a consortium or
  // belongs to a fourth one.
  EXPECT_EQ(db.Sql("SELECT c.slug, count(*) FROM insights i JOIN consortia c ON c.id = i.insight_consortium WHERE "
                   "i.namespace = 'consortium-activity-seed' GROUP BY c.slug ORDER BY c.slug;"),
            "cida|25\ncross-org-demo|30\nisac-financial|25");
  // Whole minutes, within the 365 UTC days up to the end of today.
  const bool pg = GetParam() == "postgres";
  // PostgreSQL's EXTRACT returns a number that includes fractions of a second, while SQLite's
  // strftime returns two digits as text, hence the two forms of zero.
  const std::string secs = pg ? "EXTRACT(SECOND FROM created_at) <> 0" : "strftime('%S', created_at) <> '00'";
  EXPECT_EQ(db.Count(share + " AND " + secs), 0);
  // The window runs from midnight 364 days ago, inclusive, to the coming midnight, exclusive,
  // which makes 365 days. The outer parentheses matter: the text is appended after AND, and a bare
  // OR would count rows of other namespaces. julianday turns both sides into numbers, so the
  // comparison does not depend on how SQLite stores the timestamp.
  const std::string outside =
      pg ? "(created_at < date_trunc('day', now() AT TIME ZONE 'UTC') - interval '364 days' OR created_at >= "
           "date_trunc('day', now() AT TIME ZONE 'UTC') + interval '1 day')"
         : "(julianday(created_at) < julianday(date('now', '-364 days')) OR julianday(created_at) >= "
           "julianday(date('now', '+1 day')))";
  EXPECT_EQ(db.Count(share + " AND " + outside), 0);

  const std::string op = Id("users", "username = 'operator'");
  // A lower bound and not an exact figure. 100 is also the number from which a restart leaves the
  // heat map alone, as the restart cases show.
  EXPECT_GE(db.Count("insights WHERE namespace = 'dashboard-heatmap-seed' AND insight_creator = '" + op + "'"), 100);
  // No heat map for the administrator or for the platform tenant.
  EXPECT_EQ(db.Count("insights WHERE namespace = 'dashboard-heatmap-seed' AND insight_creator = '" +
                     Id("users", "username = 'admin'") + "'"),
            0);
  // The base set's insight and the six of the dashboard activity.
  EXPECT_EQ(db.Count("insights WHERE namespace IS NULL"), 7);
}

TEST_P(FixturesE2E, Dashboards) {
  Serve& s = Start();
  probe::Reply r = s.Do("GET", "/dashboard/", SignInAs(s, "operator", "operator"));
  // An ASSERT, because the figures below mean nothing if the body is an error reply.
  ASSERT_EQ(r.status, 200) << r.body;
  json d = json::parse(r.body);
  // Four more than the 80 rows of the consortium activity seed.
  EXPECT_EQ(d["insights"]["from_consortium"], 84);
  EXPECT_EQ(d["bounties"]["total_value_usd"], 3.9);
  // The 23 nodes of the base graph and the showcase's 7.
  EXPECT_EQ(d["graph"]["total_nodes"], 30);
  EXPECT_EQ(d["submissions"]["approval_rate"], 30);

  // The same keys carry other figures for the administrator, so each dashboard has its own
  // expected values and neither can be derived from the other here.
  r = s.Do("GET", "/admin/dashboard/", SignInAs(s, "admin", "admin"));
  ASSERT_EQ(r.status, 200) << r.body;
  d = json::parse(r.body);
  EXPECT_EQ(d["bounties"]["total_value_usd"], 390);
  EXPECT_EQ(d["submissions"]["approval_rate"], 60);
}

// The number of rows of every table.
std::string TableCounts(const Database& db) {
  // Asks the database for its tables, so a table added to the schema later is covered without a
  // change here.
  std::string tables = db.backend() == "postgres"
                           ? db.Sql("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY tablename;")
                           : db.Sql("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;");
  std::string sql;
  std::istringstream in(tables);
  for (std::string t; std::getline(in, t);) {
    if (t.empty()) continue;
    // Joins one SELECT per table into a single statement. Tables a and b give SELECT 'a', count(*)
    // FROM "a" UNION ALL SELECT 'b', count(*) FROM "b", and the output has lines such as a|5. The
    // double quotes protect table names that are SQL keywords.
    sql += (sql.empty() ? "" : " UNION ALL ") + std::string("SELECT '") + t + "', count(*) FROM \"" + t + "\"";
  }
  return db.Sql(sql + ";");
}

TEST_P(FixturesE2E, ASecondStartAddsNoRow) {
  const std::string before = TableCounts(*db_);
  // Makes sure real counts were read. Otherwise the same error text before and after the restart
  // would compare as equal.
  ASSERT_NE(before.find("insights|"), std::string::npos) << before;
  Serve& s = Start();
  // Shows that the second start went through the fixture step again, so unchanged counts come from
  // its own checks and not from skipping it.
  EXPECT_NE(s.process().Stderr().find("[-] inserting fixtures"), std::string::npos);
  // Stops the server before the tables are counted again, so nothing is still being written.
  EXPECT_EQ(s.Stop(), 0);
  // The start's own bookkeeping (graph generations, audit rows of sign-ins) aside.
  auto without = [](const std::string& counts) {
    std::string out;
    std::istringstream in(counts);
    for (std::string line; std::getline(in, line);) {
      // Drops a line with "generation" anywhere in it, but the two log tables only by their full
      // name: the trailing '|' keeps a table whose name merely starts the same way in the
      // comparison.
      if (line.find("generation") == std::string::npos && line.rfind("audit_logs|", 0) != 0 &&
          line.rfind("security_events|", 0) != 0) {
        out += line + "\n";
      }
    }
    return out;
  };
  EXPECT_EQ(without(TableCounts(*db_)), without(before));
}

// Each case changes the seeded database, starts again and checks what the
// start made of it.
struct RestartCase {
  // Printed with a failure. The test's own name carries the index, so inserting a case in the
  // middle renames the tests after it.
  const char* name;
  const char* change;  // statements; {corp}, {corp2}, {admin}, {op} and {demo} name rows
  const char* check;   // one statement
  // Placeholders are filled in here too, so a case can expect an id or a backend's way of printing
  // true.
  const char* want;
};

// Several cases come in pairs on either side of a threshold. A balance of 999999 is raised to
// 10000000 while 1000000 stays. Deleting 21 of the 80 shared insights leaves 59, and the whole
// list is added again: 59 + 80 = 139. Deleting 20 leaves 60 and nothing is added. A heat map of 99
// rows grows by more than 365, one of 100 stays at 100.
const RestartCase kRestartCases[] = {
    {"a low balance is topped up, not debited again",
     "UPDATE tenants SET nqx_balance = 999999 WHERE id = '{corp}';",
     "SELECT nqx_balance FROM tenants WHERE id = '{corp}';", "10000000"},
    {"a balance of exactly the threshold stays", "UPDATE tenants SET nqx_balance = 1000000 WHERE id = '{corp}';",
     "SELECT nqx_balance FROM tenants WHERE id = '{corp}';", "1000000"},
    {"the administrator is moved back, keeping password and session expiry",
     "UPDATE users SET user_tenant = '{corp}', role_type = 'operator', password = 'kept' WHERE id = '{admin}';",
     "SELECT u.role_type, t.name, u.password FROM users u JOIN tenants t ON t.id = u.user_tenant WHERE u.id = '{admin}';",
     "admin|zell|kept"},
    {"an operator's replaced session comes back", "UPDATE users SET session_id = 'replaced' WHERE id = '{op}';",
     "SELECT count(*) FROM users WHERE id = '{op}' AND session_id <> 'replaced' AND length(session_id) = 64;", "1"},
    {"the researcher is not touched",
     "UPDATE users SET role_type = 'operator', user_tenant = '{corp}' WHERE username = 'researcher';",
     "SELECT role_type FROM users WHERE username = 'researcher';", "operator"},
    {"a platform tenant already set is kept", "UPDATE platform_configs SET platform_tenant_id = '{corp2}';",
     "SELECT platform_tenant_id FROM platform_configs;", "{corp2}"},
    {"a deleted cross-organisation insight is written again, and only it",
     "DELETE FROM insights WHERE title = 'Vidar Stealer v6 — new exfil infrastructure';",
     "SELECT count(*) FROM insights WHERE namespace IS NULL;", "7"},
    {"a revoked second membership gets a new one beside it",
     "UPDATE consortium_memberships SET revoked_at = created_at WHERE consortium_membership_tenant = '{corp2}' AND "
     "consortium_memberships = '{demo}';",
     "SELECT count(*) FROM consortium_memberships WHERE consortium_membership_tenant = '{corp2}' AND "
     "consortium_memberships = '{demo}';",
     "2"},
    {"a heat map of 99 rows gets a new year",
     "DELETE FROM insights WHERE id IN (SELECT id FROM insights WHERE insight_creator = '{op}' AND namespace = "
     "'dashboard-heatmap-seed' ORDER BY id LIMIT (SELECT count(*) - 99 FROM insights WHERE insight_creator = '{op}' "
     "AND namespace = 'dashboard-heatmap-seed'));",
     "SELECT count(*) > 99 + 365 FROM insights WHERE insight_creator = '{op}' AND namespace = 'dashboard-heatmap-seed';",
     "{true}"},
    {"a heat map of 100 rows is left alone",
     "DELETE FROM insights WHERE id IN (SELECT id FROM insights WHERE insight_creator = '{op}' AND namespace = "
     "'dashboard-heatmap-seed' ORDER BY id LIMIT (SELECT count(*) - 100 FROM insights WHERE insight_creator = '{op}' "
     "AND namespace = 'dashboard-heatmap-seed'));",
     "SELECT count(*) FROM insights WHERE insight_creator = '{op}' AND namespace = 'dashboard-heatmap-seed';", "100"},
    {"59 shared insights get the whole list again",
     "DELETE FROM insights WHERE id IN (SELECT id FROM insights WHERE namespace = 'consortium-activity-seed' ORDER BY "
     "id LIMIT 21);",
     "SELECT count(*) FROM insights WHERE namespace = 'consortium-activity-seed';", "139"},
    {"60 shared insights are left alone",
     "DELETE FROM insights WHERE id IN (SELECT id FROM insights WHERE namespace = 'consortium-activity-seed' ORDER BY "
     "id LIMIT 20);",
     "SELECT count(*) FROM insights WHERE namespace = 'consortium-activity-seed';", "60"},
    {"an organisation whose demo membership was revoked is enrolled again, joined 14 days back",
     "UPDATE consortium_memberships SET revoked_at = created_at WHERE consortium_memberships = '{demo}' AND "
     "consortium_membership_tenant = (SELECT id FROM tenants WHERE name = 'nqx-bounty');",
     "SELECT count(*) FROM consortium_memberships WHERE consortium_memberships = '{demo}' AND "
     "consortium_membership_tenant = (SELECT id FROM tenants WHERE name = 'nqx-bounty') AND revoked_at < joined_at;",
     "1"},
    {"a second demonstration address in the same tenant gets no second showcase",
     "INSERT INTO users (id, created_at, updated_at, tlp, archived, email, username, first_name, last_name, password, "
     "enabled, session_expire, stripe_account_ready, verified, totp_enabled, default_cluster_openness, "
     "preferred_currency, role_type, user_tenant) SELECT '00000000-0000-4000-8000-00000000c0a1', created_at, "
     "updated_at, tlp, archived, 'corp@fixtures.nqdb.test', 'corp', first_name, last_name, password, enabled, "
     "session_expire, stripe_account_ready, verified, totp_enabled, default_cluster_openness, preferred_currency, "
     "role_type, user_tenant FROM users WHERE username = 'operator';",
     "SELECT count(*) FROM graph_nodes WHERE CAST(properties AS TEXT) LIKE '%Fancy Bear%';", "1"},
    {"a tenant that holds a software node gets no second showcase",
     "UPDATE saved_queries SET name = 'renamed' WHERE name = 'Diagram: Fancy Bear';",
     "SELECT count(*) FROM saved_queries WHERE name = 'Diagram: Fancy Bear';", "0"},
    {"a showcase whose software node is gone is drawn again, its saved query not",
     "DELETE FROM graph_edges WHERE type_name = 'uses'; DELETE FROM graph_nodes WHERE type_name = 'software';",
     "SELECT (SELECT count(*) FROM graph_nodes WHERE CAST(properties AS TEXT) LIKE '%Fancy Bear%') || '/' || (SELECT count(*) FROM "
     "saved_queries WHERE name = 'Diagram: Fancy Bear');",
     "2/1"},
};

// Replaces every occurrence of each placeholder. The search starts from the beginning each time,
// so a value must not contain its own placeholder or the loop would not end. The closing brace
// belongs to the key, which is why {corp} does not match inside {corp2}.
std::string Fill(std::string text, const std::map<std::string, std::string>& names) {
  for (const auto& [k, v] : names) {
    for (size_t at; (at = text.find(k)) != std::string::npos;) text.replace(at, k.size(), v);
  }
  return text;
}

// One case of the table on one database a test.
class FixturesRestartE2E : public ::testing::TestWithParam<std::tuple<std::string, size_t>> {};

TEST_P(FixturesRestartE2E, Case) {
  const auto& [backend, index] = GetParam();
  // This suite does not derive from BackendTest, so it has to check for the server itself before
  // seeding.
  if (!BackendServer::Available(backend)) NQ_SKIP_WITHOUT_PG();
  const RestartCase& c = kRestartCases[index];
  SCOPED_TRACE(c.name);
  auto db = Seeded(backend).Copy();
  // Looked up once, before the change runs, because a change may alter the very columns these
  // queries search by. The ids then serve the change, the check and the expected value. A true
  // comparison prints as t in psql and as 1 in sqlite3.
  const std::map<std::string, std::string> names = {
      {"{corp}", db->Sql("SELECT id FROM tenants WHERE name = 'operator-test';")},
      {"{corp2}", db->Sql("SELECT id FROM tenants WHERE name = 'operator-test-2';")},
      {"{admin}", db->Sql("SELECT id FROM users WHERE username = 'admin';")},
      {"{op}", db->Sql("SELECT id FROM users WHERE username = 'operator';")},
      {"{demo}", db->Sql("SELECT id FROM consortia WHERE slug = 'cross-org-demo';")},
      {"{true}", backend == "postgres" ? "t" : "1"},
  };
  // Sql returns no exit status, so the text is the only sign of a failed statement: psql writes
  // ERROR and sqlite3 writes Error. A change that silently failed would let the "left alone" cases
  // pass for nothing.
  const std::string changed = db->Sql(Fill(c.change, names));
  EXPECT_TRUE(changed.find("ERROR") == std::string::npos && changed.find("Error") == std::string::npos) << changed;
  {
    // The block ends the server before the check reads the database.
    Serve s(*db, {});
    ASSERT_TRUE(s.ready()) << s.process().Stderr();
  }
  EXPECT_EQ(db->Sql(Fill(c.check, names)), Fill(c.want, names));
}

// The range follows the size of the table, so a new case runs on both backends without a change
// here.
INSTANTIATE_TEST_SUITE_P(Cases, FixturesRestartE2E,
                         ::testing::Combine(::testing::Values("sqlite", "postgres"),
                                            ::testing::Range(size_t{0}, std::size(kRestartCases))),
                         [](const auto& info) {
                           // Gives names such as sqlite_0. GoogleTest accepts only letters, digits
                           // and underscores in them, so the sentences in the table cannot be
                           // used.
                           return std::get<0>(info.param) + "_" + std::to_string(std::get<1>(info.param));
                         });

// Failures that stop the start: the exit code, the logged text and what stays.
TEST_P(FixturesE2E, RevokedDemoMembershipStopsTheStart) {
  // Revokes the first operator tenant's membership. The same change to the second tenant is a
  // restart case above and only leads to a new membership there.
  db_->Sql("UPDATE consortium_memberships SET revoked_at = created_at WHERE consortium_membership_tenant = (SELECT id "
           "FROM tenants WHERE name = 'operator-test') AND consortium_memberships = (SELECT id FROM consortia "
           "WHERE slug = 'cross-org-demo');");
  // Built directly and not through Start, which would report a server that is not ready as a
  // failure.
  Serve s(*db_, {});
  EXPECT_FALSE(s.ready());
  EXPECT_NE(s.Stop(), 0);
  // The expected text stops after "ent: ", so the wording of the underlying lookup error is not
  // pinned.
  EXPECT_NE(s.process().Stderr().find(
                "could not insert fixtures: dashboard activity: lookup cross-org consortium via corpTen membership: ent: "),
            std::string::npos)
      << s.process().Stderr();
}

TEST_P(FixturesE2E, AnotherUserNamedAdminStopsTheStartAndLeavesNoFixtureTenant) {
  // Starts from an empty database, as a copy of the seed would already hold the tenants that must
  // be absent at the end.
  auto db = Database::Fresh(GetParam());
  {
    // A start without fixtures creates the schema and the ops administrator, whose user name is
    // then changed to collide with the fixture administrator's.
    Serve plain(*db, {}, false);
    ASSERT_TRUE(plain.ready()) << plain.process().Stderr();
  }
  // Both clients print nothing for a successful UPDATE, so empty output means that it ran.
  EXPECT_EQ(db->Sql("UPDATE users SET username = 'admin' WHERE email = 'ops@example.com';"), "");
  Serve s(*db, {});
  EXPECT_FALSE(s.ready());
  EXPECT_NE(s.Stop(), 0);
  EXPECT_NE(s.process().Stderr().find("could not insert fixtures: admin user: "), std::string::npos)
      << s.process().Stderr();
  EXPECT_EQ(db->Count("tenants WHERE name IN ('zell', 'operator-test', 'operator-test-2')"), 0);
  // Only the ops administrator is left, so the failed start kept none of its users.
  EXPECT_EQ(db->Count("users"), 1);
  // NULL and the all-zero id both pass as no platform tenant.
  EXPECT_EQ(db->Count("platform_configs WHERE platform_tenant_id IS NOT NULL AND platform_tenant_id <> "
                      "'00000000-0000-0000-0000-000000000000'"),
            0);
}

TEST_P(FixturesE2E, AFailingChunkKeepsTheChunksBeforeIt) {
  auto db = Database::Fresh(GetParam());
  {
    // The trigger below needs the insights table, so a start without fixtures creates the schema
    // first.
    Serve plain(*db, {}, false);
    ASSERT_TRUE(plain.ready()) << plain.process().Stderr();
  }
  // The 201st seeded heat-map row is refused: the second chunk fails whole.
  const std::string refuse =
      GetParam() == "postgres"
          ? "CREATE FUNCTION refuse_201() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.namespace = "
            "'dashboard-heatmap-seed' AND (SELECT count(*) FROM insights WHERE namespace = 'dashboard-heatmap-seed') "
            ">= 200 THEN RAISE EXCEPTION 'refused row 201'; END IF; RETURN NEW; END $$; CREATE TRIGGER refuse_201 "
            "BEFORE INSERT ON insights FOR EACH ROW EXECUTE FUNCTION refuse_201();"
          : "CREATE TRIGGER refuse_201 BEFORE INSERT ON insights WHEN NEW.namespace = 'dashboard-heatmap-seed' AND "
            "(SELECT count(*) FROM insights WHERE namespace = 'dashboard-heatmap-seed') >= 200 BEGIN SELECT "
            "RAISE(ABORT, 'refused row 201'); END;";
  const std::string made = db->Sql(refuse);
  EXPECT_TRUE(made.find("ERROR") == std::string::npos && made.find("Error") == std::string::npos) << made;
  Serve s(*db, {});
  EXPECT_FALSE(s.ready());
  EXPECT_NE(s.Stop(), 0);
  // The range in the message is the second chunk, which starts at row 200; it is the one that
  // meets the trigger.
  EXPECT_NE(s.process().Stderr().find(
                "could not insert fixtures: heatmap seed: bulk insert for operator@fixtures.nqdb.test [200:400]: "),
            std::string::npos)
      << s.process().Stderr();
  // Exactly the first chunk survives, which shows that it was committed on its own before the
  // second one failed.
  EXPECT_EQ(db->Count("insights WHERE namespace = 'dashboard-heatmap-seed'"), 200);
  // The base set stays committed.
  EXPECT_EQ(db->Count("tenants WHERE name = 'operator-test'"), 1);
  EXPECT_EQ(db->Count("bounties"), 3);
}

TEST_P(FixturesE2E, TwoDatabasesSeededOnOneDateDrawAlike) {
  // Taken before the second seeding so the check after it can tell whether midnight passed in
  // between.
  const std::string date = UTCDate();
  auto other = Database::Fresh(GetParam());
  {
    Serve s(*other, {});
    ASSERT_TRUE(s.ready()) << s.process().Stderr();
  }
  // Timestamps are placed relative to the current day, so seeds from two dates differ rightly and
  // comparing them would prove nothing.
  if (UTCDate() != date) GTEST_SKIP() << "the UTC date changed between the two seeds";
  // Selects titles and times but no ids, and sorts by both so that the two outputs can be compared
  // as plain text.
  const std::string rows =
      "SELECT i.title, i.created_at FROM insights i JOIN users u ON u.id = i.insight_creator WHERE u.username = "
      "'operator' AND i.namespace = 'dashboard-heatmap-seed' ORDER BY i.created_at, i.title;";
  const std::string shared = "SELECT title, created_at FROM insights WHERE namespace = 'consortium-activity-seed' "
                             "ORDER BY created_at, title;";
  const std::string ours = db_->Sql(rows);
  // Rows are separated by newlines with none after the last, so more than 98 of them means at
  // least 100 rows. It also rules out that two empty results or two equal error texts pass as a
  // match.
  EXPECT_GT(std::count(ours.begin(), ours.end(), '\n'), 98);
  EXPECT_EQ(other->Sql(rows), ours);
  EXPECT_EQ(other->Sql(shared), db_->Sql(shared));
}

TEST_P(FixturesE2E, RefusedOutsideTestAndLocal) {
  auto db = Database::Fresh(GetParam());
  const uint16_t port = FreePort();
  // The arguments are written out because Serve always passes --test, the very flag this test has
  // to leave out.
  std::vector<std::string> args = {"serve", "--deployment", "hosted", "--port", std::to_string(port), "--metrics-port",
                                   "0", "--no-ledger", "--fixtures", "--admin-email", "ops@example.com"};
  const std::vector<std::string> d = db->Args();
  args.insert(args.end(), d.begin(), d.end());
  fs::create_directories(db->dir() + "/run");
  NqdbProcess p(args, Env{}, db->dir() + "/run");
  // Waits for the process to end by itself, without a signal, so a server that started after all
  // does not pass.
  EXPECT_NE(p.Wait(std::chrono::seconds(30)), 0);
  EXPECT_NE(p.Stderr().find("fixtures create known sign-in credentials and a shared demo consortium"),
            std::string::npos)
      << p.Stderr();
}

// Beside a SQLite database file.
TEST(FixturesFileE2E, WithoutAFileCredentialsAreDrawnOnceAndKept) {
  auto db = Database::Fresh("sqlite");
  const uint16_t port = FreePort();
  // No --fixtures-file is given, so the server has to come up with the credentials itself.
  std::vector<std::string> args = {"serve", "--test", "--port", std::to_string(port), "--metrics-port", "0",
                                   "--fixtures", "--admin-email", "ops@example.com", "--sqlite-dsn",
                                   db->dir() + "/nq.db"};
  // The name is the database file's path with .fixtures.json added.
  const std::string file = db->dir() + "/nq.db.fixtures.json";
  std::string first;
  // The first round creates the file and the second starts on the same database and must leave it
  // unchanged. Both use one port, so the process is stopped at the end of each round.
  for (int start = 0; start < 2; ++start) {
    fs::create_directories(db->dir() + "/run");
    NqdbProcess p(args, Env{}, db->dir() + "/run");
    ASSERT_TRUE(p.WaitReady(port, std::chrono::seconds(60))) << p.Stderr();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask removes the file type bits; what remains must be read and write for the owner
    // alone, as the file holds passwords in plain text.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // Kept from the first start only, so the comparison in the second round is the one that
    // matters.
    if (start == 0) first = text.str();
    EXPECT_EQ(text.str(), first);
    const json c = json::parse(first);
    EXPECT_EQ(c["operator"]["password"].get<std::string>().size(), 8u);
    EXPECT_EQ(c["operator"]["session"].get<std::string>().size(), 32u);
    // One line names the file, none shows a value.
    EXPECT_NE(p.Stderr().find(file), std::string::npos);
    // Searches the log for the password itself, since naming the file is allowed but printing its
    // contents is not.
    EXPECT_EQ(p.Stderr().find(c["operator"]["password"].get<std::string>()), std::string::npos);
    probe::Reply in_ok = probe::Fetch(port, "POST", "/api/v1/login/", {{"Content-Type", "application/json"}},
                                      json{{"email", std::string("operator") + kDomain},
                                           {"password", c["operator"]["password"]}}
                                          .dump());
    EXPECT_EQ(in_ok.status, 200) << in_ok.body;
    EXPECT_EQ(p.Stop(SIGTERM), 0);
  }
}

// The value of the cookie `name` that a reply sets, "" when none.
std::string SetCookie(const probe::Reply& r, const std::string& name) {
  // A reply may set several cookies, each under its own header entry, so all of them are searched.
  auto range = r.headers.equal_range("set-cookie");
  for (auto it = range.first; it != range.second; ++it) {
    // Including the '=' prevents a match with a cookie whose name merely begins with this one.
    if (it->second.rfind(name + "=", 0) == 0) {
      const std::string v = it->second.substr(name.size() + 1);
      // From csrf_token=abc; Path=/ this returns abc. Without a semicolon, find gives npos and
      // substr keeps the whole rest.
      return v.substr(0, v.find(';'));
    }
  }
  return "";
}

// `serve --fixtures` in an empty folder, as the README shows it: the ports
// and the PostgreSQL database come from the environment, the arguments are
// the README's. The fixture administrator is the first administrator, and the
// banner says how to sign in as it.
class ReadmeFixturesE2E : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db_ = Database::Fresh(GetParam());
    port_ = FreePort();
    // The ledger is not switched off in these tests, so it gets free ports of its own too; with
    // fixed ones, tests running side by side would collide.
    env_ = {{"NQDB_PORT", std::to_string(port_)},
            {"NQDB_METRICS_PORT", "0"},
            {"NQDB_LEDGER_PORT", std::to_string(FreePort())},
            {"NQDB_LEDGER_GRPC_PORT", std::to_string(FreePort())}};
    if (GetParam() == "postgres") {
      // No --db-host: the deployment stays local, libpq finds the server by PGHOST.
      env_.insert(env_.end(), {{"PGHOST", "127.0.0.1"},
                               {"NQDB_DB_PORT", PgPort()},
                               {"NQDB_DB_USERNAME", "nqtest"},
                               {"NQDB_DB_NAME", db_->pg()},
                               {"NQDB_DB_SSLMODE", "disable"}});
    }
    // Used as the process's working directory, so it has to exist before the start.
    run_ = db_->dir() + "/run";
    fs::create_directories(run_);
  }
  // Rows of the database the serve wrote.
  std::string Sql(const std::string& sql) const {
    // For SQLite no database path is passed, so the server creates nq.db in its working directory
    // and not where Database::Sql would look. The statement stands in shell double quotes here, so
    // it may use single quotes only.
    if (GetParam() == "postgres") return db_->Sql(sql);
    return ShellOut("sqlite3 -cmd '.timeout 5000' '" + run_ + "/nq.db' \"" + sql + "\" 2>&1");
  }
  std::unique_ptr<Database> db_;
  uint16_t port_ = 0;
  Env env_;
  std::string run_;
};

TEST_P(ReadmeFixturesE2E, StartsAndTheBannerSaysHowToSignIn) {
  NqdbProcess p({"serve", "--fixtures"}, env_, run_);
  ASSERT_TRUE(p.WaitReady(port_, std::chrono::seconds(60))) << p.Stderr();
  // The server can answer requests before its output has been read in full. Waiting for a line
  // near the banner's end keeps the checks below from seeing half of it.
  ASSERT_TRUE(Eventually([&] { return p.Stdout().find("  Pass --verbose") != std::string::npos; })) << p.Stdout();
  const std::string out = p.Stdout();
  // Without a database file to stand beside, the credentials get a plain name in the working
  // directory.
  const std::string file = GetParam() == "postgres" ? "./nq-fixtures.json" : "./nq.db.fixtures.json";
  EXPECT_NE(out.find("  NQDB ready -- first boot\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Password   the \"admin\" entry of " + file + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  The fixture users sign in with the credentials kept in " + file + ".\n"), std::string::npos)
      << out;
  const size_t at = out.find("  Email      ");
  ASSERT_NE(at, std::string::npos) << out;
  // The label searched for is 13 characters long, so the address starts at `at` + 13 and runs to
  // the end of the line. With the label at 100 and the newline at 137 that takes 137 - 100 - 13 =
  // 24 characters.
  const std::string email = out.substr(at + 13, out.find('\n', at) - at - 13);
  EXPECT_EQ(email, std::string("admin") + kDomain);

  // Signing in as the banner says, through the CSRF check of the local deployment.
  std::ifstream in(run_ + "/" + file.substr(2));
  // Parsing without exceptions turns a missing or broken file into a value that is not an object,
  // which the next line reports with the file's name.
  const json creds = json::parse(in, nullptr, false);
  ASSERT_TRUE(creds.is_object()) << file;
  // A plain GET is enough to be given the token. The sign-in then sends it both as the cookie and
  // in the X-CSRF-Token header.
  const std::string token = SetCookie(probe::Fetch(port_, "GET", "/api/v1/version"), "csrf_token");
  ASSERT_FALSE(token.empty());
  probe::Reply login = probe::Fetch(
      port_, "POST", "/api/v1/login/",
      {{"Content-Type", "application/json"}, {"Cookie", "csrf_token=" + token}, {"X-CSRF-Token", token}},
      json{{"email", email}, {"password", creds["admin"]["password"]}}.dump());
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(p.Stop(SIGTERM), 0) << p.Stderr();

  // One administrator of that name, and no tenant made for a second one.
  EXPECT_EQ(Sql("SELECT count(*) FROM users WHERE username = 'admin';"), "1");
  EXPECT_EQ(Sql("SELECT count(*) FROM tenants WHERE name = 'local';"), "0");
}

// A first administrator that cannot be made (its user name is the fixture
// administrator's) stops the start and leaves no tenant of its own behind.
TEST_P(ReadmeFixturesE2E, AFailedFirstAdministratorLeavesNothingHalfMade) {
  // The address has another domain than the fixture administrator's but the same part before the
  // @, so the clash is over the user name and not over the address.
  NqdbProcess p({"serve", "--fixtures", "--admin-email", "admin@example.com"}, env_, run_);
  // Expects exit code 1 exactly, which sets an orderly refusal apart from a crash or a timeout.
  EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 1);
  EXPECT_NE(p.Stderr().find("could not create initial user: "), std::string::npos) << p.Stderr();
  EXPECT_EQ(Sql("SELECT count(*) FROM users WHERE email = 'admin@example.com';"), "0");
  EXPECT_EQ(Sql("SELECT count(*) FROM tenants WHERE name = 'local';"), "0");
}

INSTANTIATE_TEST_SUITE_P(Backends, ReadmeFixturesE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// The backend's name becomes the suffix of each test's name, so one backend can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Backends, FixturesE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
