// The WebAuthn relying party: the creation and request options sent to the
// browser, and the checks of what comes back (client data, authenticator data,
// the attestation statement of a new credential and the signature of an
// assertion). Everything read from a response is treated as hostile: sizes and
// CBOR nesting are bounded and malformed input is an error, never a crash.
#pragma once

#include "core/error.h"
#include "core/url.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::webauthn {

// Why a response was refused; the error text gives the detail.
enum class Fault {
  kMalformed,      // not a response of the expected shape, or undecodable bytes
  kType,           // client data type is not the ceremony's
  kChallenge,      // client data challenge is not the ceremony's
  kOrigin,         // client data origin is not an allowed origin
  kRelyingParty,   // authenticator data is for another relying-party id
  kUserPresence,   // the user-present flag is missing
  kUser,           // ceremony, user handle and user do not agree
  kCredential,     // unknown, disallowed or malformed credential
  kSignature,      // the assertion signature does not verify
  kAttestation,    // the attestation statement does not verify
  kBackupFlags,    // backup flags inconsistent or differing from the stored ones
  kUnsupported,    // an algorithm or attestation format this party does not take
};

class VerifyError : public ErrorBase {
 public:
  VerifyError(Fault fault, std::string msg) : fault_(fault), msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  Fault fault() const { return fault_; }

 private:
  Fault fault_;
  std::string msg_;
};
Error Refuse(Fault fault, std::string msg);
// The fault of an error made by this library, if it is one.
std::optional<Fault> FaultOf(const Error& err);

// COSE algorithms offered to authenticators, in the order they are offered.
inline constexpr std::array<int64_t, 10> kAlgorithms = {-7, -35, -36, -257, -258, -259, -37, -38, -39, -8};
// How long the browser is told a ceremony may take, in milliseconds.
inline constexpr int64_t kTimeoutMs = 5 * 60 * 1000;

struct RelyingParty {
  std::string id;            // a domain name
  std::string display_name;  // "rp.name" of the creation options
  std::vector<std::string> origins;
};
// Refuses an id that is no domain string and an empty origin list.
Result<RelyingParty> NewRelyingParty(std::string id, std::string display_name, std::vector<std::string> origins);
// The relying party of a server reached at `base`: the host name without port
// as id, and one origin, scheme "://" host as written (with its port). A path
// in the URL is ignored.
Result<RelyingParty> RelyingPartyForURL(const url::Url& base, std::string display_name);

struct Flags {
  bool user_present = false;
  bool user_verified = false;
  bool backup_eligible = false;
  bool backup_state = false;
};

// A registered credential as the relying party needs it at sign-in.
struct Credential {
  std::string id;          // raw credential id bytes
  std::string public_key;  // COSE key bytes
  std::string attestation_type;    // "none", "self" or "basic"
  std::string attestation_format;  // "none", "packed" or "fido-u2f"
  std::vector<std::string> transports;
  std::string aaguid;  // 16 bytes
  uint32_t sign_count = 0;
  Flags flags;
  // Set by ValidateLogin when the counter did not grow: the authenticator may
  // have been cloned. The stored counter is kept.
  bool clone_warning = false;
};

struct User {
  std::string handle;  // opaque bytes, the 16 bytes of the user's UUID
  std::string name;
  std::string display_name;
  std::vector<Credential> credentials;
};

// What the server keeps between the begin and finish steps of a ceremony.
struct SessionData {
  std::string challenge;  // base64url text, as sent to the browser
  std::string rp_id;
  std::string user_handle;
  std::vector<std::string> allowed_credential_ids;  // sign-in only
};

struct Begun {
  nlohmann::ordered_json options;  // {"publicKey": {...}}
  SessionData session;
};

// Creation options with a fresh 32-byte challenge. No credentials are
// excluded, no attestation preference and no authenticator selection is sent.
Result<Begun> BeginRegistration(const RelyingParty& rp, const User& user);
// Request options listing every credential of the user (an error when there
// is none). No user-verification requirement is sent.
Result<Begun> BeginLogin(const RelyingParty& rp, const User& user);

// The browser's JSON form of a new public-key credential, bytes decoded.
struct CreationResponse {
  std::string id;
  std::string raw_id;
  std::string client_data_json;
  std::string attestation_object;
  std::vector<std::string> transports;
};
Result<CreationResponse> ParseCreationResponse(std::string_view body);

// Verifies a registration: client data (type "webauthn.create", challenge,
// origin), authenticator data (relying-party id hash, user presence, backup
// flags, attested credential data with a key of an offered algorithm) and the
// attestation statement ("none", "packed" or "fido-u2f").
Result<Credential> CreateCredential(const RelyingParty& rp, const User& user, const SessionData& session,
                                    const CreationResponse& response);

// The browser's JSON form of an assertion, bytes decoded.
struct AssertionResponse {
  std::string id;
  std::string raw_id;
  std::string client_data_json;
  std::string authenticator_data;
  std::string signature;
  std::string user_handle;  // empty when absent
};
Result<AssertionResponse> ParseAssertionResponse(std::string_view body);

// Verifies an assertion against the user's stored credentials and returns the
// one it used, with its counter and backup state brought up to date. A counter
// that does not grow while either side is non-zero keeps the stored value and
// sets `clone_warning`.
Result<Credential> ValidateLogin(const RelyingParty& rp, const User& user, const SessionData& session,
                                 const AssertionResponse& response);

}  // namespace nq::webauthn
