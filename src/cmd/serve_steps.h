// The steps of the serve start-up, in the order RunServe calls them. Steps of
// subsystems that this build does not carry yet are named here and do nothing
// beyond what can be done without them (serve_steps_pending.cc).
#pragma once

#include "core/http_client.h"
#include "core/mutex.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "http/app.h"
#include "api/module/module.h"
#include "api/observability/metrics_routes.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

namespace nq::data {
class User;
}
namespace nq::acme {
class Listener;
}
namespace nq::federation {
class BrokerState;
}
namespace nq::ledger {
struct Ledgers;
}
namespace nq::blobstore {
class Store;
}
namespace nq::net {
class HttpClient;
}

namespace nq::cmd {

class ServeLock;

// What the database bootstrap reports for the ready banner.
struct BootstrapOutcome {
  bool admin_created = false;
  std::string generated_password;  // set only when the bootstrap generated it
  std::shared_ptr<data::User> admin;  // the first administrator, found or created
  // The first administrator is the fixture data set's own; its password is
  // in `fixture_credentials` (or, kept nowhere, in `generated_password`).
  bool admin_from_fixtures = false;
  std::string fixture_credentials;
};

// Start-up steps with a body in this build.
void SetLogLevel(http::App& app, const ServeOptions& o);
// `metrics` adds the services' own families to /metrics.
void SetMiddleware(http::App& app, const ServeOptions& o, const obs::MetricsWriter& metrics = {});
// The feature modules of this run in their build order, and what their
// builds hold for the life of the process.
struct BuiltModules {
  std::vector<const modules::Module*> order;
  std::vector<std::shared_ptr<void>> held;
};
// Builds the modules of `order` (routes::BuildOrder) one after the other into
// `s`.
BuiltModules BuildModules(const std::vector<const modules::Module*>& order, Services& s);
// The route tree over the modules of `list` (routes/api_routes.h).
void SetAPIRoutes(http::App& app, const Services& s, const std::vector<modules::Module>& list);
void StartMetricsServer(const ServeOptions& o, const obs::MetricsWriter& metrics = {});

// The process-wide blob store: a directory (local, or --blob-dir without an
// object store), the S3-compatible store, or memory (blobstore/open.h).
std::unique_ptr<blobstore::Store> OpenBlobStore(const ServeOptions& o, const std::string& deployment,
                                                const net::HttpClient& http);
// Steps waiting for their subsystems.
// Records the broker address in the broker state the identity routes report;
// an empty one says in one line that federation is off.
void SetBrokerState(federation::BrokerState& state, const std::string& broker_url);
void InstallErrorReporting(http::App& app);
void ConfigureRateLimitsFromPlatformConfig(const Services& s);
// Installation keys, public keys on the primary tenant, key history, broker
// registration in the background (federation/startup.h).
void SetIdentity(const Services& s, const std::string& fresh_tenant_name);
void ConfigureFromPlatformConfig(const Services& s);
void ServeUploadsAndFrontend(http::App& app, const std::string& upload_dir);
// The version box after the ready banner (local deployment).
void PrintVersionStatusBlock(const ServeOptions& o);
std::string VersionStatusBlock(const std::string& version, const ServeOptions& o, const net::HttpClient& client);
void FlushErrorReports(std::chrono::milliseconds within);
void CloseErrorReports();

// The services' security-event recorder over the opened database, started
// right after it.
void StartSecurityEventRecorder(const Services& s);
// The audit writers, the rate limiters' sweep, then each module's tasks in
// build order.
void StartBackgroundWorkers(const Services& s, const BuiltModules& m);
// Each module's stop in reverse build order, then the scheduler's tasks
// (cancelling running passes and waiting for them), then the audit writers
// and the security-event recorder.
void StopBackgroundWorkers(const Services& s, const BuiltModules& m);
// The ACME listener of --tls-hosts once Listen has bound it: it holds the
// certificate renewal worker and the port-80 server, which the shutdown stops.
class AcmeSlot {
 public:
  void Set(std::unique_ptr<acme::Listener> l);
  void Stop();  // the listener's worker and server stopped and joined; idempotent
  ~AcmeSlot();

 private:
  nq::Mutex mu_;
  std::unique_ptr<acme::Listener> listener_ GUARDED_BY(mu_);
};

// Binds the application on TLS with certificates from ACME (--tls-hosts).
Error BindACME(http::App& app, const ServeOptions& o, AcmeSlot& slot);

// The graceful shutdown: a thread that waits for SIGINT or SIGTERM (blocked in
// every thread since the start of RunServe), then stops, in order, error
// reporting (after a flush of at most 2 s), the HTTP server, the ACME listener,
// the scheduler's workers and the security-event recorder, the embedded ledger
// server (its threads joined), the database and the buffered log output.
// Serving then returns, and RunServe joins the thread before the process exits
// with code 0. The serve lock (`lock`, when given) says at once that this serve
// is stopping, and is let go once the database has closed.
class GracefulShutdown {
 public:
  GracefulShutdown(http::App& app, const Services& s, const BuiltModules& modules, AcmeSlot& acme,
                   ledger::Ledgers& ledgers, ServeLock* lock);
  ~GracefulShutdown();  // joins
  GracefulShutdown(const GracefulShutdown&) = delete;
  GracefulShutdown& operator=(const GracefulShutdown&) = delete;
  void Join();

 private:
  std::thread thread_;
};

}  // namespace nq::cmd
