// Names of the session cookie and the CSRF cookie. Browsers share cookies
// between ports of one host, so installations on other ports than 80/443 get
// names suffixed with the port and never read each other's sessions.
#pragma once

#include <string>

namespace nq::cookies {

// Derives both names from the port the browser sees: "sessionid"/"csrf_token"
// for 0, 80 and 443, otherwise with "_" and the port appended.
void Init(int port);

// The current session cookie name ("sessionid" before Init).
std::string Session();
// The current CSRF cookie name ("csrf_token" before Init).
std::string CSRF();

}  // namespace nq::cookies
