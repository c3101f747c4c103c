// The rules of reports that need no database or network: the envelope's
// members, the screenshot text, the windows and pages, the issue's title and
// Markdown body, and the proxies' header, address and path rules.
#include "data/gen/feedback.h"
#include "data/gen/user.h"
#include "feedback/forward.h"
#include "feedback/reports.h"
#include "feedback/triage.h"
#include "proxy/proxy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nq::feedback {
namespace {

// Compares the strings, numbers and verdicts of the report and proxy helpers with literal
// expectations. The envelope test encodes, parses and decodes the same report; the issue tests
// start from the record Report() builds and then alter its members; the proxy tests run lists of
// headers, URLs and paths through free functions. No fixture is shared, so a test can be read and
// changed without the others.
TEST(FeedbackReports, EnvelopeLeavesEmptyOptionalMembersOut) {
  Envelope e;
  e.local_id = Uuid::MustParse("00000000-0000-4000-8000-000000000001");
  e.submitted_at = Time::ParseRFC3339("2026-03-01T10:00:00.25Z").value();
  e.feedback_type = "bug";
  e.message = "";
  // The empty message is still written, while the unset optional members are left out. The
  // fraction .25 of the time survives.
  EXPECT_EQ(EncodeEnvelope(e),
            R"({"local_id":"00000000-0000-4000-8000-000000000001","submitted_at":"2026-03-01T10:00:00.25Z",)"
            R"("feedback_type":"bug","message":""})");
  e.screenshot = "data:image/png;base64,AA==";
  e.submitter_email = "a@b";
  // ordered_json keeps members in the order they were written; the plain json type sorts its keys
  // and would hide a change of order.
  const auto j = nlohmann::ordered_json::parse(EncodeEnvelope(e));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"local_id", "submitted_at", "feedback_type", "message", "screenshot",
                                            "submitter_email"}));
  // The inbox reads back what is sent.
  auto back = DecodeEnvelope(EncodeEnvelope(e));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->screenshot, e.screenshot);
  // The envelope travels as a string inside another object, so its quotes and backslashes are
  // escaped a second time: \" turns into \\\". An empty public URL is written, not left out.
  EXPECT_EQ(WrapperBody(R"({"a":"\"x\""})", ""), R"({"payload":"{\"a\":\"\\\"x\\\"\"}","sender_public_url":""})");
}

TEST(FeedbackReports, ScreenshotTextSkipsTheHeaderAndLineBreaks) {
  // "aGVs" is "hel" and "bG8=" is "lo"; the text decodes as one once the line break between them
  // is dropped.
  EXPECT_EQ(DecodeScreenshotText("data:image/png;base64,aGVs\r\nbG8=").value(), (data::Bytes{'h', 'e', 'l', 'l', 'o'}));
  // An empty payload is a success with no bytes here, unlike DecodeScreenshot, which answers
  // nullopt for one.
  EXPECT_EQ(DecodeScreenshotText("data:,").value(), data::Bytes{});
  EXPECT_FALSE(DecodeScreenshotText("aGVsbG8").ok());
  EXPECT_FALSE(DecodeScreenshotText("a,b,c=").ok());  // only the first comma ends the header
}

TEST(FeedbackReports, WindowsAndPages) {
  // Text that is not a positive whole number, such as "1x", falls back to 60, while a number that
  // is too large is cut to 600.
  for (const auto& [text, want] : std::vector<std::pair<std::string, int>>{
           {"", 60}, {"0", 60}, {"-5", 60}, {"x", 60}, {"1x", 60}, {"1", 1}, {"600", 600}, {"601", 600}}) {
    EXPECT_EQ(ErrorWindow(text), want) << text;
  }
  // A size over 100 is replaced by the default and not cut: "101" gives 25. Page and size are
  // judged apart, so a bad page "x" still leaves size 1 in force.
  for (const auto& [page, size, want_page, want_size] : std::vector<std::tuple<std::string, std::string, int, int>>{
           {"", "", 1, 25}, {"0", "0", 1, 25}, {"-3", "101", 1, 25}, {"2", "100", 2, 100}, {"x", "1", 1, 1}}) {
    const Page p = PageOf(page, size);
    EXPECT_EQ(p.page, want_page) << page;
    EXPECT_EQ(p.size, want_size) << size;
  }
}

data::Feedback Report() {
  data::Feedback f;
  f.ID = Uuid::MustParse("00000000-0000-4000-8000-0000000000aa");
  f.FeedbackType = "bug";
  f.Message = "it broke";
  // The fraction and the offset are there for the body test: 10:00:07.75+02:00 is printed as
  // 10:00:07+02:00, with the fraction dropped and the offset kept.
  f.CreatedAt = Time::ParseRFC3339("2026-03-01T10:00:07.75+02:00").value();
  return f;
}

