// The options of `serve` and of the one-shot commands that share its flags:
// one typed member per flag, filled once from the command line and the NQDB_
// environment (src/cmd/serve_flags.cc holds the table of names, defaults and
// help texts), and the environment variables that are no flag's form and the
// test hooks, read there at the same time (its tables beside the flags' table). Start-up settles a few of them (the token-signing secret, the
// deployment, the bind address, the broker address, the first administrator's
// e-mail, the public URL) before anything else reads them. The defaults are
// those of the flag table: build one with cmd::DefaultServeOptions().
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace nq {

// The environment variables that are no flag's form, as given (empty when
// unset); the code that uses one reads its value.
struct EnvSettings {
  std::string metrics;                        // NQ_METRICS
  std::string slow_query_ms;                  // NQ_SLOW_QUERY_MS
  std::string log_level;                      // LOG_LEVEL
  std::string bus_dsn;                        // WYRT_BUS_DSN
  std::string seal_key;                       // NQDB_SEAL_KEY
  std::string security_event_retention_days;  // NQDB_SECURITY_EVENT_RETENTION_DAYS

  bool operator==(const EnvSettings&) const = default;
};

// The hooks of the end-to-end tests, as given: read only under --test, and
// left empty otherwise whatever the environment holds.
struct TestHooks {
  std::string import_kill_after_commits;  // NQDB_E2E_IMPORT_KILL_AFTER_COMMITS
  std::string signing_seed;               // NQDB_E2E_SIGNING_SEED
  std::string stripe_base_url;            // NQDB_STRIPE_BASE_URL
  std::string resend_base_url;            // NQDB_RESEND_BASE_URL
  std::string yara_ci_base_url;           // NQDB_YARA_CI_BASE_URL
  std::string yara_ci_tick_ms;            // NQDB_E2E_YARA_CI_TICK_MS
  std::string yara_ci_limit_ms;           // NQDB_E2E_YARA_CI_LIMIT_MS
  std::string google_auth_url;            // NQDB_GOOGLE_AUTH_URL
  std::string google_token_url;           // NQDB_GOOGLE_TOKEN_URL
  std::string google_userinfo_url;        // NQDB_GOOGLE_USERINFO_URL
  std::string slow_route;                 // NQDB_E2E_SLOW_ROUTE
  std::string events;                     // NQDB_E2E_EVENTS
  std::string feed_tick_ms;               // NQDB_E2E_FEED_TICK_MS
  std::string signature_tick_ms;          // NQDB_E2E_SIGNATURE_TICK_MS
  // The outside services of the built-in enrichment scripts, and a factor
  // on the spacing of their calls.
  std::string enrich_ip_api_url;        // NQDB_ENRICH_IP_API_URL
  std::string enrich_triage_url;        // NQDB_ENRICH_TRIAGE_URL
  std::string enrich_virustotal_url;    // NQDB_ENRICH_VIRUSTOTAL_URL
  std::string enrich_abuseipdb_url;     // NQDB_ENRICH_ABUSEIPDB_URL
  std::string enrich_shodan_url;        // NQDB_ENRICH_SHODAN_URL
  std::string enrich_greynoise_url;     // NQDB_ENRICH_GREYNOISE_URL
  std::string enrich_urlscan_url;       // NQDB_ENRICH_URLSCAN_URL
  std::string enrich_censys_url;        // NQDB_ENRICH_CENSYS_URL
  std::string enrich_nvd_url;           // NQDB_ENRICH_NVD_URL
  std::string enrich_whois_url;         // NQDB_ENRICH_WHOIS_URL
  std::string enrich_passivedns_url;    // NQDB_ENRICH_PASSIVEDNS_URL
  std::string enrich_mitre_attack_url;  // NQDB_ENRICH_MITRE_ATTACK_URL
  std::string enrich_spacing_scale;        // NQDB_ENRICH_SPACING_SCALE
  std::string enrich_reenrich_every_ms;    // NQDB_ENRICH_REENRICH_EVERY_MS
  std::string submit_retry_scale;          // NQDB_SUBMIT_RETRY_SCALE
  std::string skills;                     // NQDB_E2E_SKILLS
  std::string billing;                    // NQDB_E2E_BILLING

  bool operator==(const TestHooks&) const = default;
};

struct ServeOptions {
  // Listener and general
  bool test = false;
  bool verbose = false;
  bool fixtures = false;
  // The fixture users' credentials (see fixtures/fixtures.h).
  std::string fixtures_file;
  std::string host;
  std::string admin_password;
  int64_t port = 0;
  int64_t metrics_port = 0;
  std::string admin_email;
  // Database
  std::string db_password;
  std::string db_name;
  std::string db_username;
  std::string db_host;
  int64_t db_port = 0;
  std::string db_sslmode;
  // Tamper-evident ledger
  std::string ledger_host;
  bool no_ledger = false;
  int64_t ledger_port = 0;
  std::string ledger_db;
  int64_t ledger_grpc_port = 0;
  std::string ledger_user;
  std::string ledger_password;
  std::string ledger_state_dir;
  // Blob store and uploads
  std::string blob_dir;
  int64_t body_limit_mb = 0;
  // Graph queries: rows read, memory, nodes answered, seconds, heavy queries
  // one tenant runs at once.
  int64_t query_max_visited = 0;
  int64_t query_max_memory_mb = 0;
  int64_t query_max_rows = 0;
  int64_t query_timeout = 0;
  int64_t query_heavy_per_tenant = 0;
  // MiB of rows the graph reads keep (SQLite).
  int64_t graph_read_cache_mb = 0;
  // MiB of the tenants' adjacency indexes the graph walks keep in memory.
  int64_t graph_index_mb = 256;
  std::string blob_minio_endpoint;
  std::string blob_minio_access_key;
  std::string blob_minio_secret_key;
  std::string blob_minio_bucket;
  bool blob_minio_ssl = false;
  // Secrets, identity and federation
  std::string jwt_secret;
  std::string identity_key_path;
  std::string encryption_key_path;
  std::string broker_url;
  // The addresses --broker-url is derived from when it is not given.
  std::string public_broker_url;
  std::string demo_broker_url;
  std::string demo_public_url;
  int64_t broker_poll_interval = 0;
  std::string deployment;
  std::string environment;
  std::string platform_tenant;
  std::string tenant_name;
  bool marketplace = false;
  int64_t tlp_white_sync_interval = 0;
  // Base addresses of the intelligence feeds.
  std::string threatfox_url;
  std::string urlhaus_url;
  std::string malwarebazaar_url;
  std::string triage_url;
  std::string otx_url;
  // Base addresses of the inventory and vulnerability sources.
  std::string entra_url;
  std::string graph_url;
  std::string nvd_api_url;
  std::string nvd_feed_url;
  std::string cisa_kev_url;
  // Base address of the hosted insight publishing service (public URLs).
  std::string publish_base_url;
  int64_t schema_catalog_sync_interval = 0;
  bool catalog_publisher = false;
  // Background workers
  int64_t share_request_sweep_interval = 0;
  int64_t feedback_poll_interval = 0;
  int64_t audit_retention_interval = 0;
  int64_t audit_retention_days = 0;
  int64_t reconciliation_retry_interval = 0;
  int64_t reconciliation_alert_threshold = 0;
  std::string reconciliation_alert_email;
  // TLS and web
  std::string tls_hosts;
  std::string tls_cert;
  std::string tls_key;
  std::string cookie_domain;
  std::string public_url;
  std::string trusted_proxies;
  // Operations
  std::string update_check_url;
  bool no_update_check = false;
  std::string release_manifest_path;
  std::string seal_key_file;
  std::string sqlite_dsn;
  std::string error_log;
  std::string upload_dir;
  std::string outbound_allow_cidrs;
  // The hosted nq model service: its address (none built in) and the bearer
  // credential sent to it alone.
  std::string nq_service_url;
  std::string nq_service_credential;
  std::string analytics_domain;
  std::string analytics_host;

  // Not flags: the other environment variables, and the test hooks.
  EnvSettings env;
  TestHooks test_hooks;

  // A member, as the flag table and Given name one.
  using Member = std::variant<std::string ServeOptions::*, int64_t ServeOptions::*, bool ServeOptions::*>;
  // The members given on the command line or through the environment.
  std::vector<Member> given;
  bool Given(Member m) const {
    for (const Member& g : given) {
      if (g == m) return true;
    }
    return false;
  }

  bool operator==(const ServeOptions&) const = default;

  // Static certificate and key, or ACME host names.
  bool TLS() const { return (!tls_cert.empty() && !tls_key.empty()) || !tls_hosts.empty(); }
};

}  // namespace nq
