// The public contact form against the real nqdb and a fake mail API: the
// validation table, the robots' trap, the rendered mail, and e-mail switched off.
#include "../clients/fake_server.h"
#include "e2e_session.h"

#include <nlohmann/json.hpp>

namespace nq::e2e {
namespace {

using nlohmann::json;

class ContactE2E : public BackendTest {};

TEST_P(ContactE2E, ValidationTrapAndDelivery) {
  // The fake must exist before the server, because its address goes into the server's environment;
  // declared first, it also outlives the server.
  nq::testing::FakeServer mail;
  mail.On("POST", "/emails", {200, R"({"id":"msg_1"})"});
  BackendServer s(GetParam(), {"--test"}, {{"NQDB_RESEND_BASE_URL", mail.Base()}});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const probe::Headers json_body = {{"Content-Type", "application/json"}};
  // Each post from an address of its own: the contact limiter admits five an
  // hour per address.
  uint32_t next_source = 0x7f000002;  // 127.0.0.2
  auto post = [&](const std::string& body) {
    return probe::Fetch(s.port(), "POST", "/api/v1/contact/", json_body, body, std::chrono::seconds(20), next_source++);
  };

  // E-mail off: a valid submission cannot be relayed.
  probe::Reply r = post(R"({"type":"newsletter","email":"a@example.com"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(ErrorText(r), "contact endpoint not configured");

  const probe::Headers admin = SignIn(s);
  // The key is set on the running server, so the same process that just answered 503 must be able
  // to send from here on.
  ASSERT_EQ(s.Do("PUT", "/api/v1/admin/config/", admin, R"({"resend_api_key":"re_test"})").status, 200);

  // The members only, without the braces; the final post adds them.
  const std::string ok_contact = R"("type":"contact","name":"Ann","email":"ann@example.com","message":"hi")";
  // An empty error means that the reply's text is not checked. Some rows pin the order of the
  // checks: 201 spaces are reported as too long although they are also blank, and a filled website
  // field wins over the bogus type.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "invalid json"},
      {"{", 400, "invalid json"},
      {R"({"type":"contact","x":1})", 400, "invalid json"},
      {R"({"type":"newsletter","email":"a@example.com"} [])", 400, "invalid json"},
      {R"({"type":"Newsletter","email":"a@example.com"})", 400, "invalid type"},
      {R"({"type":"newsletter","email":"not an address"})", 400, "invalid email"},
      {R"({"type":"newsletter","email":")" + std::string(310, 'a') + R"(@example.com"})", 400, "invalid email"},
      {R"({"type":"contact","name":")" + std::string(201, ' ') + R"(","email":"a@example.com","message":"m"})", 400,
       "field too long"},
      {R"({"type":"contact","name":"A","email":"a@example.com","message":")" + std::string(5001, 'm') + R"("})", 400,
       "field too long"},
      {R"({"type":"contact","name":"   ","email":"a@example.com","message":"m"})", 400,
       "name and message are required"},
      {R"({"website":"http://spam","type":"bogus"})", 200, ""},  // the trap comes first
  };
  for (const auto& tc : cases) {
    r = post(tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body.substr(0, 80) << " " << r.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(ErrorText(r), tc.error) << tc.body.substr(0, 80);
    }
  }
  // Nothing was sent for any row, including the trap's, which answers 200 just like a real
  // delivery.
  EXPECT_TRUE(mail.Requests().empty());

  // Spaces around the type are tolerated, while the table above shows that its case is not.
  r = post(R"({"type":" newsletter ","email":"Ann Lee <ann@example.com>"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), (json{{"ok", true}}));
  // The message is close to the limit but valid: "line one", a line break and "line two " make 18
  // characters, and 4970 more give 4988.
  r = post(R"({"type":"contact","name":"<b>Tom & Co</b>","email":"tom@example.com","interest":"",)"
           R"("message":"line one\nline two )" + std::string(4970, 'x') + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;

  auto seen = mail.Requests();
  // Exactly the two accepted posts, in the order in which they were made.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "Bearer re_test");
  json news = json::parse(seen[0].body);
  // Only the bare address is used for replies; the display name is dropped, and the next check but
  // one makes sure that it does not reach the text either.
  EXPECT_EQ(news["reply_to"], "ann@example.com");
  EXPECT_EQ(news["subject"], "[Norquill] Newsletter subscription \u00b7 ann@example.com");
  EXPECT_EQ(news["html"].get<std::string>().find("Ann Lee"), std::string::npos);
  json contact = json::parse(seen[1].body);
  // The interest was sent empty and the subject reads General Inquiry. The name is HTML-escaped
  // here too, not just in the body.
  EXPECT_EQ(contact["subject"], "[Norquill] General Inquiry \u2014 &lt;b&gt;Tom &amp; Co&lt;/b&gt;");
  const std::string html = contact["html"];
  // The line break has become a tag while the visitor's own markup has not survived as one, so
  // escaping must come before the breaks are inserted.
  EXPECT_NE(html.find("line one<br>line two"), std::string::npos);
  EXPECT_EQ(html.find("<b>Tom"), std::string::npos);
  EXPECT_NE(html.find("(not provided)"), std::string::npos);

  // The provider refusing the message.
  mail.On("POST", "/emails", {500, R"({"message":"down"})"});
  r = post("{" + ok_contact + "}");
  // A provider that fails gives 502, as opposed to the 503 for mail that is not set up.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(ErrorText(r), "could not deliver message");
}

INSTANTIATE_TEST_SUITE_P(Backends, ContactE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
