// End-to-end helpers of the skill runtime, mounted only under --test with
// NQDB_E2E_SKILLS=1: dispatching a skill as a user of the database and
// reading a run back with its tool calls and staged writes.
#pragma once

#include "core/services.h"
#include "http/app.h"

namespace nq {

void MountSkillRunHooks(http::App& app, const Services& s);

}  // namespace nq
