/*
 * Opens the program's database and brings it to the state serving needs. SetStorage does this for
 * serve: it picks the driver and DSN, takes the serve lock, creates the schema, installs the
 * sealing key, then migrates, cleans up after the previous run and adds fixtures and the first
 * administrator. OpenDBOnly goes only as far as the sealing key and takes no lock. SetStorage ends
 * the process on errors it cannot start with, while OpenDBOnly returns them. The key comes after
 * the schema because the check for sealed values queries the tables.
 */
#include "cmd/storage.h"

#include "accounts/org/tenant.h"
#include "accounts/signin/password.h"
#include "accounts/signin/tokenutil.h"
#include "catalog/seed.h"
#include "cmd/bootstrap.h"
#include "cmd/bootstrap_hooks.h"
#include "cmd/upgrades.h"
#include "insight/insight.h"
#include "core/linelog.h"
#include "data/driver/driver.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/migrate/migrate.h"
#include "fixtures/fixtures.h"
#include "graph/backfill.h"
#include "aiskills/store.h"
#include "automation/runs.h"
#include "graph/import_job.h"
#include "obs/client_errors.h"
#include "routes/module_list.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nq::cmd {
namespace {

constexpr const char* kLocalSqliteDSN = "file:nq.db?cache=shared&_fk=1";
// The shared cache under one name lets several connections of this process see the same in-memory
// database; without it each connection would get its own empty one.
constexpr const char* kMemorySqliteDSN = "file:ent?mode=memory&cache=shared&_fk=1";
// The text every sealed value starts with (a sealed JSON value: after its quote).
constexpr const char* kSealedPrefix = "nqs1:";

std::string SslMode(const ServeOptions& o) {
  // An explicit mode wins; otherwise only test mode connects without TLS.
  if (!o.db_sslmode.empty()) return o.db_sslmode;
  return o.test ? "disable" : "require";
}

// NQDB_SEAL_KEY: the key itself, 32 bytes in standard base64.
Result<std::vector<uint8_t>> SealKeyFromEnv(std::string_view text) {
  // Base64 decodes to three quarters of its length, so a buffer as long as the text always has
  // room.
  std::vector<uint8_t> out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as zero bytes.
  if (n >= 0 && !text.empty() && text.back() == '=') n -= (text.size() > 1 && text[text.size() - 2] == '=') ? 2 : 1;
  // A 32-byte key is 44 characters ending in one "=": the decoder reports 33, less one for the
  // padding gives 32. Malformed text gives a negative count and ends here too.
  if (n != 32) return Errorf("NQDB_SEAL_KEY must be 32 bytes in base64");
  out.resize(32);
  return out;
}

// A statement that finds one sealed value of a column, or empty for a column
// kind that cannot hold one.
std::string SealedValueQuery(data::driver::Dialect d, const std::string& table, const data::FieldDesc& f) {
  const std::string t = "\"" + table + "\"", c = "\"" + f.name + "\"";
  const std::string p = std::string("'") + kSealedPrefix + "'";
  if (d == data::driver::Dialect::Postgres) {
    // A byte column is compared as bytes, without a cast to text, and its prefix can only stand at
    // position 1.
    if (f.kind == data::Kind::Bytes) return fmt::format("SELECT 1 FROM {} WHERE position({}::bytea in {}) = 1 LIMIT 1", t, p, c);
    // Positions count from 1: a plain text value has the prefix at 1, a JSON string at 2, after
    // its opening quote. A match further in is ordinary content that merely mentions the prefix.
    return fmt::format("SELECT 1 FROM {} WHERE position({} in CAST({} AS TEXT)) IN (1, 2) LIMIT 1", t, p, c);
  }
  // SQLite's instr takes the searched text first and the prefix second, the reverse of the
  // Postgres form.
  return fmt::format("SELECT 1 FROM {} WHERE instr(CAST({} AS TEXT), {}) IN (1, 2) LIMIT 1", t, c, p);
}

}  // namespace

