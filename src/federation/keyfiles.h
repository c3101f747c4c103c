// The installation's two key files and the text forms of its public keys.
//
// Identity key file: one PEM block "PRIVATE KEY" holding the Ed25519 key in
// PKCS#8. Encryption key file: one PEM block "X25519 PRIVATE KEY" over the raw
// 32 bytes. A missing file is created with a fresh key (O_CREAT|O_EXCL, mode
// 0600, written and fsynced before it is used); an existing file is never
// replaced, and one whose status cannot be read for a reason other than its
// absence leaves the key unavailable. No error text carries key bytes.
#pragma once

#include "core/error.h"
#include "federation/crypto.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nq::identity {

using fedcrypto::Ed25519Key;
using fedcrypto::X25519Key;

Result<std::shared_ptr<const Ed25519Key>> EnsureKeypair(const std::string& path);
Result<std::shared_ptr<const X25519Key>> EnsureEncryptionKeypair(const std::string& path);

Result<std::string> MarshalEd25519PrivatePEM(const Ed25519Key& key);
std::string MarshalX25519PrivatePEM(const X25519Key& key);

// Creates `path` with `content` (O_CREAT|O_EXCL, 0600), written and fsynced
// with its directory; false, and nothing written, when the name is taken.
Result<bool> WriteNewKeyFile(const std::string& path, const std::string& content);
// The signing keys archived by rotations beside `key_path`
// (`<key_path>.revoked-<UTC stamp>`), newest first; a file that cannot be
// read is passed over with a warning.
std::vector<std::shared_ptr<const Ed25519Key>> ReadArchivedSigningKeys(const std::string& key_path);
// A key file's bytes as stored.
Result<std::string> ReadKeyFileBytes(const std::string& path);
// fsyncs the directory that holds `path` (after a rename into it).
void SyncParentDir(const std::string& path);

// PUBLIC KEY PEM (PKIX) of a 32-byte Ed25519 public key.
Result<std::string> EncodePubKeyPEM(std::string_view pub32);
// The raw 32-byte Ed25519 key of the first PEM block of `text` (label not examined).
Result<std::string> DecodePubKeyPEM(std::string_view text);
// 64 lower-case hex characters.
std::string EncodeX25519PubKeyHex(std::string_view pub32);

}  // namespace nq::identity