TEST(FeedbackIssue, TitleCutsTheMessageAtSixtyBytes) {
  data::Feedback f = Report();
  // A given title is trimmed and used without the type in front. One made of white space counts as
  // not given and falls back to the type and message.
  EXPECT_EQ(IssueTitle(f, "  Given  "), "Given");
  EXPECT_EQ(IssueTitle(f, " \t "), "[bug] it broke");
  f.Message = std::string(60, 'x');
  EXPECT_EQ(IssueTitle(f, ""), "[bug] " + std::string(60, 'x'));
  // One byte over the limit: the first 60 are kept and an ellipsis is added. Neither the "[bug] "
  // prefix nor the ellipsis counts towards the 60.
  f.Message = std::string(61, 'x');
  EXPECT_EQ(IssueTitle(f, ""), "[bug] " + std::string(60, 'x') + "\u2026");
}

TEST(FeedbackIssue, BodyHasEachSectionOnlyWhenItHoldsSomething) {
  data::Feedback f = Report();
  // Comparing the whole text also proves that no submitter, user agent, log or screenshot section
  // appears for a bare report.
  EXPECT_EQ(IssueBody(f),
            "**Type:** bug\n\n**Message:**\n\nit broke\n\n---\n\n**Submitted:** 2026-03-01T10:00:07+02:00\n\n"
            "Filed from NQ admin feedback review (feedback id: `00000000-0000-4000-8000-0000000000aa`).");
  // The user has no first or last name yet, so the submitter line shows the username.
  f.Edges.User = std::make_shared<data::User>();
  f.Edges.User->Username = "ana";
  f.Edges.User->Email = "ana@example.com";
  f.UserAgent = "UA";
  // Two backticks cannot close a fence of three, so the fence keeps its usual length.
  f.ConsoleLogs = "log ``";
  // White space alone counts as no error log; the section's heading must be absent.
  f.ErrorLog = "\n \n";
  f.Screenshot = {1};
  const std::string body = IssueBody(f);
  EXPECT_NE(body.find("---\n\n**Submitter:** ana (ana@example.com)\n\n**Submitted:** "), std::string::npos) << body;
  EXPECT_NE(body.find("**User Agent:** `UA`\n\n**Console logs:**\n\n```\nlog ``\n```\n\n*Screenshot"), std::string::npos)
      << body;
  EXPECT_EQ(body.find("Server error log"), std::string::npos);
  f.Edges.User->FirstName = " Ana ";
  // In Markdown a run of backticks at least as long as the opening fence can close it, so a run of
  // five in the log calls for a fence of six.
  f.ErrorLog = "a ````` b";
  const std::string fenced = IssueBody(f);
  EXPECT_NE(fenced.find("**Submitter:** Ana (ana@example.com)"), std::string::npos) << fenced;
  EXPECT_NE(fenced.find("\n\n``````\na ````` b\n``````\n\n"), std::string::npos) << fenced;
}

TEST(FeedbackIssue, IssuesURLDropsTrailingSlashes) {
  for (const std::string base : {"https://git.example", "https://git.example/", "https://git.example///"}) {
    EXPECT_EQ(IssuesURL({base, "t", "o/r"}), "https://git.example/api/v1/repos/o/r/issues") << base;
  }
  EXPECT_EQ(ReadFiledIssue(R"({"number":3,"html_url":"u","title":"t"})").number, 3);
  // A reply that cannot be read gives number 0 and no exception.
  EXPECT_EQ(ReadFiledIssue("not json").number, 0);
}