// Gives the file path behind a DSN, or an empty string when the database lives in memory; callers
// use the empty result to mean that nothing can be kept beside it. For example,
// "file:nq.db?cache=shared&_fk=1" gives "nq.db" and "file:ent?mode=memory&cache=shared&_fk=1"
// gives "". Only the "file:" form has its query cut off here; a plain path is returned as it is.
std::string SqliteFile(const std::string& dsn) {
  std::string path = dsn;
  std::string query;
  if (path.rfind("file:", 0) == 0) {
    path = path.substr(5);
    if (size_t q = path.find('?'); q != std::string::npos) {
      query = path.substr(q + 1);
      path.resize(q);
    }
    if (path.rfind("//", 0) == 0) {  // file://host/path: keep the path
      size_t slash = path.find('/', 2);
      path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
  }
  if (path.empty() || path == ":memory:" || query.find("mode=memory") != std::string::npos) return "";
  return path;
}

std::vector<std::pair<std::string, std::string>> PostgresParams(const ServeOptions& o) {
  return {{"host", o.db_host},         {"port", std::to_string(o.db_port)}, {"user", o.db_username},
          {"dbname", o.db_name},       {"password", o.db_password},         {"sslmode", SslMode(o)}};
}

std::string PostgresDSN(const ServeOptions& o) { return data::driver::PostgresConnInfo(PostgresParams(o)); }

// The key file sits beside the SQLite file, so nq.db gets nq.db.key; for Postgres it is a fixed
// name in the working directory. An empty result tells InstallSealKey to keep the key in memory
// only. Changing these names would make existing installations look as if their key were missing.
std::string SealKeyPathFor(const ServeOptions& o, const std::string& driver, const std::string& dsn) {
  if (!o.seal_key_file.empty()) return o.seal_key_file;
  if (driver == "postgres") return "nq-seal.key";
  std::string file = SqliteFile(dsn);
  return file.empty() ? std::string() : file + ".key";
}

// Runs one query for each sealed field of the schema and stops at the first hit. A failed query is
// returned as an error, not as "none found", because the caller would otherwise go on to create a
// new key over data it could not check.
Result<bool> HoldsSealedValues(const Context& ctx, const data::Client& db) {
  const auto& drv = db.config().driver;
  for (const data::EntityDesc* e : data::Entities()) {
    for (const data::FieldDesc& f : e->fields) {
      if (!f.sealed) continue;
      auto rows = drv->Query(ctx, SealedValueQuery(db.dialect(), e->table, f), {});
      if (!rows.ok()) return Wrap(rows.error(), fmt::format("looking for sealed values in {}.{}: ", e->table, f.name));
      if (!rows->rows.empty()) return true;
    }
  }
  return false;
}

// Tries the environment key first, then the key file, and draws a throwaway key for an in-memory
// database. The result records which case applied: from_env, a path with or without created, or
// neither. The tables must already exist, since a missing key file leads to a search through them.
Result<SealingKey> InstallSealKey(const ServeOptions& o, const data::Client& db, const std::string& driver,
                                  const std::string& dsn) {
  SealingKey out;
  if (const std::string& env = o.env.seal_key; !env.empty()) {
    auto key = SealKeyFromEnv(env);
    if (!key.ok()) return key.error();
    data::seal::SetKey(*key);
    out.from_env = true;
    return out;
  }
  out.path = SealKeyPathFor(o, driver, dsn);
  if (out.path.empty()) {
    // The database dies with the process; so may its key.
    std::vector<uint8_t> key(32);
    SecureRandom(key.data(), key.size());
    data::seal::SetKey(key);
    return out;
  }
  struct stat st {};
  // Only a file that does not exist counts as missing. Other stat failures, such as a denied
  // directory, skip this branch and are left to the load below.
  if (::stat(out.path.c_str(), &st) != 0 && errno == ENOENT) {
    auto sealed = HoldsSealedValues(Context::Background(), db);
    if (!sealed.ok()) return sealed.error();
    if (*sealed) {
      return Errorf(
          "the sealing key file {} is missing, but the database holds values sealed with it. Restore the key file "
          "from the backup taken with the database (or give the key as NQDB_SEAL_KEY, or its place with "
          "--seal-key-file) and start again; a new key could not open the sealed values, so none is made",
          out.path);
    }
    // Set before the file is written, so it holds only if the load below succeeds; on failure the
    // error is returned instead.
    out.created = true;
  }
  auto key = data::seal::LoadOrCreateKeyFile(out.path);
  if (!key.ok()) return Wrap(key.error(), fmt::format("sealing key {}: ", out.path));
  data::seal::SetKey(*key);
  return out;
}

// Creates the SQLite file with owner-only permissions before the driver opens it, so that the
// driver finds it already there and does not create it with the process's default mode. In-memory
// and read-only databases need no file.
Error CreatePrivateSqliteFile(const std::string& dsn) {
  std::string file = SqliteFile(dsn);
  if (file.empty() || dsn.find("mode=ro") != std::string::npos) return Error();
  // With no "?" the search gives npos, the largest value, and the minimum keeps the whole path;
  // "nq.db?_fk=1" becomes "nq.db".
  file.resize(std::min(file.size(), file.find('?')));  // a plain path's driver parameters
  // O_EXCL makes the call fail on an existing file, which is then accepted below with its
  // permissions and content untouched.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return Error();
  }
  if (errno == EEXIST) return Error();
  return Errorf("create database file {}: {}", file, std::strerror(errno));
}

