// Forwarding a report to the federation broker (local deployment): the
// envelope's JSON, the signed POST /feedback and the detached pass that sends
// it without holding up the answer to the submitter. Fire and forget: no
// retry, no queue, no mark on the local row.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "feedback/inbox.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace nq::net {
class HttpClient;
}
namespace nq::scheduler {
class Scheduler;
}
namespace nq::federation {
class InstanceIdentity;
}

namespace nq::feedback {

inline constexpr std::chrono::seconds kForwardDeadline{30};
inline constexpr std::chrono::seconds kForwardTimeout{15};
// What a refusal's text quotes of the broker's answer.
inline constexpr std::size_t kForwardErrorExcerpt = 512;

// The envelope as JSON: local_id, submitted_at, feedback_type and message
// always, the other members only when not empty, in that order.
std::string EncodeEnvelope(const Envelope& e);

// The body sent to the broker: {"payload": <envelope JSON as a string>,
// "sender_public_url": ...}.
std::string WrapperBody(std::string_view envelope_json, std::string_view public_url);

struct Forwarder {
  const federation::InstanceIdentity* identity = nullptr;  // broker address, signing key, primary tenant
  const net::HttpClient* http = nullptr;
  std::string public_url;  // trailing "/" removed; may be empty
  scheduler::Scheduler* scheduler = nullptr;
};

// Sends the envelope, signed, and waits for the broker. Nothing is sent (and
// no error given) without a broker address, a signing key or a primary tenant.
Error ForwardToBroker(const Context& ctx, const Forwarder& f, const Envelope& e);

// Sends a copy of the envelope in a single pass of the scheduler (30 s
// deadline) and returns at once; a failure is logged as a warning. Without a
// scheduler (a test) the caller runs the pass.
void ForwardAsync(const Forwarder& f, Envelope e);

}  // namespace nq::feedback
