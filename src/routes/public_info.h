// The public information routes of /api/v1, reachable without signing in:
// GET /version, GET /release/manifest (the operator's release manifest file,
// served as it is once it parses) and GET /bootstrap (what the front end needs
// before sign-in).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "http/app.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nq::routes {

// What /bootstrap tells of the platform configuration record.
struct PublicConfig {
  bool google_oauth_configured = false;
  std::string sentry_dsn;
};

struct PublicInfo {
  std::string version;
  std::string public_url;
  std::string analytics_domain;
  std::string analytics_host;
  // Reads the record with the request's context; nothing when it cannot.
  std::function<std::optional<PublicConfig>(const Context&)> load_config;
};

void MountPublicInfo(http::Router& api, PublicInfo info, std::string release_manifest_path);

// Checks that `bytes` are a release manifest in JSON: "decode manifest: ..." otherwise.
Error ParseManifest(std::string_view bytes);

}  // namespace nq::routes
