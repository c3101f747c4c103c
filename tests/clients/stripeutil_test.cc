// The payment provider's Connect operations against a fake server: the exact
// requests (method, path, form fields, credentials), the answers' parsing and
// how failures read.
#include "bounty/stripeutil/stripeutil.h"

#include "core/http_client.h"
#include "fake_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace nq {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeServer;
using testing::FormList;

// Default credential of the fixture's clients. The tests look for it in the Authorization header
// and check that it does not turn up in an error message.
constexpr char kSecret[] = "sk_test_51abc";

// googletest builds a new fixture for each TEST_F, so scripted replies and recorded requests do
// not carry over from one test to the next.
class StripeTest : public ::testing::Test {
 protected:
  // Clients made within one test share http_ and fake_, so their requests add up in a single
  // record. An empty secret gives the unconfigured case, a short timeout the slow-server case.
  stripeutil::Client MakeClient(std::string secret = kSecret,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // The base address gets a trailing slash on purpose: the targets expected below, such as
    // /v1/accounts, hold if the client joins base and path without doubling it.
    return stripeutil::Client(http_, stripeutil::Keys{std::move(secret), "whsec_1", "pk_test_1"}, fake_.Base() + "/",
                              timeout);
  }
  net::HttpClient http_;
  FakeServer fake_;
};

