// The signed byte strings: the broker request text and its headers, and the
// key-rotation statement, against golden bytes; the one string form of
// every signed byte string.
#include "consortium/canonical.h"
#include "federation/brokerauth.h"
#include "federation/crypto.h"
#include "federation/keyfiles.h"
#include "federation/signed_text.h"
#include "federation/statements.h"

#include <gtest/gtest.h>

namespace nq {
namespace {

constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::shared_ptr<const fedcrypto::Ed25519Key> FixedKey(char fill = 1) {
  return fedcrypto::Ed25519Key::FromSeed(std::string(32, fill)).value();
}

std::string HeaderOf(const net::Request& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

TEST(SignedText, TimestampsDropTrailingZeros) {
  struct {
    int32_t nsec;
    const char* want;
  } cases[] = {{0, "2024-03-01T10:00:00Z"},
               {500000000, "2024-03-01T10:00:00.5Z"},
               {120000000, "2024-03-01T10:00:00.12Z"},
               {123456789, "2024-03-01T10:00:00.123456789Z"}};
  for (const auto& c : cases) {
    // Written in UTC whatever the zone of the time.
    Time t = Time::FromCivil(2024, 3, 1, 10, 0, 0, c.nsec).In(3600);
    EXPECT_EQ(signedtext::Timestamp(t), c.want);
  }
}

// Every writer of signed bytes writes a string alike: the key statements and
// broker bodies, and the consortium events and reshare requests.
TEST(SignedText, StringsHaveOneFormForEverySignedByteString) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f\x7f", 5), R"("\u0000\u0001\u000b\u001f")"},
      {"<f>&g", R"("\u003cf\u003e\u0026g")"},
      {"\xE2\x80\xA8h\xE2\x80\xA9", R"("\u2028h\u2029")"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x94\x91", "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x94\x91\""},
      // A lone continuation byte, an overlong form, a surrogate, a cut sequence.
      {"\x80|\xC0\xAF|\xED\xA0\x80|\xE6\x97", R"("\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string statement, event;
    signedtext::AppendString(statement, c.in);
    consortium::canonical::AppendString(event, c.in);
    EXPECT_EQ(statement, c.want);
    EXPECT_EQ(event, c.want);
  }
  // Members keep the order given, with no white space.
  EXPECT_EQ(signedtext::Object({{"z", "\b"}, {"a", "<"}}), R"({"z":"\b","a":"\u003c"})");
}

TEST(BrokerAuth, RequestTextAndHeaders) {
  auto key = FixedKey();
  net::Request r;
  r.method = "POST";
  r.url = "http://broker.test/base/pki/re%20gister?x=1#frag";
  const std::string body = R"({"a":"b"})";
  Time at = Time::FromCivil(2024, 3, 1, 10, 0, 0, 120000000);
  ASSERT_FALSE(brokerauth::SignAt(r, key.get(), "tenant-1", body, at, "AAAAAAAAAAAAAAAAAAAAAA=="));
  const std::string text =
      "POST\n/base/pki/re gister\n" + fedcrypto::Sha256Hex(body) + "\n2024-03-01T10:00:00.12Z\nAAAAAAAAAAAAAAAAAAAAAA==";
  EXPECT_EQ(brokerauth::Canonicalize("POST", "/base/pki/re gister", brokerauth::BodyHashHex(body),
                                     "2024-03-01T10:00:00.12Z", "AAAAAAAAAAAAAAAAAAAAAA=="),
            text);
  ASSERT_EQ(r.headers.size(), 4u);
  EXPECT_EQ(r.headers[0].first, "X-NQ-Tenant");
  EXPECT_EQ(r.headers[1].first, "X-NQ-Timestamp");
  EXPECT_EQ(r.headers[1].second, "2024-03-01T10:00:00.12Z");
  EXPECT_EQ(r.headers[2].first, "X-NQ-Nonce");
  EXPECT_EQ(r.headers[3].first, "X-NQ-Signature");
  const std::string sig = HeaderOf(r, "X-NQ-Signature");
  EXPECT_EQ(sig.size(), 88u);
  EXPECT_TRUE(fedcrypto::VerifyEd25519(fedcrypto::View(key->Public()), text, fedcrypto::Unbase64(sig).value()));

  // The query does not count: the same path at the same time and nonce signs alike.
  net::Request bare;
  bare.method = "POST";
  bare.url = "http://broker.test/base/pki/re%20gister";
  ASSERT_FALSE(brokerauth::SignAt(bare, key.get(), "tenant-1", body, at, "AAAAAAAAAAAAAAAAAAAAAA=="));
  EXPECT_EQ(HeaderOf(bare, "X-NQ-Signature"), sig);
  EXPECT_EQ(brokerauth::BodyHashHex(""), kEmptyHash);
}

TEST(BrokerAuth, NoncesDifferAndRefusalsLeaveTheRequestAlone) {
  auto key = FixedKey();
  net::Request a, b;
  a.url = b.url = "http://broker.test/relay/inbox";
  ASSERT_FALSE(brokerauth::Sign(a, key.get(), "t", ""));
  ASSERT_FALSE(brokerauth::Sign(b, key.get(), "t", ""));
  EXPECT_EQ(HeaderOf(a, "X-NQ-Nonce").size(), 24u);
  EXPECT_NE(HeaderOf(a, "X-NQ-Nonce"), HeaderOf(b, "X-NQ-Nonce"));
  EXPECT_NE(HeaderOf(a, "X-NQ-Signature"), HeaderOf(b, "X-NQ-Signature"));

  net::Request r;
  r.url = "http://broker.test/relay/inbox";
  // A missing tenant id and a missing key are two failures with two texts.
  Error e = brokerauth::Auth{key, ""}.Apply(r, "");
  EXPECT_EQ(e.Message(), "brokerauth: empty tenant_id");
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ((brokerauth::Auth{nullptr, "t"}.Apply(r, "").Message()), "brokerauth: nil signing key");
  EXPECT_EQ(brokerauth::Sign(r, nullptr, "t", "").Message(), "brokerauth: nil signing key");
  EXPECT_EQ(brokerauth::Sign(r, key.get(), "", "").Message(), "brokerauth: empty tenant_id");
  EXPECT_TRUE(r.headers.empty());
}

TEST(TransitionStatement, CanonicalBytes) {
  const std::string old_pem = identity::EncodePubKeyPEM(fedcrypto::View(FixedKey(1)->Public())).value();
  const std::string new_pem = identity::EncodePubKeyPEM(fedcrypto::View(FixedKey(2)->Public())).value();
  keyrotation::TransitionPayload p{"5d0f3a0e-6c51-4c53-9c55-2b7f2d1d0a11", "signing", old_pem, new_pem,
                                   Time::FromCivil(2024, 3, 1, 10, 0, 0, 120000000)};
  auto escaped = [](std::string pem) {
    std::string out;
    for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
  };
  EXPECT_EQ(p.Canonical().value(), R"({"issued_at":"2024-03-01T10:00:00.12Z","key_type":"signing","new_public_key":")" +
                                       escaped(new_pem) + R"(","old_public_key":")" + escaped(old_pem) +
                                       R"(","tenant_id":"5d0f3a0e-6c51-4c53-9c55-2b7f2d1d0a11"})");