TEST(ProxyRules, HeadersAddressesAndPaths) {
  // Mixed spellings show that names are matched without regard to case. Content-Length is held
  // back along with the headers that concern a single connection.
  for (const std::string name : {"Connection", "keep-alive", "TE", "Trailer", "Upgrade", "Transfer-Encoding",
                                 "Proxy-Authenticate", "proxy-authorization", "Content-Length"}) {
    EXPECT_FALSE(proxy::RelayedHeader(name)) << name;
  }
  EXPECT_TRUE(proxy::RelayedHeader("Cache-Control"));
  EXPECT_TRUE(proxy::RelayedHeader("Content-Encoding"));

  // A true answer means the URL is refused. Plain http passes just for the loopback address with
  // the flag set.
  EXPECT_FALSE(proxy::CheckMarketplaceURL("https://market.example", false));
  EXPECT_TRUE(proxy::CheckMarketplaceURL("http://market.example", false));
  EXPECT_TRUE(proxy::CheckMarketplaceURL("http://market.example", true));
  EXPECT_TRUE(proxy::CheckMarketplaceURL("http://127.0.0.1:9", false));
  EXPECT_FALSE(proxy::CheckMarketplaceURL("http://127.0.0.1:9/", true));
  // What stands before the @ is user information; the host is evil.example, so the loopback
  // exception does not apply.
  EXPECT_TRUE(proxy::CheckMarketplaceURL("http://127.0.0.1@evil.example/", true));
  EXPECT_TRUE(proxy::CheckMarketplaceURL("market.example", true));

  // Trailing slashes of the base are dropped and the query is kept. In the next case the base
  // already ends in /api/v1/, which must not appear twice.
  EXPECT_EQ(proxy::MarketplaceTarget("https://m.example//", "/api/v1/bounty/?page=2"),
            "https://m.example/api/v1/bounty/?page=2");
  EXPECT_EQ(proxy::MarketplaceTarget("https://m.example/api/v1/", "/api/v1/billing/x"), "https://m.example/api/v1/billing/x");

  // Dot segments and separators are refused in percent-encoded form too; dots within a file name,
  // as below, are fine.
  for (const std::string bad : {"/js/../x", "/js/./x", "/js/%2e%2e/x", "/js/a%2Fb", "/js/a%5cb", "/js/a\\b", "/js/.."}) {
    EXPECT_FALSE(proxy::SafeScriptPath(bad)) << bad;
  }
  EXPECT_TRUE(proxy::SafeScriptPath("/js/script.outbound-links.js"));

  // Scheme and host are lowercased and the default port 443 is dropped. A URL with user
  // information yields an empty origin.
  EXPECT_EQ(proxy::OriginOf("HTTPS://A.example:443/x"), "https://a.example");
  EXPECT_EQ(proxy::OriginOf("http://u@a.example/"), "");
  EXPECT_EQ(proxy::ResolveLocation("http://a.example/js/s.js", "/js/t.js"), "http://a.example/js/t.js");
  EXPECT_EQ(proxy::ResolveLocation("http://a.example/js/s.js", "t.js"), "http://a.example/js/t.js");
  // A location starting with // takes the scheme from the base and the host from itself.
  EXPECT_EQ(proxy::ResolveLocation("http://a.example/js/s.js", "//b.example/x"), "http://b.example/x");
}

TEST(ProxyRules, MarketplacePathsAreResolvedBeforeTheyAreForwarded) {
  // In every spelling of a dot or a separator, a call stays on the
  // marketplace's three paths or is not forwarded at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/v1/bounty/", "/api/v1/bounty/"},
      {"/api/v1/bounty", "/api/v1/bounty"},
      {"/api/v1/submission/abc/review", "/api/v1/submission/abc/review"},
      {"/api/v1/bounty//x/./y/../z/", "/api/v1/bounty/x/z/"},
      {"/api/v1/bounty/x/..", "/api/v1/bounty/"},
      {"/api/v1/billing/%2E%2e/submission/x", "/api/v1/submission/x"},
      {"/api/v1/bounty/a%2Fb", "/api/v1/bounty/a/b"},
      {"/api/v1/bounty/a%20b/%252e%252e", "/api/v1/bounty/a%20b/%252e%252e"},
      {"/api/v1/bounty/../../../x", ""},
      {"/api/v1/bounty/..", ""},
      {"/api/v1/bounty/%2e%2e/admin/users/", ""},
      {"/api/v1/bounty/..%2f..%2fadmin", ""},
      {"/api/v1/bounty/..%5C..%5cadmin", ""},
      {"/api/v1/bounty/..\\..\\x", ""},
      {"/api/v1/bounty/%2e%2e%2f%2e%2e%2fbountyx", ""},
      {"/api/v1/bountyx/", ""},
  };
  // An empty result means the call is not forwarded. The path is decoded once: %2e%2e acts as
  // "..", while %252e%252e stays text. The check applies to the resolved path, so
  // billing/../submission/x passes, and bountyx fails because a name must match as a whole
  // segment.
  for (const auto& [in, out] : cases) EXPECT_EQ(proxy::MarketplacePath(in), out) << in;

  EXPECT_TRUE(proxy::ArtifactDownloadPath("/api/v1/bounty/0b7e/artifact/download/"));
  EXPECT_TRUE(proxy::ArtifactDownloadPath("/api/v1/bounty/0b7e/artifact/download"));
  EXPECT_FALSE(proxy::ArtifactDownloadPath("/api/v1/bounty/0b7e/artifact/"));
  // The segment between bounty and artifact must not be empty.
  EXPECT_FALSE(proxy::ArtifactDownloadPath("/api/v1/bounty//artifact/download/"));
}

}  // namespace
}  // namespace nq::feedback
