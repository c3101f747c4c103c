/*
 * Turns a consortium change into a signed event and carries it to the broker, the ledger and the
 * other members. AppendSigned runs the main path: sign, ask for a cosignature when a broker is
 * given, encode, append. Its signing and encoding errors go back to the caller, while broker and
 * ledger trouble is only reported. RecordEvent and RecordAudit answer nothing, as the change they
 * follow is already committed; AppendToLedger, AppendReceivedEvent and SendToMember return their
 * failures, so their callers must look at them.
 */
#include "consortium/writer.h"

#include "consortium/membership.h"
#include "accounts/org/audit_row.h"
#include "core/http_client.h"
#include "federation/broker_client.h"
#include "core/linelog.h"
#include "core/metrics.h"
#include "core/settings.h"
#include "data/client.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace nq::consortium {

Federation Federation::Of(const Services& s) {
  Federation f;
  f.db = s.db;
  // Keys, ledger, relay and directory replace their defaults only when the service exists, so
  // these pointers stay non-null and the functions below call them unchecked. The http, scheduler
  // and identity pointers are copied as they are and can be null.
  if (s.installation_keys) f.keys = s.installation_keys;
  if (s.consortium_ledger) f.ledger = s.consortium_ledger;
  if (s.relay) f.relay = s.relay;
  if (s.directory) f.directory = s.directory;
  f.http = s.http;
  f.scheduler = s.scheduler;
  f.identity = s.identity;
  if (s.settings) f.broker = s.settings->broker_url;
  return f;
}

void ReportFollowUpFailure(std::string_view step, const std::string& line) {
  metrics::CountFollowUpFailure(step);
  linelog::BareStdout(line);
}

void RecordEvent(const Context& ctx, const Federation& fed, const char* what, ReportTo to, const EventType& type,
                 const Result<std::string>& payload, bool create_db, const std::string& broker, const Uuid& consortium,
                 const Uuid& sender) {
  auto ev = AppendSigned(ctx, fed, type, payload, create_db, broker, consortium, sender);
  // Also taken when no signing key exists: the result is then ok but holds no event, and nothing
  // is reported.
  if (ev.ok()) return;
  const std::string line = std::string("[consortium] ") + what + " failed: " + ev.error().Message();
  if (to == ReportTo::kStdout) {
    ReportFollowUpFailure("consortium_event", line);
  } else {
    linelog::Warn("{}", line);
    metrics::CountFollowUpFailure("consortium_event");
  }
}

void RecordAudit(const data::Client& db, const std::string& action, const std::string& resource_type,
                 const Uuid& resource, const Uuid& actor, const Uuid& tenant, const std::string& payload) {
  // The background context lets the row be written even when the request that caused it has
  // already ended.
  if (Error e = accounts::WriteAuditRow(db, Context::Background(), {action, resource_type, resource, actor, tenant, payload})) {
    linelog::Warn("[consortium] {} audit row failed: {}", action, e.Message());
    metrics::CountFollowUpFailure("audit_row");
  }
}

Result<std::optional<SignedEvent>> AppendSigned(const Context& ctx, const Federation& fed, const EventType& type,
                                                const Result<std::string>& payload, bool create_db,
                                                const std::string& broker, const Uuid& consortium,
                                                const Uuid& sender) {
  auto signed_event = SignEvent(fed, type, payload, consortium, sender);
  // Passes on either a signing error or the empty result of an installation without a key; past
  // this point an event is present.
  if (!signed_event.ok() || !signed_event->has_value()) return signed_event;
  // Points into signed_event, which the cosign step changes in place and does not replace, so the
  // pointer holds until the return.
  const Event* event = &(**signed_event).event;
  const std::string id = event->event_id.String();
  if (!broker.empty()) {
    if (!fed.http) {
      linelog::Warn("[consortium] broker cosign failed for {}/{}: no HTTP client", type, id);
    } else if (Error e = RequestBrokerCosign(ctx, *fed.http, broker, &**signed_event)) {
      linelog::Warn("[consortium] broker cosign failed for {}/{}: {}", type, id, e.Message());
    }
  }
  if (!fed.ledger->Configured()) return signed_event;
  // Encoded only after the cosign step, so the stored value is made from the event with the
  // signature the broker may have added. After a failed cosign the event is stored without it.
  auto value = EncodeSignedEvent(**signed_event);
  if (!value.ok()) return Wrap(value.error(), "marshal signed event: ");
  if (create_db) {
    if (Error e = fed.ledger->CreateDatabase(ctx, consortium)) {
      linelog::Warn("[consortium] ledger CreateDatabase failed for {}/{}: {}", type, id, e.Message());
      metrics::CountFollowUpFailure("consortium_ledger");
      // Without its database the append is not tried. The caller still gets the signed event and
      // cannot tell from the result that the ledger lacks it.
      return signed_event;
    }
  }
  if (auto tx = fed.ledger->Append(ctx, LedgerKey(*event), *value, consortium); !tx.ok()) {
    linelog::Warn("[consortium] ledger append failed for {}/{}: {}", type, id, tx.error().Message());
    metrics::CountFollowUpFailure("consortium_ledger");
  }
  return signed_event;
}

