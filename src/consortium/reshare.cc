/*
 * Builds, signs, checks and relays requests to send missed shares again. Signing and verifying
 * both go through the same canonical bytes, which are the request's own JSON with two fields
 * emptied, so the JSON writer is part of the signature scheme. Sending builds a request, seals its
 * JSON with the target's encryption key and posts the envelope; decoding and verifying are the
 * receiving half and are separate steps.
 */
#include "consortium/reshare.h"

#include "consortium/canonical.h"
#include "core/json.h"

namespace nq::consortium {

std::string ToJSON(const ReshareRequest& r) {
  // The order and names of the keys are part of what is signed. Changing them, or adding a field,
  // makes signatures from peers with the old layout fail.
  return canonical::ObjectWriter()
      .Str("type", r.type)
      .Str("consortium_id", r.consortium_id.String())
      .Int("since_seq", r.since_seq)
      .Str("requested_by", r.requested_by.String())
      .Str("requested_at", r.requested_at)
      .Str("nonce", r.nonce)
      .Str("signature", r.signature)
      .Str("sender_public_key", r.sender_public_key)
      .Done();
}

Result<ReshareRequest> DecodeReshareRequest(std::string_view text) {
  const nlohmann::json j = ParseJsonLimited(text, false);
  if (j.is_discarded() || !j.is_object()) return NewError(ErrorKind::kInvalidInput, "reshare request is not a JSON object");
  ReshareRequest r;
  for (auto [key, dest] : {std::pair{"type", &r.type}, {"requested_at", &r.requested_at}, {"nonce", &r.nonce},
                           {"signature", &r.signature}, {"sender_public_key", &r.sender_public_key}}) {
    auto it = j.find(key);
    // A missing or null key leaves the field at its default, so a decoded request may be
    // incomplete; decoding checks types, not presence.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return NewError(ErrorKind::kInvalidInput, std::string(key) + " must be a string");
    *dest = it->get<std::string>();
  }
  for (auto [key, dest] : {std::pair{"consortium_id", &r.consortium_id}, {"requested_by", &r.requested_by}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    // A value that is not a string takes the same path as a malformed id and gives the same
    // "invalid" error.
    auto id = it->is_string() ? Uuid::Parse(it->get<std::string>()) : Result<Uuid>(NewError("not a string"));
    if (!id.ok()) return NewError(ErrorKind::kInvalidInput, std::string("invalid ") + key);
    *dest = *id;
  }
  if (auto it = j.find("since_seq"); it != j.end() && !it->is_null()) {
    // Refuses fractions and floats, so 5 passes while 5.0 and "5" do not.
    if (!it->is_number_integer()) return NewError(ErrorKind::kInvalidInput, "since_seq must be an integer");
    r.since_seq = it->get<int64_t>();
  }
  return r;
}

std::string CanonicalReshareBytes(const ReshareRequest& r) {
  ReshareRequest copy = r;
  // The fields are emptied, not left out, because ToJSON writes every key. The builder calls this
  // before they are set and the verifier after, and both get identical bytes.
  copy.signature.clear();
  copy.sender_public_key.clear();
  return ToJSON(copy);
}

Result<ReshareRequest> BuildReshareRequest(const ed25519::PrivateKey& key, int64_t since_seq, const Uuid& consortium,
                                           const Uuid& requested_by, const RandomFill& fill) {
  ReshareRequest r;
  r.type = kReshareRequestType;
  r.consortium_id = consortium;
  r.since_seq = since_seq;
  r.requested_by = requested_by;
  r.requested_at = Time::Now().UTC().Truncate(1000000000).RFC3339();
  // The nonce keeps two requests with otherwise equal fields from being identical.
  auto nonce = Base64Random(16, fill);
  if (!nonce.ok()) return Wrap(nonce.error(), "drawing nonce: ");
  r.nonce = std::move(*nonce);
  // Every signed field must be set by now; a later change to any field but the two below would
  // break the signature.
  auto sig = key.Sign(CanonicalReshareBytes(r));
  if (!sig.ok()) return sig.error();
  const auto pub = key.Public();
  r.signature = Base64(std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
  r.sender_public_key = Base64(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
  return r;
}

Error VerifyReshareRequest(const ReshareRequest* r) {
  if (!r) return NewError(ErrorKind::kInvalidInput, "nil reshare request");
  if (r->type != kReshareRequestType) return NewError(ErrorKind::kInvalidInput, "wrong type " + Quote(r->type));
  auto sig = Unbase64(r->signature);
  if (!sig.ok()) return Wrap(sig.error(), "decode signature: ");
  auto key = Unbase64(r->sender_public_key);
  if (!key.ok()) return Wrap(key.error(), "decode pubkey: ");
  if (key->size() != 32) {
    return NewError(ErrorKind::kInvalidInput, "invalid pubkey length " + std::to_string(key->size()));
  }
  // The bytes are rebuilt from the decoded fields, so spacing or key order in the received text
  // has no influence.
  return ed25519::Verify(*key, CanonicalReshareBytes(*r), *sig);
}

Error SendReshareRequest(const Context& ctx, const Federation& fed, const std::string& broker,
                         const ed25519::PrivateKey& key, int64_t since_seq, const Uuid& requested_by,
                         const Uuid& target, const Uuid& consortium) {
  // `requested_by` serves twice, as a signed field here and as the envelope's sender below.
  auto req = BuildReshareRequest(key, since_seq, consortium, requested_by, fed.random);
  if (!req.ok()) return Wrap(req.error(), "build reshare request: ");
  const std::string body = ToJSON(*req);
  const std::string target_text = target.String();
  auto pub = fed.relay->GetEncryptionKey(ctx, broker, target_text);
  if (!pub.ok()) return Wrap(pub.error(), "pki lookup for " + target_text + ": ");
  auto sealed = fed.relay->EncryptPayload(*pub, body);
  if (!sealed.ok()) return Wrap(sealed.error(), "encrypt reshare request: ");
  auto sent = fed.relay->SendEnvelope(ctx, broker, requested_by.String(), target_text, consortium.String(), *sealed);
  if (!sent.ok()) return Wrap(sent.error(), "relay reshare request: ");
  return Error();
}

}  // namespace nq::consortium
