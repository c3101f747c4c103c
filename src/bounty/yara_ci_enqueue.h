// Hands a YARA rule whose CI ended green to the outside validation service:
// one job per submission (its id is the submission's name-based UUID), with
// the rule and the bounty's live artifact, through the validation client.
#pragma once

#include "bounty/yara_ci.h"

namespace nq::bountyartifact {
class Artifacts;
}
namespace nq::svcclient {
class Slot;
}

namespace nq::bountyvalidation {

// Nothing happens unless the summary is "success", a validation client is
// installed, the submission has rule text and its bounty a live artifact, and
// no job was enqueued for it before. A refused enqueue stores
// svc_job_status "error" and returns "svc enqueue: ...".
Error EnqueueAfterCIGreen(const Context& ctx, const data::Client& db, const svcclient::Slot* validation,
                          const bountyartifact::Artifacts* artifacts, const yaraci::Summary& summary,
                          const Uuid& submission);

}  // namespace nq::bountyvalidation
