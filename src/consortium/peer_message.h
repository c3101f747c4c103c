// Signatures of the consortium messages that change state on the receiving
// installation (an invitation's acceptance, the owner's approval, a schema
// publication). The sealed envelope hides a message from the broker but does
// not say who wrote it, so the sending installation signs each one with its
// tenant's Ed25519 key: the object gains `signed_at` (RFC 3339, UTC) and
// `signature` (standard base64), the signature being over
// kPeerMessageContext followed by the object without `signature` in the
// canonical JSON of signed bytes (canonical.h: compact, keys sorted by their
// bytes, strings and numbers in the one signed form). The receiver checks it under the key
// the envelope's sender had at `signed_at`.
#pragma once

#include "core/context.h"
#include "core/ed25519.h"
#include "core/error.h"
#include "core/time.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace nq::consortium {

inline constexpr const char* kPeerMessageContext = "nqdb peer message v1\n";

// The text to seal: `msg` with `signed_at` = `at` and its signature.
Result<std::string> SignPeerMessage(const nlohmann::ordered_json& msg, const ed25519::PrivateKey& key,
                                    const Time& at = Time::Now());

// The bytes a peer message's signature covers.
Result<std::string> PeerMessageSignedBytes(const nlohmann::json& msg);

// The sender's signing key at `at` as standard base64 of its 32 raw bytes
// (empty: no source knows one); with `refresh`, after the key history was
// filled again from the broker.
using SenderKeyAt =
    std::function<Result<std::string>(const Context& ctx, const std::string& sender, const Time& at, bool refresh)>;

// No error when `msg` carries a signature by `sender`'s key at its
// `signed_at`; a forbidden error otherwise.
Error VerifyPeerMessage(const Context& ctx, const SenderKeyAt& keys, const nlohmann::json& msg,
                        const std::string& sender);

}  // namespace nq::consortium
