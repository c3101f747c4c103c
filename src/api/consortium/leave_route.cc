// Leaving a consortium: DELETE /consortium/:id/membership/ and POST
// /consortium/:id/leave/.
#include "api/consortium/handlers.h"
#include "consortium/service.h"

#include "core/reqbody.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/errors.h"

namespace nq::consortium {
namespace {

// Takes the caller's tenant out of the consortium in the path, with an optional reason, and
// answers 204. Both leave routes bind to the one handler, so they behave alike; a request without
// a body leaves the reason empty.
struct LeaveInput {
  std::string reason;
};
NQ_BODY_FIELDS(LeaveInput, reason)

}  // namespace

Error LeaveConsortium(http::Ctx& c, const Services& s) {
  auto in_path = CallerAndConsortium(c);
  if (!in_path.ok()) return in_path.error();
  LeaveInput in;
  if (Error e = reqbody::ParseOptional(c, in)) return http::Fail(400, e.Message(), e);
  auto left = Leave(c.RequestContext(), Federation::Of(s), in.reason, in_path->consortium, in_path->who.tenant->ID, in_path->who.user->ID);
  if (!left.ok()) {
    // These two refusals are states the client can understand, so they get 404 and 422; any other
    // failure is a 500.
    if (left.error().Is(ErrNotActiveMember())) return http::Fail(404, "not a member of this consortium");
    if (left.error().Is(ErrOwnerCannotLeave())) {
      return http::Fail(422, "owner must dissolve the consortium instead of leaving");
    }
    return http::ServerFail("failed to leave consortium", left.error());
  }
  return NoContent(c);
}

}  // namespace nq::consortium
