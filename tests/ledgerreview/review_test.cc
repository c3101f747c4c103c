// The review list and the proof checks over the three sources, on each
// database, against the fake ledgers.
#include "ledgerreview/ledger_fixture.h"
#include "ledgerreview/review.h"

#include "core/json.h"

#include <gmock/gmock.h>

namespace nq::ledgerreview {
namespace {

using testing::LedgerTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The limit is 160 bytes of the original text. The ellipsis is added on top of that, and only when
// something was cut off.
TEST(LedgerReviewDetail, CutsAtTheByteLimitWithoutSplittingACharacter) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  // In the fourth case 157 letters and the three-byte sign end exactly at byte 160, so the sign is
  // kept and just the "b" is dropped. A cut that backed off too eagerly would fail there.
  struct Case {
    std::string text, want;
  } cases[] = {
      {std::string(160, 'a'), std::string(160, 'a')},
      {std::string(161, 'a'), std::string(160, 'a') + "\u2026"},
      // The euro sign would straddle byte 160: the cut backs off before it.
      {std::string(158, 'a') + euro, std::string(158, 'a') + "\u2026"},
      {std::string(157, 'a') + euro + "b", std::string(157, 'a') + euro + "\u2026"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CutDetail(c.text), c.want) << c.text.size();
}

TEST(LedgerReviewValues, OnlySignedEventsCount) {
  auto e = consortium::NewEvent(consortium::kShare, Result<std::string>(std::string("{}")), Uuid::New(), Uuid::New()).value();
  auto key = ed25519::PrivateKey::FromSeed(consortium::testing::FixedSeed()).value();
  const std::string event = consortium::EncodeSignedEvent(consortium::Sign(e, *key).value()).value();
  nlohmann::json unsigned_event = nlohmann::json::parse(event);
  // Taken from a real signed event, so the missing signature is the one difference from the case
  // that is accepted.
  unsigned_event.erase("signature");
  struct Case {
    std::string value;
    bool want;
  } cases[] = {
      {event, true},
      {unsigned_event.dump(), false},
      {R"({"consortium_id":"x","org_id":"y","schema_version_id":"z","published_by_id":"w","published_at":"t"})",
       false},
      {R"({"event":{}})", false},
      {"not json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSignedEvent(c.value), c.want) << c.value;
}

class LedgerReview : public LedgerTest {};

TEST_P(LedgerReview, AuditSourceKeepsTheNewest200AndSaysItWasCut) {
  const Time base = Time::FromCivil(2026, 1, 1);
  // One row per second, with the loop counter as transaction id. With the two rows below, the
  // tenant has 250 rows, at seconds 0 to 249.
  for (int i = 0; i < 248; ++i) AuditRow(tenant_, base.Add(int64_t{i} * 1000000000), i);
  // This row lands second in the list and carries three checks: a detail of exactly 160 bytes
  // stays whole, the actor appears by e-mail address, and transaction 0 means no proof is
  // available.
  const Uuid at160 = AuditRow(tenant_, base.Add(int64_t{248} * 1000000000), 0, std::string(160, 'b'), user_);
  // The newest row of the tenant: 249.5 seconds after midnight is 00:04:09.5, the timestamp
  // expected below. Its detail is one byte over the limit.
  const Uuid at161 = AuditRow(tenant_, base.Add(int64_t{249} * 1000000000 + 500000000), 7, std::string(161, 'c'));
  // If the list were not restricted to the tenant, this row would come first.
  AuditRow(Tenant("theirs"), base.Add(int64_t{300} * 1000000000), 1);  // another tenant's, newest of all

  // An empty source selects all three, and a limit of 0 means no further cut beyond the cap of
  // each source.
  auto all = Must(List(ctx_, s_, "", 0, tenant_));
  ASSERT_EQ(all.records.size(), 200u);
  EXPECT_THAT(all.truncated, ElementsAre("audit"));
  EXPECT_EQ(all.records.front().id, at161.String());
  // Of seconds 0 to 249 the newest 200 are 50 to 249, so the list ends at second 50.
  EXPECT_EQ(all.records.back().timestamp, base.Add(int64_t{50} * 1000000000));
  EXPECT_EQ(all.records.front().detail, std::string(160, 'c') + "\u2026");
  EXPECT_EQ(all.records[1].detail, std::string(160, 'b'));
  EXPECT_EQ(all.records[1].actor, "admin@mine.example");

  const auto newest = ToJSON(all.records.front());
  // The expected order is not alphabetical, so ToJSON has to return an object that keeps insertion
  // order; a plain nlohmann::json would sort its keys.
  std::vector<std::string> keys;
  for (auto it = newest.begin(); it != newest.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("source", "id", "action", "resource_type", "resource_id", "actor", "tx_id",
                                "proof_available", "timestamp", "detail"));
  EXPECT_EQ(newest["actor"], "");
  EXPECT_EQ(newest["tx_id"], 7);
  EXPECT_EQ(newest["proof_available"], true);
  EXPECT_EQ(newest["timestamp"], "2026-01-01T00:04:09.5Z");
  EXPECT_EQ(ToJSON(all.records[1])["proof_available"], false);
  EXPECT_EQ(all.records[1].id, at160.String());

  // The limit cuts the sorted list and leaves the truncation alone; an unknown
  // source selects nothing.
  auto five = Must(List(ctx_, s_, "audit", 5, tenant_));
  // All five records fit under the cap, yet "audit" is still reported as cut, because that flag
  // tells of the source and not of the caller's limit.
  EXPECT_EQ(five.records.size(), 5u);
  EXPECT_THAT(five.truncated, ElementsAre("audit"));
  EXPECT_THAT(Must(List(ctx_, s_, "insight", 0, tenant_)).records, IsEmpty());
  EXPECT_THAT(Must(List(ctx_, s_, "bogus", 0, tenant_)).records, IsEmpty());
}

TEST_P(LedgerReview, ConsortiumSourceKeepsTheFirst200InKeyOrder) {
  Member(tenant_, consortium_);
  // Five events more than the cap, so the cut is forced by the events themselves, whatever becomes
  // of the schema record.
  for (int i = 0; i < 205; ++i) PutEvent(consortium_);
  PutSchemaRecord(consortium_);

  // Called directly because List sorts the records by time, which would hide the key order tested
  // here.
  auto got = Must(listConsortium(ctx_, s_, kCap, tenant_));
  ASSERT_EQ(got.records.size(), 200u);
  EXPECT_TRUE(got.truncated);
  // The schema publication record sorts first and is skipped.
  auto scan = Must(ledger_.ScanPrefixEntries(ctx_, "share:", consortium_));
  // This scan is limited to "share:" keys and so leaves out the schema record; index i then names
  // the same event on both sides.
  for (size_t i = 0; i < 200; ++i) ASSERT_EQ(got.records[i].id, scan[i].key) << i;
  const Record& r = got.records.front();
  EXPECT_EQ(r.action, "share");
  EXPECT_EQ(r.resource_type, "consortium_event");
  EXPECT_EQ(r.resource_id, consortium_.String());
  EXPECT_EQ(r.actor, tenant_.String());
  EXPECT_EQ(r.consortium_id, consortium_.String());
  EXPECT_EQ(r.tx_id, scan[0].tx_id);
  // The detail is the part of the ledger key after its last colon.
  EXPECT_EQ(r.detail, r.id.substr(r.id.rfind(':') + 1));

  auto all = Must(List(ctx_, s_, "consortium", 0, tenant_));
  EXPECT_THAT(all.truncated, ElementsAre("consortium"));
}

TEST_P(LedgerReview, ConsortiumRecordsSortByEventTimeWithUnreadableTimesLast) {
  Member(tenant_, consortium_);
  // Stored in the order old, unreadable, new, so neither the order of storing nor its reverse
  // gives the expected result.
  const std::string old_key = consortium::LedgerKey(PutEvent(consortium_, "2026-01-01T00:00:00Z").event);
  const std::string bad_key = consortium::LedgerKey(PutEvent(consortium_, "yesterday").event);
  const std::string new_key = consortium::LedgerKey(PutEvent(consortium_, "2026-06-01T00:00:00Z").event);
  PutSchemaRecord(consortium_);
  // Dated between the two readable events, so the sources must be merged by time and not simply
  // placed one after another.
  InsightEvent(tenant_, Time::FromCivil(2026, 3, 1), 4, "withdrawn");

  auto got = Must(List(ctx_, s_, "", 0, tenant_));
  std::vector<std::string> order;
  // Consortium records are named by ledger key and others by source, since the insight's own id is
  // not kept here.
  for (const Record& r : got.records) order.push_back(r.source == "consortium" ? r.id : r.source);
  EXPECT_THAT(order, ElementsAre(new_key, "insight", old_key, bad_key));
  // A time that cannot be read becomes the zero Time, which comes last when the newest is first.
  // The record is kept, not dropped.
  EXPECT_TRUE(got.records.back().timestamp.IsZero());
  EXPECT_THAT(got.truncated, IsEmpty());
  EXPECT_EQ(got.records[1].detail, "withdrawn");
  EXPECT_EQ(got.records[1].resource_type, "insight");
  EXPECT_EQ(got.records[1].actor, "admin@mine.example");

  // A pending request to join and a revoked membership see nothing; without a
  // configured ledger nobody does.
  const Uuid pending = Tenant("pending"), revoked = Tenant("revoked");
  Member(pending, consortium_, false);
  Member(revoked, consortium_, true, true);
  EXPECT_THAT(Must(listConsortium(ctx_, s_, kCap, pending)).records, IsEmpty());
  EXPECT_THAT(Must(listConsortium(ctx_, s_, kCap, revoked)).records, IsEmpty());
  // The tenant is still a joined member, so the empty result comes from the missing ledger and is
  // not an error.
  s_.consortium_ledger = &federation::NoLedger();
  EXPECT_THAT(Must(listConsortium(ctx_, s_, kCap, tenant_)).records, IsEmpty());
}

TEST_P(LedgerReview, AFailingSourceFailsTheWholeList) {
  Member(tenant_, consortium_);
  // The audit row could be listed, but a partial list must not be returned as if it were complete.
  AuditRow(tenant_, Time::Now(), 1);
  ledger_.fail_scan = true;
  auto got = List(ctx_, s_, "", 0, tenant_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "list consortium: scan consortium " + consortium_.String() + ": ledger server unreachable");
  // Asking for the audit source alone does not touch the failing ledger.
  EXPECT_TRUE(List(ctx_, s_, "audit", 0, tenant_).ok());
}

TEST_P(LedgerReview, VerifyGivesTheThreeShapesAndTheFixedRefusals) {
  const Uuid theirs = Tenant("theirs"), outside = Consortium("outside");
  Member(tenant_, consortium_);
  const std::string no_tx = AuditRow(tenant_, Time::Now(), 0).String();
  const std::string good = AuditRow(tenant_, Time::Now(), 5).String();
  const std::string bad = AuditRow(tenant_, Time::Now(), 6).String();
  // Uses transaction 5, whose proof holds for the tenant's own row, so the refusal can come only
  // from the row's owner.
  const std::string foreign = AuditRow(theirs, Time::Now(), 5).String();
  // Transaction 8 is in neither set of failures. The fake records each tenant proof it is asked
  // for, and of the insight cases below just one gets that far: the others run without a ledger or
  // name an unknown row.
  const std::string insight = InsightEvent(tenant_, Time::Now(), 8).String();
  audit_.failing = {6};
  // The two fakes fail different transactions, 6 and 9, so a proof sent to the wrong ledger would
  // give a different answer.
  ledger_.failing = {9};
  const std::string c = consortium_.String();

  // kFakes uses the two fakes above, kInert the ledgers that a run without a configured ledger
  // gets.
  enum class Ledgers { kFakes, kInert };
  struct Case {
    const char* name;
    std::string source, id, consortium;
    // The transaction id sent with the request. Audit and insight cases send 0 and still expect 5,
    // 6 or 8, which must come from the stored row; for a consortium the id in the request is the
    // one checked.
    int64_t tx;
    Ledgers ledgers;
    bool verified, available;
    std::string reason;  // "" for none, "*" for the unavailable text
    int64_t want_tx;
    // Null where an answer is expected. Otherwise the request must fail with this error, and the
    // expected values before it are not looked at.
    const Error* refusal;
  } cases[] = {
      {"audit row without a transaction", "audit", no_tx, "", 0, Ledgers::kFakes, false, false, "*", 0, nullptr},
      {"audit row, no ledger in this run", "audit", good, "", 0, Ledgers::kInert, false, false, "*", 0, nullptr},
      {"audit proof holds", "audit", good, "", 0, Ledgers::kFakes, true, true, "", 5, nullptr},
      {"audit proof fails", "audit", bad, "", 0, Ledgers::kFakes, false, true,
       "verify proof 6: <proof> & root do not match", 6, nullptr},
      {"insight proof holds", "insight", insight, "", 0, Ledgers::kFakes, true, true, "", 8, nullptr},
      {"insight, no ledger in this run", "insight", insight, "", 0, Ledgers::kInert, false, false, "*", 0, nullptr},
      {"consortium proof holds", "consortium", "ignored", c, 3, Ledgers::kFakes, true, true, "", 3, nullptr},
      {"consortium proof fails", "consortium", "", c, 9, Ledgers::kFakes, false, true,
       "verify proof 9: <proof> & root do not match", 9, nullptr},
      {"consortium, no transaction", "consortium", "", c, 0, Ledgers::kFakes, false, false, "*", 0, nullptr},
      {"consortium, no ledger in this run", "consortium", "", c, 3, Ledgers::kInert, false, false, "*", 0, nullptr},
      {"another tenant's row", "audit", foreign, "", 0, Ledgers::kFakes, false, false, "", 0, &ErrRecordNotFound()},
      {"unknown row", "insight", Uuid::New().String(), "", 0, Ledgers::kFakes, false, false, "", 0,
       &ErrRecordNotFound()},
      {"id not a UUID", "audit", "12", "", 0, Ledgers::kFakes, false, false, "", 0, &ErrInvalidVerifyRequest()},
      {"consortium id not a UUID", "consortium", "", "nope", 3, Ledgers::kFakes, false, false, "", 0,
       &ErrInvalidVerifyRequest()},
      {"unknown source", "ledger", good, "", 0, Ledgers::kFakes, false, false, "", 0, &ErrInvalidVerifyRequest()},
      {"not a member", "consortium", "", outside.String(), 3, Ledgers::kFakes, false, false, "", 0,
       &ErrNotMember()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Both ledgers are set anew for each case, so a case without ledgers does not affect the next
    // one.
    s_.audit_ledger = k.ledgers == Ledgers::kFakes ? static_cast<const federation::AuditLedger*>(&audit_)
                                                    : &federation::NoAuditLedger();
    s_.consortium_ledger = k.ledgers == Ledgers::kFakes ? static_cast<const federation::ConsortiumLedger*>(&ledger_)
                                                         : &federation::NoLedger();
    auto got = Verify(ctx_, s_, k.source, k.id, k.consortium, k.tx, tenant_);
    if (k.refusal) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(*k.refusal)) << got.error().Message();
      // A refusal holds no result, so the checks below must not read one.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // The two flags together tell three outcomes apart: proved, checked and failed, and nothing to
    // check. A failed proof is an ordinary answer here, not an error.
    EXPECT_EQ(got->verified, k.verified);
    EXPECT_EQ(got->available, k.available);
    EXPECT_EQ(got->reason, k.reason == "*" ? "no ledger proof is available for this record" : k.reason);
    EXPECT_EQ(got->tx_id, k.want_tx);
  }
  // The insight proof is asked of the tenant's own database.
  EXPECT_THAT(ledger_.tenant_proofs, ElementsAre(std::make_pair(tenant_, int64_t{8})));
  // The answer's keys, in order.
  EXPECT_EQ(DumpJson(ToJSON(VerifyResult{false, true, "x", 6})), R"({"verified":false,"available":true,"reason":"x","tx_id":6})");
  // An empty reason is left out of the answer instead of being written as an empty string.
  EXPECT_EQ(DumpJson(ToJSON(VerifyResult{true, true, "", 5})), R"({"verified":true,"available":true,"tx_id":5})");
}

NQ_DATA_BACKENDS(LedgerReview);

}  // namespace
}  // namespace nq::ledgerreview
