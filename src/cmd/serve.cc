// The body of `serve`: settles the settings, builds the HTTP application with
// its middleware chain and routes, and listens until a signal stops it.
#include "cmd/banner.h"
#include "cmd/bootstrap.h"
#include "cmd/commands.h"
#include "cmd/serve_flags.h"
#include "cmd/serve_steps.h"
#include "data/gen/platform_config.h"
#include "cmd/startup.h"
#include "cmd/storage.h"
#include "cmd/version.h"
#include "routes/module_list.h"
#include "routes/module_order.h"
#include "accounts/security_events/securityevent.h"

#include "audit/writer.h"
#include "core/address_guard.h"
#include "core/dirs.h"
#include "core/heap.h"
#include "core/cookies.h"
#include "core/events.h"
#include "core/federation.h"
#include "core/hostconfig.h"
#include "core/linelog.h"
#include "blobstore/store.h"
#include "core/http_client.h"
#include "core/logger.h"
#include "core/scheduler.h"
#include "data/driver/log_checkpoint.h"
#include "core/settings.h"
#include "core/strings.h"
#include "core/uuid.h"
#include "federation/instance.h"
#include "fixtures/fixtures.h"
#include "automation/runs.h"
#include "automation/slot.h"
#include "graph/adjacency.h"
#include "graph/read_cache.h"
#include "graph/slot.h"
#include "ledger/startup.h"
#include "midware/ratelimit.h"
#include "obs/client_errors.h"
#include "platform/platform_config.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <thread>

namespace nq::cmd {
namespace {

// Signals are taken by the shutdown task with sigwait; every thread started
// later inherits this mask.
void BlockShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // SIG_BLOCK adds the two signals to the mask the thread already has. A thread started before
  // this call would keep the old mask, and a SIGTERM delivered to it would end the process at
  // once.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// /proc/self/exe links to the running binary, so for /opt/nqdb the file removed is /opt/nqdb.old.
// Nothing here can fail the start: both calls report through `ec`, and a missing .old file is no
// error. RunServe calls it from both on_listen forms, once the port is held.
void RemoveOldExecutable() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return;
  std::filesystem::remove(self.string() + ".old", ec);
}

void WarnEphemeralSecret(const std::string& deployment) {
  if (deployment == "local") {
    linelog::Warn(
        "[!] No JWT secret configured -- using a random one for this run. Sessions will not survive a restart "
        "of nqdb; set --jwt-secret or NQDB_JWT_SECRET to keep them across restarts.");
  } else {
    linelog::Warn(
        "[!] WARNING: no persistent JWT secret configured -- generated an ephemeral one. Set --jwt-secret or "
        "NQDB_JWT_SECRET for production.");
  }
}

// --test opens CORS to every origin and drops the CSRF check; say so loudly
// when the server is reachable from other machines.
void WarnTestModeExposure(const ServeOptions& o) {
  if (!o.test) return;
  // With a certificate pair Listen passes an empty host to BindTLS, so a loopback --host does not
  // silence the warning.
  bool every_interface = o.TLS();
  const std::string& host = o.host;
  if (!every_interface && IsLoopbackHost(host)) return;
  std::string where = every_interface || host.empty() || host == "0.0.0.0" ? "every interface" : host;
  linelog::Warn(
      "[!] WARNING: --test is listening on {} (not loopback): CORS admits every origin with credentials, and "
      "there are no CSRF checks and no security headers. Use --test only for local development and CI.",
      where);
}

// Under --test with NQDB_E2E_SIGNING_SEED (64 hex digits): an installation
// signing key made from that seed, so that the end-to-end tests reach the
// signed consortium work; nothing else of federation.
class E2ESeedKeys final : public federation::InstallationKeys {
 public:
  explicit E2ESeedKeys(std::shared_ptr<const ed25519::PrivateKey> k) : key_(std::move(k)) {}
  std::shared_ptr<const ed25519::PrivateKey> SigningKey() const override { return key_; }
  std::optional<federation::X25519PublicKey> EncryptionPublicKey() const override { return std::nullopt; }
  Uuid PrimaryTenant() const override { return Uuid(); }

