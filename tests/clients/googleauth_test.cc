// Google sign-in against a fake OAuth server: the authorisation address, the
// exact token and userinfo requests, and how each failure reads.
#include "accounts/googleauth/googleauth.h"

#include "core/http_client.h"
#include "fake_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace nq {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeServer;
using testing::FormList;

// Drives googleauth::Client against a FakeServer and checks both the requests it sends and the
// result or error it returns. ExchangeCode posts the code to the token address and then fetches
// the profile with the access token it got, so one recorded request means it stopped at the first
// step and two that it reached the second. Replies have to be scripted with On before the
// exchange, and the requests are read back after it. The configuration tests work on addresses and
// state strings alone and need no server. This reply and the next are ones their steps accept.
constexpr char kGoodToken[] = R"({"access_token":"ya29.tok","token_type":"Bearer","expires_in":3599})";
constexpr char kGoodUser[] = R"({"sub":"1077","email":"Jane.Doe@example.com","email_verified":true,
  "name":"Jane Doe","given_name":"Jane","family_name":"Doe","picture":"https://example.com/p.png"})";

class GoogleAuthTest : public ::testing::Test {
 protected:
  // Points all three addresses at the fake server, so no test using this client leaves the
  // machine. The timeout is a parameter so that the slow-profile test can shorten it.
  googleauth::Client MakeClient(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    googleauth::Endpoints ep;
    ep.auth_url = fake_.Base() + "/o/oauth2/v2/auth";
    ep.token_url = fake_.Base() + "/token";
    ep.userinfo_url = fake_.Base() + "/v1/userinfo";
    return googleauth::Client(http_, ep, timeout);
  }
  // The failure test searches error texts for this exact secret, so the two must be changed
  // together.
  googleauth::Config config_{"client-1.apps", "s3cr3t-value", "https://nq.example.com/api/v1/auth/google/callback"};
  net::HttpClient http_;
  FakeServer fake_;
};

TEST(GoogleAuthConfig, AuthorisationAddressHasSortedEscapedParameters) {
  net::HttpClient http;
  // Without endpoints the client uses the provider's own addresses. Building the address sends
  // nothing.
  googleauth::Client c(http);
  // The ID holds characters with a meaning in a query: + becomes %2B, & becomes %26 and = becomes
  // %3D, so it stays a single parameter.
  googleauth::Config cfg{"id+1&x=y", "secret", "https://nq.example.com/api/v1/auth/google/callback"};
  EXPECT_EQ(c.BuildAuthURL(cfg, "0123abcd"),
            "https://accounts.google.com/o/oauth2/v2/auth?access_type=online&client_id=id%2B1%26x%3Dy"
            "&prompt=consent&redirect_uri=https%3A%2F%2Fnq.example.com%2Fapi%2Fv1%2Fauth%2Fgoogle%2Fcallback"
            "&response_type=code&scope=openid+email+profile&state=0123abcd");
  // The browser is sent to this address, so the client secret must not be in it.
  EXPECT_EQ(c.BuildAuthURL(cfg, "s").find("secret"), std::string::npos);

  googleauth::Endpoints with_query;
  // The address already has a query, so the parameters are joined on with & and not with a second
  // question mark.
  with_query.auth_url = "http://127.0.0.1:9/auth?hd=example.com";
  googleauth::Client q(http, with_query);
  EXPECT_THAT(q.BuildAuthURL(cfg, "s"), StartsWith("http://127.0.0.1:9/auth?hd=example.com&access_type=online&"));
}

TEST(GoogleAuthConfig, RedirectAddressDropsTrailingSlash) {
  struct Case {
    const char* scheme;
    const char* host;
    const char* want;
  } cases[] = {
      {"https", "nq.example.com", "https://nq.example.com/api/v1/auth/google/callback"},
      {"http", "localhost:8080/", "http://localhost:8080/api/v1/auth/google/callback"},
  };
  // Without dropping the slash, the second case would give localhost:8080//api.
  for (const auto& c : cases) EXPECT_EQ(googleauth::RedirectURL(c.scheme, c.host), c.want) << c.host;
}

TEST(GoogleAuthConfig, StateIsRandomHexAndMatchesOnlyItself) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto s = googleauth::NewState();
    ASSERT_TRUE(s.ok());
    // Sixteen random bytes written as two hex digits each.
    ASSERT_EQ(s->size(), 32u);
    EXPECT_EQ(s->find_first_not_of("0123456789abcdef"), std::string::npos) << *s;
    seen.insert(*s);
  }
  // The set drops repeats, so a state generated twice would leave fewer than 16.
  EXPECT_EQ(seen.size(), 16u);

  const std::string st = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(googleauth::StateMatches(st, st));
  // Two empty strings are equal but must not match, or a request without a state would pass when
  // none had been stored.
  EXPECT_FALSE(googleauth::StateMatches("", ""));
  EXPECT_FALSE(googleauth::StateMatches(st, ""));
  EXPECT_FALSE(googleauth::StateMatches("", st));
  EXPECT_FALSE(googleauth::StateMatches(st, "0123456789abcdef0123456789abcdee"));  // one character off
  // The same text less its first character, so 31 characters against 32.
  EXPECT_FALSE(googleauth::StateMatches(st, st.substr(1)));
}

