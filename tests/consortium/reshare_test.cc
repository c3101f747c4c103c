// Reshare requests: their canonical bytes, the checks a receiver runs, and
// sending one through a fake relay.
#include "consortium/fakes.h"
#include "consortium/reshare.h"

#include <gtest/gtest.h>

namespace nq::consortium {
namespace {

// The key is built on the first call and kept in a static, so the returned reference stays valid
// and every request in these tests is signed by the same key.
const ed25519::PrivateKey& Key() {
  static const auto k = ed25519::PrivateKey::FromSeed(testing::FixedSeed()).value();
  return *k;
}

TEST(ReshareRequest, SignedOverTheSixFieldsAndCheckedAlike) {
  const Uuid consortium = Uuid::MustParse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  const Uuid by = Uuid::MustParse("12345678-9abc-4def-8123-456789abcdef");
  auto r = BuildReshareRequest(Key(), 41, consortium, by);
  ASSERT_TRUE(r.ok());
  // An Error converts to true when something failed, so EXPECT_FALSE here means that the request
  // verified.
  EXPECT_FALSE(VerifyReshareRequest(&*r));
  // The signed bytes keep the signature and key fields but leave them empty, although the request
  // carries both by now. Field order is part of the format: a reordering would change the bytes
  // under the signature. Time and nonce are taken from the request because they are generated when
  // it is built.
  EXPECT_EQ(CanonicalReshareBytes(*r),
            R"({"type":"consortium_reshare_request","consortium_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
            R"("since_seq":41,"requested_by":"12345678-9abc-4def-8123-456789abcdef","requested_at":")" +
                r->requested_at + R"(","nonce":")" + r->nonce + R"(","signature":"","sender_public_key":""})");
  // The same inputs give a different nonce, so two requests for the same range can be told apart.
  auto again = BuildReshareRequest(Key(), 41, consortium, by);
  EXPECT_NE(again->nonce, r->nonce);
  EXPECT_FALSE(VerifyReshareRequest(&*again));

  // The request as sent survives decoding unchanged.
  auto decoded = DecodeReshareRequest(ToJSON(*r));
  ASSERT_TRUE(decoded.ok());
  EXPECT_FALSE(VerifyReshareRequest(&*decoded));

  struct Case {
    const char* what;
    std::function<void(ReshareRequest&)> change;
    std::string error;
  };
  // Each error names the first check that fails. A changed type is caught by its own check, while
  // changes to the other signed fields, such as 41 becoming 40, show up only in the signature.
  // Keys of 31 and 33 bytes sit on either side of Ed25519's 32. A cleared signature gets as far as
  // verification, whereas "%%%%" already stops at decoding.
  const std::vector<Case> cases = {
      {"type", [](ReshareRequest& x) { x.type = "consortium_share"; }, "wrong type \"consortium_share\""},
      {"consortium", [](ReshareRequest& x) { x.consortium_id = Uuid::New(); }, "signature verification failed"},
      {"since", [](ReshareRequest& x) { x.since_seq = 40; }, "signature verification failed"},
      {"by", [](ReshareRequest& x) { x.requested_by = Uuid::New(); }, "signature verification failed"},
      {"at", [](ReshareRequest& x) { x.requested_at = "2020-01-01T00:00:00Z"; }, "signature verification failed"},
      {"nonce", [](ReshareRequest& x) { x.nonce = "AAAAAAAAAAAAAAAAAAAAAA=="; }, "signature verification failed"},
      {"empty signature", [](ReshareRequest& x) { x.signature.clear(); }, "signature verification failed"},
      {"short key", [](ReshareRequest& x) { x.sender_public_key = Base64(std::string(31, 'k')); },
       "invalid pubkey length 31"},
      {"long key", [](ReshareRequest& x) { x.sender_public_key = Base64(std::string(33, 'k')); },
       "invalid pubkey length 33"},
      {"key not base64", [](ReshareRequest& x) { x.sender_public_key = "%%%%"; }, "decode pubkey: illegal base64 data"},
      {"signature not base64", [](ReshareRequest& x) { x.signature = "%%%%"; }, "decode signature: illegal base64 data"},
  };
  for (const Case& tc : cases) {
    // Each case alters a copy of the valid request, so a failure comes from that one change.
    ReshareRequest x = *r;
    tc.change(x);
    EXPECT_EQ(VerifyReshareRequest(&x).Message(), tc.error) << tc.what;
  }
  EXPECT_EQ(VerifyReshareRequest(nullptr).Message(), "nil reshare request");
}

TEST(ReshareRequest, SentSealedToTheTargetThroughTheRelay) {
  testing::FakeRelay relay({"00000000-0000-4000-8000-00000000dead"});
  Federation fed;
  fed.relay = &relay;
  const Uuid consortium = Uuid::New(), by = Uuid::New(), target = Uuid::New();
  // Sender, target and consortium are adjacent arguments of one type, so swapping them would still
  // compile; the three envelope checks below would catch it.
  ASSERT_FALSE(SendReshareRequest(Context::Background(), fed, "http://broker", Key(), 7, by, target, consortium));
  auto sent = relay.SentEnvelopes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].recipient, target.String());
  EXPECT_EQ(sent[0].sender, by.String());
  EXPECT_EQ(sent[0].consortium, consortium.String());
  // The fake relay marks sealing with a plain prefix; cutting it off gives back the request's
  // JSON.
  auto req = DecodeReshareRequest(sent[0].sealed.substr(std::string("sealed:").size()));
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->since_seq, 7);
  EXPECT_FALSE(VerifyReshareRequest(&*req));

  // This is the tenant the fake relay was told has no encryption key, so the lookup fails and its
  // message is passed on behind the "pki lookup for" prefix.
  Error e = SendReshareRequest(Context::Background(), fed, "http://broker", Key(), 7, by,
                               Uuid::MustParse("00000000-0000-4000-8000-00000000dead"), consortium);
  EXPECT_EQ(e.Message(), "pki lookup for 00000000-0000-4000-8000-00000000dead: tenant "
                         "00000000-0000-4000-8000-00000000dead has no encryption key registered");
}

}  // namespace
}  // namespace nq::consortium
