// The error-report webhook writing feedback rows, on each database backend.
#include "core/services.h"
#include "data/data_fixture.h"
#include "data/gen/feedback.h"
#include "data/gen/platform_config.h"
#include "api/error_reports/sentry_webhook.h"
#include "routes_server.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace nq::routes::testing {

// The handlers under test are the sentry area's.
using namespace nq::sentry;
namespace {

// Gives the HMAC-SHA256 of the body as lower-case hex, two digits per byte, so the 32 bytes that
// HMAC reports in n become 64 characters. The zero padding matters: a byte of 0x0a has to be
// written "0a".
std::string Sign(const std::string& secret, const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &n);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", mac[i]);
  return hex;
}

class SentryWebhookTest : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    // The base SetUp may skip or fail fatally, and neither stops this function by itself. The
    // server then stays null, which the reset in TearDown accepts.
    if (IsSkipped() || HasFatalFailure()) return;
    server = std::make_unique<TestServer>();
    Services s;
    s.db = &client_;
    // Reads secret and config_down anew at every call, so a test can change the configuration
    // while the server is running. It captures the fixture itself, so the server must not outlive
    // it.
    s.platform_config = [this](const Context&) -> Result<std::shared_ptr<data::PlatformConfig>> {
      std::lock_guard lk(mu);
      if (config_down) return NewError("database is locked");
      auto cfg = std::make_shared<data::PlatformConfig>();
      cfg->SentryWebhookSecret = secret;
      return cfg;
    };
    RegisterSentryWebhook(server->app(), s);
    server->Start();
  }
  void TearDown() override {
    // The server goes first because its handlers were given a pointer to client_, which belongs to
    // the base fixture.
    server.reset();
    DataTest::TearDown();
  }

  // An empty signature argument means "sign with the current secret", so this helper cannot send
  // an empty signature header.
  Reply Call(const std::string& resource, const std::string& body, std::string signature = "") {
    if (signature.empty()) signature = Sign(secret, body);
    return server->Do("POST", "/sentry/webhook",
                      {{"Sentry-Hook-Resource", resource}, {"Sentry-Hook-Signature", signature},
                       {"Content-Type", "application/json"}},
                      body);
  }
  int64_t Rows() { return client_.Feedback().Query().Count(ctx_).value(); }
  // With exceptions turned off, a body that is not JSON parses to a discarded value, and comparing
  // it with an expected object fails the check instead of throwing.
  static nlohmann::json Json(const Reply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

  // Guards secret and config_down between the test body and the config callback.
  std::mutex mu;
  std::string secret = "hook-secret";
  bool config_down = false;
  std::unique_ptr<TestServer> server;
};

const std::string kIssue = R"({"action":"created","data":{"issue":{"id":"77","title":"KeyError: 'x'","level":"",
  "shortId":"NQ-3","project":{"slug":"backend"},"permalink":"https://s/i/77"}}})";

TEST_P(SentryWebhookTest, RefusesUnconfiguredUnsignedAndUnreadableCalls) {
  {
    std::lock_guard lk(mu);
    secret.clear();
  }
  // Sent without Call, which would sign with the secret just cleared. The signature matches the
  // former secret and the answer is still 404.
  Reply r = server->Do("POST", "/sentry/webhook",
                       {{"Sentry-Hook-Resource", "issue"}, {"Sentry-Hook-Signature", Sign("hook-secret", kIssue)}},
                       kIssue);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Json(r), nlohmann::json({{"error", "sentry webhook not configured"}}));
  {
    std::lock_guard lk(mu);
    secret = "hook-secret";
    config_down = true;
  }
  r = Call("issue", kIssue);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Json(r), nlohmann::json({{"error", "config unavailable"}}));
  {
    std::lock_guard lk(mu);
    config_down = false;
  }
  // The signature has the right form and length but comes from another key, so only its value can
  // be the reason for the 401.
  r = Call("issue", kIssue, Sign("another-secret", kIssue));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Json(r), nlohmann::json({{"error", "invalid signature"}}));

  r = Call("installation", "{\"action\":\"created\"}");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(Json(r), nlohmann::json({{"status", "ignored"}, {"resource", "installation"}}));

  r = Call("issue", R"({"data":{"issue":{"title":"no id"}}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json(r), nlohmann::json({{"error", "issue payload missing id"}}));
  // The id is present this time, and the payload is still refused as undecodable. rfind with
  // position 0 tests for a prefix, leaving the decoder's own wording free.
  r = Call("issue", R"({"data":{"issue":{"id":"1","count":3}}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json(r)["error"].get<std::string>().rfind("decode issue payload: ", 0), 0u);
  EXPECT_EQ(Rows(), 0);
}

TEST_P(SentryWebhookTest, SameReportUpdatesItsRowAndKeepsItsStatus) {
  // An upper-case signature with a space after it must be accepted like the plain lower-case one.
  std::string upper = Sign(secret, kIssue);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Reply first = Call("issue", kIssue, upper + " ");
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(Json(first)["status"], "created");
  std::string id = Json(first)["id"];

  auto row = client_.Feedback().Get(ctx_, Uuid::MustParse(id)).value();
  // The payload's level is empty, yet the message is expected to begin with "[error]".
  EXPECT_EQ(row->Message, "[error] KeyError: 'x'\nproject: backend · issue: NQ-3 · action: created");
  EXPECT_EQ(row->FeedbackType, "bug");
  EXPECT_EQ(row->Status, "open");
  EXPECT_EQ(row->ExternalSource, "sentry");
  EXPECT_EQ(row->ExternalID, "issue:77");
  EXPECT_EQ(row->ExternalURL, "https://s/i/77");
  EXPECT_EQ(row->TLP, "white");
  EXPECT_FALSE(row->FkFeedbackUser());

  // An operator closes it; the same issue comes again with news.
  client_.Feedback().UpdateOne(row).SetStatus("closed").Save(ctx_).value();
  std::string again = kIssue;
  // 18 is the length of the replaced text, quotes and colon included. Only the action changes; the
  // issue id stays 77, and Call signs the new body afresh.
  again.replace(again.find("\"action\":\"created\""), 18, "\"action\":\"resolved\"");
  Reply second = Call("issue", again);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(Json(second), nlohmann::json({{"id", id}, {"status", "updated"}}));
  row = client_.Feedback().Get(ctx_, Uuid::MustParse(id)).value();
  // The message follows the new action while the operator's "closed" survives, so an update must
  // not write the initial "open" again.
  EXPECT_EQ(row->Message, "[error] KeyError: 'x'\nproject: backend · issue: NQ-3 · action: resolved");
  EXPECT_EQ(row->Status, "closed");
  EXPECT_EQ(Rows(), 1);

  // Another resource with its own id makes a second row. Its message has no second line, as the
  // payload names no project or issue.
  Reply metric = Call("metric_alert", R"({"data":{"metric_alert":{"id":"5","alert_rule":{"name":"p95"}}}})");
  ASSERT_EQ(metric.status, 201);
  auto m = client_.Feedback().Get(ctx_, Uuid::MustParse(Json(metric)["id"].get<std::string>())).value();
  EXPECT_EQ(m->Message, "[metric] p95");
  EXPECT_EQ(m->FeedbackType, "general");
  EXPECT_EQ(Rows(), 2);
}

NQ_DATA_BACKENDS(SentryWebhookTest);

}  // namespace
}  // namespace nq::routes::testing
