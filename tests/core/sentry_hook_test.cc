// The error-report webhook's signature check and payload translation.
#include "core/sentry_hook.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

namespace nq::sentryhook {
namespace {

// Computes the HMAC-SHA256 of the body as hex directly with OpenSSL, so the expected signature
// does not depend on the code under test. HMAC sets n to 32, which gives 64 digits.
std::string Sign(const std::string& secret, const std::string& body, bool upper = false) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &n);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += upper ? fmt::format("{:02X}", mac[i]) : fmt::format("{:02x}", mac[i]);
  return hex;
}

TEST(SentryHookSignature, Verify) {
  const std::string body = R"({"action":"created"})";
  const std::string good = Sign("s3cret", body);
  // An empty Error means that the signature was accepted. The next check shows that upper-case
  // digits and surrounding whitespace are tolerated.
  EXPECT_FALSE(VerifySignature("s3cret", good, body));
  EXPECT_FALSE(VerifySignature("s3cret", " " + Sign("s3cret", body, true) + " \n", body));
  // Each case alters one input. The "zz" prefix keeps the length at 64 so that the digits
  // themselves are at fault, dropping one character leaves an odd 63, and 32 characters are valid
  // hex for just half a digest.
  struct Case {
    const char* name;
    std::string secret, header, body;
  } refused[] = {
      {"other secret", "s3cret", Sign("other", body), body},
      {"other body", "s3cret", good, body + " "},
      {"empty secret", "", good, body},
      {"empty header", "s3cret", "", body},
      {"not hex", "s3cret", "zz" + good.substr(2), body},
      {"odd length", "s3cret", good.substr(1), body},
      {"truncated", "s3cret", good.substr(0, 32), body},
  };
  for (const auto& c : refused) {
    Error e = VerifySignature(c.secret, c.header, c.body);
    ASSERT_TRUE(e) << c.name;
    // Every refusal gives the same message, so the caller cannot tell which check failed.
    EXPECT_EQ(e.Message(), "sentryhook: invalid signature") << c.name;
  }
}

TEST(SentryHookTranslate, Issue) {
  auto t = Translate("issue", R"({"action":"created","data":{"issue":{
      "id":"99","title":"NullPointer in X","level":"","shortId":"NQ-7",
      "project":{"slug":"backend"},"permalink":"","url":"https://s/issues/99",
      "metadata":{"type":"ValueError","n":1000000,"ok":true,"nil":null},"count":"12"}}})");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // An empty level becomes "error". Project, short id and action share the second line.
  EXPECT_EQ(t->Message, "[error] NullPointer in X\nproject: backend · issue: NQ-7 · action: created");
  // Metadata keys are sorted, not kept in payload order. Numbers use the short form, so 1000000
  // prints as 1e+06, and null prints as <nil>.
  EXPECT_EQ(t->ConsoleLogs, "metadata:\n  n: 1e+06\n  nil: <nil>\n  ok: true\n  type: ValueError\ncount: 12\n");
  EXPECT_EQ(t->FeedbackType, "bug");
  EXPECT_EQ(t->ExternalSource, "sentry");
  EXPECT_EQ(t->ExternalID, "issue:99");
  // The permalink is empty, so the url field is used; the second payload has a permalink, and that
  // is taken.
  EXPECT_EQ(t->ExternalURL, "https://s/issues/99");
  EXPECT_EQ(t->ErrorLog, "");

  auto culprit = Translate("issue", R"({"data":{"issue":{"id":"1","title":"T","level":"WARNING",
      "culprit":"app.views in get","permalink":"https://p/1"}}})");
  ASSERT_TRUE(culprit.ok());
  // The level is put in lower case. With no project, short id or action, the details line is left
  // out and the culprit follows the title directly.
  EXPECT_EQ(culprit->Message, "[warning] T\napp.views in get");
  EXPECT_EQ(culprit->ExternalURL, "https://p/1");
  // With neither metadata nor a count, the section is empty, without bare headings.
  EXPECT_EQ(culprit->ConsoleLogs, "");
}