TEST(GoogleAuthConfig, GivenEndpointsOverrideTheProvidersOnlyWhenNotEmpty) {
  // An empty argument leaves that address at its default, so one endpoint can be replaced alone.
  auto ep = googleauth::Endpoints::Given("", "http://127.0.0.1:1/token", "");
  EXPECT_EQ(ep.token_url, "http://127.0.0.1:1/token");
  EXPECT_EQ(ep.auth_url, googleauth::kDefaultAuthURL);
  EXPECT_EQ(ep.userinfo_url, googleauth::kDefaultUserInfoURL);
}

TEST_F(GoogleAuthTest, ExchangeSendsTheFormAndBearerTokenAndReadsTheProfile) {
  fake_.On("POST", "/token", {200, kGoodToken});
  fake_.On("GET", "/v1/userinfo", {200, kGoodUser});
  // The code holds a slash, a space, & and =, and must come back unchanged from the parsed form
  // below.
  auto info = MakeClient().ExchangeCode(Context::Background(), config_, "4/0A code&=");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->sub, "1077");
  EXPECT_EQ(info->email, "Jane.Doe@example.com");
  EXPECT_TRUE(info->email_verified);
  EXPECT_TRUE(info->Verified());
  EXPECT_EQ(info->name, "Jane Doe");
  EXPECT_EQ(info->given_name, "Jane");
  EXPECT_EQ(info->family_name, "Doe");
  EXPECT_EQ(info->picture, "https://example.com/p.png");

  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/token");
  EXPECT_EQ(reqs[0].content_type, "application/x-www-form-urlencoded");
  // The client's credentials travel in the form, not in a header.
  EXPECT_EQ(reqs[0].authorization, "");
  // The form is a list of pairs, so the order of the fields is checked too.
  EXPECT_EQ(reqs[0].Form(), (FormList{{"code", "4/0A code&="},
                                      {"client_id", "client-1.apps"},
                                      {"client_secret", "s3cr3t-value"},
                                      {"redirect_uri", "https://nq.example.com/api/v1/auth/google/callback"},
                                      {"grant_type", "authorization_code"}}));
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/v1/userinfo");
  // The token comes from the first reply, which ties the two requests together.
  EXPECT_EQ(reqs[1].authorization, "Bearer ya29.tok");
  EXPECT_EQ(reqs[1].body, "");
}

TEST_F(GoogleAuthTest, UnverifiedOrMissingEmailIsNotVerified) {
  fake_.On("POST", "/token", {200, kGoodToken});
  // The flag is false, then absent, then true with an empty address. Verified() needs both a true
  // flag and an email.
  for (const char* body : {R"({"email":"a@example.com","email_verified":false})", R"({"email":"a@example.com"})",
                           R"({"email":"","email_verified":true})"}) {
    // Setting the same route again replaces its reply, while the token reply stays for all three
    // rounds.
    fake_.On("GET", "/v1/userinfo", {200, body});
    auto info = MakeClient().ExchangeCode(Context::Background(), config_, "c");
    // The exchange itself succeeds, so a caller must ask Verified() before relying on the email.
    ASSERT_TRUE(info.ok()) << info.error().Message();
    EXPECT_FALSE(info->Verified()) << body;
  }
}

TEST_F(GoogleAuthTest, FailuresReadAsTheStepThatFailed) {
  // The number of requests shows how far the exchange came. With 1 the profile was never asked
  // for, so the user reply in those rows is left at its default and has no effect.
  struct Case {
    const char* name;
    FakeServer::Reply token;
    FakeServer::Reply user;
    std::string want;  // the whole text, or its start when it ends with "*"
    size_t requests;
  } cases[] = {
      {"token refused", {400, R"({"error":"invalid_grant"})"}, {}, R"(token exchange failed (400): {"error":"invalid_grant"})", 1},
      {"token not JSON", {200, "<html>"}, {}, "parse token response: invalid JSON at byte 1", 1},
      {"token not an object", {200, "[1]"}, {}, "parse token response: not a JSON object", 1},
      {"token of wrong type", {200, R"({"access_token":7})"}, {}, "parse token response: access_token is not a string", 1},
      {"no token", {200, R"({"token_type":"Bearer"})"}, {}, "empty access token", 1},
      {"userinfo refused", {200, kGoodToken}, {401, "denied"}, "userinfo failed (401): denied", 2},
      {"userinfo not JSON", {200, kGoodToken}, {200, "{"}, "parse userinfo: invalid JSON at byte 2", 2},
      {"userinfo wrong type", {200, kGoodToken}, {200, R"({"email_verified":"true"})"},
       "parse userinfo: email_verified is not a boolean", 2},
  };
  for (const auto& c : cases) {
    // A new server for each case starts the request count at zero and keeps no replies from the
    // case before.
    FakeServer fake;
    fake.On("POST", "/token", c.token);
    fake.On("GET", "/v1/userinfo", c.user);
    googleauth::Endpoints ep;
    // The authorisation address stays at its default because the exchange does not request it.
    ep.token_url = fake.Base() + "/token";
    ep.userinfo_url = fake.Base() + "/v1/userinfo";
    auto info = googleauth::Client(http_, ep).ExchangeCode(Context::Background(), config_, "the-code");
    ASSERT_FALSE(info.ok()) << c.name;
    EXPECT_EQ(info.error().Message(), c.want) << c.name;
    EXPECT_EQ(info.error().Kind(), ErrorKind::kUnavailable) << c.name;
    EXPECT_EQ(fake.Requests().size(), c.requests) << c.name;
    // Neither the secret, the code nor the token is ever part of the text.
    for (const char* secret : {"s3cr3t-value", "the-code", "ya29.tok"}) {
      EXPECT_THAT(info.error().Message(), ::testing::Not(HasSubstr(secret))) << c.name;
    }
  }
}

