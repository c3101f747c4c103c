// The consortium ledger export: every entry of one consortium's ledger
// database as one JSON document that can be checked away from the system.
// Each entry carries the stored value (the signed event, or a schema
// publication record) and whether its ledger proof held at export time; the
// `entries` array is signed with the installation's Ed25519 key.
//
// The document is compact JSON with "<", ">", "&", U+2028 and U+2029 inside
// strings written as \u escapes, members in a fixed order. The signature
// covers `entries` only: the SHA-256 of exactly the bytes of that array as
// they stand in the document, signed as 32 raw digest bytes.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq {
struct Services;
}

namespace nq::ledgerexport {

inline constexpr std::string_view kFormat = "nq-consortium-ledger-export";
inline constexpr int kVersion = 1;
extern const std::string_view kNote;
extern const std::string_view kHowToVerify;

struct Entry {
  int64_t ledger_tx_id = 0;
  std::string key;
  std::string signed_event;  // the stored value as compact JSON text
  bool ledger_proof_verified = false;
  std::string ledger_proof_error;  // left out when empty
};

struct Verification {
  int64_t total_entries = 0;
  int64_t ledger_proofs_checked = 0;
  int64_t ledger_proofs_verified = 0;
  bool all_proofs_verified = false;
  std::string note;
};

struct Signature {
  std::string algo;
  std::string public_key_base64;
  std::string entries_sha256;
  std::string value_base64;
};

struct Export {
  std::string format;
  int version = 0;
  std::string consortium_id;
  std::string consortium_name;  // left out when empty
  std::string exported_at;
  std::string exported_by;
  std::vector<Entry> entries;
  Verification verification;
  std::optional<Signature> signature;
  std::string how_to_verify;
};

// "ledgerexport: tenant is not a member of the consortium" (forbidden).
const Error& ErrNotMember();

// The export of the consortium's ledger for a joined member tenant.
Result<Export> Generate(const Context& ctx, const Services& s, std::string_view exported_by, const Uuid& tenant,
                        const Uuid& consortium);

// The signature of `entries` with the installation's current signing key;
// none without a key.
std::optional<Signature> signEntries(const Services& s, const std::vector<Entry>& entries);

// Who made the export: "<tenant name> (<e-mail>)", or the e-mail alone for a
// tenant without a name.
std::string ExportedBy(std::string_view tenant_name, std::string_view email);

// The consortium's name, or "" when it cannot be read.
std::string consortiumName(const Context& ctx, const Services& s, const Uuid& consortium);

// The `entries` array as the document holds it: the bytes that are hashed.
std::string EncodeEntries(const std::vector<Entry>& entries);
// The whole document.
std::string Encode(const Export& e);

// The time of export in RFC 3339, whole seconds, in the server's zone.
std::string ExportTime();

}  // namespace nq::ledgerexport
