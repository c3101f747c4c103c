/*
 * Posts a feedback report, signed, to the federation broker. ForwardAsync copies the report into a
 * one-time scheduler pass; that pass runs ForwardToBroker, which encodes the envelope, wraps it
 * and sends it. The Forwarder is copied too, but its pointers own nothing, so the identity and
 * HTTP client must live until the pass has run.
 */
#include "feedback/forward.h"

#include "core/http_client.h"
#include "core/json.h"
#include "core/linelog.h"
#include "core/scheduler.h"
#include "federation/broker_client.h"
#include "federation/instance.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace nq::feedback {

std::string EncodeEnvelope(const Envelope& e) {
  nlohmann::ordered_json j;
  j["local_id"] = e.local_id.String();
  j["submitted_at"] = e.submitted_at.RFC3339();
  j["feedback_type"] = e.feedback_type;
  j["message"] = e.message;
  // Empty members are left out; DecodeEnvelope reads an absent member as empty, so nothing is
  // lost.
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"user_agent", &e.user_agent},
                                   {"console_logs", &e.console_logs},
                                   {"error_log", &e.error_log},
                                   {"screenshot", &e.screenshot},
                                   {"submitter_username", &e.submitter_username},
                                   {"submitter_email", &e.submitter_email}}) {
    if (!value->empty()) j[key] = *value;
  }
  return DumpJson(j);
}

// The envelope goes in as a string, not a nested object, so its quotes are escaped and the reader
// parses twice: {"message":"hi"} becomes "{\"message\":\"hi\"}".
std::string WrapperBody(std::string_view envelope_json, std::string_view public_url) {
  nlohmann::ordered_json j;
  j["payload"] = std::string(envelope_json);
  j["sender_public_url"] = std::string(public_url);
  return DumpJson(j);
}

Error ForwardToBroker(const Context& ctx, const Forwarder& f, const Envelope& e) {
  if (!f.identity || !f.http || f.identity->broker_url.empty()) return Error();
  const brokerauth::Auth auth = f.identity->BrokerAuth();
  if (!auth.key || auth.tenant_id.empty()) return Error();

  federation::BrokerCall call;
  call.method = "POST";
  call.path = "/feedback";
  call.body = WrapperBody(EncodeEnvelope(e), f.public_url);
  call.build_text = "build request: ";
  call.sign_text = "broker auth: ";
  call.send_text = "broker /feedback: ";
  // Only the start of a refusal is kept; the rest is read and dropped.
  auto excerpt = std::make_shared<std::string>();
  // Chunks are cut to the room left: with 500 bytes held, a chunk of 100 adds 12. The buffer is
  // shared because the callback is moved away with the call.
  call.on_body = [excerpt](int status, std::string_view chunk) {
    if (status >= 400 && excerpt->size() < kForwardErrorExcerpt) {
      excerpt->append(chunk.substr(0, kForwardErrorExcerpt - excerpt->size()));
    }
    return true;
  };
  auto resp = federation::BrokerClient(f.identity->broker_url, auth, *f.http, kForwardTimeout).Signed(ctx, std::move(call));
  if (!resp.ok()) return resp.error();
  if (resp->status >= 400) {
    return Errorf(ErrorKind::kUnavailable, "broker /feedback returned {}: {}", resp->status, *excerpt);
  }
  return Error();
}

void ForwardAsync(const Forwarder& f, Envelope e) {
  // The pass outlives this function, so it owns its copies.
  auto pass = [f, e = std::move(e)](const Context& ctx) {
    if (Error err = ForwardToBroker(ctx, f, e)) linelog::Warn("[feedback] forward to broker failed: {}", err.Message());
  };
  if (!f.scheduler) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kForwardDeadline);
    pass(ctx);
    cancel();
    return;
  }
  scheduler::Worker w;
  w.name = "feedback forward";
  // Runs once, with no initial wait.
  w.once = true;
  w.first = scheduler::Duration::zero();
  w.deadline = kForwardDeadline;
  f.scheduler->Add(std::move(w), std::move(pass));
}

}  // namespace nq::feedback