// Opens the same database as serve for given Postgres or SQLite options, but with neither set it
// takes the on-disk file whatever the deployment, where SetStorage may choose memory. Every
// failure after the open closes the client before returning.
Result<data::Client> OpenDBOnly(const ServeOptions& o) {
  std::string driver = "sqlite3", dsn = kLocalSqliteDSN;
  if (!o.db_username.empty()) {
    driver = "postgres";
    dsn = PostgresDSN(o);
  } else if (!o.sqlite_dsn.empty()) {
    dsn = o.sqlite_dsn;
  }
  if (driver == "sqlite3") {
    if (Error e = CreatePrivateSqliteFile(dsn)) return e;
  }
  auto c = data::Client::Open(driver, dsn);
  if (!c.ok()) return c.error();
  if (Error e = c->Schema().Create(Context::Background(), routes::KeptState(routes::Modules()))) {
    (void)c->Close();
    return Wrap(e, "schema create: ");
  }
  if (auto key = InstallSealKey(o, *c, driver, dsn); !key.ok()) {
    (void)c->Close();
    return key.error();
  }
  return *c;
}

namespace {

// Seeds the missing built-in community schemas for the first administrator.
// A failure is only logged: start-up goes on.
void SeedCommunitySchemas(const Context& ctx, const data::Client& db, const data::User& admin) {
  auto seeded = community::SeedForAdmin(ctx, &db, &admin);
  if (seeded.error) linelog::Warn("community-schema seed: {}", seeded.error.Message());
  // Not an early exit on error: schemas created before a failure are still reported.
  if (seeded.created.empty()) return;
  std::string names;
  for (const auto& n : seeded.created) names += (names.empty() ? "" : " ") + n;
  linelog::Info("[+] seeded {} community schema(s) as unpublished: [{}]", seeded.created.size(), names);
}

// Where the fixture users' credentials are kept when no file is given: beside
// the SQLite file, in the working directory for PostgreSQL (as the sealing
// key), nowhere for an in-memory database.
std::string FixturesFileFor(const std::string& driver, const std::string& dsn) {
  // For nq.db this gives nq.db.fixtures.json. It follows the same three cases as SealKeyPathFor.
  if (driver == "postgres") return "nq-fixtures.json";
  std::string file = SqliteFile(dsn);
  return file.empty() ? std::string() : file + ".fixtures.json";
}

// Where the fixture users' credentials came from: the file that keeps them,
// or (kept nowhere) the credentials themselves.
struct FixtureSignIn {
  std::string file;
  fixtures::Credentials drawn;
};

// Loads the fixture data set; any failure stops the start.
FixtureSignIn LoadFixtures(const Context& ctx, const data::Client& db, const ServeOptions& o, const std::string& driver,
                  const std::string& dsn) {
  // Checked before any credentials are read or drawn, so a refused start leaves no credentials
  // file behind.
  if (!o.test && o.deployment != "local") {
    linelog::Fatal(
        "--fixtures is refused outside --test and the local deployment: fixtures create known sign-in credentials "
        "and a shared demo consortium");
  }
  fixtures::Credentials creds;
  FixtureSignIn out;
  if (!o.fixtures_file.empty()) {
    out.file = o.fixtures_file;
    auto read = fixtures::LoadOrCreateCredentials(o.fixtures_file, false, nullptr);
    // A file the operator named must be usable: a failure ends the start and does not fall back to
    // the default path or to drawn credentials.
    if (!read.ok()) linelog::Fatal("could not read the fixture credentials: {}", read.error().Message());
    creds = *read;
    linelog::Info("[-] fixtures: the fixture users sign in with the credentials of {}", o.fixtures_file);
  } else if (std::string path = FixturesFileFor(driver, dsn); !path.empty()) {
    out.file = path;
    bool created = false;
    auto kept = fixtures::LoadOrCreateCredentials(path, true, &created);
    if (!kept.ok()) linelog::Fatal("could not keep the fixture credentials: {}", kept.error().Message());
    creds = *kept;
    linelog::Info("[-] fixtures: the fixture users sign in with the credentials {} {}",
                  created ? "drawn now and written to" : "kept in", path);
  } else {
    creds = fixtures::DrawCredentials();
    // Filled in this branch alone, because no file will hold the credentials; SetStorage takes the
    // administrator's password from here.
    out.drawn = creds;
    linelog::Info("[-] fixtures: the fixture users' credentials are drawn for this in-memory database and kept nowhere");
  }
  // Passwords and session values are registered as secrets before the insert, which handles them
  // and may report an error.
  for (const auto& [user, account] : creds) {
    obs::RegisterSecret(account.password);
    obs::RegisterSecret(account.session);
  }
  // Passwords and session tokens go through different hash functions, the accounts module's own,
  // so the stored values have the form it produces.
  const fixtures::Hashers hash{[](std::string_view p) { return accounts::HashPassword(p); },
                               [](std::string_view s) { return accounts::tokenutil::Hash(s); }};
  linelog::Info("[-] inserting fixtures");
  if (Error e = fixtures::Insert(ctx, db, creds, hash)) linelog::Fatal("could not insert fixtures: {}", e.Message());
  return out;
}

}  // namespace

