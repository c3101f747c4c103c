// The Resend-backed sender against a fake Resend server on loopback, and the
// choice of sender by Resolve.
#include "accounts/email/sender.h"
#include "core/http_client.h"
#include "core/linelog.h"
#include "email/fake_resend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace nq::email {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeResendTest;
using testing::Recorded;

// Collecting the names lets a test compare the whole set of fields, so an unexpected extra one
// fails as surely as a missing one.
std::vector<std::string> Keys(const nlohmann::json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

class SenderTest : public FakeResendTest {
 protected:
  net::HttpClient http_;
  Context ctx_ = Context::Background();
};

TEST_F(SenderTest, EachMessageIsOneSendRequestWithExactlyTheseFields) {
  // The base address ends in a slash on purpose: the recorded path must still be "/emails" and not
  // "//emails".
  Client c(http_, "re_test_key", BaseURL() + "/");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the call
  // succeeded.
  ASSERT_FALSE(c.SendInvite(ctx_, "bob@example.com", "researcher", "https://nq.example/invite/?token=t"));
  ASSERT_FALSE(c.SendPasswordReset(ctx_, "bob@example.com", "https://nq.example/reset-password?token=t"));
  ASSERT_FALSE(c.SendReconciliationAlert(ctx_, "ops@example.com", 2, {{"transfer-ok-debit-failed", 2}},
                                         "https://nq.example/admin/reconciliation/"));
  ASSERT_FALSE(c.SendNotification(ctx_, "bob@example.com", "Hello", "<p>body</p>", ""));

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Same order as the four calls above, since the loop pairs them by index. Index 2 is the alert,
  // the one message that goes to the ops address.
  const char* subjects[] = {"Welcome to the Norquill Exchange", "Reset your NQ password",
                            "[NQ] 2 unresolved payout drift rows", "Hello"};
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(subjects[i]);
    const Recorded& r = reqs[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/emails");
    EXPECT_EQ(r.authorization, "Bearer re_test_key");
    EXPECT_EQ(r.content_type, "application/json");
    ASSERT_TRUE(r.body.is_object());
    // The order of the fields is free, but the set is closed: the empty reply address of the
    // notification must not show up as a "reply_to" field.
    EXPECT_THAT(Keys(r.body), ::testing::UnorderedElementsAre("from", "to", "subject", "html"));
    EXPECT_EQ(r.body["from"], kFrom);
    // "to" is an array even for a single recipient.
    EXPECT_EQ(r.body["to"], nlohmann::json::array({i == 2 ? "ops@example.com" : "bob@example.com"}));
    EXPECT_EQ(r.body["subject"], subjects[i]);
  }
  EXPECT_EQ(reqs[3].body["html"], "<p>body</p>");  // a notification's body goes out unchanged
  EXPECT_THAT(reqs[0].body["html"].get<std::string>(), HasSubstr("You're invited to Norquill Exchange"));
}

TEST_F(SenderTest, NotificationReplyToOnlyWhenGiven) {
  Client c(http_, "k", BaseURL());
  ASSERT_FALSE(c.SendNotification(ctx_, "a@example.com", "S", "<b>x</b>", "owner@example.com"));
  ASSERT_FALSE(c.SendNotification(ctx_, "a@example.com", "S", "<b>x</b>", ""));
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body["reply_to"], "owner@example.com");
  EXPECT_FALSE(reqs[1].body.contains("reply_to"));
}

TEST_F(SenderTest, RefusalIsTheClientsErrorWithoutTheKey) {
  // For a JSON refusal the message is put together from the status, "name" and "message"; the
  // plain-text answer further down is quoted as it is.
  Answer(422, R"({"statusCode":422,"name":"validation_error","message":"Invalid `to` field."})");
  Client c(http_, "re_secret_value", BaseURL());
  Error e = c.SendPasswordReset(ctx_, "not-an-address", "https://nq.example/r");
  ASSERT_TRUE(e);
  // As gives a null pointer when the error is of another kind, so callers can tell a refusal by
  // the API, with its status, from other failures.
  const ResendError* re = e.As<ResendError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Status(), 422);
  EXPECT_EQ(e.Message(), "resend: status 422: validation_error: Invalid `to` field.");

  Answer(500, "upstream exploded");
  e = c.SendInvite(ctx_, "a@example.com", "admin", "https://nq.example/i");
  EXPECT_EQ(e.Message(), "resend: status 500: upstream exploded");

  // The 500 set above is still in force, so the status query fails as well and its error can be
  // searched for the key.
  Result<std::string> st = c.GetEmailStatus(ctx_, "abc");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), Not(HasSubstr("re_secret_value")));
}

TEST_F(SenderTest, UnreachableServerIsAnError) {
  // Nothing is expected to listen on port 1, so the connection itself fails. The error then has
  // the "resend: send: " prefix and no HTTP status.
  Client c(http_, "k", "http://127.0.0.1:1");
  Error e = c.SendNotification(ctx_, "a@example.com", "S", "B", "");
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Message(), HasSubstr("resend: send: "));
}

TEST_F(SenderTest, StatusIsTheLastEventOfTheMessage) {
  // The id contains "/" and "?", which would split the path or begin a query if it were pasted in
  // unescaped. Expected on the wire are %2F and %3F.
  Answer(200, R"({"object":"email","id":"m/1?x","last_event":"delivered"})");
  Client c(http_, "k", BaseURL());
  auto st = c.GetEmailStatus(ctx_, "m/1?x");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(*st, "delivered");
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].authorization, "Bearer k");
  EXPECT_EQ(reqs[0].path, "/emails/m%2F1%3Fx");  // the id stays one path segment

  EXPECT_FALSE(c.GetEmailStatus(ctx_, "").ok());  // never the list of all messages
  // The count is still 1, so the empty id was refused before a request went out.
  EXPECT_EQ(Requests().size(), 1u);
}