TEST(SentryHookTranslate, EventAlert) {
  // The payload mixes usable values with gaps: an empty title, an empty category, a one-element
  // header and a one-element tag. Translation has to fill or skip these without refusing the
  // event.
  const char* body = R"({"data":{"triggered_rule":"High error rate","event":{
      "event_id":"ev1","title":"","message":"Boom","level":"Error","culprit":"handler",
      "web_url":"","url":"https://s/ev1",
      "exception":{"values":[{"type":"RuntimeError","value":"bad","stacktrace":{"frames":[
         {"filename":"lib.py","function":"inner","lineno":10,"colno":2,"in_app":false},
         {"filename":"app.py","function":"outer","lineno":20,"colno":4,"in_app":true}]}}]},
      "breadcrumbs":{"values":[{"type":"http","category":"","level":"info","message":"GET /x","timestamp":1.5,"data":{}},
                               {"type":"default","category":"console","level":"warning","message":"careful"}]},
      "request":{"url":"https://app/x","method":"POST","headers":[["Accept","*/*"],["user-agent","Mozilla/5.0"],["bad"]]},
      "tags":[["env","prod"],["odd"],["k","v"]]}}})";
  // Both resource names give identical results, down to the "event:" prefix of the external id.
  for (const char* resource : {"event_alert", "event"}) {
    auto t = Translate(resource, body);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    // The empty title gives way to the message. Rule, culprit and request then follow on lines of
    // their own.
    EXPECT_EQ(t->Message, "[error] Boom\nrule: High error rate\nhandler\nrequest: POST https://app/x");
    EXPECT_EQ(t->UserAgent, "Mozilla/5.0");
    // Frames come out in the reverse of payload order, and the arrow marks those flagged in_app.
    EXPECT_EQ(t->ErrorLog,
              "RuntimeError: bad\n→ at outer (app.py:20:4)\n  at inner (lib.py:10:2)\n");
    // The first breadcrumb has an empty category and falls back to its type, http; the second
    // shows its category, console. The malformed tag "odd" is dropped while its neighbours stay.
    EXPECT_EQ(t->ConsoleLogs,
              "breadcrumbs:\n  [INFO] http: GET /x\n  [WARNING] console: careful\ntags:\n  env=prod\n  k=v\n");
    EXPECT_EQ(t->ExternalID, "event:ev1");
    EXPECT_EQ(t->ExternalURL, "https://s/ev1");
    EXPECT_EQ(t->FeedbackType, "bug");
  }
}

TEST(SentryHookTranslate, MetricAlert) {
  // Without a title or description, the alert rule's name supplies the heading. Metric alerts are
  // filed as "general", whereas issues and events are filed as "bug".
  auto only_rule = Translate("metric_alert", R"({"data":{"metric_alert":{"id":"m1","status":2,
      "alert_rule":{"id":"r","name":"p95 latency"}},"web_url":"https://s/m1"}})");
  ASSERT_TRUE(only_rule.ok()) << only_rule.error().Message();
  EXPECT_EQ(only_rule->Message, "[metric] p95 latency");
  EXPECT_EQ(only_rule->FeedbackType, "general");
  EXPECT_EQ(only_rule->ExternalID, "metric_alert:m1");
  EXPECT_EQ(only_rule->ExternalURL, "https://s/m1");

  auto described = Translate("metric_alert", R"({"data":{"metric_alert":{"id":"m2","title":"T"},
      "description_title":"Latency high","description_text":"p95 above 2s"}})");
  ASSERT_TRUE(described.ok());
  // The description title wins over the alert's own title "T", and the description text becomes
  // the second line.
  EXPECT_EQ(described->Message, "[metric] Latency high\np95 above 2s");
}

TEST(SentryHookTranslate, Refusals) {
  // Resource names are case-sensitive, so "Issue" is unsupported. Fields of the wrong JSON type
  // are refused and not converted: a numeric count, a fractional line number, a numeric tag value
  // and a textual status. Errors for "event" are worded as event_alert.
  struct Case {
    const char* resource;
    const char* body;
    const char* error;  // prefix of the message
  } cases[] = {
      {"installation", "{}", "sentryhook: unsupported resource: \"installation\""},
      {"Issue", "{}", "sentryhook: unsupported resource: \"Issue\""},
      {"issue", R"({"data":{"issue":{"title":"x"}}})", "issue payload missing id"},
      {"issue", R"({"data":{"issue":{"id":"1","count":12}}})", "decode issue payload: "},
      {"issue", "not json", "decode issue payload: "},
      {"issue", "[]", "decode issue payload: "},
      {"event_alert", R"({"data":{"event":{"title":"x"}}})", "event_alert payload missing event_id"},
      {"event_alert", R"({"data":{"event":{"event_id":"e","exception":{"values":[{"stacktrace":{"frames":[{"lineno":1.5}]}}]}}}})",
       "decode event_alert payload: "},
      {"event", R"({"data":{"event":{"event_id":"e","tags":[["a",1]]}}})", "decode event_alert payload: "},
      {"metric_alert", R"({"data":{"metric_alert":{"title":"x"}}})", "metric_alert payload missing id"},
      {"metric_alert", R"({"data":{"metric_alert":{"id":"1","status":"firing"}}})", "decode metric_alert payload: "},
  };
  for (const auto& c : cases) {
    auto t = Translate(c.resource, c.body);
    ASSERT_FALSE(t.ok()) << c.resource << " " << c.body;
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    // Decode errors continue with further detail that is not compared.
    EXPECT_EQ(t.error().Message().rfind(c.error, 0), 0u) << t.error().Message();
  }
  // Callers can recognise an unsupported resource by error identity instead of its text; a
  // supported resource with an incomplete payload must not match.
  EXPECT_TRUE(Translate("installation", "{}").error().Is(ErrUnsupportedResource()));
  EXPECT_FALSE(Translate("issue", "{}").error().Is(ErrUnsupportedResource()));
}

}  // namespace
}  // namespace nq::sentryhook