Result<std::optional<SignedEvent>> SignEvent(const Federation& fed, const EventType& type,
                                             const Result<std::string>& payload, const Uuid& consortium,
                                             const Uuid& sender, const std::optional<Uuid>& event_id) {
  const auto key = fed.keys->SigningKey();
  // Tested before the payload is looked at, so without a key even a failed payload gives an empty
  // result and no error.
  if (!key) return std::optional<SignedEvent>();
  auto event = NewEvent(type, payload, consortium, sender, fed.random);
  if (!event.ok()) return Wrap(event.error(), "build event: ");
  // Must come before Sign, so that the signature is made over the event with its final id.
  if (event_id) event->event_id = *event_id;
  auto signed_event = Sign(*event, *key);
  if (!signed_event.ok()) return Wrap(signed_event.error(), "sign event: ");
  return std::optional<SignedEvent>(std::move(*signed_event));
}

Error AppendToLedger(const Context& ctx, const Federation& fed, const SignedEvent& s, std::string_view value) {
  // A missing ledger is an error here, unlike in AppendSigned and AppendReceivedEvent, where it
  // means there is nothing to do. The value is written exactly as the caller passes it and is not
  // encoded again from the event.
  if (!fed.ledger->Configured()) return NewError(ErrorKind::kUnavailable, "no consortium ledger is configured");
  if (auto tx = fed.ledger->Append(ctx, LedgerKey(s.event), value, s.event.consortium_id); !tx.ok()) {
    return Wrap(tx.error(), "ledger append: ");
  }
  return Error();
}

Error AppendReceivedEvent(const Context& ctx, const Federation& fed, const SignedEvent& s) {
  if (!fed.ledger->Configured()) return Error();
  auto value = EncodeSignedEvent(s);
  if (!value.ok()) return Wrap(value.error(), "marshal signed event: ");
  // Asked for on every received event, because nothing here tells whether this installation
  // already has a ledger for the consortium. A failure ends the call before the append.
  if (Error e = fed.ledger->CreateDatabase(ctx, s.event.consortium_id)) return Wrap(e, "ensure consortium db: ");
  if (auto tx = fed.ledger->Append(ctx, LedgerKey(s.event), *value, s.event.consortium_id); !tx.ok()) {
    return Wrap(tx.error(), "append received event: ");
  }
  return Error();
}

Error RequestBrokerCosign(const Context& ctx, const net::HttpClient& http, const std::string& broker,
                          SignedEvent* s) {
  if (broker.empty()) return NewError("broker URL is empty");
  if (!s) return NewError("nil signed event");
  auto body = EncodeSignedEvent(*s);
  if (!body.ok()) return Wrap(body.error(), "marshal signed event: ");
  federation::BrokerCall call;
  call.method = "POST";
  call.path = "/pki/cosign";
  call.body = std::move(*body);
  // Limits the broker's answer to 1,048,576 bytes (1 MiB).
  call.max_response_bytes = size_t{1} << 20;
  call.send_text = "broker cosign request: ";
  auto resp = federation::BrokerClient(broker, {}, http, std::chrono::seconds(10)).Unsigned(ctx, std::move(call));
  if (!resp.ok()) return resp.error();
  // Any other status is a failure, 201 and 204 included; the event is left untouched.
  if (resp->status != 200) {
    return NewError(ErrorKind::kUnavailable, "broker cosign returned " + std::to_string(resp->status) + ": " + resp->body);
  }
  // With exceptions turned off, malformed text gives a discarded value, which the next check turns
  // into an error.
  const nlohmann::json j = nlohmann::json::parse(resp->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return NewError(ErrorKind::kUnavailable, "parse broker cosign response: the answer is not a JSON object");
  }
  auto it = j.find("broker_signature");
  // A number or an object is refused here. A missing or null field passes, becomes the empty text
  // below and ends as the empty signature error, so the event's own field is set only to a
  // non-empty signature.
  if (it != j.end() && !it->is_string() && !it->is_null()) {
    return NewError(ErrorKind::kUnavailable, "parse broker cosign response: broker_signature is not a string");
  }
  const std::string sig = it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  if (sig.empty()) return NewError(ErrorKind::kUnavailable, "broker returned empty signature");
  s->broker_signature = sig;
  return Error();
}

Result<std::vector<Uuid>> OtherActiveMembers(const Context& ctx, const data::Client& db, const Uuid& consortium,
                                             const Uuid& sender) {
  auto members = ActiveMemberTenants(ctx, db, consortium);
  if (!members.ok()) return members.error();
  // Removes every entry equal to the sender; a sender who is not in the list changes nothing, and
  // the result may be empty.
  std::erase(*members, sender);
  return members;
}

Error SendToMember(const Context& ctx, const Federation& fed, const std::string& broker, const std::string& payload,
                   const Uuid& consortium, const Uuid& sender, const Uuid& recipient) {
  if (broker.empty() || !fed.relay->Present()) {
    return NewError(ErrorKind::kUnavailable, "no broker relay is configured");
  }
  const std::string to = recipient.String();
  // The key is fetched for the same recipient text that addresses the envelope, so the payload is
  // sealed for the member it goes to. The first failing step ends the call, and nothing is sent
  // unless sealing succeeded.
  auto key = fed.relay->GetEncryptionKey(ctx, broker, to);
  if (!key.ok()) return key.error();
  auto sealed = fed.relay->EncryptPayload(*key, payload);
  if (!sealed.ok()) return sealed.error();
  auto sent = fed.relay->SendEnvelope(ctx, broker, sender.String(), to, consortium.String(), *sealed);
  return sent.ok() ? Error() : sent.error();
}

}  // namespace nq::consortium
