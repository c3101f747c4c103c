/*
 * Builds the export document of one consortium's ledger and encodes it as JSON. Generate settles
 * membership, scans the ledger, checks the proof of each entry that has a transaction id, fills in
 * the totals and signs the entries; Encode then writes the finished struct. Signing and encoding
 * both go through EncodeEntries, so the entries must not change between the two, or the signature
 * no longer matches the document. A failed membership lookup, scan or compaction ends the export,
 * while a failed proof is noted on its entry and a signature that cannot be made is left out.
 */
#include "ledgerreview/export.h"

#include "consortium/canonical.h"
#include "core/federation.h"
#include "core/services.h"
#include "core/strings.h"
#include "core/time.h"
#include "data/client.h"
#include "data/gen/consortium.h"
#include "federation/crypto.h"
#include "federation/instance.h"
#include "federation/signed_text.h"
#include "ledgerreview/review.h"

#include <algorithm>
#include <ctime>

namespace nq::ledgerexport {

const std::string_view kNote =
    "Each entry's ledger inclusion proof was requested from the ledger and verified at export time. "
    "An entry whose ledger_proof_verified is false was tampered with or had no proof available.";

const std::string_view kHowToVerify =
    "Offline verification takes three steps. "
    "(1) Each entry's signed_event carries the author's raw Ed25519 sender_public_key and a base64 signature "
    "over the canonical event JSON; verifying it proves who authored each event, with no server needed. "
    "(2) Each entry's ledger inclusion proof was verified by the exporting installation at export time "
    "(see the verification block). "
    "(3) To authenticate the whole export, recompute SHA-256 over the canonical entries array and verify "
    "signature.value_base64 against signature.public_key_base64 (Ed25519, over the 32 bytes of that digest).";

namespace {

// One JSON object written member by member, in the order called, every text
// through the signed-text writer.
class Members {
 public:
  // The constructor writes the opening brace and only Close writes the closing one, so a chain
  // without Close leaves the object open. The writer keeps a reference to the string, which must
  // outlive it.
  explicit Members(std::string& out) : out_(out) { out_ += '{'; }
  Members& Str(std::string_view key, std::string_view v) {
    Key(key);
    signedtext::AppendString(out_, v);
    return *this;
  }
  // An empty value drops the key as well, and since first_ is untouched the commas around the gap
  // stay right.
  Members& StrOmitEmpty(std::string_view key, std::string_view v) { return v.empty() ? *this : Str(key, v); }
  Members& Int(std::string_view key, int64_t v) { return Raw(key, std::to_string(v)); }
  Members& Bool(std::string_view key, bool v) { return Raw(key, v ? "true" : "false"); }
  // `json` is JSON text already.
  Members& Raw(std::string_view key, std::string_view json) {
    Key(key);
    // Nothing is escaped or checked here: the caller must pass one complete JSON value, or the
    // whole document stops parsing.
    out_ += json;
    return *this;
  }
  void Close() { out_ += '}'; }

 private:
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    signedtext::AppendString(out_, key);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

// These bytes are hashed, so the member order and the omission of an empty error are part of what
// is signed; changing either changes the digest of the same entries.
void AppendEntry(std::string& out, const Entry& e) {
  Members(out)
      .Int("ledger_tx_id", e.ledger_tx_id)
      .Str("key", e.key)
      .Raw("signed_event", e.signed_event)
      .Bool("ledger_proof_verified", e.ledger_proof_verified)
      .StrOmitEmpty("ledger_proof_error", e.ledger_proof_error)
      .Close();
}

std::string EncodeVerification(const Verification& v) {
  std::string out;
  Members(out)
      .Int("total_entries", v.total_entries)
      .Int("ledger_proofs_checked", v.ledger_proofs_checked)
      .Int("ledger_proofs_verified", v.ledger_proofs_verified)
      .Bool("all_proofs_verified", v.all_proofs_verified)
      .Str("note", v.note)
      .Close();
  return out;
}

std::string EncodeSignature(const Signature& sig) {
  std::string out;
  Members(out)
      .Str("algo", sig.algo)
      .Str("public_key_base64", sig.public_key_base64)
      .Str("entries_sha256", sig.entries_sha256)
      .Str("value_base64", sig.value_base64)
      .Close();
  return out;
}

}  // namespace

const Error& ErrNotMember() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const Error e = NewError(ErrorKind::kForbidden, "ledgerexport: tenant is not a member of the consortium");
  return e;
}

// An empty list gives "[]", which still has a digest, so an export without entries can be signed
// too.
std::string EncodeEntries(const std::vector<Entry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    AppendEntry(out, entries[i]);
  }
  out += ']';
  return out;
}

std::string Encode(const Export& e) {
  std::string out;
  // A named writer rather than one chain, because the signature is added only when there is one
  // and the comma state has to carry on past it.
  Members m(out);
  m.Str("format", e.format)
      .Int("version", e.version)
      .Str("consortium_id", e.consortium_id)
      .StrOmitEmpty("consortium_name", e.consortium_name)
      .Str("exported_at", e.exported_at)
      .Str("exported_by", e.exported_by)
      .Raw("entries", EncodeEntries(e.entries))
      .Raw("verification", EncodeVerification(e.verification));
  if (e.signature) m.Raw("signature", EncodeSignature(*e.signature));
  m.Str("how_to_verify", e.how_to_verify).Close();
  return out;
}

