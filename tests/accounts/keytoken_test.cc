/*
 * Builds signed tokens by hand and feeds them to ParseKeyToken, so that one part at a time can be
 * made wrong. Claims makes the payload, Sign encodes and signs it, and the fixture publishes
 * settings whose secret equals Sign's default. Those settings are shared state that the parser
 * reads for itself, and one test clears the secret, so the fixture publishes it again before each
 * test. The last test needs no settings and checks the base64 decoders directly.
 */
#include "accounts/apikeys/apikey_base64.h"
#include "accounts/apikeys/keytoken.h"
#include "core/settings.h"
#include "core/time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace nq::accounts::apikey {
namespace {

const char* kSecret = "unit-secret";
// Compared as text with the parsed id's String(), so it has to be written in the form that
// String() produces.
const char* kOrg = "0b6a3c56-8d1e-4a7b-9f60-2f1f4c7e9a11";

// A compact JWS over `claims` with header alg `alg`, signed with HMAC-`md`.
std::string Sign(const std::string& alg, const EVP_MD* md, const nlohmann::json& claims,
                 const std::string& secret = kSecret) {
  // The MAC covers exactly this text, both encoded segments and the dot between them, so it is
  // built once and used for signing and for output.
  std::string input = Base64URLEncode(nlohmann::json{{"alg", alg}, {"typ", "JWT"}}.dump()) + "." +
                      Base64URLEncode(claims.dump());
  // With no digest the signature segment is empty but its dot stays. The token still has three
  // segments and is refused for its algorithm, not its shape.
  if (!md) return input + ".";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  // The raw MAC bytes are encoded, cut to the length HMAC reported: 32 for SHA-256, 48 for
  // SHA-384, 64 for SHA-512.
  return input + "." + Base64URLEncode(std::string(reinterpret_cast<char*>(mac), len));
}

// The offset is in seconds from now: 60 gives a token good for a minute, 0 one that ends this
// second, -1 one already past.
nlohmann::json Claims(int64_t exp_offset) {
  int64_t now = Time::Now().Unix();
  return {{"org_id", kOrg}, {"key_id", "nq_k"}, {"scopes", {"graph:read"}}, {"sub", "nq_k"},
          {"exp", now + exp_offset}, {"iat", now}};
}

class KeyTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::Settings s = settings::Get();
    s.jwt_secret = kSecret;
    settings::Publish(s);
  }
};

TEST_F(KeyTokenTest, AcceptsHmacFamilyUnderTheSecret) {
  for (auto [alg, md] : {std::pair{"HS256", EVP_sha256()}, {"HS384", EVP_sha384()}, {"HS512", EVP_sha512()}}) {
    auto c = ParseKeyToken(Sign(alg, md, Claims(60)));
    ASSERT_TRUE(c.ok()) << alg << ": " << c.error().Message();
    EXPECT_EQ(c->OrgID.String(), kOrg);
    EXPECT_EQ(c->KeyID, "nq_k");
    EXPECT_EQ(c->Scopes, std::vector<std::string>{"graph:read"});
  }
}

TEST_F(KeyTokenTest, RefusesForgedExpiredAndMalformedTokens) {
  nlohmann::json not_yet = Claims(60);
  // Starts in 30 seconds and ends in 60, so the expiry check cannot be what refuses it.
  not_yet["nbf"] = Time::Now().Unix() + 30;
  nlohmann::json bad_org = Claims(60);
  bad_org["org_id"] = "not-a-uuid";
  nlohmann::json bad_exp = Claims(60);
  bad_exp["exp"] = "tomorrow";
  std::string good = Sign("HS256", EVP_sha256(), Claims(60));

  struct Case {
    const char* name;
    std::string token;
    const char* contains;
  };
  // Each token is sound apart from the named fault. The RS256 row carries a correct HMAC under the
  // right secret, so the algorithm name alone has to stop it. The tampered row keeps the good
  // header and signature and swaps in claims that last 3600 seconds.
  const Case cases[] = {
      {"alg none", Sign("none", nullptr, Claims(60)), "unexpected signing method: none"},
      {"asymmetric alg", Sign("RS256", EVP_sha256(), Claims(60)), "unexpected signing method: RS256"},
      {"other secret", Sign("HS256", EVP_sha256(), Claims(60), "other"), "signature is invalid"},
      {"expired", Sign("HS256", EVP_sha256(), Claims(-1)), "token is expired"},
      {"expires now", Sign("HS256", EVP_sha256(), Claims(0)), "token is expired"},
      {"not valid yet", Sign("HS256", EVP_sha256(), not_yet), "not valid yet"},
      {"org id not a uuid", Sign("HS256", EVP_sha256(), bad_org), "malformed"},
      {"exp not a number", Sign("HS256", EVP_sha256(), bad_exp), "malformed"},
      {"two segments", good.substr(0, good.rfind('.')), "malformed"},
      {"four segments", good + ".x", "malformed"},
      {"tampered claims", good.substr(0, good.find('.') + 1) +
                              Base64URLEncode(Claims(3600).dump()) + good.substr(good.rfind('.')),
       "signature is invalid"},
      {"not base64", "%%%.%%%.%%%", "malformed"},
  };
  for (const Case& tc : cases) {
    auto c = ParseKeyToken(tc.token);
    ASSERT_FALSE(c.ok()) << tc.name;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(c.error().Message().rfind("parsing api key token: ", 0), 0u) << tc.name;
    EXPECT_NE(c.error().Message().find(tc.contains), std::string::npos) << tc.name << ": " << c.error().Message();
  }
}

TEST_F(KeyTokenTest, NoSecretNoTokens) {
  // Signed with the empty key, so the signature would match if the cleared secret were used as a
  // key.
  std::string token = Sign("HS256", EVP_sha256(), Claims(60), "");
  settings::Settings s = settings::Get();
  s.jwt_secret.clear();
  settings::Publish(s);
  EXPECT_FALSE(ParseKeyToken(token).ok()) << "an empty HMAC key would let anyone mint tokens";
}

TEST(APIKeyBase64Test, StrictDecoding) {
  EXPECT_EQ(Base64StdDecode("YTpi"), "a:b");
  EXPECT_EQ(Base64StdDecode("YTo="), "a:");
  EXPECT_EQ(Base64StdDecode("YQ=="), "a");
  // In turn: no padding, one = too few, a single data character, text after the padding, a
  // character outside the alphabet, and the URL alphabet's - and _.
  for (const char* bad : {"YQ", "YQ=", "Y===", "YQ==YQ==", "Y*Q=", "YQ-_"}) {
    EXPECT_FALSE(Base64StdDecode(bad).has_value()) << bad;
  }
  // These bytes encode to "__4B", where the standard alphabet would give "//4B", so the round trip
  // exercises a character in which the two differ.
  EXPECT_EQ(Base64URLDecode(Base64URLEncode("\xff\xfe\x01")), "\xff\xfe\x01");
  EXPECT_FALSE(Base64URLDecode("/+").has_value());
  EXPECT_FALSE(Base64URLDecode("YQ==").has_value());
}

}  // namespace
}  // namespace nq::accounts::apikey
