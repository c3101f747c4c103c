/*
 * Builds, encodes, signs, decodes and verifies consortium events. A payload record is written to
 * JSON first, NewEvent wraps it with a random id, nonce and timestamp, Sign encodes the result and
 * signs those bytes, and EncodeSignedEvent produces the text to store or send. On the receiving
 * side DecodeSignedEvent keeps the payload as raw text and Verify encodes the event again before
 * checking the signature. Signing and verifying both go through EncodeEvent, so a change to its
 * member names, values or compaction breaks the signatures of events made before it.
 */
#include "consortium/event.h"

#include "accounts/apikeys/apikey_base64.h"
#include "consortium/canonical.h"

#include <openssl/rand.h>

namespace nq::consortium {
namespace {

using canonical::ObjectWriter;

Error Invalid(std::string text) { return NewError(ErrorKind::kInvalidInput, std::move(text)); }

// A JSON string (or null, read as "") from its raw text.
Result<std::string> StringValue(std::string_view raw, const std::string& key) {
  // Parsing runs without exceptions: malformed text gives a discarded value, which is neither null
  // nor a string and so ends in the type error below.
  const nlohmann::json v = nlohmann::json::parse(raw, nullptr, false);
  if (v.is_null() && raw == "null") return std::string();
  if (!v.is_string()) return Invalid("json: cannot unmarshal " + key + " into a string");
  return v.get<std::string>();
}

std::string UuidText(const Uuid& id) { return id.String(); }

}  // namespace

// RAND_bytes reports success with exactly 1, so 0 and negative results both count as failure. The
// buffer must not be used after an error.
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

// The buffer is filled in place and then encoded, so n counts raw bytes and not characters: 16
// bytes give 24 characters, padding included.
Result<std::string> Base64Random(size_t n, const RandomFill& fill) {
  std::string bytes(n, '\0');
  if (Error e = fill(reinterpret_cast<uint8_t*>(bytes.data()), n)) return e;
  return Base64(bytes);
}

Result<Uuid> RandomUuid(const RandomFill& fill) {
  std::array<uint8_t, 16> b{};
  if (Error e = fill(b.data(), b.size())) return e;
  // The high nibble of byte 6 carries the version and the top two bits of byte 8 the variant; the
  // other 122 bits stay random. With both bytes drawn as 0xff, they become 0x4f and 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return Uuid(b);
}

// The text made here ends up inside the signed bytes of the event, so the member names are part of
// the wire form and can't be renamed without changing what is signed.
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

// An empty reason leaves the member out instead of writing an empty string, so a reader has to
// treat a missing reason as none given.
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
  // Null and {} both mean no properties and leave the member out. An array, number or string is an
  // error, so it can't slip into a signed share.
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
  // The payload arrives as a Result so that a caller can pass ToJSON(record) directly. Its failure
  // is reported here, before random bytes are drawn.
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
  // The truncation unit is nanoseconds, so this cuts to the whole second: 12:00:05.7 is stamped
  // 12:00:05. Receivers rely on that when they look for the key that was valid at signing, and
  // widen such a stamp to the full second.
  e.timestamp = Time::Now().UTC().Truncate(1000000000).RFC3339();
  e.payload = *payload;
  return e;
}

Result<std::string> EncodeEvent(const Event& e) {
  // An empty payload is not valid JSON, so it is written as null. DecodeSignedEvent uses the same
  // text for a missing payload, which keeps the two encodings equal.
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
  std::string fresh;
  // Bytes kept by Sign are written out unchanged, so an edit of s.event after signing does not
  // show in this output. Clear signed_bytes to have the event encoded again.
  if (s.signed_bytes.empty()) {
    auto event = EncodeEvent(s.event);
    if (!event.ok()) return event.error();
    fresh = std::move(*event);
  }
  return ObjectWriter()
      .Raw("event", s.signed_bytes.empty() ? fresh : s.signed_bytes)
      .Str("signature", s.signature)
      .Str("sender_public_key", s.sender_public_key)
      .StrOmitEmpty("broker_signature", s.broker_signature)
      .Done();
}

