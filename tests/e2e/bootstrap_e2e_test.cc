// The database bootstrap of serve (first administrator, tenants, sealing key),
// and the maintenance commands reset-admin and seed-platform-config, run
// against the real binary; the database is read with the sqlite3 and psql
// command-line clients.
#include "../pg_required.h"
#include "e2e_backend.h"
#include "nqdb_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

namespace nq::e2e {
namespace {

namespace fs = std::filesystem;

// The statement is passed inside shell double quotes, so SQL given here may use single quotes but
// not double quotes, dollar signs or backticks. The sqlite3 client prints a row per line with
// columns joined by a bar, which is the shape the expected strings below rely on.
std::string Sqlite(const std::string& dir, const std::string& sql) {
  return ShellOut("sqlite3 '" + dir + "/nq.db' \"" + sql + "\"");
}

// Runs a one-shot command in `dir`.
RunResult RunIn(const std::string& dir, std::vector<std::string> args, Env env = {}) {
  // The working directory is the scratch directory, so relative names such as seed.json, and the
  // nq.db the commands look for, resolve there.
  NqdbProcess p(std::move(args), std::move(env), dir);
  RunResult r;
  // Output is read after the wait, so it is complete by the time a test inspects it.
  r.code = p.Wait(std::chrono::seconds(30));
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

// Runs one full server life: start, wait until ready, stop with SIGTERM, require exit code 0. The
// database is therefore at rest when a test queries it afterwards. A start that is expected to
// fail must use RunIn or NqdbProcess directly.
std::string ServeUntilReady(const std::string& dir, std::vector<std::string> extra = {}, Env env = {}) {
  uint16_t port = FreePort();
  std::vector<std::string> args = {"serve", "--port", std::to_string(port), "--metrics-port", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  NqdbProcess p(args, env, dir);
  // EXPECT rather than ASSERT, because gtest's fatal assertions can't be used in a function that
  // returns a value.
  EXPECT_TRUE(p.WaitReady(port)) << p.Stderr();
  EXPECT_EQ(p.Stop(SIGTERM), 0) << p.Stderr();
  // The marker separates the streams, so a test can search from it onwards to prove that something
  // printed on stdout did not also reach stderr.
  return p.Stdout() + "\n--stderr--\n" + p.Stderr();
}

// Gives each test its own empty directory, which holds the database, the key file and seed files.
// Nothing carries over between tests, so "first start" really means first.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer. The length
    // of the nqdb-boot- prefix matters: the PostgreSQL fixture cuts it off by position.
    std::string tmpl = (std::filesystem::temp_directory_path() / "nqdb-boot-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

using BootstrapLocal = ScratchDir;

TEST_F(BootstrapLocal, FirstStartCreatesAdminAndTenantsAndARestartCreatesNothing) {
  std::string first = ServeUntilReady(dir_);
  // The match holds iterators into the searched string, so that string must be a named variable
  // that outlives it. The e-mail and password are copied out below because m is reused later.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first, m, std::regex("  Email      (\\S+)\n  Password   (\\S+)\n"))) << first;
  const std::string email = m[1], password = m[2];
  EXPECT_TRUE(std::regex_match(password, std::regex("[a-z0-9]{10}"))) << password;
  // The search starts at the stderr marker, since the password is expected once in the stdout part
  // before it.
  EXPECT_EQ(first.find(password, first.find("--stderr--")), std::string::npos) << "password on a log stream";

  EXPECT_EQ(Sqlite(dir_, "SELECT name FROM tenants ORDER BY name"), "local\nnqx-bounty");
  EXPECT_EQ(Sqlite(dir_, "SELECT email, username, role_type, org_role, country_code, enabled FROM users"),
            email + "|admin|operator|org_admin|US|1");
  // Comparisons print as 1 when true. The expected row says that the grant is scoped to the
  // administrator's own tenant and that the administrator is recorded as having created it.
  EXPECT_EQ(Sqlite(dir_, "SELECT scope_type, permission, scope_id = (SELECT user_tenant FROM users), "
                         "role_assignment_user = role_assignment_created_by FROM role_assignments"),
            "tenant|rwa|1|1");
  const std::string hash = Sqlite(dir_, "SELECT password FROM users");
  // rfind with position 0 is a starts-with test; $2 is the prefix of bcrypt hashes.
  EXPECT_EQ(hash.rfind("$2", 0), 0u) << hash;

  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/nq.db.key").c_str(), &st), 0) << "sealing key beside the database";
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string second = ServeUntilReady(dir_);
  EXPECT_EQ(second.find("Password   "), std::string::npos) << second;
  EXPECT_EQ(Sqlite(dir_, "SELECT count(*) FROM users"), "1");
  EXPECT_EQ(Sqlite(dir_, "SELECT count(*) FROM tenants"), "2");
  EXPECT_EQ(Sqlite(dir_, "SELECT count(*) FROM role_assignments"), "1");
  // bcrypt salts every hash, so an identical string shows the row was left alone, not merely
  // rehashed from the same password.
  EXPECT_EQ(Sqlite(dir_, "SELECT password FROM users"), hash);

  // A different --admin-password is re-asserted; a local cross-tenant admin is demoted.
  Sqlite(dir_, "UPDATE users SET role_type = 'admin', org_role = ''");
  ServeUntilReady(dir_, {"--admin-password", "n3w-Passw0rd"});
  EXPECT_NE(Sqlite(dir_, "SELECT password FROM users"), hash);
  EXPECT_EQ(Sqlite(dir_, "SELECT role_type, org_role FROM users"), "operator|org_admin");

  // reset-admin: a new password, printed once; an unknown e-mail changes nothing.
  const std::string before = Sqlite(dir_, "SELECT password FROM users");
  RunResult unknown = RunIn(dir_, {"reset-admin", "--admin-email", "nobody@example.com"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("Error: no user with email nobody@example.com"), std::string::npos) << unknown.err;
  EXPECT_EQ(Sqlite(dir_, "SELECT password FROM users"), before);
  RunResult reset = RunIn(dir_, {"reset-admin", "--admin-email", email});
  ASSERT_EQ(reset.code, 0) << reset.err;
  // The pattern is anchored at both ends, so any extra text on stdout fails the test.
  ASSERT_TRUE(std::regex_search(reset.out, m,
                                std::regex("^\n  Password reset complete\\.\n  Email:    \\S+\n  Password: ([a-z0-9]{10})\n\n$")))
      << reset.out;
  EXPECT_EQ(reset.err.find(std::string(m[1])), std::string::npos);
  EXPECT_NE(Sqlite(dir_, "SELECT password FROM users"), before);
}

TEST_F(BootstrapLocal, NamedTenantsAndPlatformAdmin) {
  // --platform-tenant wins over --tenant-name, trimmed, and makes a cross-tenant admin (outside local).
  ServeUntilReady(dir_, {"--deployment", "demo", "--sqlite-dsn", "file:" + dir_ + "/nq.db?_fk=1", "--admin-email",
                         "ops@example.com", "--platform-tenant", "  Operator  ", "--tenant-name", "ignored"});
  EXPECT_EQ(Sqlite(dir_, "SELECT name FROM tenants ORDER BY name"), "Operator\nnqx-bounty");
  // The user name is the part of the e-mail before the @. coalesce makes a NULL org_role print as
  // empty, hence the trailing bar.
  EXPECT_EQ(Sqlite(dir_, "SELECT username, role_type, coalesce(org_role, '') FROM users"), "ops|admin|");
}

TEST_F(BootstrapLocal, StartUpRefusalsAndDatabaseChoice) {
  // --tls-hosts without PostgreSQL is refused even with an explicit SQLite source.
  RunResult tls = RunIn(dir_, {"serve", "--port", std::to_string(FreePort()), "--metrics-port", "0", "--tls-hosts",
                               "a.example", "--sqlite-dsn", "file:x.db?_fk=1"});
  EXPECT_EQ(tls.code, 1);
  EXPECT_NE(tls.err.find("--tls-hosts is set but no --db-username provided -- refusing to start a TLS-enabled "
                         "server with in-memory SQLite"),
            std::string::npos)
      << tls.err;
  // The refusal has to come before the data source is opened, otherwise x.db would have been
  // created.
  EXPECT_FALSE(fs::exists(dir_ + "/x.db"));

  // Outside the local deployment without a data source the database lives in memory only.
  ServeUntilReady(dir_, {"--deployment", "demo", "--admin-email", "ops@example.com"});
  EXPECT_FALSE(fs::exists(dir_ + "/nq.db"));

  // Another user holding the administrator's user name stops the start.
  ServeUntilReady(dir_);
  uint16_t port = FreePort();
  NqdbProcess clash({"serve", "--port", std::to_string(port), "--metrics-port", "0", "--admin-email",
                     "admin@elsewhere.example"},
                    {}, dir_);
  EXPECT_EQ(clash.Wait(), 1);
  EXPECT_NE(clash.Stderr().find("could not create initial user: "), std::string::npos) << clash.Stderr();
  EXPECT_EQ(Sqlite(dir_, "SELECT count(*) FROM users"), "1");
}

TEST_F(BootstrapLocal, ResetAdminWithoutADatabaseCreatesNoFile) {
  RunResult r = RunIn(dir_, {"reset-admin", "--admin-email", "admin@example.com"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Error: no nq.db found in current directory (" + dir_ + ").\n  Hint: cd into the directory"),
            std::string::npos)
      << r.err;
  // Apart from the two output files, the directory must stay empty; a database or key file created
  // by the failed command would be reported by name.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "stdout.txt" || name == "stderr.txt") << "left behind: " << name;
  }
  RunResult no_email = RunIn(dir_, {"reset-admin"});
  EXPECT_NE(no_email.err.find("Error: --admin-email is required"), std::string::npos) << no_email.err;
}

TEST_F(BootstrapLocal, SeedPlatformConfigAppliesTextKeysOnly) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the command reads it. Each call replaces the previous content.
  auto write = [&](const std::string& body) { std::ofstream(dir_ + "/seed.json") << body; };
  write(R"({"stripe_publishable_key":"pk_1","forgejo_repo":"o/r","platform_fee_pct":3,"sentry_dsn":"x"})");
  // No server has run in this directory, so the command has to create the database itself, unlike
  // reset-admin.
  RunResult r = RunIn(dir_, {"seed-platform-config", "--from", "seed.json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "PlatformConfig seeded from seed.json\n");
  const std::string q =
      "SELECT stripe_publishable_key, forgejo_repo, platform_fee_pct, coalesce(sentry_dsn, ''), "
      "length(attribution_salt) > 0 FROM platform_configs";
  // The seed's fee of 3 and its sentry_dsn are ignored: the fee stays 15.0 and the DSN prints as
  // empty. The final 1 shows that a salt was generated.
  EXPECT_EQ(Sqlite(dir_, q), "pk_1|o/r|15.0||1");

  write(R"({"stripe_publishable_key":null,"forgejo_repo":""})");  // null keeps, "" clears
  ASSERT_EQ(RunIn(dir_, {"seed-platform-config", "--from", "seed.json"}).code, 0);
  EXPECT_EQ(Sqlite(dir_, q), "pk_1||15.0||1");
  // A second seeding updates the existing row instead of adding another.
  EXPECT_EQ(Sqlite(dir_, "SELECT count(*) FROM platform_configs"), "1");

  // A number for a key that takes text is a parse error, whereas the numeric fee above was merely
  // skipped.
  write(R"({"stripe_secret_key":12})");
  RunResult bad = RunIn(dir_, {"seed-platform-config", "--from", "seed.json"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("Error: parse seed file seed.json: "), std::string::npos) << bad.err;
  RunResult missing = RunIn(dir_, {"seed-platform-config"});
  EXPECT_NE(missing.err.find("Error: --from is required (path to seed JSON file)"), std::string::npos);

  // Secrets are stored sealed, never in clear.
  write(R"({"stripe_secret_key":"sk_live_plain"})");
  ASSERT_EQ(RunIn(dir_, {"seed-platform-config", "--from", "seed.json"}).code, 0);
  EXPECT_EQ(Sqlite(dir_, "SELECT substr(stripe_secret_key, 1, 5) FROM platform_configs"), "nqs1:");
}

TEST_F(BootstrapLocal, StartUpUpgradesBringOldRowsUpToDate) {
  // The first start creates the schema and the administrator, so the old-style rows can be
  // inserted into real tables.
  ServeUntilReady(dir_);
  const std::string now = "'2026-01-01T00:00:00Z'";
  // The helpers return statements ending in a semicolon, so they can be joined into one batch.
  // This one leaves tlp unset, so the upgrade's effect on it can be seen.
  auto user = [&](const std::string& id, const std::string& name, const std::string& role, const std::string& tenant) {
    return "INSERT INTO users (id, created_at, updated_at, email, username, first_name, last_name, password, enabled, "
           "session_expire, role_type, org_role, user_tenant) VALUES ('" + id + "', " + now + ", " + now + ", '" + name +
           "@x', '" + name + "', '', '', 'h', 1, " + now + ", '" + role + "', 'org_admin', '" + tenant + "');";
  };
  // graph_node_created_by is omitted, which is the gap the backfill has to close.
  auto node = [&](const std::string& id, int draft) {
    return "INSERT INTO graph_nodes (id, created_at, updated_at, type_name, draft) VALUES ('" + id + "', " + now +
           ", " + now + ", 'hbi', " + std::to_string(draft) + ");";
  };
  auto audit = [&](const std::string& id, const std::string& at, const std::string& node, const std::string& actor) {
    return "INSERT INTO audit_logs (id, created_at, updated_at, action, resource_type, resource_id, payload, "
           "ledger_tx_id, audit_log_actor) VALUES ('" + id + "', '" + at + "', '" + at + "', 'create', 'GraphNode', '" +
           node + "', '{}', 0, '" + actor + "');";
  };
  const std::string t1 = "00000000-0000-4000-8000-0000000000a1", t2 = "00000000-0000-4000-8000-0000000000a2";
  const std::string solo = "00000000-0000-4000-8000-0000000000b1", founder = "00000000-0000-4000-8000-0000000000b2",
                    analyst = "00000000-0000-4000-8000-0000000000b3";
  const std::string n1 = "00000000-0000-4000-8000-0000000000c1", draft = "00000000-0000-4000-8000-0000000000c2";
  // Tenant t1 has a single user, solo; t2 has founder and analyst. Node n1 has two audit entries,
  // with the older one inserted second and under the higher id, so picking the creator by
  // insertion order or id would give analyst instead of solo.
  Sqlite(dir_, "INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + t1 + "', " + now + ", " + now +
                   ", 't1'), ('" + t2 + "', " + now + ", " + now + ", 't2');" + user(solo, "solo", "corp", t1) +
                   user(founder, "founder", "operator", t2) + user(analyst, "analyst", "analyst", t2) + node(n1, 0) +
                   node(draft, 1) +
                   audit("00000000-0000-4000-8000-0000000000d1", "2021-01-01T00:00:00Z", n1, analyst) +
                   audit("00000000-0000-4000-8000-0000000000d2", "2020-01-01T00:00:00Z", n1, solo) +
                   audit("00000000-0000-4000-8000-0000000000d3", "2020-01-01T00:00:00Z", draft, solo));
  // Three inserted users plus the administrator; this confirms the batch was applied before the
  // upgrade is judged.
  ASSERT_EQ(Sqlite(dir_, "SELECT count(*) FROM users"), "4");

  std::string out = ServeUntilReady(dir_, {}, {{"LOG_LEVEL", "info"}});
  // The role upgrade runs first, so the former "corp" sole founder is raised too.
  EXPECT_EQ(Sqlite(dir_, "SELECT username, role_type, tlp FROM users WHERE username != 'admin' ORDER BY username"),
            "analyst|researcher|white\nfounder|operator|white\nsolo|operator|red");
  // n1 goes to solo, the actor of its 2020 entry. The draft node stays without a creator although
  // it has a matching audit entry.
  EXPECT_EQ(Sqlite(dir_, "SELECT id, coalesce(graph_node_created_by, '-') FROM graph_nodes ORDER BY id"),
            n1 + "|" + solo + "\n" + draft + "|-");
  EXPECT_NE(out.find("[-] migrated 1 users: role_type corp \xe2\x86\x92 operator"), std::string::npos) << out;
  EXPECT_NE(out.find("[-] migrated 1 GraphNode rows: created_by backfilled from AuditLog"), std::string::npos);

  // The upgrades must be idempotent: the same log level is used, so a repeated migration would
  // show up here.
  std::string again = ServeUntilReady(dir_, {}, {{"LOG_LEVEL", "info"}});
  EXPECT_EQ(again.find("[-] migrated"), std::string::npos) << again;
}

// The hosted deployment against a real PostgreSQL server (NQ_TEST_PG_DSN).
class BootstrapPostgres : public ScratchDir {
 protected:
  void SetUp() override {
    const char* port = std::getenv("NQ_TEST_PG_PORT");
    if (!std::getenv("NQ_TEST_PG_DSN") || !port) NQ_SKIP_WITHOUT_PG();
    ScratchDir::SetUp();
    port_ = port;
    // substr(10) drops the nqdb-boot- prefix and keeps the random suffix. With process id 4242 and
    // suffix aB3xYz the name becomes boot_4242_ab3xyz after lowercasing.
    db_ = "boot_" + std::to_string(::getpid()) + "_" + fs::path(dir_).filename().string().substr(10);
    // PostgreSQL folds unquoted identifiers to lower case in CREATE DATABASE, but the name given
    // to psql -d or --db-name is taken as written, so both must already be lower case.
    for (char& c : db_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ShellOut(Psql("postgres", "CREATE DATABASE " + db_));
  }
  void TearDown() override {
    // gtest runs TearDown even after a skip in SetUp, and db_ is then still empty. The drop goes
    // through the postgres database because a session can't drop the one it is connected to; FORCE
    // ends leftover connections.
    if (!db_.empty()) ShellOut(Psql("postgres", "DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)"));
    ScratchDir::TearDown();
  }
  std::string Psql(const std::string& db, const std::string& sql) const {
    // -At prints bare rows with bar-separated columns, like the sqlite3 client. Errors are merged
    // into the output, so a failed query shows its message in the assertion.
    return "psql -h 127.0.0.1 -p " + port_ + " -U nqtest -d " + db + " -At -c \"" + sql + "\" 2>&1";
  }
  std::string Query(const std::string& sql) const { return ShellOut(Psql(db_, sql)); }
  // The SSL mode pair must stay last, because one test removes it by dropping the final two
  // elements.
  std::vector<std::string> DbFlags() const {
    return {"--db-host", "127.0.0.1", "--db-port", port_, "--db-username", "nqtest", "--db-name", db_,
            "--db-sslmode", "disable"};
  }
  std::string port_, db_;
};

TEST_F(BootstrapPostgres, HostedStartShowsGeneratedPasswordOnceAndRestartCreatesNothing) {
  std::vector<std::string> flags = DbFlags();
  flags.insert(flags.end(), {"--admin-email", "ops@example.com"});
  std::string first = ServeUntilReady(dir_, flags);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first, m, std::regex("\\[\\+\\] The password for ops is ([a-z0-9]{10})\n"))) << first;
  EXPECT_EQ(first.find(std::string(m[1]), first.find("--stderr--")), std::string::npos);
  // Without a tenant flag, the hosted start names the tenant after the user name, where the local
  // deployment uses "local".
  EXPECT_EQ(Query("SELECT name FROM tenants ORDER BY name"), "nqx-bounty\nops");
  EXPECT_EQ(Query("SELECT username, role_type, org_role FROM users"), "ops|operator|org_admin");
  EXPECT_EQ(Query("SELECT permission FROM role_assignments"), "rwa");

  std::string second = ServeUntilReady(dir_, flags);
  EXPECT_EQ(second.find("The password for"), std::string::npos) << second;
  EXPECT_EQ(Query("SELECT count(*) FROM users"), "1");
  EXPECT_EQ(Query("SELECT count(*) FROM tenants"), "2");
}

TEST_F(BootstrapPostgres, EmptySslModeIsDisableUnderTest) {
  std::vector<std::string> flags = DbFlags();
  flags.resize(flags.size() - 2);  // no --db-sslmode
  flags.insert(flags.end(), {"--test", "--admin-email", "ops@example.com"});
  std::string out = ServeUntilReady(dir_, flags);
  EXPECT_NE(out.find("[-] connecting to postgres db: 127.0.0.1:" + port_ + " (ssl=disable)"), std::string::npos)
      << out;
  EXPECT_EQ(Query("SELECT count(*) FROM users"), "1");
}

TEST_F(BootstrapPostgres, HostedWithoutAdminEmailFails) {
  // The argument list is built in place by a lambda called at once, with the database flags but no
  // administrator e-mail.
  RunResult r = RunIn(dir_, [&] {
    std::vector<std::string> a = {"serve", "--port", std::to_string(FreePort()), "--metrics-port", "0"};
    auto f = DbFlags();
    a.insert(a.end(), f.begin(), f.end());
    return a;
  }());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Error: --admin-email is required in hosted mode."), std::string::npos) << r.err;
  // No users table means the refusal came before the schema was created.
  EXPECT_EQ(Query("SELECT count(*) FROM pg_tables WHERE tablename = 'users'"), "0");
}

}  // namespace
}  // namespace nq::e2e