// ---- Resolve

class ResolveTest : public FakeResendTest {
 protected:
  void SetUp() override {
    // The server is started first and the writer installed afterwards, so what is logged during
    // the start does not get into log_; LogLines counts its lines exactly.
    FakeResendTest::SetUp();
    linelog::SetWriter([this](std::string_view line) {
      std::lock_guard lk(log_mu_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The writer's lambda holds this fixture's address, so it is removed before anything is torn
    // down; a late log line would otherwise reach a destroyed object.
    linelog::SetWriter(nullptr);
    FakeResendTest::TearDown();
  }
  std::vector<std::string> Log() {
    std::lock_guard lk(log_mu_);
    return log_;
  }
  // The key the sender authenticates with, seen by the fake server.
  std::string KeyOf(const Sender& s) {
    // Comparing the count before and after shows that the call made exactly one request. If it did
    // not, the placeholder returned fails the caller's comparison, and no older request's key is
    // mistaken for the new one.
    size_t before = Requests().size();
    EXPECT_FALSE(s.SendNotification(Context::Background(), "a@example.com", "S", "B", ""));
    auto reqs = Requests();
    if (reqs.size() != before + 1) return "<no request>";
    return reqs.back().authorization.substr(std::string("Bearer ").size());
  }

  net::HttpClient http_;
  // Guards log_, because the writer may be called from a server thread while the test reads the
  // lines.
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(ResolveTest, RecordKeyThenStartupSenderThenNone) {
  struct Case {
    const char* name;
    const char* startup_key;  // null: Init never called (local deployment)
    Result<std::string> record_key;
    const char* want_key;  // null: no sender
  };
  // The record's key comes first, then the start-up key, then no sender. An unreadable record
  // counts as one without a key: with "re_start" given at start-up that key is used, with "" the
  // result is null. A null start-up key skips Init altogether, while "" calls it with nothing to
  // set up; both leave no start-up sender.
  const Case cases[] = {
      {"record key, none at start", nullptr, std::string("re_record"), "re_record"},
      {"record key wins over the start-up key", "re_start", std::string("re_record"), "re_record"},
      {"neither", "", std::string(), nullptr},
      {"neither, local", nullptr, std::string(), nullptr},
      {"start-up key, none in the record", "re_start", std::string(), "re_start"},
      {"record unreadable", "re_start", NewError("database is locked"), "re_start"},
      {"record unreadable, no start-up key", "", NewError("database is locked"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader holds c by reference, which is fine because the mailer lives no longer than this
    // pass of the loop.
    Mailer m(http_, BaseURL(), [&c](const Context&) { return c.record_key; });
    if (c.startup_key) m.Init(c.startup_key);
    auto s = m.Resolve(Context::Background());
    if (!c.want_key) {
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(KeyOf(*s), c.want_key);
  }
}

TEST_F(ResolveTest, LogLines) {
  Mailer off(http_, BaseURL(), [](const Context&) { return Result<std::string>(std::string()); });
  off.Init("");
  Mailer on(http_, BaseURL(), [](const Context&) { return Result<std::string>(NewError("no such table")); });
  on.Init("re_start");
  on.Init("re_other");  // only the first call counts
  auto s1 = on.Resolve(Context::Background());
  auto s2 = on.Resolve(Context::Background());
  ASSERT_NE(s1, nullptr);
  // Equal pointers show that the fallback hands out one shared sender instead of building a new
  // one for each call.
  EXPECT_EQ(s1, s2);  // the start-up sender itself
  EXPECT_EQ(KeyOf(*s1), "re_start");

  auto log = Log();
  // One line from each mailer's first Init and one from each of the two Resolve calls make 1 + 1 +
  // 2 = 4. The second Init is silent, and the failed look-up is reported on every Resolve, not
  // just once.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_THAT(log[0], HasSubstr("[WARN] [email] no Resend API key configured -- email sending disabled"));
  EXPECT_THAT(log[1], HasSubstr("[INFO] [email] Resend email client initialised"));
  for (int i : {2, 3}) {
    EXPECT_THAT(log[i], HasSubstr("[WARN] [email] resolve: platform config lookup failed (no such table) "
                                  "\xe2\x80\x94 falling back to env-var key"));
  }
}

TEST(ResendKeyFromRecord, TakesTheKeyOrTheReadError) {
  // A local type will do, because the helper takes any record with a member of this name and does
  // not depend on the real configuration type.
  struct Record {
    std::string ResendAPIKey;
  };
  using Reader = std::function<Result<std::shared_ptr<Record>>(const Context&)>;
  Reader ok = [](const Context&) { return Result<std::shared_ptr<Record>>(std::make_shared<Record>(Record{"re_k"})); };
  Reader bad = [](const Context&) { return Result<std::shared_ptr<Record>>(NewError("no such table")); };
  // The helper returns a function and reads nothing by itself; the record is fetched when that
  // function is called with a context. A read error comes out unchanged, which is what lets
  // Resolve log its text.
  EXPECT_EQ(ResendKeyFromRecord(ok)(Context::Background()).value(), "re_k");
  EXPECT_EQ(ResendKeyFromRecord(bad)(Context::Background()).error().Message(), "no such table");
}

TEST(ResendBaseURL, AGivenAddressOverridesTheDefault) {
  // Empty means "not given" and selects the public API; any other value here is returned as it
  // stands, which is how a local fake can take its place.
  EXPECT_EQ(ResendBaseURL(""), "https://api.resend.com");
  EXPECT_EQ(ResendBaseURL("http://127.0.0.1:9999"), "http://127.0.0.1:9999");
}

}  // namespace
}  // namespace nq::email
