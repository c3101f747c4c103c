// Signed consortium events: the records, their canonical bytes, signing and
// checking. An event is a small JSON record signed with the installation's
// Ed25519 key; receivers re-encode it from the text they got and check the
// signature over those bytes, so the byte form is binding (canonical.h).
#pragma once

#include "core/ed25519.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace nq::consortium {

using EventType = std::string;
inline constexpr const char* kGenesis = "genesis";
inline constexpr const char* kInvite = "invite";
inline constexpr const char* kAcceptance = "acceptance";
inline constexpr const char* kLeave = "leave";
inline constexpr const char* kRemoval = "removal";
inline constexpr const char* kDissolution = "dissolution";
inline constexpr const char* kShare = "share";
inline constexpr const char* kKeyRotation = "key_rotation";

struct Event {
  int64_t version = 1;
  EventType type;
  Uuid event_id;
  Uuid consortium_id;
  Uuid sender_id;
  std::string nonce;      // 16 random bytes, standard base64
  std::string timestamp;  // RFC 3339, UTC, whole seconds
  std::string payload;    // raw JSON text, embedded as it is (compacted)
};

struct SignedEvent {
  Event event;
  std::string signature;          // standard base64 of 64 bytes
  std::string sender_public_key;  // standard base64 of 32 bytes
  std::string broker_signature;   // left out of the JSON when empty
  // The event's canonical bytes as Sign made them, so that the stored form
  // is not encoded twice; empty otherwise (then they are encoded afresh).
  std::string signed_bytes;
};

// The secure random source. A failing source fails the operation: nothing
// falls back to the clock.
using RandomFill = std::function<Error(uint8_t* out, size_t n)>;
Error SystemRandom(uint8_t* out, size_t n);

// n random bytes as standard base64.
Result<std::string> Base64Random(size_t n, const RandomFill& fill = SystemRandom);
// A random version 4 UUID from `fill`.
Result<Uuid> RandomUuid(const RandomFill& fill = SystemRandom);

std::string Base64(std::string_view bytes);
// Standard base64 with padding; an error names what is wrong.
Result<std::string> Unbase64(std::string_view text);

// Payload records; ToJSON writes each in its canonical form.
struct GenesisPayload {
  std::string name, slug, description, creator_tenant_id;
};
struct InvitePayload {
  Uuid invite_id, invitee_tenant_id, invited_by_user_id;
  std::string expires_at;
};
struct AcceptancePayload {
  Uuid invite_id;
  std::string signing_public_key, encryption_public_key;
};
struct LeavePayload {
  Uuid tenant_id;
  std::string reason;
};
struct RemovalPayload {
  Uuid removed_tenant_id, removed_by_user_id;
  std::string reason;
};
struct DissolutionPayload {
  Uuid dissolved_by_user_id;
  std::string reason;
};
struct SharePayload {
  std::string node_type_name;
  Uuid node_id;
  nlohmann::json properties = nlohmann::json::object();  // an object; left out when empty
  std::map<std::string, std::string> labels;             // left out when empty
  std::string semantic_label, tlp, status, supersedes, retraction_reason;
};
struct KeyRotationPayload {
  std::string key_type, old_public_key, new_public_key, issued_at, transition_canonical, transition_signature;
};
Result<std::string> ToJSON(const GenesisPayload& p);
Result<std::string> ToJSON(const InvitePayload& p);
Result<std::string> ToJSON(const AcceptancePayload& p);
Result<std::string> ToJSON(const LeavePayload& p);
Result<std::string> ToJSON(const RemovalPayload& p);
Result<std::string> ToJSON(const DissolutionPayload& p);
Result<std::string> ToJSON(const SharePayload& p);
Result<std::string> ToJSON(const KeyRotationPayload& p);

// A new event: fresh id and nonce, the time of building, version 1. The
// payload is its record's JSON (or the failure to write it: "marshal
// payload: ...").
Result<Event> NewEvent(const EventType& type, const Result<std::string>& payload, const Uuid& consortium,
                       const Uuid& sender, const RandomFill& fill = SystemRandom);

// The signing input: the canonical JSON of the event.
Result<std::string> EncodeEvent(const Event& e);
// The stored and sent form.
Result<std::string> EncodeSignedEvent(const SignedEvent& s);
// A signed event from its JSON text; the payload is kept as the text received.
Result<SignedEvent> DecodeSignedEvent(std::string_view text);

Result<SignedEvent> Sign(const Event& e, const ed25519::PrivateKey& key);
// The check receivers run: the signature over the re-encoded event with the
// embedded key (version, type, sender key and broker signature unchecked).
Error Verify(const SignedEvent& s);

// The ledger key of an event: "<type>:<sender id>:<event id>".
std::string LedgerKey(const Event& e);

}  // namespace nq::consortium
