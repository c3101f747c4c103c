// Reshare requests: a member that missed shares while it was away asks each
// sender's installation to send them again, with a small signed message
// sealed for that sender and posted through the relay. The receiver checks
// it and only records that it came.
#pragma once

#include "consortium/writer.h"
#include "core/ed25519.h"

#include <cstdint>
#include <string>

namespace nq::consortium {

inline constexpr const char* kReshareRequestType = "consortium_reshare_request";

struct ReshareRequest {
  std::string type;
  Uuid consortium_id;
  int64_t since_seq = 0;
  Uuid requested_by;
  std::string requested_at;
  std::string nonce;
  std::string signature;
  std::string sender_public_key;
};

// The JSON of the whole request, every key written.
std::string ToJSON(const ReshareRequest& r);
// A request from its JSON text.
Result<ReshareRequest> DecodeReshareRequest(std::string_view text);

// The signed bytes: the request with empty signature and key.
std::string CanonicalReshareBytes(const ReshareRequest& r);

Result<ReshareRequest> BuildReshareRequest(const ed25519::PrivateKey& key, int64_t since_seq, const Uuid& consortium,
                                           const Uuid& requested_by, const RandomFill& fill = SystemRandom);
Error VerifyReshareRequest(const ReshareRequest* r);

// Builds, seals and relays one request to one sender.
Error SendReshareRequest(const Context& ctx, const Federation& fed, const std::string& broker,
                         const ed25519::PrivateKey& key, int64_t since_seq, const Uuid& requested_by,
                         const Uuid& target, const Uuid& consortium);

}  // namespace nq::consortium
