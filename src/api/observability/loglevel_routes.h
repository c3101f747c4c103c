// The platform administrator's routes that read and change the structured
// logger's level at run time: GET and PUT /log-level/ on the router given
// (the administrator's group under /api/v1/admin).
#pragma once

#include "http/app.h"

#include <functional>
#include <string>

namespace nq::obs {

// Called after a successful change with the request, the old and the new level
// name; records the administrator's security event.
using LevelChangeRecorder = std::function<void(http::Ctx&, const std::string& from, const std::string& to)>;

void SetLogLevelRoutes(http::Router& admin, LevelChangeRecorder record = nullptr);

}  // namespace nq::obs