  keyrotation::TransitionPayload enc{"t", "encryption", "", "<a&b>", Time::FromCivil(2024, 3, 1, 10, 0, 0)};
  EXPECT_EQ(enc.Canonical().value(),
            R"({"issued_at":"2024-03-01T10:00:00Z","key_type":"encryption","new_public_key":"\u003ca\u0026b\u003e","old_public_key":"","tenant_id":"t"})");

  struct {
    keyrotation::TransitionPayload p;
    const char* error;
  } refused[] = {
      {{"t", "signing", "o", "", Time::Now()}, "keyrotation: tenant_id and new_public_key required"},
      {{"", "signing", "o", "n", Time::Now()}, "keyrotation: tenant_id and new_public_key required"},
      {{"t", "Signing", "o", "n", Time::Now()}, "keyrotation: invalid key_type \"Signing\""},
      {{"t", "signing", "o", "n", Time()}, "keyrotation: issued_at required"},
  };
  for (const auto& c : refused) EXPECT_EQ(c.p.Canonical().error().Message(), c.error);
}

TEST(TransitionStatement, SignAndVerify) {
  auto key = FixedKey(3);
  keyrotation::TransitionPayload p{"t", "encryption", "aa", "bb", Time::Now()};
  auto [canon, sig] = keyrotation::Sign(key.get(), p).value();
  EXPECT_EQ(canon, p.Canonical().value());
  EXPECT_FALSE(keyrotation::Verify(fedcrypto::View(key->Public()), canon, sig));
  EXPECT_EQ(keyrotation::Sign(nullptr, p).error().Message(), "keyrotation: signing key required");

  std::string pub(fedcrypto::View(key->Public()));
  EXPECT_EQ(keyrotation::Verify(pub.substr(0, 31), canon, sig).Message(), "keyrotation: invalid public key length 31");
  EXPECT_EQ(keys::VerifyEvent(pub.substr(0, 31), canon, sig).Message(), "signature verification failed");
  EXPECT_EQ(keys::VerifyEvent(pub, canon, sig.substr(0, 63)).Message(), "signature verification failed");
  EXPECT_EQ(keys::VerifyEvent(pub, canon + " ", sig).Message(), "signature verification failed");
  EXPECT_FALSE(keys::VerifyEvent(pub, canon, sig));
}

}  // namespace
}  // namespace nq
