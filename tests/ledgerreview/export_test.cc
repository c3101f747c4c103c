// The consortium ledger export on each database against the fake ledger: who
// may export, the entries and their proof summary, and the signature, which
// an independent verifier checks on the document as written.
#include "ledgerreview/export.h"
#include "ledgerreview/ledger_fixture.h"

#include "consortium/fixed_event.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <fstream>
#include <regex>

namespace nq::ledgerexport {
namespace {

using ledgerreview::testing::LedgerTest;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the independent verifier on `doc`; its output.
std::string RunVerifier(const std::string& doc, const std::string& public_key) {
  // A name of its own for each document keeps tests that run at the same time from overwriting one
  // another's file.
  const std::string path = ::testing::TempDir() + "/export-" + data::testing::UniqueName() + ".json";
  // The temporary stream is closed at the end of this statement, so the whole document is on disk
  // before the verifier opens it. Binary mode keeps the bytes as they are, which matters because
  // the digest is taken over them.
  std::ofstream(path, std::ios::binary) << doc;
  // With -I, Python ignores its environment variables and the user's site directory. Error output
  // is merged into the result, so a crash of the script shows up in the failed comparison.
  const std::string cmd = std::string("/usr/bin/python3 -I ") + NQ_LEDGERREVIEW_TEST_DIR + "/verify_export.py " +
                          path + " " + public_key + " 2>&1";
  std::string out;
  // If the command cannot be started the result stays empty, which matches none of the outputs the
  // tests expect.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // A nonzero status is added to the text, so comparing with "ok 3\n" also demands a successful
    // exit.
    if (::pclose(p) != 0) out += " [exit status]";
  }
  std::remove(path.c_str());
  return out;
}

std::string PublicKeyBase64(const fedcrypto::Ed25519Key& k) { return fedcrypto::Base64(fedcrypto::View(k.Public())); }

TEST(LedgerExportBy, NamesTheTenantWhenItHasAName) {
  EXPECT_EQ(ExportedBy("Acme", "a@acme.example"), "Acme (a@acme.example)");
  EXPECT_EQ(ExportedBy("", "a@acme.example"), "a@acme.example");
}

class LedgerExport : public LedgerTest {};

TEST_P(LedgerExport, OnlyJoinedMembersExport) {
  // Three ways of not being a member: a request that was never accepted, a membership that was
  // revoked, and no membership row at all. They must give the same error.
  const Uuid pending = Tenant("pending"), revoked = Tenant("revoked"), outsider = Tenant("outsider");
  Member(pending, consortium_, false);
  Member(revoked, consortium_, true, true);
  for (const Uuid& t : {pending, revoked, outsider}) {
    auto got = Generate(ctx_, s_, "x", t, consortium_);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrNotMember())) << got.error().Message();
  }
  // A failing scan is a failure of the export, not an empty one.
  Member(tenant_, consortium_);
  // The tenant has joined by now, so the membership refusal tested above cannot be the error seen
  // here.
  ledger_.fail_scan = true;
  auto got = Generate(ctx_, s_, "x", tenant_, consortium_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "scan consortium ledger: ledger server unreachable");
  // So is a stored value that is not JSON: it cannot be embedded.
  ledger_.fail_scan = false;
  // The fake stores values without parsing them, so the bad text gets as far as the export.
  ledger_.Put(consortium_, "share:x:y", "{not json");
  got = Generate(ctx_, s_, "x", tenant_, consortium_);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), HasSubstr("ledger entry share:x:y is not JSON"));
}