TEST_F(GoogleAuthTest, LongRefusalBodyIsCutInTheErrorText) {
  fake_.On("POST", "/token", {500, std::string(5000, 'x')});
  auto info = MakeClient().ExchangeCode(Context::Background(), config_, "c");
  ASSERT_FALSE(info.ok());
  // Of the 5000 characters the first 1024 are kept and three dots mark the cut.
  EXPECT_EQ(info.error().Message(), "token exchange failed (500): " + std::string(1024, 'x') + "...");
}

TEST_F(GoogleAuthTest, NotConfiguredSendsNothing) {
  // Either the client ID or the secret missing is enough to refuse.
  for (googleauth::Config cfg : {googleauth::Config{"", "secret", "r"}, googleauth::Config{"id", "", "r"}}) {
    auto info = MakeClient().ExchangeCode(Context::Background(), cfg, "c");
    ASSERT_FALSE(info.ok());
    // Callers can recognise this case by its error value; its text names no step because none was
    // begun.
    EXPECT_TRUE(info.error().Is(googleauth::ErrNotConfigured()));
    EXPECT_EQ(info.error().Message(), "google oauth not configured");
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(GoogleAuthTest, TransportFailuresAreUnavailable) {
  // A port nobody listens on.
  googleauth::Endpoints closed;
  closed.token_url = "http://127.0.0.1:1/token";
  auto refused = googleauth::Client(http_, closed).ExchangeCode(Context::Background(), config_, "c");
  ASSERT_FALSE(refused.ok());
  // Only the start is compared, since the rest is the system's own wording for the refusal.
  EXPECT_THAT(refused.error().Message(), StartsWith("token exchange: Post \"http://127.0.0.1:1/token\": "));
  EXPECT_EQ(refused.error().Kind(), ErrorKind::kUnavailable);

  // The token answer arrives, the profile does not in time. The limit leaves
  // the token exchange room on a loaded machine; the profile comes far later.
  fake_.On("POST", "/token", {200, kGoodToken});
  // The fake server stops holding a reply once the client has gone, so ending the test does not
  // take the full ten seconds.
  fake_.On("GET", "/v1/userinfo", {200, kGoodUser, std::chrono::seconds(10)});
  auto slow = MakeClient(std::chrono::seconds(2)).ExchangeCode(Context::Background(), config_, "c");
  ASSERT_FALSE(slow.ok());
  // The prefix names the second step, which shows that the token exchange finished within the
  // limit.
  EXPECT_THAT(slow.error().Message(), StartsWith("userinfo fetch: Get "));
  EXPECT_EQ(slow.error().Kind(), ErrorKind::kUnavailable);

  // The caller's context ends the exchange before anything is sent.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so the error must carry the context's reason under the name of the
  // first step.
  cancel();
  auto gone = MakeClient().ExchangeCode(ctx, config_, "c");
  ASSERT_FALSE(gone.ok());
  EXPECT_THAT(gone.error().Message(), HasSubstr("context canceled"));
  EXPECT_THAT(gone.error().Message(), StartsWith("token exchange: "));
}

TEST_F(GoogleAuthTest, UnusableEndpointFailsToBuildTheRequest) {
  googleauth::Endpoints bad;
  bad.token_url = "not a url";
  auto r = googleauth::Client(http_, bad).ExchangeCode(Context::Background(), config_, "c");
  ASSERT_FALSE(r.ok());
  // An address that cannot be used is reported as a failure to build, unlike the "token exchange:
  // " of a request that failed on its way.
  EXPECT_THAT(r.error().Message(), StartsWith("build token request: "));

  googleauth::Endpoints bad_info;
  bad_info.token_url = fake_.Base() + "/token";
  // A well-formed address with a scheme the client does not accept. The token step has to succeed
  // first, or the exchange would never get to it.
  bad_info.userinfo_url = "ftp://example.com/userinfo";
  fake_.On("POST", "/token", {200, kGoodToken});
  auto r2 = googleauth::Client(http_, bad_info).ExchangeCode(Context::Background(), config_, "c");
  ASSERT_FALSE(r2.ok());
  EXPECT_THAT(r2.error().Message(), StartsWith("build userinfo request: "));
}

}  // namespace
}  // namespace nq
