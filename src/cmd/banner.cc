#include "cmd/banner.h"

#include <fmt/format.h>

namespace nq::cmd {

std::string ReadyBanner(const BannerInfo& b) {
  const std::string rule(63, '=');
  bool creds = b.first_start && (b.admin_created || b.admin_from_fixtures);
  // A relative path as the user types it in the working directory.
  auto here = [](const std::string& path) {
    return path.front() != '/' && path.rfind("./", 0) != 0 ? "./" + path : path;
  };
  std::string out;
  auto line = [&out](const std::string& s) { out += s + "\n"; };
  line("");
  line(rule);
  line(creds ? "  NQDB ready -- first boot" : "  NQDB ready");
  line(rule);
  line("");
  std::string open = (b.host.empty() || b.host == "127.0.0.1")
                         ? fmt::format("http://localhost:{}", b.port)
                         : fmt::format("http://{}:{}", b.host, b.port);
  line("  Open       " + open);
  if (creds) {
    line("  Email      " + b.admin_email);
    if (!b.generated_password.empty()) {
      line("  Password   " + b.generated_password);
    } else if (b.admin_from_fixtures && !b.fixture_credentials.empty()) {
      line("  Password   the \"admin\" entry of " + here(b.fixture_credentials));
    }
  }
  line("");
  line(fmt::format("  Database   ./{} ({})", b.sqlite_dsn.empty() ? "nq.db" : b.sqlite_dsn,
                   b.first_start ? "SQLite -- just created" : "SQLite -- opened"));
  line("             Clusters, indicators, insights, and audit log.");
  line("             Back it up to keep your work.");
  if (!b.seal_key_path.empty()) {
    line(fmt::format("             Its sealing key {} goes in the same backup:", here(b.seal_key_path)));
    line("             without it the secret settings cannot be read.");
  }
  line(fmt::format("  Identity   {}, {} ({})", b.identity_key_path, b.encryption_key_path,
                   b.first_start ? "auto-generated" : "loaded"));
  line("             Prove who you are to other NQDB instances when sharing");
  line("             through a consortium. Back these up too.");
  if (!b.error_log.empty()) {
    line("  Errors     " + b.error_log);
    line("             Append-only log of every error and recovered panic.");
    line("             Attach the tail when reporting an issue.");
  }
  line("");
  if (creds && b.admin_from_fixtures && !b.fixture_credentials.empty()) {
    line("  The fixture users sign in with the credentials kept in " + here(b.fixture_credentials) + ".");
    line("");
  } else if (creds) {
    line("  Save the credentials above -- they will not be shown again.");
    line("  Reset later with: " + b.invocation + " reset-admin --admin-email " + b.admin_email);
    line("");
  }
  line("  Pass --verbose for the detailed startup log.");
  line(rule);
  line("");
  return out;
}

}  // namespace nq::cmd
