#include "cmd/storage.h"

#include "accounts/tenant.h"
#include "cmd/bootstrap.h"
#include "cmd/bootstrap_hooks.h"
#include "cmd/serve_flags.h"
#include "cmd/serve_steps.h"
#include "cmd/upgrades.h"
#include "core/linelog.h"
#include "data/driver/driver.h"
#include "data/migrate/migrate.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace nq::cmd {
namespace {

std::mutex client_mu;
std::unique_ptr<data::Client> client;

constexpr const char* kLocalSqliteDSN = "file:nq.db?cache=shared&_fk=1";
constexpr const char* kMemorySqliteDSN = "file:ent?mode=memory&cache=shared&_fk=1";

std::string SslMode() {
  if (!Str("db-sslmode").empty()) return Str("db-sslmode");
  return Bool("test") ? "disable" : "require";
}

// The file of a SQLite data source, or empty when it lives in memory.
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

}  // namespace

data::Client* StorageClient() {
  std::lock_guard lk(client_mu);
  return client.get();
}

void SetStorageClient(data::Client c) {
  std::lock_guard lk(client_mu);
  client = std::make_unique<data::Client>(std::move(c));
}

std::string PostgresDSNFromFlags() {
  return data::driver::PostgresConnInfo({{"host", Str("db-host")},
                                         {"port", std::to_string(Int("db-port"))},
                                         {"user", Str("db-username")},
                                         {"dbname", Str("db-name")},
                                         {"password", Str("db-password")},
                                         {"sslmode", SslMode()}});
}

std::string SealKeyPathFor(const std::string& driver, const std::string& dsn) {
  if (!Str("seal-key-file").empty()) return Str("seal-key-file");
  if (driver == "postgres") return "nq-seal.key";
  std::string file = SqliteFile(dsn);
  return file.empty() ? std::string() : file + ".key";
}

namespace {

// NQDB_SEAL_KEY: the key itself, 32 bytes in standard base64.
Result<std::vector<uint8_t>> SealKeyFromEnv(std::string_view text) {
  std::vector<uint8_t> out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as zero bytes.
  if (n >= 0 && !text.empty() && text.back() == '=') n -= (text.size() > 1 && text[text.size() - 2] == '=') ? 2 : 1;
  if (n != 32) return Errorf("NQDB_SEAL_KEY must be 32 bytes in base64");
  out.resize(32);
  return out;
}

}  // namespace

Error InstallSealKey(const std::string& driver, const std::string& dsn) {
  if (const char* env = std::getenv("NQDB_SEAL_KEY"); env && *env) {
    auto key = SealKeyFromEnv(env);
    if (!key.ok()) return key.error();
    data::seal::SetKey(*key);
    return Error();
  }
  std::string path = SealKeyPathFor(driver, dsn);
  if (path.empty()) {
    // The database dies with the process; so may its key.
    std::vector<uint8_t> key(32);
    SecureRandom(key.data(), key.size());
    data::seal::SetKey(key);
    return Error();
  }
  auto key = data::seal::LoadOrCreateKeyFile(path);
  if (!key.ok()) return Wrap(key.error(), fmt::format("sealing key {}: ", path));
  data::seal::SetKey(*key);
  return Error();
}

Error OpenDBOnly() {
  std::string driver = "sqlite3", dsn = kLocalSqliteDSN;
  if (!Str("db-username").empty()) {
    driver = "postgres";
    dsn = PostgresDSNFromFlags();
  } else if (!Str("sqlite-dsn").empty()) {
    dsn = Str("sqlite-dsn");
  }
  auto c = data::Client::Open(driver, dsn);
  if (!c.ok()) return c.error();
  if (Error e = c->Schema().Create(Context::Background())) {
    (void)c->Close();
    return Wrap(e, "schema create: ");
  }
  if (Error e = InstallSealKey(driver, dsn)) {
    (void)c->Close();
    return e;
  }
  SetStorageClient(*c);
  return Error();
}

BootstrapOutcome SetStorage() {
  std::string driver = "sqlite3", dsn;
  std::string opened;
  if (!Str("db-username").empty()) {
    driver = "postgres";
    dsn = PostgresDSNFromFlags();
    opened = fmt::format("[-] connecting to postgres db: {}:{} (ssl={})", Str("db-host"), Int("db-port"), SslMode());
  } else if (!Str("tls-hosts").empty()) {
    linelog::Fatal(
        "--tls-hosts is set but no --db-username provided -- refusing to start a TLS-enabled server with in-memory "
        "SQLite");
  } else if (!Str("sqlite-dsn").empty()) {
    dsn = Str("sqlite-dsn");
    opened = fmt::format("[-] connected to sqlite (dsn: {})", dsn);
  } else if (Str("deployment") == "local") {
    dsn = kLocalSqliteDSN;
    opened = "[-] connected to sqlite (on-disk: nq.db)";
  } else {
    dsn = kMemorySqliteDSN;
    opened = "[-] connected to sqlite (in-memory)";
  }
  auto c = data::Client::Open(driver, dsn);
  if (!c.ok()) {
    linelog::Fatal("failed opening connection to {}: {}", driver == "postgres" ? "postgres" : "sqlite",
                   c.error().Message());
  }
  linelog::Info("{}", opened);
  data::Client db = Bool("test") ? c->Debug() : *c;
  Context ctx = Context::Background();
  if (Error e = db.Schema().Create(ctx)) linelog::Fatal("failed creating schema resources: {}", e.Message());
  if (Error e = InstallSealKey(driver, dsn)) linelog::Fatal("could not load the sealing key: {}", e.Message());
  SetStorageClient(db);
  RegisterDatabaseHooks(db);

  MigrateLegacyRoleTypes(ctx);
  MigrateFounderTlp(ctx);
  MigrateGraphNodeCreatedBy(ctx);

  if (Bool("fixtures")) linelog::Warn("[!] --fixtures: the fixture data is not part of this build; nothing inserted");

  if (auto t = tenant::EnsureByName(ctx, db, "nqx-bounty"); !t.ok()) {
    linelog::Fatal("could not ensure nqx-bounty project: {}", t.error().Message());
  }
  BootstrapOutcome out;
  if (!Str("admin-email").empty()) out = EnsureFirstAdmin(ctx, db);
  return out;
}

void CloseDatabase() {
  if (data::Client* c = StorageClient()) (void)c->Close();
}

}  // namespace nq::cmd
