#include "consortium/event.h"

#include "accounts/apikey_base64.h"
#include "consortium/canonical.h"
#include "core/json.h"

#include <openssl/rand.h>

namespace nq::consortium {
namespace {

using canonical::ObjectWriter;

Error Invalid(std::string text) { return NewError(ErrorKind::kInvalidInput, std::move(text)); }

// A string member of a decoded object ("" when absent); an error for another type.
Result<std::string> StringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Invalid(std::string("json: cannot unmarshal ") + key + " into a string");
  return it->get<std::string>();
}

Result<Uuid> UuidMember(const nlohmann::json& obj, const char* key) {
  auto text = StringMember(obj, key);
  if (!text.ok()) return text.error();
  if (text->empty()) return Uuid();
  auto id = Uuid::Parse(*text);
  if (!id.ok()) return Invalid(std::string("invalid ") + key + ": " + id.error().Message());
  return *id;
}

std::string UuidText(const Uuid& id) { return id.String(); }

}  // namespace

Error SystemRandom(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    return NewError(ErrorKind::kUnavailable, "the secure random source failed");
  }
  return Error();
}

std::string Base64(std::string_view bytes) { return accounts::apikey::Base64StdEncode(bytes); }

Result<std::string> Unbase64(std::string_view text) {
  auto out = accounts::apikey::Base64StdDecode(text);
  if (!out) return Invalid("illegal base64 data");
  return *out;
}

Result<std::string> Base64Random(size_t n, const RandomFill& fill) {
  std::string bytes(n, '\0');
  if (Error e = fill(reinterpret_cast<uint8_t*>(bytes.data()), n)) return e;
  return Base64(bytes);
}

Result<Uuid> RandomUuid(const RandomFill& fill) {
  std::array<uint8_t, 16> b{};
  if (Error e = fill(b.data(), b.size())) return e;
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return Uuid(b);
}

Result<std::string> ToJSON(const GenesisPayload& p) {
  return ObjectWriter()
      .Str("name", p.name)
      .Str("slug", p.slug)
      .Str("description", p.description)
      .Str("creator_tenant_id", p.creator_tenant_id)
      .Done();
}

Result<std::string> ToJSON(const InvitePayload& p) {
  return ObjectWriter()
      .Str("invite_id", UuidText(p.invite_id))
      .Str("invitee_tenant_id", UuidText(p.invitee_tenant_id))
      .Str("invited_by_user_id", UuidText(p.invited_by_user_id))
      .Str("expires_at", p.expires_at)
      .Done();
}

Result<std::string> ToJSON(const AcceptancePayload& p) {
  return ObjectWriter()
      .Str("invite_id", UuidText(p.invite_id))
      .Str("signing_public_key", p.signing_public_key)
      .Str("encryption_public_key", p.encryption_public_key)
      .Done();
}

Result<std::string> ToJSON(const LeavePayload& p) {
  return ObjectWriter().Str("tenant_id", UuidText(p.tenant_id)).StrOmitEmpty("reason", p.reason).Done();
}

Result<std::string> ToJSON(const RemovalPayload& p) {
  return ObjectWriter()
      .Str("removed_tenant_id", UuidText(p.removed_tenant_id))
      .Str("removed_by_user_id", UuidText(p.removed_by_user_id))
      .StrOmitEmpty("reason", p.reason)
      .Done();
}

Result<std::string> ToJSON(const DissolutionPayload& p) {
  return ObjectWriter().Str("dissolved_by_user_id", UuidText(p.dissolved_by_user_id)).StrOmitEmpty("reason", p.reason).Done();
}

Result<std::string> ToJSON(const SharePayload& p) {
  ObjectWriter w;
  w.Str("node_type_name", p.node_type_name).Str("node_id", UuidText(p.node_id));
  if (!p.properties.is_null() && !(p.properties.is_object() && p.properties.empty())) {
    if (!p.properties.is_object()) return Invalid("json: properties must be an object");
    std::string props;
    if (Error e = canonical::AppendValue(props, p.properties)) return e;
    w.Raw("properties", props);
  }
  if (!p.labels.empty()) {
    ObjectWriter labels;
    for (const auto& [k, v] : p.labels) labels.Str(k, v);  // a std::map is sorted by bytes
    w.Raw("labels", labels.Done());
  }
  return w.StrOmitEmpty("semantic_label", p.semantic_label)
      .Str("tlp", p.tlp)
      .Str("status", p.status)
      .StrOmitEmpty("supersedes", p.supersedes)
      .StrOmitEmpty("retraction_reason", p.retraction_reason)
      .Done();
}

Result<std::string> ToJSON(const KeyRotationPayload& p) {
  return ObjectWriter()
      .Str("key_type", p.key_type)
      .Str("old_public_key", p.old_public_key)
      .Str("new_public_key", p.new_public_key)
      .Str("issued_at", p.issued_at)
      .Str("transition_canonical", p.transition_canonical)
      .Str("transition_signature", p.transition_signature)
      .Done();
}

