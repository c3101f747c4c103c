// Signed release manifests: the version of a release and, per platform, the
// archive to download with its SHA-256 digest. The signature (Ed25519) covers
// a canonical encoding of the signed payload, rebuilt from the decoded values,
// so white space, key order and escapes of the document do not matter.
#pragma once

#include "core/error.h"
#include "core/time.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nq::release {

struct Artifact {
  std::string url;
  std::string sha256;
  int64_t size_bytes = 0;
};

struct SignedPayload {
  std::string version;
  Time released_at;  // the zero instant when absent
  // Absent (null) and empty encode differently.
  std::optional<std::map<std::string, Artifact>> artifacts;
};

struct Manifest {
  SignedPayload signed_payload;
  std::string signature;
  std::string signing_key_id;
};

// "decode manifest: <cause>" when the bytes do not decode.
Result<Manifest> ParseManifest(std::string_view bytes);
// The manifest as JSON (signing_key_id left out when empty).
std::string ToJson(const Manifest& m);
Result<std::string> CanonicalSignedBytes(const SignedPayload& p);
Error Verify(const Manifest& m, std::string_view public_key);
Result<Artifact> ArtifactFor(const Manifest& m, std::string_view os, std::string_view arch);
Error VerifyArtifactSHA256(std::string_view bytes, const Artifact& a);
Error Sign(Manifest& m, std::string_view private_key, std::string_view key_name);

}  // namespace nq::release
