// The body of `serve`: settles the settings, builds the HTTP application with
// its middleware chain and routes, and listens until a signal stops it.
#include "cmd/banner.h"
#include "cmd/commands.h"
#include "cmd/obs/client_errors.h"
#include "cmd/serve_flags.h"
#include "cmd/serve_steps.h"
#include "cmd/startup.h"

#include "core/cookies.h"
#include "core/hostconfig.h"
#include "core/linelog.h"
#include "core/settings.h"
#include "core/uuid.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void RemoveOldExecutable() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return;
  std::filesystem::remove(self.string() + ".old", ec);
}

std::string HexBytes(const unsigned char* p, size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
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
void WarnTestModeExposure() {
  if (!Bool("test")) return;
  bool every_interface = (!Str("tls-cert").empty() && !Str("tls-key").empty()) || !Str("tls-hosts").empty();
  const std::string& host = Str("host");
  if (!every_interface && IsLoopbackHost(host)) return;
  std::string where = every_interface || host.empty() || host == "0.0.0.0" ? "every interface" : host;
  linelog::Warn(
      "[!] WARNING: --test is listening on {} (not loopback): CORS admits every origin with credentials, and "
      "there are no CSRF checks and no security headers. Use --test only for local development and CI.",
      where);
}

bool FirstStart() {
  if (Str("deployment") != "local" || !Str("sqlite-dsn").empty()) return false;
  struct stat st {};
  return ::stat("nq.db", &st) != 0 && errno == ENOENT;
}

// mkdir -p with mode 0755.
Error MakeDirs(const std::string& path) {
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    cur = path.substr(0, slash);
    pos = slash + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return Errorf("mkdir {}: {}", cur, std::strerror(errno));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Errorf("mkdir {}: not a directory", path);
  return Error();
}

std::string PrepareUploadDir() {
  std::error_code ec;
  std::string dir = Str("upload-dir");
  auto abs = std::filesystem::absolute(dir, ec);
  if (!ec) dir = abs.lexically_normal().string();
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (Error e = MakeDirs(dir)) linelog::Fatal("failed to create upload dir {}: {}", dir, e.Message());
  return dir;
}

void Listen(http::App& app, const std::function<void()>& on_listen) {
  int64_t port = Int("port");
  const std::string& cert = Str("tls-cert");
  const std::string& key = Str("tls-key");
  if (port < 0 || port > 65535) linelog::Fatal("listen tcp: address {}: invalid port", port);
  Error err;
  if (!cert.empty() && !key.empty()) {
    err = app.BindTLS("", static_cast<uint16_t>(port), cert, key);
    if (err && !err.As<http::ListenError>()) linelog::Fatal("failed to load TLS cert/key: {}", err.Message());
    if (err) linelog::Fatal("{}", err.Message());
  } else if (!Str("tls-hosts").empty()) {
    if (Error e = BindACME(app)) linelog::Fatal("{}", e.Message());
  } else {
    err = app.Bind(Str("host"), static_cast<uint16_t>(port));
    if (err) {
      std::string text = err.Message();
      if (text.find("address already in use") != std::string::npos ||
          text.find("Only one usage of each socket") != std::string::npos) {
        linelog::Fatal("{}", PortInUseMessage(static_cast<int>(port)));
      }
      linelog::Fatal("{}", text);
    }
  }
  if (on_listen) on_listen();
  if (Error e = app.Serve()) {
    if (!app.ShuttingDown()) linelog::Fatal("{}", e.Message());
  }
  // Serving ended through the shutdown task, which ends the process.
  for (;;) pause();
}

}  // namespace