std::string ExportTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_gmtoff is the zone's offset in seconds east of UTC, summer time included: at 7200, 12:00
  // UTC is written as 14:00 with +02:00.
  return Time::FromUnix(static_cast<int64_t>(now), 0, static_cast<int32_t>(local.tm_gmtoff)).RFC3339();
}

// No identity, no key and a failed signing all give nullopt, so the caller exports without a
// signature instead of failing.
std::optional<Signature> signEntries(const Services& s, const std::vector<Entry>& entries) {
  if (!s.identity) return std::nullopt;
  // One read of the current key, under the rotation lock: a rotation under
  // way (its new key already with the broker) ends first, so the export is
  // signed with the key the broker names for this installation.
  std::shared_ptr<const fedcrypto::Ed25519Key> key;
  {
    // The lock covers only the fetch of the key. The shared pointer keeps that key alive
    // afterwards, so encoding and signing do not hold up a rotation.
    MutexLock lock(s.identity->KeyRotationLock());
    key = s.identity->SigningKey();
  }
  if (!key) return std::nullopt;
  const std::string bytes = EncodeEntries(entries);
  const fedcrypto::Bytes32 digest = fedcrypto::Sha256({bytes});
  auto sig = key->Sign(fedcrypto::View(digest));
  if (!sig.ok()) return std::nullopt;
  const std::string priv = key->Bytes64();
  Signature out;
  out.algo = "ed25519";
  // The 64 bytes are the private seed followed by the public key, so only bytes 32 to 63 may go
  // into the document.
  out.public_key_base64 = fedcrypto::Base64(std::string_view(priv).substr(32, 32));
  out.entries_sha256 = strings::Hex(digest.data(), digest.size());
  out.value_base64 = fedcrypto::Base64(*sig);
  return out;
}

std::string ExportedBy(std::string_view tenant_name, std::string_view email) {
  if (tenant_name.empty()) return std::string(email);
  return std::string(tenant_name) + " (" + std::string(email) + ")";
}

std::string consortiumName(const Context& ctx, const Services& s, const Uuid& consortium) {
  auto c = s.db->Consortium().Get(ctx, consortium);
  // A failed lookup becomes an empty name, which Encode leaves out; a missing name does not stop
  // the export.
  return c.ok() ? (*c)->Name : std::string();
}

Result<Export> Generate(const Context& ctx, const Services& s, std::string_view exported_by, const Uuid& tenant,
                        const Uuid& consortium) {
  // Membership is settled before the ledger is read. A lookup that failed stays distinct from a
  // plain "no", which gives the fixed forbidden error.
  auto member = ledgerreview::isMember(ctx, s, tenant, consortium);
  if (!member.ok()) return Wrap(member.error(), "member consortiums: ");
  if (!*member) return ErrNotMember();

  Export out;
  out.format = kFormat;
  out.version = kVersion;
  out.consortium_id = consortium.String();
  out.exported_by = exported_by;
  const federation::ConsortiumLedger* ledger = s.consortium_ledger;
  // Without a configured ledger the export still succeeds, with no entries and all counts at zero.
  if (ledger && ledger->Configured()) {
    auto scanned = ledger->ScanPrefixEntries(ctx, "", consortium);
    if (!scanned.ok()) return Wrap(scanned.error(), "scan consortium ledger: ");
    out.entries.reserve(scanned->size());
    for (const federation::ScanEntry& se : *scanned) {
      // Embedded as JSON, compacted with the document's escapes and its own
      // text otherwise unchanged, so each event's signature still checks.
      auto value = consortium::canonical::CompactRaw(se.value);
      // One value that is not JSON fails the whole export, rather than an entry going missing
      // unnoticed.
      if (!value.ok()) return Wrap(value.error(), "ledger entry " + se.key + " is not JSON: ");
      Entry e;
      e.ledger_tx_id = se.tx_id;
      e.key = se.key;
      e.signed_event = std::move(*value);
      // An entry without a transaction id has nothing to check: it counts in the total but not
      // among the checked proofs, and its flag stays false with no error text.
      if (se.tx_id >= 1) {
        ++out.verification.ledger_proofs_checked;
        // The Error tests true when the proof failed. Its message stays with the entry and the
        // loop goes on to the next.
        if (Error proof = ledger->VerifyProof(ctx, se.tx_id, consortium)) {
          e.ledger_proof_error = proof.Message();
        } else {
          e.ledger_proof_verified = true;
          ++out.verification.ledger_proofs_verified;
        }
      }
      out.entries.push_back(std::move(e));
    }
  }
  out.consortium_name = consortiumName(ctx, s, consortium);
  out.exported_at = ExportTime();
  Verification& v = out.verification;
  v.total_entries = static_cast<int64_t>(out.entries.size());
  // Three checked and three verified give true, three and two give false; zero and zero also give
  // false, so an export in which nothing was checked does not claim success.
  v.all_proofs_verified = v.ledger_proofs_checked > 0 && v.ledger_proofs_checked == v.ledger_proofs_verified;
  v.note = kNote;
  // Has to follow the loop, since the proof flags and error texts are among the bytes that get
  // signed.
  out.signature = signEntries(s, out.entries);
  out.how_to_verify = kHowToVerify;
  return out;
}

}  // namespace nq::ledgerexport
