// The inventory import routes (JSON assets, an uploaded .nessus file, a pull
// from a Nessus server, a pull from Intune) and the vulnerability routes
// (NVD and CISA sync, linking of reported CVEs, matching of the inventory).
#pragma once

#include "http/app.h"

namespace nq {
struct Services;
}
namespace nq::vulnfeed {
class SchemaGate;
}

namespace nq::inventory {

void RegisterRoutes(http::Router& api, const Services& s, vulnfeed::SchemaGate* gate);
void RegisterVulnRoutes(http::Router& api, const Services& s, vulnfeed::SchemaGate* gate);

}  // namespace nq::inventory