// Prepares everything serve needs from the database and returns it together with the lock and the
// sealing key's origin. The order matters: the lock precedes the first access to the database, the
// schema precedes the key, and fixtures precede the first administrator.
Storage SetStorage(const ServeOptions& o, audit::Writer* audit) {
  std::string driver = "sqlite3", dsn;
  std::string opened;
  // The first match decides: Postgres when a user name is given, then an explicit SQLite DSN, then
  // nq.db for the local deployment, else memory. The TLS check stands before the SQLite cases, so
  // TLS hosts require Postgres even when a SQLite DSN is set.
  if (!o.db_username.empty()) {
    driver = "postgres";
    dsn = PostgresDSN(o);
    opened = fmt::format("[-] connecting to postgres db: {}:{} (ssl={})", o.db_host, o.db_port, SslMode(o));
  } else if (!o.tls_hosts.empty()) {
    linelog::Fatal(
        "--tls-hosts is set but no --db-username provided -- refusing to start a TLS-enabled server with in-memory "
        "SQLite");
  } else if (!o.sqlite_dsn.empty()) {
    dsn = o.sqlite_dsn;
    opened = fmt::format("[-] connected to sqlite (dsn: {})", dsn);
  } else if (o.deployment == "local") {
    dsn = kLocalSqliteDSN;
    opened = "[-] connected to sqlite (on-disk: nq.db)";
  } else {
    dsn = kMemorySqliteDSN;
    opened = "[-] connected to sqlite (in-memory)";
  }
  // Before anything is read or written: a second serve stops here.
  auto lock = ServeLock::Take(driver, dsn,
                              driver == "postgres" ? fmt::format("{} on {}:{}", o.db_name, o.db_host, o.db_port)
                                                   : SqliteFile(dsn));
  if (!lock.ok()) linelog::Fatal("{}", lock.error().Message());
  if (driver == "sqlite3") {
    if (Error e = CreatePrivateSqliteFile(dsn)) linelog::Fatal("failed opening connection to sqlite: {}", e.Message());
  }
  auto c = data::Client::Open(driver, dsn);
  if (!c.ok()) {
    linelog::Fatal("failed opening connection to {}: {}", driver == "postgres" ? "postgres" : "sqlite",
                   c.error().Message());
  }
  linelog::Info("{}", opened);
  Storage out;
  // The lock moves into the result; left in the local variable, it would end with this function
  // while the server still runs.
  out.lock = std::move(*lock);
  out.db = o.test ? c->Debug() : *c;
  const data::Client& db = out.db;
  Context ctx = Context::Background();
  if (Error e = db.Schema().Create(ctx, routes::KeptState(routes::Modules()))) {
    linelog::Fatal("failed creating schema resources: {}", e.Message());
  }
  auto key = InstallSealKey(o, db, driver, dsn);
  if (!key.ok()) linelog::Fatal("could not load the sealing key: {}", key.error().Message());
  out.sealing_key = *key;
  RegisterDatabaseHooks(db, audit, o.env.slow_query_ms);

  MigrateLegacyRoleTypes(ctx, db);
  MigrateFounderTlp(ctx, db);
  MigrateGraphNodeCreatedBy(ctx, db);
  // The serve lock is held, so no import runs in another process: every job
  // still running was cut short.
  if (auto cut = graph::MarkImportJobsInterrupted(ctx, db); !cut.ok()) {
    // Failing to mark interrupted work is only a warning, here and for the two kinds of run below;
    // the server starts with those rows unchanged.
    linelog::Warn("[!] import jobs: {}", cut.error().Message());
  } else if (*cut > 0) {
    linelog::Info("[-] import jobs: {} cut short, marked interrupted (the same upload resumes them)", *cut);
  }
  // Nor does a skill run or an automation run left queued or running.
  if (auto cut = aiskills::MarkRunsInterrupted(ctx, db); !cut.ok()) {
    linelog::Warn("[!] skill runs: {}", cut.error().Message());
  } else if (*cut > 0) {
    linelog::Info("[-] skill runs: {} cut short, marked interrupted", *cut);
  }
  if (auto cut = automation::MarkRunsInterrupted(ctx, db); !cut.ok()) {
    linelog::Warn("[!] automation runs: marking interrupted runs: {}", cut.error().Message());
  } else if (*cut > 0) {
    linelog::Info("[-] automation runs: {} cut short, marked interrupted", *cut);
  }
  if (auto moved = graph::BackfillObservedTimestamps(ctx, db); moved.error) {
    linelog::Warn("[!] observed-timestamp backfill: {}", moved.error.Message());
  } else if (moved.written > 0) {
    linelog::Info("[-] observed-timestamp backfill: hoisted {} GraphNode rows", moved.written);
  }

  insight::BackfillFormAtStartUp(ctx, db);

  FixtureSignIn fixture_sign_in;
  // Comes after the migrations, interruption marks and backfills, so those steps see only rows
  // that were there before this start's fixtures.
  if (o.fixtures) fixture_sign_in = LoadFixtures(ctx, db, o, driver, dsn);

  if (auto t = tenant::EnsureByName(ctx, db, "nqx-bounty"); !t.ok()) {
    linelog::Fatal("could not ensure nqx-bounty project: {}", t.error().Message());
  }
  // Without an administrator e-mail the outcome keeps its defaults, and the null admin also skips
  // the schema seeding below.
  if (!o.admin_email.empty()) out.outcome = EnsureFirstAdmin(ctx, db, o);
  // The fixture password is reported only if the configured e-mail is exactly that of the
  // fixtures' administrator; with another address, the outcome stays as EnsureFirstAdmin returned
  // it.
  if (o.fixtures && out.outcome.admin && o.admin_email == fixtures::UserEmail("admin")) {
    out.outcome.admin_from_fixtures = true;
    out.outcome.fixture_credentials = fixture_sign_in.file;
    // The drawn set is empty when a file keeps the credentials, so the lookup finds nothing and
    // the outcome carries the file's path. For an in-memory database the path is empty and the
    // password itself is passed on, since it could not be looked up later.
    if (auto a = fixture_sign_in.drawn.find("admin"); a != fixture_sign_in.drawn.end()) {
      out.outcome.generated_password = a->second.password;
    }
  }
  if (out.outcome.admin) SeedCommunitySchemas(ctx, db, *out.outcome.admin);
  return out;
}

}  // namespace nq::cmd
