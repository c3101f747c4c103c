/*
 * Signs and checks peer messages. Both directions build the covered bytes with
 * PeerMessageSignedBytes, so a change to it must reach signer and verifier together or signatures
 * stop matching. Checking goes from form to key: sender id, the two fields, their encoding, and
 * only then the key lookup.
 */
#include "consortium/peer_message.h"

#include "consortium/canonical.h"
#include "consortium/event.h"
#include "core/json.h"
#include "federation/relay_client.h"

namespace nq::consortium {

Result<std::string> PeerMessageSignedBytes(const nlohmann::json& msg) {
  if (!msg.is_object()) return NewError(ErrorKind::kInvalidInput, "peer message is not a JSON object");
  nlohmann::json copy = msg;
  // A signature cannot cover itself. `signed_at` stays in, so changing the time breaks the
  // signature.
  copy.erase("signature");
  std::string out = kPeerMessageContext;
  if (Error e = canonical::AppendValue(out, copy)) return Wrap(e, "encoding peer message: ");
  return out;
}

Result<std::string> SignPeerMessage(const nlohmann::ordered_json& msg, const ed25519::PrivateKey& key,
                                    const Time& at) {
  nlohmann::ordered_json out = msg;
  // A signature already in the message is dropped and `signed_at` overwritten, so signing again
  // starts afresh.
  out.erase("signature");
  out["signed_at"] = at.UTC().RFC3339();
  nlohmann::json sorted;
  try {
    // The round trip through text turns the ordered object into the plain type that the verifier
    // parses. dump() throws on text that is not UTF-8, which becomes an error here.
    sorted = nlohmann::json::parse(out.dump());
  } catch (const nlohmann::json::exception& e) {
    return NewError(std::string("encoding peer message: ") + e.what());
  }
  auto bytes = PeerMessageSignedBytes(sorted);
  if (!bytes.ok()) return bytes.error();
  auto sig = key.Sign(*bytes);
  if (!sig.ok()) return Wrap(sig.error(), "signing peer message: ");
  out["signature"] = Base64(std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
  return DumpJsonAsIs(out);
}

namespace {

Error Refuse(const std::string& sender, const std::string& why) {
  return Errorf(ErrorKind::kForbidden, "message from tenant {} refused: {}", Quote(sender), why);
}

}  // namespace

Error VerifyPeerMessage(const Context& ctx, const SenderKeyAt& keys, const nlohmann::json& msg,
                        const std::string& sender) {
  if (!relay::IsUuidText(sender)) return Refuse(sender, "the sender is not a tenant id");
  auto sig_it = msg.find("signature");
  auto at_it = msg.find("signed_at");
  if (sig_it == msg.end() || !sig_it->is_string() || at_it == msg.end() || !at_it->is_string()) {
    return Refuse(sender, "the message is not signed");
  }
  auto at = Time::ParseRFC3339(at_it->get<std::string>());
  if (!at.ok()) return Refuse(sender, "signed_at is not an RFC 3339 time");
  auto sig = Unbase64(sig_it->get<std::string>());
  if (!sig.ok() || sig->size() != 64) return Refuse(sender, "the signature is not 64 bytes of base64");
  auto bytes = PeerMessageSignedBytes(msg);
  if (!bytes.ok()) return Refuse(sender, bytes.error().Message());
  if (!keys) return Refuse(sender, "no source of signing keys");
  // Our copy of the sender's key history may predate a rotation: on a
  // mismatch, look again once after refreshing it from the broker.
  std::string tried;
  for (bool refresh : {false, true}) {
    auto key = keys(ctx, sender, *at, refresh);
    if (!key.ok()) return Wrap(WithKind(ErrorKind::kForbidden, key.error()), "no confirmed signing key for sender tenant " + sender + ": ");
    // The refreshed lookup may return the same key. If A failed and A comes back, it is not tried
    // again; if B comes back, B gets its one try.
    if (key->empty() || *key == tried) continue;
    tried = *key;
    auto raw = Unbase64(*key);
    if (!raw.ok() || raw->size() != 32) continue;
    if (!ed25519::Verify(*raw, *bytes, *sig)) return Error();
  }
  // Still empty only when both lookups knew no key; a key of the wrong length counts as tried and
  // ends in the refusal below.
  if (tried.empty()) return Errorf(ErrorKind::kForbidden, "no confirmed signing key for sender tenant {}", sender);
  return Refuse(sender, "the signature does not verify under the sender's key at " + at->UTC().RFC3339());
}

}  // namespace nq::consortium
