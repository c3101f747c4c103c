/*
 * Turns the command line and the environment into one ServeOptions. A single table ties each
 * flag's name, default and usage to a member of that struct, and registering, typing and reading
 * back all work from it. The flags are registered first and the command line parsed; then the
 * NQDB_ variables fill the flags the command line left alone, the values are copied into the
 * struct, and the variables that are no flag's form are read. So the command line wins over the
 * environment, and the environment over the default. The test hooks come last, because they depend
 * on the settled value of --test.
 */
#include "cmd/serve_flags.h"

#include "core/linelog.h"

#include <algorithm>
#include <cstdlib>

namespace nq::cmd {
namespace {

using cli::FlagPtr;
using O = ServeOptions;

// One row per flag; the member's type is the flag's type.
struct Spec {
  // A variant of pointers to members. Its alternative decides the flag's type in TypeOf and the
  // field of cli::Flag that Store copies, so a row states no type of its own.
  ServeOptions::Member member;
  // Long name without the dashes, in lower case to agree with WordSepNormalize. The environment
  // variable is derived from it too, so renaming a flag renames its variable.
  const char* name;
  // One letter, or empty for a flag that has only the long form.
  const char* shorthand;
  // Turned into a value by RegisterServeFlags according to the member's type: an integer row must
  // hold a number that std::stoll can read, and a boolean row is true for exactly "true", so "1"
  // or "True" would give false.
  const char* def;  // text of the default
  const char* usage;
  // Keeps the flag out of the listing only. A hidden flag is registered, bound to its variable and
  // read like the others.
  bool hidden;
};

// Rows are registered from top to bottom, and RegisterServeFlags later pairs the flags with the
// rows by index. A new option needs a member in ServeOptions and one row here; its variable
// follows from the name. For example, the row "port" has an int64_t member, so its default "8181"
// becomes the number 8181 and NQDB_PORT can replace it.
const Spec kServeFlags[] = {
    // Listener and general
    {&O::test, "test", "", "false", "Loose CORS, expose /metrics, debug logging -- for local development and CI only", true},
    {&O::verbose, "verbose", "v", "false", "Show informational startup logs in local mode (default: warnings and errors only)", false},
    {&O::fixtures, "fixtures", "f", "false", "Load test data into the application", true},
    {&O::fixtures_file, "fixtures-file", "", "",
     "JSON file of the fixture users' passwords and session tokens (default: drawn once and kept beside the database)",
     true},
    {&O::host, "host", "m", "", "The address to listen on", false},
    {&O::admin_password, "admin-password", "p", "", "Password for the seeded admin account (generated random when empty)", true},
    {&O::port, "port", "n", "8181", "The port for nqdb to listen on", false},
    {&O::metrics_port, "metrics-port", "", "9000",
     "port of the dedicated /metrics listener on the same host (env NQDB_METRICS_PORT); 0 or less serves /metrics on the application port; NQ_METRICS=false switches metrics off",
     true},
    {&O::admin_email, "admin-email", "e", "", "Email for the seeded admin account (username derived from the local-part)", false},
    // Database
    {&O::db_password, "db-password", "", "", "Postgres password", true},
    {&O::db_name, "db-name", "", "", "Postgres database name", true},
    {&O::db_username, "db-username", "", "", "Postgres user", true},
    {&O::db_host, "db-host", "", "", "Postgres host (leave empty to run against an on-disk SQLite database)", true},
    {&O::db_port, "db-port", "", "5432", "Postgres port", true},
    {&O::db_sslmode, "db-sslmode", "", "",
     "Postgres SSL mode: disable, allow, prefer, require, verify-ca or verify-full (empty: disable under --test, require otherwise)",
     false},
    // Tamper-evident ledger
    {&O::ledger_host, "ledger-host", "", "", "ledger server host (empty starts an embedded ledger server unless --no-ledger or --test)", true},
    {&O::no_ledger, "no-ledger", "", "false",
     "skip starting the embedded ledger server (implied by --test); for short-lived environments that need no tamper-evident ledger",
     false},
    {&O::ledger_port, "ledger-port", "", "8080", "ledger server REST port (kept for existing command lines; ledgers connect over --ledger-grpc-port)", true},
    {&O::ledger_db, "ledger-db", "", "defaultdb", "audit ledger database name on the ledger server", true},
    {&O::ledger_grpc_port, "ledger-grpc-port", "", "3322", "ledger server gRPC port (both ledgers connect to it)", true},
    {&O::ledger_user, "ledger-user", "", "", "ledger server login user (supplied by the operator)", true},
    {&O::ledger_password, "ledger-password", "", "", "ledger server login password (supplied by the operator)", true},
    {&O::ledger_state_dir, "ledger-state-dir", "", "",
     "directory of the ledger client's state cache files (empty: working directory); a persistent volume keeps verification state across container rebuilds",
     true},
    // Blob store and uploads
    {&O::blob_dir, "blob-dir", "", "./blobs",
     "directory of encrypted sample and artifact blobs for single-binary installs (sharded, ciphertext only); unused in hosted mode unless set without --blob-minio-endpoint",
     false},
    {&O::body_limit_mb, "body-limit-mb", "", "64",
     "maximum request body size in MiB (sized for base64 uploads of plug-ins and samples: a 32 MiB WASM module is ~43 MiB in base64)",
     false},
    {&O::query_max_visited, "query-max-visited", "", "500000",
     "most node and edge rows one graph query may read; past it the query is refused", true},
    {&O::query_max_memory_mb, "query-max-memory-mb", "", "256",
     "most MiB of node and edge records one graph query may load; past it the query is refused", true},
    {&O::query_max_rows, "query-max-rows", "", "10000",
     "most nodes one graph query answers (at most 30000); a larger limit is cut and the answer marked truncated", true},
    {&O::query_timeout, "query-timeout", "", "30", "seconds one graph query may run", true},
    {&O::query_heavy_per_tenant, "query-heavy-per-tenant", "", "0",
     "graph queries that walk, order, answer more than 1000 nodes or count beyond an index that one tenant may run at once; more are answered 429 (0: one per four usable CPUs, at least 2)",
     true},
    {&O::graph_read_cache_mb, "graph-read-cache-mb", "", "8",
     "most MiB of rows (memberships, tenants, creators, schema versions) the graph reads keep on SQLite; the least recently used go first",
     true},
    {&O::graph_index_mb, "graph-index-mb", "", "256",
     "most MiB of the tenants' adjacency indexes the graph walks keep in memory (0: none, every walk in SQL); the least recently used tenants go first",
     true},
    {&O::blob_minio_endpoint, "blob-minio-endpoint", "", "",
     "MinIO/S3 endpoint (host:port) of the hosted blob store; empty keeps sample storage in memory until configured", false},
    {&O::blob_minio_access_key, "blob-minio-access-key", "", "", "MinIO/S3 access key", false},
    {&O::blob_minio_secret_key, "blob-minio-secret-key", "", "", "MinIO/S3 secret key", false},
    {&O::blob_minio_bucket, "blob-minio-bucket", "", "nq-samples", "MinIO/S3 bucket for encrypted blobs", false},
    {&O::blob_minio_ssl, "blob-minio-ssl", "", "true", "use TLS for the MinIO/S3 endpoint", false},
    // Secrets, identity and federation
    {&O::jwt_secret, "jwt-secret", "", "", "JWT signing secret (required for production; ephemeral random secret generated if empty)", true},
    {&O::identity_key_path, "identity-key-path", "", "./identity.pem", "path to Ed25519 private key file (generated on first boot if absent)", true},
    {&O::encryption_key_path, "encryption-key-path", "", "./encryption.pem", "path to X25519 encryption key file (generated on first boot if absent)", true},
    {&O::broker_url, "broker-url", "", "",
     "federation broker base URL (default: derived from --deployment, --environment and --public-url; an empty value switches federation off)",
     true},
    {&O::public_broker_url, "public-broker-url", "", "",
     "address of the public federation broker that --broker-url is derived to (no built-in value: unset keeps federation off)",
     true},
    {&O::demo_broker_url, "demo-broker-url", "", "", "address of the demo federation broker (no built-in value)", true},
    {&O::demo_public_url, "demo-public-url", "", "",
     "public URL of the demo installation, which derives the demo broker (no built-in value)", true},
    {&O::broker_poll_interval, "broker-poll-interval", "", "60", "seconds between relay inbox polls (0 to disable)", true},
    {&O::deployment, "deployment", "", "",
     "deployment shape: local (single-user install on SQLite) or hosted (multi-tenant); default: hosted when --db-host is set, else local",
     true},
    {&O::environment, "environment", "", "prod",
     "Environment shape: dev (sandbox/CI), demo (UAT), prod (production). Orthogonal to --deployment.", true},
    {&O::platform_tenant, "platform-tenant", "", "",
     "name of the Zell platform tenant this installation operates; a freshly seeded admin becomes its cross-tenant administrator (never applied to an existing admin)",
     true},
    {&O::tenant_name, "tenant-name", "", "",
     "tenant created when a brand-new admin is seeded (default: the local part of --admin-email); ignored once an admin exists",
     true},
    {&O::marketplace, "marketplace", "", "false",
     "show the NQX bounty marketplace in the front end (never in local mode; off by default, hiding every NQX surface); independent of --broker-url",
     false},
    {&O::tlp_white_sync_interval, "tlp-white-sync-interval", "", "15", "minutes between TLP WHITE delta syncs (0 = disabled)", true},
    {&O::threatfox_url, "threatfox-url", "", "https://threatfox-api.abuse.ch", "base address of the ThreatFox API the feed poller asks", true},
    {&O::urlhaus_url, "urlhaus-url", "", "https://urlhaus-api.abuse.ch", "base address of the URLhaus API the feed poller asks", true},
    {&O::malwarebazaar_url, "malwarebazaar-url", "", "https://mb-api.abuse.ch", "base address of the MalwareBazaar API the feed poller and the sample pulls ask", true},
    {&O::triage_url, "triage-url", "", "https://tria.ge", "base address of the Hatching Triage API the sample pulls ask", true},
    {&O::otx_url, "otx-url", "", "https://otx.alienvault.com", "base address of the AlienVault OTX API the feed poller asks", true},
    {&O::entra_url, "entra-url", "", "https://login.microsoftonline.com", "base address of the Entra sign-in host the Intune import asks for tokens", true},
    {&O::graph_url, "graph-url", "", "https://graph.microsoft.com/v1.0", "base address of Microsoft Graph the Intune import reads", true},
    {&O::nvd_api_url, "nvd-api-url", "", "https://services.nvd.nist.gov/rest/json/cves/2.0", "address of the NVD CVE API 2.0 the vulnerability routes ask", true},
    {&O::nvd_feed_url, "nvd-feed-url", "", "https://nvd.nist.gov/feeds/json/cve/2.0/nvdcve-2.0-modified.json.gz", "address of the NVD modified-CVE feed the vulnerability routes read", true},
    {&O::cisa_kev_url, "cisa-kev-url", "", "https://www.cisa.gov/sites/default/files/feeds/known_exploited_vulnerabilities.json", "address of the CISA known exploited vulnerabilities catalog", true},
    {&O::publish_base_url, "publish-base-url", "", "https://ferv.norquill.net",
     "base address of the hosted insight publishing service; published insights are served below it at /shared-insights/",
     true},
    {&O::schema_catalog_sync_interval, "schema-catalog-sync-interval", "", "60", "minutes between Zell community schema catalog syncs (0 = disabled)", true},
    {&O::catalog_publisher, "catalog-publisher", "", "false",
     "this installation publishes the Zell community schema catalog: offer publish/withdraw controls and do not sync the catalog back",
     true},
    // Background workers
    {&O::share_request_sweep_interval, "share-request-sweep-interval", "", "60",
     "minutes between InsightShareRequest expiry sweeps (0 = disabled). Background sweeper flips past-expiry pending rows to 'expired'.",
     true},
    {&O::feedback_poll_interval, "feedback-poll-interval", "", "60",
     "seconds between polls of the broker's feedback list outside local mode (0 = disabled); pulls feedback forwarded by other installations",
     false},
    {&O::audit_retention_interval, "audit-retention-interval", "", "1440", "minutes between audit-log retention sweeps (0 = disabled); 1440 is daily", false},
    {&O::audit_retention_days, "audit-retention-days", "", "365", "days an audit-log row is kept before the retention sweep deletes it (0 = keep every row)", true},
    {&O::reconciliation_retry_interval, "reconciliation-retry-interval", "", "15",
     "minutes between bounty payout reconciliation retry passes (0 = disabled). Background worker re-attempts the failed step on open drift rows up to 5 times.",
     true},
    {&O::reconciliation_alert_threshold, "reconciliation-alert-threshold", "", "5",
     "alert when this many open payout drift rows accumulate (0 = disabled). Pairs with --reconciliation-alert-email \xe2\x80\x94 both must be set for alerts to fire.",
     true},
    {&O::reconciliation_alert_email, "reconciliation-alert-email", "", "",
     "email address to receive payout drift alerts (empty = disabled). Email is sent at most once per hour while above threshold.", true},
    // TLS and web
    {&O::tls_hosts, "tls-hosts", "", "",
     "comma-separated host names to obtain Let's Encrypt certificates for via ACME (empty: plain HTTP)", true},
    {&O::tls_cert, "tls-cert", "", "", "path to TLS certificate file (for static certs, e.g. from tailscale cert)", true},
    {&O::tls_key, "tls-key", "", "", "path to TLS private key file (used with --tls-cert)", true},
    {&O::cookie_domain, "cookie-domain", "", "",
     "Domain attribute of the session cookies (a leading-dot parent domain shares them across sub-domains; empty: host-only)", true},
    {&O::public_url, "public-url", "", "",
     "this server's user-facing base URL (used for OAuth redirects, share/email link generation, and the post-login landing page); defaults to request origin if empty",
     true},
    {&O::trusted_proxies, "trusted-proxies", "", "",
     "comma-separated addresses of reverse proxies whose X-Forwarded-Host names the host a request reached (empty: the Host header only)",
     true},
    // Operations
    {&O::update_check_url, "update-check-url", "", "",
     "URL of the JSON version pointer used to detect a newer NQDB release (empty: no check; local mode only)", true},
    {&O::no_update_check, "no-update-check", "", "false",
     "skip the startup check that compares this binary's version against the latest published release (local mode only)", true},
    {&O::release_manifest_path, "release-manifest-path", "", "",
     "path to the signed release manifest served at /api/v1/release/manifest (operator-only; empty = endpoint returns 404)", true},
    {&O::seal_key_file, "seal-key-file", "", "",
     "file of the 32-byte key that seals secret settings in the database (made with mode 0600 at first start; empty: beside the SQLite file, or ./nq-seal.key on Postgres). NQDB_SEAL_KEY gives the key itself, base64",
     true},
    {&O::sqlite_dsn, "sqlite-dsn", "", "",
     "explicit SQLite DSN (overrides default in-memory/on-disk selection; used by CI migration tests)", true},
    {&O::error_log, "error-log", "", "./errors.log",
     "append-only file of every error-level log line and recovered panic (empty disables the file; the in-memory ring of recent errors is always on)",
     true},
    {&O::upload_dir, "upload-dir", "", "./uploads",
     "filesystem root for user-uploaded media (org logos, etc.); served read-only at /uploads/", false},
    {&O::outbound_allow_cidrs, "outbound-allow-cidrs", "", "",
     "comma-separated address ranges (CIDR) that outbound requests to tenant-given servers may reach although loopback, private, link-local or reserved (env NQDB_OUTBOUND_ALLOW_CIDRS; empty: none)",
     true},
    {&O::nq_service_url, "nq-service-url", "", "",
     "base URL of the hosted nq model service (empty: the nq provider has no address)", true},
    {&O::nq_service_credential, "nq-service-credential", "", "",
     "bearer credential of the hosted nq model service, sent to --nq-service-url only", true},
    {&O::analytics_domain, "analytics-domain", "", NQ_ANALYTICS_DOMAIN,
     "Plausible site domain under which the front end sends page views (empty disables analytics)", true},
    {&O::analytics_host, "analytics-host", "", NQ_ANALYTICS_HOST,
     "base URL of the Plausible ingest endpoint (ignored when --analytics-domain is empty)", true},
};

// One environment variable that is no flag's form: its member, its name and
// what it does.
template <class Into>
struct VarSpec {
  // Always a string member, so numbers and switches arrive as raw text, and whoever uses one has
  // to parse it and settle what an empty value means.
  std::string Into::*member;
  // The full name as the environment has it. Nothing is put in front, unlike the names EnvVarName
  // makes for flags, so LOG_LEVEL is looked up as it stands.
  const char* name;
  // Text for people; ReadVars goes by the member and the name alone.
  const char* what;
};

// Read by every command that reads the serve options.
const VarSpec<EnvSettings> kEnvironment[] = {
    {&EnvSettings::metrics, "NQ_METRICS", "0, no, off or false (any case, blanks around) switches metrics off"},
    {&EnvSettings::slow_query_ms, "NQ_SLOW_QUERY_MS",
     "whole milliseconds from which a database operation is logged as slow (else 500)"},
    {&EnvSettings::log_level, "LOG_LEVEL", "level of the structured logger, any letter case; replaces the default"},
    {&EnvSettings::bus_dsn, "WYRT_BUS_DSN", "PostgreSQL data source of the message bus (empty: no bus)"},
    {&EnvSettings::seal_key, "NQDB_SEAL_KEY", "the sealing key itself, 32 bytes in base64, in place of the key file"},
    {&EnvSettings::security_event_retention_days, "NQDB_SECURITY_EVENT_RETENTION_DAYS",
     "days a security event is kept (else 90; 0 or less keeps every event)"},
};

// The hooks of the end-to-end tests: read only under --test and ignored
// otherwise.
const VarSpec<TestHooks> kTestHooks[] = {
    {&TestHooks::import_kill_after_commits, "NQDB_E2E_IMPORT_KILL_AFTER_COMMITS",
     "N: the first run of an import job kills the process after N committed batches"},
    {&TestHooks::signing_seed, "NQDB_E2E_SIGNING_SEED",
     "64 hex characters: the installation signs with the Ed25519 key of this seed"},
    {&TestHooks::stripe_base_url, "NQDB_STRIPE_BASE_URL", "base address of the payment provider"},
    {&TestHooks::resend_base_url, "NQDB_RESEND_BASE_URL", "base address of the e-mail service"},
    {&TestHooks::yara_ci_base_url, "NQDB_YARA_CI_BASE_URL", "base address of the code host's REST API and web pages"},
    {&TestHooks::yara_ci_tick_ms, "NQDB_E2E_YARA_CI_TICK_MS", "N: YARA CI lists check runs every N milliseconds"},
    {&TestHooks::yara_ci_limit_ms, "NQDB_E2E_YARA_CI_LIMIT_MS", "N: a YARA CI run gives up after N milliseconds"},
    {&TestHooks::google_auth_url, "NQDB_GOOGLE_AUTH_URL", "Google sign-in's authorisation address"},
    {&TestHooks::google_token_url, "NQDB_GOOGLE_TOKEN_URL", "Google sign-in's token address"},
    {&TestHooks::google_userinfo_url, "NQDB_GOOGLE_USERINFO_URL", "Google sign-in's profile address"},
    {&TestHooks::slow_route, "NQDB_E2E_SLOW_ROUTE", "1 mounts GET /__e2e/slow?ms=N"},
    {&TestHooks::events, "NQDB_E2E_EVENTS", "1 mounts POST /__e2e/events, which publishes to a tenant's streams"},
    {&TestHooks::feed_tick_ms, "NQDB_E2E_FEED_TICK_MS", "N: the feed poller ticks every N milliseconds, the first tick after N"},
    {&TestHooks::signature_tick_ms, "NQDB_E2E_SIGNATURE_TICK_MS", "N: the signature scoring worker ticks every N milliseconds, the first tick after N"},
    {&TestHooks::enrich_ip_api_url, "NQDB_ENRICH_IP_API_URL", "base address of the ip-api enrichment service"},
    {&TestHooks::enrich_triage_url, "NQDB_ENRICH_TRIAGE_URL", "base address of the triage enrichment service"},
    {&TestHooks::enrich_virustotal_url, "NQDB_ENRICH_VIRUSTOTAL_URL", "base address of the virustotal enrichment service"},
    {&TestHooks::enrich_abuseipdb_url, "NQDB_ENRICH_ABUSEIPDB_URL", "base address of the abuseipdb enrichment service"},
    {&TestHooks::enrich_shodan_url, "NQDB_ENRICH_SHODAN_URL", "base address of the shodan enrichment service"},
    {&TestHooks::enrich_greynoise_url, "NQDB_ENRICH_GREYNOISE_URL", "base address of the greynoise enrichment service"},
    {&TestHooks::enrich_urlscan_url, "NQDB_ENRICH_URLSCAN_URL", "base address of the urlscan enrichment service"},
    {&TestHooks::enrich_censys_url, "NQDB_ENRICH_CENSYS_URL", "base address of the censys enrichment service"},
    {&TestHooks::enrich_nvd_url, "NQDB_ENRICH_NVD_URL", "base address of the nvd enrichment service"},
    {&TestHooks::enrich_whois_url, "NQDB_ENRICH_WHOIS_URL", "base address of the whois enrichment service"},
    {&TestHooks::enrich_passivedns_url, "NQDB_ENRICH_PASSIVEDNS_URL", "base address of the passivedns enrichment service"},
    {&TestHooks::enrich_mitre_attack_url, "NQDB_ENRICH_MITRE_ATTACK_URL", "base address of the mitre-attack enrichment service"},
    {&TestHooks::enrich_spacing_scale, "NQDB_ENRICH_SPACING_SCALE",
     "a factor on the spacing of enrichment calls per source (0.01: a hundredth)"},
    {&TestHooks::enrich_reenrich_every_ms, "NQDB_ENRICH_REENRICH_EVERY_MS",
     "the period of the re-enrichment pass in milliseconds (30 minutes otherwise)"},
    {&TestHooks::submit_retry_scale, "NQDB_SUBMIT_RETRY_SCALE",
     "a factor on the waits between sample submission attempts (0.001: a thousandth)"},
    {&TestHooks::skills, "NQDB_E2E_SKILLS", "1 mounts /__e2e/skills/..., which dispatch and read skill runs"},
    {&TestHooks::billing, "NQDB_E2E_BILLING",
     "1 mounts POST /__e2e/billing/fail-settles?n=N (the next N payout settlements fail), "
     "/__e2e/billing/hold?at=before-transfer|after-transfer (holds the next payout there; GET "
     "/__e2e/billing/held tells where one is held) and "
     "/__e2e/billing/reconcile?at=T (one reconciliation pass at Unix time T; no scheduled passes)"},
};

// Each variable's value, empty when unset.
template <class Into, size_t N>
void ReadVars(Into& into, const VarSpec<Into> (&specs)[N]) {
  // The table is taken as a reference to an array, so its length N is deduced and a row added to a
  // table is read without changing a count.
  for (const VarSpec<Into>& s : specs) {
    const char* v = std::getenv(s.name);
    // A variable that is set but empty ends up the same as one that is unset. The text is copied
    // because the pointer from getenv may be invalidated by a later change of the environment.
    // Assigning in both cases also clears whatever the member held before.
    into.*s.member = v ? std::string(v) : std::string();
  }
}

// Relies on the order of the alternatives in ServeOptions::Member: text first, then integers, then
// booleans. Reordering them, or adding a fourth, would register flags with the wrong type, since
// whatever is neither 0 nor 1 is taken for a boolean.
cli::FlagType TypeOf(const ServeOptions::Member& m) {
  switch (m.index()) {
    case 0: return cli::FlagType::kString;
    case 1: return cli::FlagType::kInt;
    default: return cli::FlagType::kBool;
  }
}

// Copies a parsed flag into its member.
void Store(ServeOptions& o, const Spec& s, const cli::Flag& f) {
  // The visit calls the lambda with the concrete pointer to member, and V is the type of the field
  // behind it. For --port that is int64_t, so the parsed number is copied; for --host it is
  // std::string, so the text is.
  std::visit(
      [&](auto m) {
        using V = std::remove_reference_t<decltype(o.*m)>;
        // The tests have to be made at compile time: the lambda is compiled once for each member
        // type, and an ordinary if would also have to compile the assignment of a string to a
        // bool.
        if constexpr (std::is_same_v<V, std::string>) o.*m = f.str;
        if constexpr (std::is_same_v<V, int64_t>) o.*m = f.num;
        if constexpr (std::is_same_v<V, bool>) o.*m = f.boolean;
      },
      s.member);
  // `changed` is set for a flag given on the command line and, by BindEnvVars, for one taken from
  // the environment. The list lets ServeOptions::Given tell a value equal to the default, or an
  // empty one, from a flag that nobody set; RunServe needs that for --deployment and --broker-url.
  if (f.changed) o.given.push_back(s.member);
}

}  // namespace

// Makes flag names independent of letter case: --DB-Host is found as db-host. Only the case
// changes; separators stay as typed, so db_host is not turned into db-host.
std::string WordSepNormalize(std::string_view name) {
  std::string s(name);
  // The parameter is an unsigned char because std::tolower is undefined for negative values, which
  // a plain char can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Adds one flag to the set for each row of the table. It has to run before the command line is
// parsed and before ReadServeOptions, which looks the flags up by the same names.
void RegisterServeFlags(cli::FlagSet& fs) {
  // Set before the first Add, so that names are treated alike when they are registered and when
  // they are looked up.
  fs.SetNormalizer(WordSepNormalize);
  // Keeps the flags in table order for the loop that marks the hidden ones.
  std::vector<FlagPtr> added;
  for (const Spec& s : kServeFlags) {
    FlagPtr f;
    // There is no default label: f is set in each of the three cases, which are the values TypeOf
    // returns.
    switch (TypeOf(s.member)) {
      case cli::FlagType::kString:
        f = cli::NewString(s.name, s.shorthand, s.def, s.usage);
        break;
      case cli::FlagType::kInt:
        // "8181" becomes 8181. std::stoll throws on text that does not start with a number, so an
        // integer row with an empty default would stop the program as soon as the flags are
        // registered.
        f = cli::NewInt(s.name, s.shorthand, std::stoll(s.def), s.usage);
        break;
      case cli::FlagType::kBool:
        // The comparison is exact and case-sensitive; text other than "true" leaves the flag off
        // by default.
        f = cli::NewBool(s.name, s.shorthand, std::string_view(s.def) == "true", s.usage);
        break;
    }
    // The set receives a copy of the pointer and `added` takes the other. Both refer to the same
    // flag, which is why a mark made through `added` afterwards also holds for the flag in the
    // set.
    fs.Add(f);
    added.push_back(std::move(f));
  }
  // Hidden only after all are registered, as the listing is built from the marks.
  for (size_t i = 0; i < added.size(); ++i) added[i]->hidden = kServeFlags[i].hidden;
}

// Names the variable that stands for a flag: "db-host" gives NQDB_DB_HOST and "port" gives
// NQDB_PORT. BindEnvVars uses it for the flags of the command, including any that are not in the
// table above.
std::string EnvVarName(std::string_view flag_name) {
  std::string v = "NQDB_";
  // A dash becomes an underscore, as shells accept no dash in a variable name; other characters
  // are put in upper case, and digits stay as they are. The cast to unsigned char keeps the
  // argument within the range std::toupper is defined for.
  for (char c : flag_name) v += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return v;
}

// Must run after the command line is parsed, because `changed` is how it knows which flags were
// typed, and before ReadServeOptions copies the values out. Run earlier, it would find no flag
// changed and could not give the command line precedence.
void BindEnvVars(cli::Command& cmd) {
  for (const auto& f : cmd.Flags().Ordered()) {
    // With --port 9001 typed and NQDB_PORT=9002 set, the port stays 9001. The help flag is left
    // out, so a variable NQDB_HELP has no effect.
    if (f->changed || f->name == "help") continue;
    std::string var = EnvVarName(f->name);
    const char* val = std::getenv(var.c_str());
    // Only an unset variable is passed over. One that is set but empty is applied like other
    // values, so an empty NQDB_BROKER_URL counts as given and switches federation off, where
    // leaving it unset would have the address derived.
    if (!val) continue;
    if (Error e = f->Set(val)) {
      linelog::Warn("[!] env: failed to apply {}={} to --{}: {}", var, Quote(val), f->name, e.Message());
      // A value the flag refuses does not stop the start. The flag is not marked as changed, so
      // Given() still answers that nobody set it, and the remaining variables are tried.
      continue;
    }
    // The same mark that the command line leaves, so from here on Store and Given() make no
    // difference between the two sources.
    f->changed = true;
  }
}

// Reads whatever the set holds now, without touching the environment. ParseServeOptions calls it
// after the variables are bound, DefaultServeOptions on a set nobody has parsed into.
ServeOptions ReadServeOptions(const cli::FlagSet& fs) {
  ServeOptions o;
  for (const Spec& s : kServeFlags) {
    // A command may have registered only some of the flags. For one that is missing, the member
    // keeps the initial value ServeOptions gives it, not the default text of the table.
    if (FlagPtr f = fs.Lookup(s.name)) Store(o, s, *f);
  }
  return o;
}

// Expects o.test to be settled already, whether by the command line, NQDB_TEST or the default,
// because the second table is read only when it is true.
void ReadEnvironment(ServeOptions& o) {
  ReadVars(o.env, kEnvironment);
  // Cleared first, so that without --test the hooks are at their initial values whatever `o` held
  // and whatever the environment contains.
  o.test_hooks = TestHooks{};
  if (o.test) ReadVars(o.test_hooks, kTestHooks);
}

// The three steps build on each other: the variables have to be in the flags before the flags are
// copied, and the copied --test decides whether the hooks are read. The flags must have been
// registered and parsed by then.
ServeOptions ParseServeOptions(cli::Command& cmd) {
  BindEnvVars(cmd);
  ServeOptions o = ReadServeOptions(cmd.Flags());
  ReadEnvironment(o);
  return o;
}

// Builds a flag set of its own, so the answer holds the table's defaults converted by the same
// code as for a real command: port 8181, upload_dir ./uploads. Neither a command line nor the
// environment has a part in it, and `env` and `test_hooks` stay as ServeOptions initialises them.
ServeOptions DefaultServeOptions() {
  cli::FlagSet fs;
  RegisterServeFlags(fs);
  return ReadServeOptions(fs);
}

}  // namespace nq::cmd
