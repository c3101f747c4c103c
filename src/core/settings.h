// Process-wide settings that `serve` publishes once during start-up, before any
// request is served or worker started; the rest of the program only reads them.
#pragma once

#include "core/hostconfig.h"

#include <string>

namespace nq::settings {

struct Settings {
  std::string jwt_secret;  // token-signing secret
  std::string cookie_domain;
  hostconfig::Config host;
  std::string identity_key_path;
  std::string encryption_key_path;
  std::string broker_url;  // empty: federation off
  bool catalog_publisher = false;
  std::string deployment;   // "local", "hosted" or as given
  std::string environment;  // "dev", "demo", "prod" or as given
  bool marketplace = false;
  bool public_url_given = false;
  bool first_start = false;
  std::string admin_username;
  std::string upload_dir;  // absolute
};

// The published settings (empty defaults before Publish).
const Settings& Get();
// Replaces the settings; called by start-up only, before serving.
void Publish(Settings s);

}  // namespace nq::settings