Result<SignedEvent> DecodeSignedEvent(std::string_view text) {
  // Read member by member: the payload stays the text received, and no
  // document of its properties is built.
  auto top = canonical::ObjectMembers(text);
  if (!top.ok()) return Invalid("signed event is not a JSON object");
  SignedEvent s;
  std::optional<std::string_view> event_text;
  for (const auto& m : *top) {
    if (m.key == "event") {
      event_text = m.value;
      continue;
    }
    std::string* dest = m.key == "signature"           ? &s.signature
                        : m.key == "sender_public_key" ? &s.sender_public_key
                        : m.key == "broker_signature"  ? &s.broker_signature
                                                       : nullptr;
    if (dest) {
      auto v = StringValue(m.value, m.key);
      if (!v.ok()) return v.error();
      *dest = std::move(*v);
    } else if (auto ok = canonical::CompactRaw(m.value); !ok.ok()) {
      // An unknown member is checked for being well-formed JSON and then dropped, so it neither
      // fails the event nor survives a new encoding.
      return ok.error();
    }
  }
  if (!event_text) return Invalid("signed event has no event object");
  auto members = canonical::ObjectMembers(*event_text);
  if (!members.ok()) return Invalid("signed event has no event object");
  // The struct's default version is 1, which would hide a missing member. Starting from 0 makes
  // such an event encode as version 0, and a signature made over version 1 then fails.
  s.event.version = 0;
  s.event.payload = "null";
  for (const auto& m : *members) {
    if (m.key == "payload") {
      s.event.payload = std::string(m.value);
    } else if (m.key == "version") {
      const nlohmann::json v = nlohmann::json::parse(m.value, nullptr, false);
      if (v.is_null()) continue;
      // Only JSON integers pass: 1 is accepted, while 1.0 and "1" are refused.
      if (!v.is_number_integer()) return Invalid("json: cannot unmarshal version into an integer");
      s.event.version = v.get<int64_t>();
    } else if (m.key == "type" || m.key == "nonce" || m.key == "timestamp") {
      auto v = StringValue(m.value, m.key);
      if (!v.ok()) return v.error();
      (m.key == "type" ? s.event.type : m.key == "nonce" ? s.event.nonce : s.event.timestamp) = std::move(*v);
    } else if (m.key == "event_id" || m.key == "consortium_id" || m.key == "sender_id") {
      auto v = StringValue(m.value, m.key);
      if (!v.ok()) return v.error();
      Uuid id;
      // A null or empty id stays the nil UUID and is not an error here; callers that need a real
      // id must test for it.
      if (!v->empty()) {
        auto parsed = Uuid::Parse(*v);
        if (!parsed.ok()) return Invalid("invalid " + m.key + ": " + parsed.error().Message());
        id = *parsed;
      }
      (m.key == "event_id" ? s.event.event_id : m.key == "consortium_id" ? s.event.consortium_id : s.event.sender_id) = id;
    } else if (auto ok = canonical::CompactRaw(m.value); !ok.ok()) {
      return ok.error();
    }
  }
  return s;
}

// The signature covers the bytes of EncodeEvent alone. The public key and a later broker signature
// stand beside the event and are not signed by it.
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
  s.signed_bytes = std::move(*bytes);
  return s;
}

// The bytes are encoded anew from s.event and signed_bytes is ignored, so the check holds for the
// fields the caller goes on to use. The key comes from the message itself: success shows that its
// holder signed, and the caller must still establish whose key it is.
Error Verify(const SignedEvent& s) {
  auto sig = Unbase64(s.signature);
  if (!sig.ok()) return Wrap(sig.error(), "decode signature: ");
  auto key = Unbase64(s.sender_public_key);
  if (!key.ok()) return Wrap(key.error(), "decode public key: ");
  // The length is tested before the key reaches the Ed25519 code, so a wrong size gets an error
  // that names it.
  if (key->size() != 32) return Invalid("invalid public key length: " + std::to_string(key->size()));
  auto bytes = EncodeEvent(s.event);
  if (!bytes.ok()) return bytes.error();
  return ed25519::Verify(*key, *bytes, *sig);
}

// The type comes first, so a prefix such as "share:" selects one kind of event, and the sender
// keeps equal event ids of two tenants apart.
std::string LedgerKey(const Event& e) {
  return e.type + ":" + e.sender_id.String() + ":" + e.event_id.String();
}

}  // namespace nq::consortium
