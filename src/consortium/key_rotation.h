// The announcement of a rotation of the installation's key to its consortia:
// the route calls it once the rotation (federation/rotation.h) is in force.
#pragma once

#include "consortium/writer.h"
#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "federation/statements.h"

#include <string>

namespace nq::consortium {

// One key_rotation event per active consortium of the tenant, signed with the
// installation's key of the moment and relayed to the other members; the
// number of events made.
Result<int> FanoutKeyRotation(const Context& ctx, const Federation& fed, const std::string& broker,
                              const std::string& signature_b64, const Uuid& tenant,
                              const keyrotation::TransitionPayload& p);

}  // namespace nq::consortium
