// Forwarded feedback envelopes: what decodes, the stored message text and
// the screenshot's bytes.
#include "feedback/inbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nq::feedback {
namespace {

// Feeds JSON envelopes to DecodeEnvelope and checks the fields it fills or the error it returns,
// then checks the text PrefixForwardedMessage builds and the bytes DecodeScreenshot yields.
// Payload supplies the id and time for most decoding cases, so a case spells out just the members
// it is about. The tests share the constant id below, which also ends up in the expected message
// prefix.
const std::string kLocalID = "6f1c2a4e-8b1d-4c5e-9f00-112233445566";

// The argument is pasted in before the closing brace, so it must be empty or begin with a comma.
std::string Payload(const std::string& members) {
  return "{\"local_id\":\"" + kLocalID + "\",\"submitted_at\":\"2026-12-01T10:00:00Z\"" + members + "}";
}

TEST(FeedbackEnvelope, DecodesEveryMember) {
  // The unknown member "extra" does not fail the decode, the unfamiliar feedback_type is kept as
  // sent, and the message keeps its outer spaces. The screenshot stays base64 text at this stage.
  auto e = DecodeEnvelope(Payload(R"(,"feedback_type":"odd-kind","message":"  hi ","user_agent":"UA",)"
                                  R"("console_logs":"c","error_log":"x","screenshot":"AAE=",)"
                                  R"("submitter_username":"kim","submitter_email":"k@example.com","extra":1)"));
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(e->local_id.String(), kLocalID);
  EXPECT_EQ(e->submitted_at.RFC3339(), "2026-12-01T10:00:00Z");
  EXPECT_EQ(e->feedback_type, "odd-kind");
  EXPECT_EQ(e->message, "  hi ");
  EXPECT_EQ(e->user_agent, "UA");
  EXPECT_EQ(e->console_logs, "c");
  EXPECT_EQ(e->error_log, "x");
  EXPECT_EQ(e->screenshot, "AAE=");
  EXPECT_EQ(e->submitter_username, "kim");
  EXPECT_EQ(e->submitter_email, "k@example.com");
}

TEST(FeedbackEnvelope, UndecodableEnvelopesAreUnstorable) {
  for (const std::string& bad : std::vector<std::string>{
           "not json",
           "[1]",
           R"({"local_id":"not-a-uuid","submitted_at":"2026-12-01T10:00:00Z","message":"m"})",
           R"({"local_id":")" + kLocalID + R"(","submitted_at":"yesterday","message":"m"})",
           Payload(R"(,"message":42)"),
           Payload(R"(,"message":"m","screenshot":{})"),
       }) {
    // The first two inputs hold no object; the others are objects with one member of the wrong
    // form or type.
    auto e = DecodeEnvelope(bad);
    // Stops the test here, because error() on the next line is meaningful just for a failed
    // decode.
    ASSERT_FALSE(e.ok()) << bad;
    EXPECT_TRUE(Unstorable(e.error())) << bad << ": " << e.error().Message();
  }
}

TEST(FeedbackEnvelope, PrefixNamesTheSubmitterWhenKnown) {
  struct Case {
    std::string username, email, want_head;
  };
  const std::string tail = "local id " + kLocalID + "]\n\n  the text\n";
  for (const auto& c : std::vector<Case>{
           {"kim", "k@example.com", "[forwarded from local install \u2014 kim <k@example.com> \u2014 "},
           {"kim", "", "[forwarded from local install \u2014 kim \u2014 "},
           {"", "k@example.com", "[forwarded from local install \u2014 k@example.com \u2014 "},
           {"", "", "[forwarded from local install \u2014 "},
       }) {
    Envelope e;
    e.local_id = Uuid::MustParse(kLocalID);
    e.message = "  the text\n";
    e.submitter_username = c.username;
    e.submitter_email = c.email;
    EXPECT_EQ(PrefixForwardedMessage(e), c.want_head + tail) << c.username << "/" << c.email;
  }
}

TEST(FeedbackEnvelope, ScreenshotBytes) {
  struct Case {
    std::string text;
    std::optional<std::vector<uint8_t>> want;
  };
  // A data URL header is optional. A header with nothing after it gives nullopt, not an empty
  // vector.
  for (const auto& c : std::vector<Case>{
           {"iVBORw==", std::vector<uint8_t>{0x89, 'P', 'N', 'G'}},
           {"data:image/png;base64,iVBORw==", std::vector<uint8_t>{0x89, 'P', 'N', 'G'}},
           {"data:image/png;base64,not base64!", std::nullopt},
           {"iVBORw", std::nullopt},  // unpadded is not standard base64
           {"data:image/png;base64,", std::nullopt},
       }) {
    EXPECT_EQ(DecodeScreenshot(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace nq::feedback