Result<Event> NewEvent(const EventType& type, const Result<std::string>& payload, const Uuid& consortium,
                       const Uuid& sender, const RandomFill& fill) {
  if (!payload.ok()) return Wrap(payload.error(), "marshal payload: ");
  auto id = RandomUuid(fill);
  if (!id.ok()) return Wrap(id.error(), "drawing event id: ");
  auto nonce = Base64Random(16, fill);
  if (!nonce.ok()) return Wrap(nonce.error(), "drawing nonce: ");
  Event e;
  e.type = type;
  e.event_id = *id;
  e.consortium_id = consortium;
  e.sender_id = sender;
  e.nonce = std::move(*nonce);
  e.timestamp = Time::Now().UTC().Truncate(1000000000).RFC3339();
  e.payload = *payload;
  return e;
}

Result<std::string> EncodeEvent(const Event& e) {
  auto payload = canonical::CompactRaw(e.payload.empty() ? std::string_view("null") : std::string_view(e.payload));
  if (!payload.ok()) return payload.error();
  return ObjectWriter()
      .Int("version", e.version)
      .Str("type", e.type)
      .Str("event_id", UuidText(e.event_id))
      .Str("consortium_id", UuidText(e.consortium_id))
      .Str("sender_id", UuidText(e.sender_id))
      .Str("nonce", e.nonce)
      .Str("timestamp", e.timestamp)
      .Raw("payload", *payload)
      .Done();
}

Result<std::string> EncodeSignedEvent(const SignedEvent& s) {
  auto event = EncodeEvent(s.event);
  if (!event.ok()) return event.error();
  return ObjectWriter()
      .Raw("event", *event)
      .Str("signature", s.signature)
      .Str("sender_public_key", s.sender_public_key)
      .StrOmitEmpty("broker_signature", s.broker_signature)
      .Done();
}

Result<SignedEvent> DecodeSignedEvent(std::string_view text) {
  const nlohmann::json whole = ParseJsonLimited(text, false);
  if (whole.is_discarded() || !whole.is_object()) return Invalid("signed event is not a JSON object");
  SignedEvent s;
  auto sig = StringMember(whole, "signature");
  auto key = StringMember(whole, "sender_public_key");
  auto broker = StringMember(whole, "broker_signature");
  for (const auto* r : {&sig, &key, &broker}) {
    if (!r->ok()) return r->error();
  }
  s.signature = *sig;
  s.sender_public_key = *key;
  s.broker_signature = *broker;
  auto it = whole.find("event");
  if (it == whole.end() || !it->is_object()) return Invalid("signed event has no event object");
  const nlohmann::json& ev = *it;
  if (auto v = ev.find("version"); v != ev.end() && !v->is_null()) {
    if (!v->is_number_integer()) return Invalid("json: cannot unmarshal version into an integer");
    s.event.version = v->get<int64_t>();
  } else {
    s.event.version = 0;
  }
  auto type = StringMember(ev, "type");
  auto nonce = StringMember(ev, "nonce");
  auto ts = StringMember(ev, "timestamp");
  for (const auto* r : {&type, &nonce, &ts}) {
    if (!r->ok()) return r->error();
  }
  s.event.type = *type;
  s.event.nonce = *nonce;
  s.event.timestamp = *ts;
  auto eid = UuidMember(ev, "event_id");
  auto cid = UuidMember(ev, "consortium_id");
  auto sid = UuidMember(ev, "sender_id");
  for (const auto* r : {&eid, &cid, &sid}) {
    if (!r->ok()) return r->error();
  }
  s.event.event_id = *eid;
  s.event.consortium_id = *cid;
  s.event.sender_id = *sid;
  // The payload as received: its own bytes, never a record parsed from them.
  auto event_text = canonical::MemberText(text, "event");
  if (!event_text.ok()) return event_text.error();
  auto payload = canonical::MemberText(**event_text, "payload");
  if (!payload.ok()) return payload.error();
  s.event.payload = *payload ? std::string(**payload) : std::string("null");
  return s;
}

Result<SignedEvent> Sign(const Event& e, const ed25519::PrivateKey& key) {
  auto bytes = EncodeEvent(e);
  if (!bytes.ok()) return bytes.error();
  auto sig = key.Sign(*bytes);
  if (!sig.ok()) return sig.error();
  const auto pub = key.Public();
  SignedEvent s;
  s.event = e;
  s.signature = Base64(std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
  s.sender_public_key = Base64(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
  return s;
}

Error Verify(const SignedEvent& s) {
  auto sig = Unbase64(s.signature);
  if (!sig.ok()) return Wrap(sig.error(), "decode signature: ");
  auto key = Unbase64(s.sender_public_key);
  if (!key.ok()) return Wrap(key.error(), "decode public key: ");
  if (key->size() != 32) return Invalid("invalid public key length: " + std::to_string(key->size()));
  auto bytes = EncodeEvent(s.event);
  if (!bytes.ok()) return bytes.error();
  return ed25519::Verify(*key, *bytes, *sig);
}

std::string LedgerKey(const Event& e) {
  return e.type + ":" + e.sender_id.String() + ":" + e.event_id.String();
}

}  // namespace nq::consortium
