// The public information routes of /api/v1, reachable without signing in:
// GET /version, GET /release/manifest (the operator's release manifest file,
// served as it is once it parses) and GET /bootstrap (what the front end needs
// before sign-in).
#pragma once

#include "core/error.h"
#include "http/app.h"

#include <string_view>

namespace nq {
struct Services;
}

namespace nq::platform {

// Registers the routes on `api`: the version is `s.version`; the public
// address, the analytics settings and the manifest file come from `s.options`;
// /bootstrap reads the platform configuration through `s.platform_config`
// (left out of the answer when it cannot be read).
void RegisterPublicInfo(http::Router& api, const Services& s);

// Checks that `bytes` are a release manifest in JSON: "decode manifest: ..." otherwise.
Error ParseManifest(std::string_view bytes);

}  // namespace nq::platform