 private:
  std::shared_ptr<const ed25519::PrivateKey> key_;
};

// Null means no key, and RunServe then leaves svc.installation_keys as it was. That is the answer
// without --test, for a seed of any length but 64, and when FromSeed refuses the bytes.
std::shared_ptr<const ed25519::PrivateKey> E2ESigningKey(const ServeOptions& o) {
  const char* hex = o.test_hooks.signing_seed.c_str();
  if (!o.test || std::strlen(hex) != 64) return nullptr;
  std::string seed;
  // Two digits make one byte, so 64 digits give the 32 bytes of an Ed25519 seed: "0a" becomes 10
  // and "ff" becomes 255.
  for (size_t i = 0; i < 64; i += 2) seed += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
  auto key = ed25519::PrivateKey::FromSeed(seed);
  return key.ok() ? *key : nullptr;
}

// True only for a local install on the default database when nq.db is absent from the working
// directory. RunServe asks before SetStorage, so the answer describes the directory as the process
// found it. A stat that fails for another reason, such as a permission, does not count as a first
// start.
bool FirstStart(const ServeOptions& o) {
  if (o.deployment != "local" || !o.sqlite_dsn.empty()) return false;
  struct stat st {};
  return ::stat("nq.db", &st) != 0 && errno == ENOENT;
}


// The path is made absolute so that it no longer depends on the working directory: ./uploads in
// /srv/nq becomes /srv/nq/uploads. Normalising is textual and follows no symbolic links. If no
// absolute path can be had, the given text is used.
std::string PrepareUploadDir(const ServeOptions& o) {
  std::error_code ec;
  std::string dir = o.upload_dir;
  auto abs = std::filesystem::absolute(dir, ec);
  if (!ec) dir = abs.lexically_normal().string();
  // lexically_normal keeps a final slash, so /srv/up/ is cut to /srv/up; the size test leaves the
  // root "/" alone.
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (Error e = MakeDirs(dir, 0755)) linelog::Fatal("failed to create upload dir {}: {}", dir, e.Message());
  return dir;
}

// Returns once serving has ended through the graceful shutdown.
void Listen(http::App& app, const ServeOptions& o, AcmeSlot& acme, const std::function<void()>& on_listen) {
  int64_t port = o.port;
  const std::string& cert = o.tls_cert;
  const std::string& key = o.tls_key;
  // Checked while still 64 bits wide, as the casts below would wrap 65536 to 0. Port 0 itself
  // passes.
  if (port < 0 || port > 65535) linelog::Fatal("listen tcp: address {}: invalid port", port);
  Error err;
  if (!cert.empty() && !key.empty()) {
    err = app.BindTLS("", static_cast<uint16_t>(port), cert, key);
    if (err && !err.As<http::ListenError>()) linelog::Fatal("failed to load TLS cert/key: {}", err.Message());
    if (err) linelog::Fatal("{}", err.Message());
  } else if (!o.tls_hosts.empty()) {
    if (Error e = BindACME(app, o, acme)) linelog::Fatal("{}", e.Message());
  } else {
    err = app.Bind(o.host, static_cast<uint16_t>(port));
    if (err) {
      if (const auto* le = err.As<http::ListenError>(); le && le->address_in_use()) {
        linelog::Fatal("{}", PortInUseMessage(static_cast<int>(port), Invocation()));
      }
      linelog::Fatal("{}", err.Message());
    }
  }
  // Runs with the port already bound and before Serve, so the ready message does not appear for a
  // start that failed to bind.
  if (on_listen) on_listen();
  if (Error e = app.Serve()) {
    // An error from Serve during a shutdown is taken as part of closing down; outside one it is
    // fatal.
    if (!app.ShuttingDown()) linelog::Fatal("{}", e.Message());
  }
}

}  // namespace

