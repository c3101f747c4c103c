/*
 * Turns option values and the process's own command line into the defaults and messages that serve
 * start-up needs. The functions share no state, so they can be called in any order. Invocation
 * supplies the program text that callers pass on to ResolveAdminEmail and PortInUseMessage, and
 * BrokerAddressesOf packs the addresses that DeriveBrokerURL chooses from.
 */
#include "cmd/startup.h"

#include "core/url.h"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace nq::cmd {

std::string Invocation() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string argv0;
  // The kernel separates the arguments in this file with NUL bytes, so reading up to the first one
  // yields argv[0] alone.
  if (!std::getline(in, argv0, '\0') || argv0.empty()) return "nqdb";
  const bool plain = std::all_of(argv0.begin(), argv0.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ':' || c == '@';
  });
  if (plain) return argv0;
  std::string quoted = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : argv0) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string DeriveBrokerURL(std::string_view deployment, std::string_view environment,
                            std::string_view public_url, const BrokerAddresses& addrs) {
  if (environment == "dev") return "";
  if (deployment == "local") return addrs.public_broker;
  if (deployment == "hosted") {
    std::string u(public_url);
    std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!u.empty() && u.back() == '/') u.pop_back();
    std::string demo = addrs.demo_public_url;
    std::transform(demo.begin(), demo.end(), demo.begin(), [](unsigned char c) { return std::tolower(c); });
    // An unset demo address must not match an unset public URL, or a hosted installation with
    // neither would get the demo broker.
    return !demo.empty() && u == demo ? addrs.demo_broker : addrs.public_broker;
  }
  return "";
}

BrokerAddresses BrokerAddressesOf(const ServeOptions& o) {
  return {o.public_broker_url, o.demo_broker_url, o.demo_public_url};
}

Result<std::string> ResolveAdminEmail(std::string_view deployment, std::string_view email,
                                      std::string_view invocation, std::string_view fixture_admin) {
  if (!email.empty()) return std::string(email);
  if (deployment == "local") return std::string(fixture_admin.empty() ? kDefaultLocalAdminEmail : fixture_admin);
  return Errorf("--admin-email is required in {} mode.\n\nRe-run as:  {} serve --admin-email you@example.com",
                deployment, invocation);
}

std::string AdminUsername(std::string_view email) {
  if (email.empty()) return "admin";
  size_t at = email.find('@');
  if (at == std::string_view::npos || at == 0) return std::string(email);
  return std::string(email.substr(0, at));
}

int BrowserVisiblePort(std::string_view public_url, std::string_view tls_hosts, int port) {
  if (!public_url.empty()) {
    auto u = url::Parse(public_url);
    if (u.ok() && !u->host.empty()) {
      std::string p = u->Port();
      // Nine digits at most keep std::stoi within int; a longer port falls through to the scheme's
      // default.
      if (!p.empty() && p.size() <= 9) return std::stoi(p);
      if (u->scheme == "http") return 80;
      if (u->scheme == "https") return 443;
    }
  }
  return tls_hosts.empty() ? port : 443;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  return host.substr(0, 4) == "127.";
}

std::string PortInUseMessage(int port, std::string_view invocation) {
  return fmt::format(
      "port {} is already in use. Another NQDB instance may be running, or another app is using that port. "
      "Try a different port:  {} serve --admin-email <email> --port {}",
      port, invocation, port + 1);
}

}  // namespace nq::cmd
