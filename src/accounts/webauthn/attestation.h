// Attestation statements of a new credential: "none", "packed" (self
// attestation, or an attestation certificate in x5c) and "fido-u2f". No trust
// anchors are held, so a certificate's chain is not followed: the statement
// proves that the authenticator holding the certificate's key made the
// credential, and the type says which kind of statement it was.
#pragma once

#include "accounts/webauthn/auth_data.h"
#include "accounts/webauthn/cose.h"

#include <cbor.h>

#include <string>
#include <string_view>

namespace nq::webauthn {

inline constexpr size_t kMaxCertificates = 4;

struct Attestation {
  std::string format;  // "none", "packed" or "fido-u2f"
  std::string type;    // "none", "self" or "basic"
};

Result<Attestation> VerifyAttestation(std::string_view format, const cbor_item_t* statement, const AuthData& auth,
                                      std::string_view auth_raw, std::string_view client_data_hash,
                                      const CoseKey& credential_key);

}  // namespace nq::webauthn