// The order of the steps matters, as each fills locals or `svc` that later ones read. Bad settings
// return an error or end the process; once serving is over, the function does not return but ends
// with _exit.
Error RunServe(cli::Command& cmd) {
  BlockShutdownSignals();
  ServeOptions o = ParseServeOptions(cmd);                                          // 2
  // Noted before the secret is filled in, since afterwards a generated one looks like a configured
  // one.
  bool generated_secret = o.jwt_secret.empty();                                     // 3
  if (generated_secret) {
    unsigned char raw[32];
    SecureRandom(raw, sizeof raw);
    o.jwt_secret = strings::Hex(raw, sizeof raw);
  }
  if (!o.Given(&ServeOptions::deployment)) o.deployment = o.db_host.empty() ? "local" : "hosted";  // 4
  const std::string deployment = o.deployment;
  // A local install without --host stays on loopback; a hosted one keeps the empty host.
  // WarnTestModeExposure below needs this settled first.
  if (deployment == "local" && o.host.empty()) o.host = "127.0.0.1";
  // Given() separates an empty --broker-url, which is kept and switches federation off, from one
  // never set, which is derived.
  if (!o.Given(&ServeOptions::broker_url)) o.broker_url = DeriveBrokerURL(deployment, o.environment, o.public_url, BrokerAddressesOf(o));  // 5
  if (generated_secret) WarnEphemeralSecret(deployment);                            // 6
  WarnTestModeExposure(o);
  bool first_start = FirstStart(o);                                                 // 7
  auto email = ResolveAdminEmail(deployment, o.admin_email, Invocation(),           // 8
                                 o.fixtures ? fixtures::UserEmail("admin") : std::string());
  if (!email.ok()) return email.error();
  o.admin_email = *email;
  std::string username = AdminUsername(*email);                                     // 9
  // Noted before the local default fills public_url, so that the settings can tell an operator's
  // URL from the built-in one.
  bool public_url_given = !o.public_url.empty();                                    // 10
  if (deployment == "local" && !public_url_given) o.public_url = kDefaultLocalPublicURL;
  auto host = hostconfig::Load(o.public_url, o.public_url, o.cookie_domain);        // 11
  if (!host.ok()) {
    std::fprintf(stderr, "%s\n", host.error().Message().c_str());
    std::exit(1);
  }
  settings::Settings s;                                                             // 12
  s.jwt_secret = o.jwt_secret;
  s.cookie_domain = o.cookie_domain;
  s.host = *host;
  s.identity_key_path = o.identity_key_path;
  s.encryption_key_path = o.encryption_key_path;
  s.broker_url = o.broker_url;
  s.catalog_publisher = o.catalog_publisher;
  s.deployment = deployment;
  s.environment = o.environment;
  s.marketplace = o.marketplace;
  s.public_url_given = public_url_given;
  s.first_start = first_start;
  s.admin_username = username;
  net::HttpClient http_client;
  const std::unique_ptr<blobstore::Store> blobs = OpenBlobStore(o, deployment, http_client);  // 13
  federation::InstanceIdentity identity;
  identity.broker_url = s.broker_url;
  identity.identity_key_path = o.identity_key_path;
  identity.encryption_key_path = o.encryption_key_path;
  federation::BrokerState broker_state;
  SetBrokerState(broker_state, s.broker_url);                                       // 14
  // Must precede Publish, so that the published settings hold the absolute directory.
  s.upload_dir = PrepareUploadDir(o);                                               // 15
  settings::Publish(s);
  for (const std::string* secret : {&o.jwt_secret, &o.db_password, &o.blob_minio_secret_key, &o.ledger_password, &o.admin_password,
                                    &o.nq_service_credential}) {
    obs::RegisterSecret(*secret);
  }

  // The feature modules, in the list's order and in their build order (a
  // cycle or a missing dependency stops the start).
  const std::vector<modules::Module> modules = routes::Modules();
  auto module_order = routes::BuildOrder(modules);
  if (!module_order.ok()) return module_order.error();

  // The services every feature is handed; they live as long as the process,
  // since serving ends with the process.
  events::Hub hub;
  // Keeps a SQLite file's write-ahead log bounded; started once the database
  // is open (before the scheduler, which stops its passes).
  data::driver::LogCheckpointer log_checkpoint;
  scheduler::Scheduler workers;
  auto outbound_allow = net::ParseCidrList(o.outbound_allow_cidrs);
  if (!outbound_allow.ok()) linelog::Fatal("--outbound-allow-cidrs: {}", outbound_allow.error().Message());
  const net::AddressPolicy outbound_policy{*outbound_allow};
  const RateLimits limits{midware::ConfigureRateLimits, midware::SweepRateLimiters};
  heap::PromptReturns heap_returns;  // heavy queries and imports leave no idle heap behind
  // Holds plain pointers to locals of this function. They stay valid while serving because a
  // started server leaves through _exit and does not unwind this frame.
  Services svc;
  svc.heap_returns = &heap_returns;
  svc.options = &o;
  svc.settings = &settings::Get();
  svc.hub = &hub;
  svc.scheduler = &workers;
  svc.limits = &limits;
  svc.http = &http_client;
  svc.blobs = blobs.get();
  svc.describe_blob_store = [store = blobs.get()] { return store->Describe(); };
  svc.outbound_policy = &outbound_policy;
  svc.version = VersionString();
  // The graph's read cache is the graph module's; it is built before serving begins.
  const obs::MetricsWriter service_metrics = [&svc, &log_checkpoint](std::string& out) {
    // Tested on each call, because svc is captured by reference and the graph and automation parts
    // are set later than this writer is made.
    if (svc.graph && svc.graph->read_rows) svc.graph->read_rows->WriteMetrics(out);
    if (svc.graph && svc.graph->adjacency) svc.graph->adjacency->WriteMetrics(out);
    if (svc.automation && svc.automation->runs) svc.automation->runs->WriteMetrics(out);
    log_checkpoint.WriteMetrics(out);
  };
  std::optional<E2ESeedKeys> e2e_keys;
  // The optional gives the keys a fixed home in this frame: emplace returns a reference to the
  // object inside, whose address svc keeps.
  if (auto key = E2ESigningKey(o)) svc.installation_keys = &e2e_keys.emplace(std::move(key));
  svc.identity = &identity;
  svc.broker_state = &broker_state;

  accounts::securityevent::Recorder security_events;  // started once the database is open
  svc.security_events = &security_events;
  http::AppOptions opts;                                                            // 16
  opts.base_context = accounts::securityevent::WithRecorder(Context::Background(), &security_events);
  // 64 gives 67108864 bytes; 0 or less leaves the default of AppOptions.
  if (o.body_limit_mb > 0) opts.body_limit = static_cast<size_t>(o.body_limit_mb) * 1048576u;
  opts.error_handler = obs::AnswerError;
  http::App app(opts);
  // Also adds the request ID, statistics and access log middleware, so these are registered ahead
  // of the error reporter and the chain of SetMiddleware.
  SetLogLevel(app, o);                                                              // 17
  const logger::Logger log = logger::L();
  svc.log = &log;
  // Has to come before SetMiddleware, which asks cookies::CSRF() for the CSRF cookie.
  cookies::Init(BrowserVisiblePort(o.public_url, o.tls_hosts, static_cast<int>(o.port)));  // 18
  InstallErrorReporting(app);                                                       // 19
  SetMiddleware(app, o, service_metrics);                                           // 20
  audit::Writer audit_writer(svc);  // its threads start with the background workers
  svc.audit_writer = &audit_writer;
  Storage storage = SetStorage(o, &audit_writer);                                   // 21
  // The steps below depend on this: StartSecurityEventRecorder does nothing while svc.db is null,
  // and platform_config reads from this database.
  svc.db = &storage.db;
  svc.sealing_key = &storage.sealing_key;
  svc.platform_config = [db = svc.db](const Context& ctx) { return platform::GetOrCreate(ctx, *db); };
  StartSecurityEventRecorder(svc);
  log_checkpoint.Start(workers, storage.db.config().driver);
  ConfigureRateLimitsFromPlatformConfig(svc);                                       // 22
  std::function<void()> on_listen;                                                  // 23
  if (deployment == "local") {
    BannerInfo b;
    b.host = o.host;
    b.port = static_cast<int>(o.port);
    b.first_start = first_start;
    b.admin_created = storage.outcome.admin_created;
    b.generated_password = storage.outcome.generated_password;
    b.admin_from_fixtures = storage.outcome.admin_from_fixtures;
    b.fixture_credentials = storage.outcome.fixture_credentials;
    b.admin_email = o.admin_email;
    b.sqlite_dsn = o.sqlite_dsn;
    b.identity_key_path = o.identity_key_path;
    b.encryption_key_path = o.encryption_key_path;
    b.error_log = o.error_log;
    b.seal_key_path = storage.sealing_key.path;
    b.invocation = Invocation();
    // The banner data is copied, as `b` ends with this block, before Listen calls the function;
    // `o` lives on in RunServe.
    on_listen = [b, &o] {
      std::string text = ReadyBanner(b);
      std::fwrite(text.data(), 1, text.size(), stdout);
      // Output to a pipe or file is buffered in full, so without the flush the banner could stay
      // unseen while the server runs.
      std::fflush(stdout);
      RemoveOldExecutable();
      PrintVersionStatusBlock(o);
    };
  } else {
    on_listen = [&app, &o] {
      RemoveOldExecutable();
      bool tls = o.TLS();
      linelog::Info("[+] server: listening on {}://{}:{}", tls ? "https" : "http", tls ? "" : o.host, app.Port());
    };
  }
  ledger::Ledgers ledgers;  // the embedded server and both ledgers, for the life of the process
  ledger::SetLedger(svc, o, ledgers);                                               // 24
  SetIdentity(svc, FreshTenantName(o, username));                                   // 25
  // Built in the computed order, while SetAPIRoutes below gets the modules in the list's order.
  // `built` keeps what the builds returned, and StopBackgroundWorkers walks its order backwards.
  const BuiltModules built = BuildModules(*module_order, svc);                      // 26
  ConfigureFromPlatformConfig(svc);                                                 // 27-30
  SetAPIRoutes(app, svc, modules);                                                  // 31
  ServeUploadsAndFrontend(app, s.upload_dir);                                       // 32
  StartBackgroundWorkers(svc, built);                                               // 33
  if (storage.lock) storage.lock->Watch(workers);  // stopped with the scheduler, before the lock goes
  // Shared by Listen, which fills it for --tls-hosts, and by the shutdown, which is made before
  // there is a listener.
  AcmeSlot acme;
  GracefulShutdown shutdown(app, svc, built, acme, ledgers, storage.lock.get());    // 34
  StartMetricsServer(o, service_metrics);                                           // 35
  Listen(app, o, acme, on_listen);                                                  // 36
  // The return of Listen does not show that the shutdown task has finished its own work; Join
  // waits for that.
  shutdown.Join();
  // _exit flushes no stdio buffers, so it is done here.
  std::fflush(nullptr);
  // Skips destructors and atexit handlers, so a thread still running does not see the locals above
  // destroyed.
  _exit(0);
}

}  // namespace nq::cmd
