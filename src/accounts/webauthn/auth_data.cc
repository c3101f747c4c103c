/*
 * Splits raw authenticator data into its fields, front to back. The fixed 37-byte head is read
 * first, and its flags decide whether attested credential data and extensions follow. Each part is
 * cut off the front of the remaining view, so the order of the steps is the order of the bytes,
 * and anything unclaimed at the end is refused.
 */
#include "accounts/webauthn/auth_data.h"

#include "accounts/webauthn/cbor.h"

namespace nq::webauthn {
namespace {

constexpr uint8_t kUP = 0x01, kUV = 0x04, kBE = 0x08, kBS = 0x10, kAT = 0x40, kED = 0x80;
constexpr size_t kFixedLength = 37;  // rpIdHash (32), flags (1), signCount (4)

Error Bad(std::string why) { return Refuse(Fault::kMalformed, "invalid authenticator data: " + why); }

uint32_t BigEndian(std::string_view b) {
  uint32_t v = 0;
  // Reading as unsigned char keeps bytes from 0x80 up from being sign-extended. The bytes 0x01
  // 0x2C give 300.
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

}  // namespace

Result<AuthData> ParseAuthData(std::string_view raw) {
  if (raw.size() < kFixedLength) return Bad("too short");
  AuthData d;
  d.rp_id_hash = std::string(raw.substr(0, 32));
  d.raw_flags = static_cast<uint8_t>(raw[32]);
  d.flags.user_present = d.raw_flags & kUP;
  d.flags.user_verified = d.raw_flags & kUV;
  d.flags.backup_eligible = d.raw_flags & kBE;
  d.flags.backup_state = d.raw_flags & kBS;
  d.attested = d.raw_flags & kAT;
  d.sign_count = BigEndian(raw.substr(33, 4));
  if (d.flags.backup_state && !d.flags.backup_eligible)
    return Refuse(Fault::kBackupFlags, "backup state set on a credential that is not backup eligible");

  std::string_view rest = raw.substr(kFixedLength);
  if (d.attested) {
    // The AAGUID takes 16 bytes and the big-endian credential id length 2.
    if (rest.size() < 18) return Bad("attested credential data too short");
    d.aaguid = std::string(rest.substr(0, 16));
    size_t id_len = BigEndian(rest.substr(16, 2));
    rest.remove_prefix(18);
    if (id_len == 0 || id_len > kMaxCredentialIdLength) return Bad("credential id length out of range");
    if (rest.size() < id_len) return Bad("credential id truncated");
    d.credential_id = std::string(rest.substr(0, id_len));
    rest.remove_prefix(id_len);
    // The key has no length field, so Scan finds where its CBOR item ends. The bytes are kept as
    // they are, not yet checked as a key.
    auto key_len = cbor::Scan(rest);
    if (!key_len) return Bad("credential public key: " + key_len.error().Message());
    d.public_key = std::string(rest.substr(0, *key_len));
    rest.remove_prefix(*key_len);
  }
  if (d.raw_flags & kED) {
    // Decode accepts only an item that fills the whole rest, so extensions must come last. Their
    // contents are checked for form and then dropped.
    auto ext = cbor::Decode(rest);
    if (!ext) return Bad("extensions: " + ext.error().Message());
    if (!cbor_isa_map(ext->get())) return Bad("extensions are not a map");
    rest = {};
  }
  if (!rest.empty()) return Bad("bytes left over");
  return d;
}

}  // namespace nq::webauthn
