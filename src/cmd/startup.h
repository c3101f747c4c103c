// Decisions of the serve start-up that depend only on their inputs.
#pragma once

#include "core/error.h"
#include "core/serve_options.h"

#include <string>
#include <string_view>

namespace nq::cmd {

// Built-in settings of this program.
inline constexpr const char* kDefaultLocalPublicURL = "https://localhost";
inline constexpr const char* kDefaultLocalAdminEmail = "admin@nqdb.local";
// How messages write the program on a command line: its argv[0] as this
// process was started (from /proc/self/cmdline), quoted for a shell when it
// needs it; "nqdb" when that cannot be read.
std::string Invocation();

// The addresses the default broker is chosen from. They are settings with no
// built-in value, so that no installation talks to an outside address its
// operator did not name.
struct BrokerAddresses {
  std::string public_broker;
  std::string demo_broker;
  std::string demo_public_url;
};

// The default federation broker: none for the dev environment and unknown
// deployments; the demo broker for the demo installation; else the public one.
std::string DeriveBrokerURL(std::string_view deployment, std::string_view environment,
                            std::string_view public_url, const BrokerAddresses& addrs);

BrokerAddresses BrokerAddressesOf(const ServeOptions& o);

// The given e-mail, the built-in local default, or the error that asks for it
// (naming `invocation`, see Invocation). With the fixture data set loaded,
// `fixture_admin` (its administrator's e-mail) is the local default: the
// fixtures' administrator is then the first administrator.
Result<std::string> ResolveAdminEmail(std::string_view deployment, std::string_view email,
                                      std::string_view invocation, std::string_view fixture_admin = {});

// The part before the first "@"; the whole value when there is none or it
// leads; "admin" for an empty value.
std::string AdminUsername(std::string_view email);

// The port the browser sees: the public URL's explicit port, or 80/443 by its
// scheme; otherwise 443 with TLS hosts, else `port`.
int BrowserVisiblePort(std::string_view public_url, std::string_view tls_hosts, int port);

// Whether `host` names only the loopback interface.
bool IsLoopbackHost(std::string_view host);

// The port-in-use message with the next port suggested, as a command line
// that starts with `invocation`.
std::string PortInUseMessage(int port, std::string_view invocation);

}  // namespace nq::cmd