Error RunServe(cli::Command& cmd) {
  BlockShutdownSignals();
  RemoveOldExecutable();                                                            // 1
  BindEnvVars(cmd);                                                                 // 2
  bool generated_secret = Str("jwt-secret").empty();                                // 3
  if (generated_secret) {
    unsigned char raw[32];
    SecureRandom(raw, sizeof raw);
    SetStr("jwt-secret", HexBytes(raw, sizeof raw));
  }
  if (!Given("deployment")) SetStr("deployment", Str("db-host").empty() ? "local" : "hosted");  // 4
  const std::string deployment = Str("deployment");
  if (deployment == "local" && Str("host").empty()) SetStr("host", "127.0.0.1");
  if (!Given("broker-url")) {                                                       // 5
    SetStr("broker-url", DeriveBrokerURL(deployment, Str("environment"), Str("public-url")));
  }
  if (generated_secret) WarnEphemeralSecret(deployment);                            // 6
  WarnTestModeExposure();
  bool first_start = FirstStart();                                                  // 7
  auto email = ResolveAdminEmail(deployment, Str("admin-email"));                   // 8
  if (!email.ok()) return email.error();
  SetStr("admin-email", *email);
  std::string username = AdminUsername(*email);                                     // 9
  bool public_url_given = !Str("public-url").empty();                               // 10
  if (deployment == "local" && !public_url_given) SetStr("public-url", kDefaultLocalPublicURL);
  auto host = hostconfig::Load(Str("public-url"), Str("public-url"), Str("cookie-domain"));  // 11
  if (!host.ok()) {
    std::fprintf(stderr, "%s\n", host.error().Message().c_str());
    std::exit(1);
  }
  settings::Settings s;                                                             // 12
  s.jwt_secret = Str("jwt-secret");
  s.cookie_domain = Str("cookie-domain");
  s.host = *host;
  s.identity_key_path = Str("identity-key-path");
  s.encryption_key_path = Str("encryption-key-path");
  s.broker_url = Str("broker-url");
  s.catalog_publisher = Bool("catalog-publisher");
  s.deployment = deployment;
  s.environment = Str("environment");
  s.marketplace = Bool("marketplace");
  s.public_url_given = public_url_given;
  s.first_start = first_start;
  s.admin_username = username;
  OpenBlobStore();                                                                  // 13
  SetBrokerState(s.broker_url);                                                     // 14
  s.upload_dir = PrepareUploadDir();                                                // 15
  settings::Publish(s);
  for (const char* secret : {"jwt-secret", "db-password", "blob-minio-secret-key", "ledger-password", "admin-password"}) {
    obs::RegisterSecret(Str(secret));
  }

  http::AppOptions opts;                                                            // 16
  if (Int("body-limit-mb") > 0) opts.body_limit = static_cast<size_t>(Int("body-limit-mb")) * 1048576u;
  opts.error_handler = obs::AnswerError;
  http::App app(opts);
  SetLogLevel(app);                                                                 // 17
  cookies::Init(BrowserVisiblePort(Str("public-url"), Str("tls-hosts"), static_cast<int>(Int("port"))));  // 18
  InstallErrorReporting(app);                                                       // 19
  SetMiddleware(app);                                                               // 20
  BootstrapOutcome boot = SetStorage();                                             // 21
  StartSecurityEventRecorder();
  ConfigureRateLimitsFromPlatformConfig();                                          // 22
  std::function<void()> on_listen;                                                  // 23
  if (deployment == "local") {
    BannerInfo b;
    b.host = Str("host");
    b.port = static_cast<int>(Int("port"));
    b.first_start = first_start;
    b.admin_created = boot.admin_created;
    b.generated_password = boot.generated_password;
    b.admin_email = Str("admin-email");
    b.sqlite_dsn = Str("sqlite-dsn");
    b.identity_key_path = Str("identity-key-path");
    b.encryption_key_path = Str("encryption-key-path");
    b.error_log = Str("error-log");
    on_listen = [b] {
      std::string text = ReadyBanner(b);
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
      PrintVersionStatusBlock();
    };
  } else {
    on_listen = [&app] {
      bool tls = (!Str("tls-cert").empty() && !Str("tls-key").empty()) || !Str("tls-hosts").empty();
      linelog::Info("[+] server: listening on {}://{}:{}", tls ? "https" : "http", tls ? "" : Str("host"), app.Port());
    };
  }
  SetLedger();                                                                      // 24
  SetIdentity();                                                                    // 25
  ConfigureFromPlatformConfig();                                                    // 26-30
  SetAPIRoutes(app);                                                                // 31
  ServeUploadsAndFrontend(app);                                                     // 32
  StartBackgroundWorkers();                                                         // 33
  SetGracefulShutdown(app);                                                         // 34
  StartMetricsServer();                                                             // 35
  Listen(app, on_listen);                                                           // 36
  return Error();
}

}  // namespace nq::cmd
