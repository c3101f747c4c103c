// The steps of the serve start-up, in the order RunServe calls them. Steps of
// subsystems that this build does not carry yet are named here and do nothing
// beyond what can be done without them (serve_steps_pending.cc).
#pragma once

#include "http/app.h"

#include <chrono>
#include <string>

namespace nq::cmd {

// What the database bootstrap reports for the ready banner.
struct BootstrapOutcome {
  bool admin_created = false;
  std::string generated_password;  // set only when the bootstrap generated it
};

// Start-up steps with a body in this build.
void SetLogLevel(http::App& app);
void SetMiddleware(http::App& app);
void SetAPIRoutes(http::App& app);
void SetGracefulShutdown(http::App& app);
void StartMetricsServer();

// Steps waiting for their subsystems.
void OpenBlobStore();
void SetBrokerState(const std::string& broker_url);
void InstallErrorReporting(http::App& app);
BootstrapOutcome SetStorage();
void ConfigureRateLimitsFromPlatformConfig();
void SetLedger();
void SetIdentity();
void ConfigureFromPlatformConfig();
void ServeUploadsAndFrontend(http::App& app);
void StartBackgroundWorkers();
void PrintVersionStatusBlock();
void FlushErrorReports(std::chrono::milliseconds within);
void CloseDatabase();

// The security-event recorder over the opened database, started right after
// it; StopBackgroundWorkers stops the workers and then the recorder.
void StartSecurityEventRecorder();
void StopBackgroundWorkers();
// Binds the application on TLS with certificates from ACME (--tls-hosts).
Error BindACME(http::App& app);

}  // namespace nq::cmd
