#include "cmd/serve_flags.h"

#include "core/linelog.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <stdexcept>

namespace nq::cmd {
namespace {

using cli::FlagPtr;

std::map<std::string, FlagPtr, std::less<>>& Registry() {
  static std::map<std::string, FlagPtr, std::less<>> r;
  return r;
}

const FlagPtr& Must(std::string_view name) {
  auto it = Registry().find(name);
  if (it == Registry().end()) throw std::logic_error("unknown serve flag: " + std::string(name));
  return it->second;
}

struct Spec {
  const char* name;
  const char* shorthand;
  cli::FlagType type;
  const char* def;  // text of the default
  const char* usage;
  bool hidden;
};

using T = cli::FlagType;

const Spec kServeFlags[] = {
    // Listener and general
    {"test", "", T::kBool, "false", "Loose CORS, expose /metrics, debug logging -- for local development and CI only", true},
    {"verbose", "v", T::kBool, "false", "Show informational startup logs in local mode (default: warnings and errors only)", false},
    {"fixtures", "f", T::kBool, "false", "Load test data into the application", true},
    {"host", "m", T::kString, "", "The address to listen on", false},
    {"admin-password", "p", T::kString, "", "Password for the seeded admin account (generated random when empty)", true},
    {"port", "n", T::kInt, "8181", "The port for nqdb to listen on", false},
    {"metrics-port", "", T::kInt, "9000",
     "port of the dedicated /metrics listener on the same host (env NQDB_METRICS_PORT); 0 or less serves /metrics on the application port; NQ_METRICS=false switches metrics off",
     true},
    {"admin-email", "e", T::kString, "", "Email for the seeded admin account (username derived from the local-part)", false},
    // Database
    {"db-password", "", T::kString, "", "Postgres password", true},
    {"db-name", "", T::kString, "", "Postgres database name", true},
    {"db-username", "", T::kString, "", "Postgres user", true},
    {"db-host", "", T::kString, "", "Postgres host (leave empty to run against an on-disk SQLite database)", true},
    {"db-port", "", T::kInt, "5432", "Postgres port", true},
    {"db-sslmode", "", T::kString, "",
     "Postgres SSL mode: disable, allow, prefer, require, verify-ca or verify-full (empty: disable under --test, require otherwise)",
     false},
    // Tamper-evident ledger
    {"ledger-host", "", T::kString, "", "ledger server host (empty starts an embedded ledger server unless --no-ledger or --test)", true},
    {"no-ledger", "", T::kBool, "false",
     "skip starting the embedded ledger server (implied by --test); for short-lived environments that need no tamper-evident ledger",
     false},
    {"ledger-port", "", T::kInt, "8080", "ledger server REST port (kept for existing command lines; ledgers connect over --ledger-grpc-port)", true},
    {"ledger-db", "", T::kString, "defaultdb", "audit ledger database name on the ledger server", true},
    {"ledger-grpc-port", "", T::kInt, "3322", "ledger server gRPC port (both ledgers connect to it)", true},
    {"ledger-user", "", T::kString, "", "ledger server login user (supplied by the operator)", true},
    {"ledger-password", "", T::kString, "", "ledger server login password (supplied by the operator)", true},
    {"ledger-state-dir", "", T::kString, "",
     "directory of the ledger client's state cache files (empty: working directory); a persistent volume keeps verification state across container rebuilds",
     true},
    // Blob store and uploads
    {"blob-dir", "", T::kString, "./blobs",
     "directory of encrypted sample and artifact blobs for single-binary installs (sharded, ciphertext only); unused in hosted mode unless set without --blob-minio-endpoint",
     false},
    {"body-limit-mb", "", T::kInt, "64",
     "maximum request body size in MiB (sized for base64 uploads of plug-ins and samples: a 32 MiB WASM module is ~43 MiB in base64)",
     false},
    {"blob-minio-endpoint", "", T::kString, "",
     "MinIO/S3 endpoint (host:port) of the hosted blob store; empty keeps sample storage in memory until configured", false},
    {"blob-minio-access-key", "", T::kString, "", "MinIO/S3 access key", false},
    {"blob-minio-secret-key", "", T::kString, "", "MinIO/S3 secret key", false},
    {"blob-minio-bucket", "", T::kString, "nq-samples", "MinIO/S3 bucket for encrypted blobs", false},
    {"blob-minio-ssl", "", T::kBool, "true", "use TLS for the MinIO/S3 endpoint", false},
    // Secrets, identity and federation
    {"jwt-secret", "", T::kString, "", "JWT signing secret (required for production; ephemeral random secret generated if empty)", true},
    {"identity-key-path", "", T::kString, "./identity.pem", "path to Ed25519 private key file (generated on first boot if absent)", true},
    {"encryption-key-path", "", T::kString, "./encryption.pem", "path to X25519 encryption key file (generated on first boot if absent)", true},
    {"broker-url", "", T::kString, "",
     "federation broker base URL (default: derived from --deployment, --environment and --public-url; an empty value switches federation off)",
     true},
    {"broker-poll-interval", "", T::kInt, "60", "seconds between relay inbox polls (0 to disable)", true},
    {"deployment", "", T::kString, "",
     "deployment shape: local (single-user install on SQLite) or hosted (multi-tenant); default: hosted when --db-host is set, else local",
     true},
    {"environment", "", T::kString, "prod",
     "Environment shape: dev (sandbox/CI), demo (UAT), prod (production). Orthogonal to --deployment.", true},
    {"platform-tenant", "", T::kString, "",
     "name of the Zell platform tenant this installation operates; a freshly seeded admin becomes its cross-tenant administrator (never applied to an existing admin)",
     true},
    {"tenant-name", "", T::kString, "",
     "tenant created when a brand-new admin is seeded (default: the local part of --admin-email); ignored once an admin exists",
     true},
    {"marketplace", "", T::kBool, "false",
     "show the NQX bounty marketplace in the front end (never in local mode; off by default, hiding every NQX surface); independent of --broker-url",
     false},
    {"tlp-white-sync-interval", "", T::kInt, "15", "minutes between TLP WHITE delta syncs (0 = disabled)", true},
    {"schema-catalog-sync-interval", "", T::kInt, "60", "minutes between Zell community schema catalog syncs (0 = disabled)", true},
    {"catalog-publisher", "", T::kBool, "false",
     "this installation publishes the Zell community schema catalog: offer publish/withdraw controls and do not sync the catalog back",
     true},
    // Background workers
    {"share-request-sweep-interval", "", T::kInt, "60",
     "minutes between InsightShareRequest expiry sweeps (0 = disabled). Background sweeper flips past-expiry pending rows to 'expired'.",
     true},
    {"feedback-poll-interval", "", T::kInt, "60",
     "seconds between polls of the broker's feedback list outside local mode (0 = disabled); pulls feedback forwarded by other installations",
     false},
    {"audit-retention-interval", "", T::kInt, "1440", "minutes between audit-log retention sweeps (0 = disabled); 1440 is daily", false},
    {"reconciliation-retry-interval", "", T::kInt, "15",
     "minutes between bounty payout reconciliation retry passes (0 = disabled). Background worker re-attempts the failed step on open drift rows up to 5 times.",
     true},
    {"reconciliation-alert-threshold", "", T::kInt, "5",
     "alert when this many open payout drift rows accumulate (0 = disabled). Pairs with --reconciliation-alert-email \xe2\x80\x94 both must be set for alerts to fire.",
     true},
    {"reconciliation-alert-email", "", T::kString, "",
     "email address to receive payout drift alerts (empty = disabled). Email is sent at most once per hour while above threshold.", true},
    // TLS and web
    {"tls-hosts", "", T::kString, "",
     "comma-separated host names to obtain Let's Encrypt certificates for via ACME (empty: plain HTTP)", true},
    {"tls-cert", "", T::kString, "", "path to TLS certificate file (for static certs, e.g. from tailscale cert)", true},
    {"tls-key", "", T::kString, "", "path to TLS private key file (used with --tls-cert)", true},
    {"cookie-domain", "", T::kString, "",
     "Domain attribute of the session cookies (a leading-dot parent domain shares them across sub-domains; empty: host-only)", true},
    {"public-url", "", T::kString, "",
     "this server's user-facing base URL (used for OAuth redirects, share/email link generation, and the post-login landing page); defaults to request origin if empty",
     true},
    // Operations
    {"update-check-url", "", T::kString, kDefaultUpdateCheckURL,
     "URL of the JSON version pointer used to detect a newer NQDB release (default: the public release CDN; local mode only)", true},
    {"no-update-check", "", T::kBool, "false",
     "skip the startup check that compares this binary's version against the latest published release (local mode only)", true},
    {"release-manifest-path", "", T::kString, "",
     "path to the signed release manifest served at /api/v1/release/manifest (operator-only; empty = endpoint returns 404)", true},
    {"seal-key-file", "", T::kString, "",
     "file of the 32-byte key that seals secret settings in the database (made with mode 0600 at first start; empty: beside the SQLite file, or ./nq-seal.key on Postgres). NQDB_SEAL_KEY gives the key itself, base64",
     true},
    {"sqlite-dsn", "", T::kString, "",
     "explicit SQLite DSN (overrides default in-memory/on-disk selection; used by CI migration tests)", true},
    {"error-log", "", T::kString, "./errors.log",
     "append-only file of every error-level log line and recovered panic (empty disables the file; the in-memory ring of recent errors is always on)",
     true},
    {"upload-dir", "", T::kString, "./uploads",
     "filesystem root for user-uploaded media (org logos, etc.); served read-only at /uploads/", false},
    {"analytics-domain", "", T::kString, NQ_ANALYTICS_DOMAIN,
     "Plausible site domain under which the front end sends page views (empty disables analytics)", true},
    {"analytics-host", "", T::kString, NQ_ANALYTICS_HOST,
     "base URL of the Plausible ingest endpoint (ignored when --analytics-domain is empty)", true},
};

}  // namespace

std::string WordSepNormalize(std::string_view name) {
  std::string s(name);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

void RegisterServeFlags(cli::FlagSet& fs) {
  fs.SetNormalizer(WordSepNormalize);
  for (const Spec& s : kServeFlags) {
    FlagPtr f;
    switch (s.type) {
      case T::kString:
        f = cli::NewString(s.name, s.shorthand, s.def, s.usage);
        break;
      case T::kInt:
        f = cli::NewInt(s.name, s.shorthand, std::stoll(s.def), s.usage);
        break;
      case T::kBool:
        f = cli::NewBool(s.name, s.shorthand, std::string_view(s.def) == "true", s.usage);
        break;
    }
    fs.Add(f);
    Registry()[s.name] = f;
  }
  // Hidden only after all are registered, as the listing is built from the marks.
  for (const Spec& s : kServeFlags) Registry()[s.name]->hidden = s.hidden;
}

std::string EnvVarName(std::string_view flag_name) {
  std::string v = "NQDB_";
  for (char c : flag_name) v += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return v;
}

void BindEnvVars(cli::Command& cmd) {
  for (const auto& f : cmd.Flags().Ordered()) {
    if (f->changed || f->name == "help") continue;
    std::string var = EnvVarName(f->name);
    const char* val = std::getenv(var.c_str());
    if (!val) continue;
    if (Error e = f->Set(val)) {
      linelog::Warn("[!] env: failed to apply {}={} to --{}: {}", var, Quote(val), f->name, e.Message());
      continue;
    }
    f->changed = true;
  }
}

const std::string& Str(std::string_view name) { return Must(name)->str; }
int64_t Int(std::string_view name) { return Must(name)->num; }
bool Bool(std::string_view name) { return Must(name)->boolean; }
bool Given(std::string_view name) { return Must(name)->changed; }
void SetStr(std::string_view name, std::string value) { Must(name)->str = std::move(value); }

}  // namespace nq::cmd
