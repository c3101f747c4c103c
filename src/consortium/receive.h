// The consortium messages that peer installations send through the relay,
// besides signed events: an invitee's acceptance of one of our invitations,
// the owner's approval of our own acceptance, a member's request to have
// missed shares sent again, and a graph schema published into a consortium.
// Each is signed (consortium/peer_message.h): a handler checks the signature
// under the key of the sender the broker names, then that sender against
// what the message claims and against the rows it would touch. An
// acceptance also carries the invitation token's hash, its proof of the
// token.
#pragma once

#include "consortium/peer_message.h"
#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"

#include <string>
#include <string_view>

namespace nq::data {
class Client;
}
namespace nq::events {
class Hub;
}

namespace nq::consortium {

inline constexpr const char* kInviteAcceptType = "consortium_invite_accept";
inline constexpr const char* kMemberApprovedType = "consortium_member_approved";
inline constexpr const char* kSchemaPublishedType = "consortium_graph_schema_published";

struct Receiver {
  const data::Client* db = nullptr;
  events::Hub* hub = nullptr;  // may be absent
  Uuid primary_tenant;
  SenderKeyAt sender_keys;  // none: every signed message is refused
};

// The envelope's sender as the broker names it.
Error IngestInviteAcceptance(const Context& ctx, const Receiver& r, std::string_view payload,
                             const std::string& sender);
Error IngestMemberApproval(const Context& ctx, const Receiver& r, std::string_view payload,
                           const std::string& sender);
Error IngestReshareRequest(std::string_view payload);
Error IngestSchemaPublication(const Context& ctx, const Receiver& r, std::string_view payload,
                              const std::string& sender);

}  // namespace nq::consortium