TEST_F(StripeTest, WithoutSecretKeyNothingIsSent) {
  // The publishable key is still set here, which shows that being configured depends on the secret
  // key.
  auto c = MakeClient("");
  EXPECT_FALSE(c.IsConfigured());
  EXPECT_EQ(c.PublishableKey(), "pk_test_1");
  // The free functions accept a null client and answer as an unconfigured one would, so callers
  // need no null check of their own.
  EXPECT_FALSE(stripeutil::IsConfigured(nullptr));
  EXPECT_EQ(stripeutil::PublishableKey(nullptr), "");

  const Context ctx = Context::Background();
  std::vector<Error> errs = {c.CreateExpressAccount(ctx, "a@example.com").error(),
                             c.CreateExpressAccountLink(ctx, "acct_1", "r", "f").error(),
                             c.GetAccount(ctx, "acct_1").error()};
  for (const Error& e : errs) {
    EXPECT_TRUE(e == stripeutil::ErrNotConfigured());  // the very value, not wrapped
    EXPECT_EQ(e.Message(), "stripe: not configured");
  }
  // The refusal has to come before any HTTP work; an error made from a rejected request would
  // leave an entry here.
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(StripeTest, CreateExpressAccountSendsTypeCapabilityAndOptionalEmail) {
  // This one reply answers both passes of the loop below.
  fake_.On("POST", "/v1/accounts", {200, R"({"id":"acct_1Nv0","object":"account","type":"express"})"});
  struct Case {
    const char* email;
    const char* idempotency_key;
    // Compared as a whole, so a surplus field fails too. In the second case the empty email must
    // be absent, not sent as a blank field.
    FormList want;
  } cases[] = {
      {"jane+pay@example.com", "",
       {{"type", "express"}, {"email", "jane+pay@example.com"}, {"capabilities[transfers][requested]", "true"}}},
      {"", "express-account-u1", {{"type", "express"}, {"capabilities[transfers][requested]", "true"}}},
  };
  auto c = MakeClient();
  for (const auto& tc : cases) {
    auto id = c.CreateExpressAccount(Context::Background(), tc.email, tc.idempotency_key);
    ASSERT_TRUE(id.ok()) << id.error().Message();
    EXPECT_EQ(*id, "acct_1Nv0");
    // Requests pile up over the cases, so the latest one belongs to this pass.
    auto seen = fake_.Requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/v1/accounts");
    EXPECT_EQ(seen.authorization, std::string("Bearer ") + kSecret);
    EXPECT_EQ(seen.content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(seen.idempotency_key, tc.idempotency_key);
    // In form encoding a bare plus stands for a space, so the plus in jane+pay has to travel
    // escaped to come back intact.
    EXPECT_EQ(seen.Form(), tc.want) << seen.body;
  }
  // The capability's brackets travel escaped.
  EXPECT_THAT(fake_.Requests().back().body, HasSubstr("capabilities%5Btransfers%5D%5Brequested%5D=true"));
}

TEST_F(StripeTest, CreateAccountLinkSendsUrlsUnchanged) {
  fake_.On("POST", "/v1/account_links",
           {200, R"({"object":"account_link","url":"https://connect.example.com/setup/e/acct_1/x"})"});
  // The refresh address holds an ampersand, an equals sign and a space. Sent unescaped, its "&x=1
  // 2" would split off as a form field of its own.
  auto link = MakeClient().CreateExpressAccountLink(Context::Background(), "acct_1",
                                                    "https://app.example.com/profile?connect=done",
                                                    "https://app.example.com/profile?connect=refresh&x=1 2");
  ASSERT_TRUE(link.ok()) << link.error().Message();
  EXPECT_EQ(*link, "https://connect.example.com/setup/e/acct_1/x");
  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/account_links");
  EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kSecret);
  // The link call is given no idempotency key, and the request must not carry an invented one.
  EXPECT_EQ(seen[0].idempotency_key, "");
  EXPECT_EQ(seen[0].Form(), (FormList{{"account", "acct_1"},
                                      {"type", "account_onboarding"},
                                      {"return_url", "https://app.example.com/profile?connect=done"},
                                      {"refresh_url", "https://app.example.com/profile?connect=refresh&x=1 2"}}));
}

TEST_F(StripeTest, GetAccountReadsTheReadinessFlags) {
  struct Case {
    const char* body;
    // Expected flags. Readiness is false in the second case, where payouts alone are off, and in
    // the third, where the two enabled flags are missing from the answer and read as false.
    bool charges, payouts, details, ready;
  } cases[] = {
      {R"({"id":"acct_9","charges_enabled":true,"payouts_enabled":true,"details_submitted":true})", true, true, true,
       true},
      {R"({"id":"acct_9","charges_enabled":true,"payouts_enabled":false,"details_submitted":true})", true, false, true,
       false},
      {R"({"id":"acct_9","details_submitted":true,"requirements":{"currently_due":["external_account"]}})", false,
       false, true, false},
  };
  for (const auto& tc : cases) {
    // Scripting the same route again must replace the reply of the pass before, or later cases
    // would read an old body.
    fake_.On("GET", "/v1/accounts/acct_9", {200, tc.body});
    auto acc = MakeClient().GetAccount(Context::Background(), "acct_9");
    ASSERT_TRUE(acc.ok()) << acc.error().Message();
    EXPECT_EQ(acc->id, "acct_9");
    EXPECT_EQ(acc->charges_enabled, tc.charges) << tc.body;
    EXPECT_EQ(acc->payouts_enabled, tc.payouts) << tc.body;
    EXPECT_EQ(acc->details_submitted, tc.details) << tc.body;
    EXPECT_EQ(acc->ReadyForPayouts(), tc.ready) << tc.body;
    // The answer is also kept word for word, so parts without a field checked here, like the
    // requirements in the third case, stay available.
    EXPECT_EQ(acc->json, tc.body);
    auto seen = fake_.Requests().back();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/v1/accounts/acct_9");
    EXPECT_EQ(seen.authorization, std::string("Bearer ") + kSecret);
    EXPECT_EQ(seen.body, "");
  }
}

TEST_F(StripeTest, AccountIdStaysInsideItsPathSegment) {
  auto c = MakeClient();
  (void)c.GetAccount(Context::Background(), "../balance?x=1#y");
  // The call's result is ignored because no reply is scripted; what counts is the target the
  // server saw.
  ASSERT_EQ(fake_.Requests().size(), 1u);
  // Slash, question mark and hash are escaped, the dots are not. Left raw, the id would climb out
  // of accounts and address /v1/balance with a query.
  EXPECT_EQ(fake_.Requests()[0].target, "/v1/accounts/..%2Fbalance%3Fx%3D1%23y");

  // An empty id would turn the path into the collection's own address, so it is refused as the
  // caller's mistake before sending.
  for (auto err : {c.GetAccount(Context::Background(), "").error(),
                   c.CreateExpressAccountLink(Context::Background(), "", "r", "f").error()}) {
    EXPECT_THAT(err.Message(), HasSubstr("account id required"));
    EXPECT_EQ(err.Kind(), ErrorKind::kInvalidInput);
  }
  EXPECT_EQ(fake_.Requests().size(), 1u);  // nothing sent for an empty id
}

TEST_F(StripeTest, ErrorAnswersCarryTheProvidersMessage) {
  struct Case {
    const char* name;
    FakeServer::Reply reply;
    // Operation prefix plus the best text at hand: the provider's message, else the error type
    // with the status, else a generic sentence with the status.
    std::string want;
    ErrorKind kind;
    // Zero marks the cases where a 2xx answer could not be used; those must not carry an ApiError.
    int status;
  } cases[] = {
      {"invalid request",
       {400, R"({"error":{"type":"invalid_request_error","code":"email_invalid","message":"Invalid email address: x"}})"},
       "create express account: Invalid email address: x", ErrorKind::kInternal, 400},
      {"bad key", {401, R"({"error":{"type":"invalid_request_error","message":"Invalid API Key provided: sk_test_****1abc"}})"},
       "create express account: Invalid API Key provided: sk_test_****1abc", ErrorKind::kInternal, 401},
      {"rate limited", {429, R"({"error":{"type":"rate_limit_error"}})"},
       "create express account: rate_limit_error (status 429)", ErrorKind::kUnavailable, 429},
      {"outage, not JSON", {502, "<html>bad gateway</html>"},
       "create express account: unexpected answer with status 502", ErrorKind::kUnavailable, 502},
      {"2xx not JSON", {200, "oops"}, "create express account: read answer: invalid JSON at byte 1",
       ErrorKind::kUnavailable, 0},
      {"2xx without id", {200, R"({"object":"account"})"}, "create express account: answer without an account id",
       ErrorKind::kUnavailable, 0},
  };
  for (const auto& tc : cases) {
    fake_.On("POST", "/v1/accounts", tc.reply);
    auto id = MakeClient().CreateExpressAccount(Context::Background(), "a@example.com");
    ASSERT_FALSE(id.ok()) << tc.name;
    EXPECT_EQ(id.error().Message(), tc.want) << tc.name;
    EXPECT_EQ(id.error().Kind(), tc.kind) << tc.name;
    // The typed error must be reachable although the message has gained an operation prefix.
    const auto* api = id.error().As<stripeutil::ApiError>();
    if (tc.status == 0) {
      EXPECT_EQ(api, nullptr) << tc.name;
    } else {
      ASSERT_NE(api, nullptr) << tc.name;
      EXPECT_EQ(api->status(), tc.status);
      EXPECT_EQ(api->request_id(), "req_fake");
    }
    // The 401 case quotes a masked key, which does not contain kSecret and so passes.
    EXPECT_THAT(id.error().Message(), ::testing::Not(HasSubstr(kSecret))) << tc.name;
  }
  fake_.On("POST", "/v1/account_links", {404, R"({"error":{"message":"No such account: 'acct_x'"}})"});
  auto link = MakeClient().CreateExpressAccountLink(Context::Background(), "acct_x", "r", "f");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().Message(), "create account link: No such account: 'acct_x'");
  EXPECT_NE(link.error().Kind(), ErrorKind::kNotFound);  // never a 404 of ours
}

TEST_F(StripeTest, NetworkFailuresAndTimeOutsAreUnavailable) {
  // Nothing is expected to listen on port 1, so the connection is refused at once. This base has
  // no trailing slash, unlike the fixture's.
  stripeutil::Client closed(http_, stripeutil::Keys{kSecret, "", ""}, "http://127.0.0.1:1");
  auto refused = closed.GetAccount(Context::Background(), "acct_1");
  ASSERT_FALSE(refused.ok());
  // The rest of the message is the network layer's wording, so the check stops at the prefix.
  EXPECT_THAT(refused.error().Message(), StartsWith("get account: Get \"http://127.0.0.1:1/v1/accounts/acct_1\": "));
  EXPECT_EQ(refused.error().Kind(), ErrorKind::kUnavailable);

  // The reply would be a valid link, but it comes after 5 s against a 200 ms limit, so a client
  // that ignored its timeout would succeed here.
  fake_.On("POST", "/v1/account_links", {200, R"({"url":"u"})", std::chrono::seconds(5)});
  auto slow = MakeClient(kSecret, std::chrono::milliseconds(200))
                  .CreateExpressAccountLink(Context::Background(), "acct_1", "r", "f");
  ASSERT_FALSE(slow.ok());
  EXPECT_THAT(slow.error().Message(), StartsWith("create account link: Post "));
  EXPECT_EQ(slow.error().Kind(), ErrorKind::kUnavailable);
}

TEST(StripeConfig, AGivenBaseAddressOverridesTheProvidersOnlyWhenNotEmpty) {
  EXPECT_EQ(stripeutil::BaseURL(""), stripeutil::kDefaultBaseURL);
  EXPECT_EQ(stripeutil::BaseURL("http://127.0.0.1:12111"), "http://127.0.0.1:12111");
}

}  // namespace
}  // namespace nq
