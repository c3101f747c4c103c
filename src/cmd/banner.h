// The ready banner of the local deployment, printed once the server listens.
#pragma once

#include <string>

namespace nq::cmd {

struct BannerInfo {
  std::string host;
  int port = 0;
  bool first_start = false;
  bool admin_created = false;      // the database bootstrap created the admin in this run
  std::string generated_password;  // only when the bootstrap generated it
  // The administrator is the fixture data set's: on a first start the banner
  // shows it too, with the file that keeps its password.
  bool admin_from_fixtures = false;
  std::string fixture_credentials;
  std::string admin_email;
  std::string sqlite_dsn;
  std::string identity_key_path;
  std::string encryption_key_path;
  std::string error_log;
  // The sealing key file that goes with the database; empty when the key
  // comes from the environment.
  std::string seal_key_path;
  // The program as its reset hint writes it (cmd::Invocation).
  std::string invocation = "nqdb";
};

std::string ReadyBanner(const BannerInfo& b);

}  // namespace nq::cmd
