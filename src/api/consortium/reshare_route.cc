// POST /consortium/:id/request-reshare/: asks each named sender to send its
// shares of the consortium again.
#include "api/consortium/handlers.h"
#include "consortium/membership.h"
#include "consortium/reshare.h"

#include "midware/request_locals.h"
#include "core/reqbody.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "api/graph/write_permission.h"
#include "http/errors.h"

#include <vector>

namespace nq::consortium {
namespace {

struct ReshareInput {
  int64_t since_seq = 0;
  std::vector<std::string> senders;
};
NQ_BODY_FIELDS(ReshareInput, since_seq, senders)

}  // namespace

Error RequestReshare(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  const Federation fed = Federation::Of(s);
  if (fed.broker.empty()) return http::Fail(503, "broker not configured");
  const auto key = fed.keys->SigningKey();
  if (!key) return http::Fail(503, "signing key not loaded");
  auto id = ConsortiumID(c);
  if (!id.ok()) return id.error();
  ReshareInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.senders.empty()) return http::Fail(400, "senders list is required");
  // Asking peers to send data again is a write on the consortium's behalf.
  if (!graph::rest::ResolveWritePermission(*who->user, c.Locals(accounts::kAPIKeyScopesLocal))) {
    return http::Fail(403, "write permission required");
  }
  const Context& ctx = c.RequestContext();
  auto member = CheckMembership(ctx, *s.db, *id, who->tenant->ID);
  if (!member.ok()) return http::ServerFail("failed to verify membership", member.error());
  if (!*member) return http::Fail(403, "you are not a member of this consortium");
  // The requesting tenant speaks for the installation: its primary tenant
  // when that is known and itself an active member, else the caller's.
  Uuid requester = who->tenant->ID;
  if (const Uuid primary = fed.keys->PrimaryTenant(); !primary.IsNil() && primary != requester) {
    auto primary_member = CheckMembership(ctx, *s.db, *id, primary);
    if (!primary_member.ok()) return http::ServerFail("failed to verify membership", primary_member.error());
    if (!*primary_member) return http::Fail(403, "not a member of this consortium");
    requester = primary;
  }
  int sent = 0, failed = 0;
  nlohmann::ordered_json failures = nlohmann::ordered_json::object();
  for (const std::string& entry : in.senders) {
    auto target = Uuid::Parse(entry);
    if (!target.ok()) {
      ++failed;
      failures[entry] = "invalid uuid";
      continue;
    }
    // Only a member of this consortium has shares of it to send again; the
    // request is never sealed for anybody else.
    auto target_member = CheckMembership(ctx, *s.db, *id, *target);
    if (!target_member.ok() || !*target_member) {
      ++failed;
      failures[entry] = target_member.ok() ? "not a member of this consortium" : "failed to verify membership";
      continue;
    }
    if (Error e = SendReshareRequest(ctx, fed, fed.broker, *key, in.since_seq, requester, *target, *id)) {
      ++failed;
      failures[entry] = e.Message();
      continue;
    }
    ++sent;
  }
  return SendJSON(c, 200, {{"sent_to", sent}, {"failed", failed}, {"failures", failures}});
}

}  // namespace nq::consortium