TEST_P(LedgerExport, AnEmptyLedgerGivesNoEntriesAndASignatureOverTheEmptyArray) {
  Member(tenant_, consortium_);
  // A configured ledger that holds nothing and a run without a ledger must give the same document.
  for (bool configured : {true, false}) {
    // The cast gives both arms of the conditional the interface's pointer type.
    SCOPED_TRACE(configured);
    s_.consortium_ledger = configured ? static_cast<const federation::ConsortiumLedger*>(&ledger_)
                                      : &federation::NoLedger();
    Export e = Must(Generate(ctx_, s_, "Mine (admin@mine.example)", tenant_, consortium_));
    EXPECT_TRUE(e.entries.empty());
    EXPECT_EQ(e.verification.total_entries, 0);
    EXPECT_EQ(e.verification.ledger_proofs_checked, 0);
    EXPECT_EQ(e.verification.ledger_proofs_verified, 0);
    // With no proof checked, "all verified" is false rather than true by default, so an empty
    // export cannot pass for a proven one.
    EXPECT_FALSE(e.verification.all_proofs_verified);
    ASSERT_TRUE(e.signature);
    // The digest covers the text of the entries array, here the two characters "[]", and not the
    // whole document.
    EXPECT_EQ(e.signature->entries_sha256, fedcrypto::Sha256Hex("[]"));
    const auto digest = fedcrypto::Sha256({"[]"});
    // What is signed is the binary digest; entries_sha256 carries the same digest as hex text.
    EXPECT_TRUE(fedcrypto::VerifyEd25519(fedcrypto::View(key_->Public()), fedcrypto::View(digest),
                                         fedcrypto::Unbase64(e.signature->value_base64).value()));
    const std::string doc = Encode(e);
    EXPECT_THAT(doc, HasSubstr(R"(,"entries":[],"verification":{"total_entries":0,"ledger_proofs_checked":0,)"
                               R"("ledger_proofs_verified":0,"all_proofs_verified":false,"note":")"));
    EXPECT_EQ(RunVerifier(doc, PublicKeyBase64(*key_)), "ok 0\n");
  }
  // Without a signing key the document has no signature.
  identity_.SetSigningKey(nullptr);
  // s_.identity points to identity_, so clearing the key there takes effect without setting up the
  // services again.
  Export unsigned_export = Must(Generate(ctx_, s_, "x", tenant_, consortium_));
  EXPECT_FALSE(unsigned_export.signature);
  EXPECT_THAT(Encode(unsigned_export), Not(HasSubstr("\"signature\"")));
}

TEST_P(LedgerExport, EntriesCarryTheStoredValuesAndTheirProofs) {
  Member(tenant_, consortium_);
  // The fixed event's payload holds every character the escapes deal with.
  auto fixed_key = ed25519::PrivateKey::FromSeed(consortium::testing::FixedSeed()).value();
  consortium::Event fixed = consortium::testing::FixedEvent();
  // The consortium id is part of the signed event, so it has to be set before Sign and LedgerKey
  // are called below.
  fixed.consortium_id = consortium_;
  const std::string fixed_value = consortium::EncodeSignedEvent(consortium::Sign(fixed, *fixed_key).value()).value();
  // This is the first Put of the test, so it gets transaction 1, the number in the proof error
  // expected further down.
  const int64_t fixed_tx = ledger_.Put(consortium_, consortium::LedgerKey(fixed), fixed_value);
  PutEvent(consortium_);
  const std::string schema_key = PutSchemaRecord(consortium_);
  ledger_.failing = {fixed_tx};

  Export e = Must(Generate(ctx_, s_, "Mine (admin@mine.example)", tenant_, consortium_));
  EXPECT_EQ(e.format, "nq-consortium-ledger-export");
  EXPECT_EQ(e.version, 1);
  EXPECT_EQ(e.consortium_id, consortium_.String());
  EXPECT_EQ(e.consortium_name, "Analysts <&> Co");
  // Accepts whole seconds followed by Z or a numeric offset; a fraction of a second would not
  // match.
  EXPECT_TRUE(std::regex_match(e.exported_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << e.exported_at;
  ASSERT_EQ(e.entries.size(), 3u);
  // The scan is in key order, not in the order of the Put calls, so the failing entry is found by
  // its transaction id instead of its position.
  auto scan = Must(ledger_.ScanPrefixEntries(ctx_, "", consortium_));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(e.entries[i].key, scan[i].key);
    EXPECT_EQ(e.entries[i].ledger_tx_id, scan[i].tx_id);
    EXPECT_EQ(e.entries[i].ledger_proof_verified, scan[i].tx_id != fixed_tx);
    EXPECT_EQ(e.entries[i].ledger_proof_error,
              scan[i].tx_id == fixed_tx ? "verify proof 1: <proof> & root do not match" : "");
  }
  EXPECT_EQ(e.verification.total_entries, 3);
  EXPECT_EQ(e.verification.ledger_proofs_checked, 3);
  EXPECT_EQ(e.verification.ledger_proofs_verified, 2);
  EXPECT_FALSE(e.verification.all_proofs_verified);

  const std::string doc = Encode(e);
  // The hashed bytes stand in the document exactly; HTML-significant
  // characters are escaped everywhere.
  EXPECT_THAT(doc, HasSubstr(",\"entries\":" + EncodeEntries(e.entries) + ",\"verification\":"));
  // The consortium name, the proof error and the event payload all bring such characters in, so
  // one unescaped field is enough to fail this.
  EXPECT_EQ(doc.find_first_of("<>&"), std::string::npos);
  EXPECT_THAT(doc, HasSubstr(R"("consortium_name":"Analysts \u003c\u0026\u003e Co")"));
  EXPECT_THAT(doc, HasSubstr(R"("key":")" + schema_key + R"(","signed_event":{"consortium_id":")"));
  // The stored events come back as they were written (bar those escapes), so
  // each one's own signature still checks.
  for (const Entry& entry : e.entries) {
    // The schema publication record has no event signature of its own to check.
    if (entry.key == schema_key) continue;
    auto ev = consortium::DecodeSignedEvent(entry.signed_event);
    ASSERT_TRUE(ev.ok());
    // Verify returns an error, so false means that the signature holds.
    EXPECT_FALSE(consortium::Verify(*ev)) << entry.key;
  }
  EXPECT_EQ(RunVerifier(doc, PublicKeyBase64(*key_)), "ok 3\n");

  // A document whose entries were changed after signing fails the check.
  std::string tampered = doc;
  // Both texts are 29 characters long, the space making up for the shorter word. The document
  // stays valid JSON of the same length, and the verifier's complaint is about the changed content
  // of the entries.
  tampered.replace(tampered.find("\"ledger_proof_verified\":false"), 29, "\"ledger_proof_verified\":true ");
  EXPECT_THAT(RunVerifier(tampered, PublicKeyBase64(*key_)), HasSubstr("digest differs"));
}

TEST_P(LedgerExport, AllProofsVerifiedNeedsAtLeastOneCheckedProof) {
  Member(tenant_, consortium_);
  PutEvent(consortium_);
  PutEvent(consortium_);
  // Counterpart of the empty export: with two proofs checked and two verified, the flag becomes
  // true.
  Export e = Must(Generate(ctx_, s_, "x", tenant_, consortium_));
  EXPECT_EQ(e.verification.ledger_proofs_checked, 2);
  EXPECT_EQ(e.verification.ledger_proofs_verified, 2);
  EXPECT_TRUE(e.verification.all_proofs_verified);
}

// Tests written with TEST_P run only through an instantiation of their suite.
NQ_DATA_BACKENDS(LedgerExport);

}  // namespace
}  // namespace nq::ledgerexport
