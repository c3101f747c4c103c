// The scrape route against the real nqdb on both databases: the extractor's
// answer as JSON, the refused bodies and the 500,000-byte limit on the text.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

namespace nq::e2e {
namespace {

using nlohmann::json;

// The limit counts decimal bytes: 500,000 pass and 500,001 are refused, so KB here means 1,000
// bytes.
constexpr const char* kTooLong = "text exceeds maximum length (500KB)";

class ScrapeE2E : public SignedInTest {
 protected:
  // The body goes out exactly as given, so a test can post malformed JSON as well as a dumped
  // object.
  probe::Reply Scrape(const std::string& body) { return Call(admin_, "POST", "/graph/import/scrape", body); }
  std::string NodeCount() {
    probe::Reply r = Call(admin_, "GET", "/graph/nodes");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Header("x-total-count");
  }
};

TEST_P(ScrapeE2E, AnswersTheIndicatorsAndCreatesNothing) {
  const std::string before = NodeCount();
  // Without this check, two empty counts would compare equal at the end and prove nothing.
  ASSERT_FALSE(before.empty());
  const std::string line1 = "Beacon to hxxps://c2[.]evil-domain[.]ru/gate.php from 10.20.30.40";
  probe::Reply r = Scrape(json{{"text", line1 + "\nhash 44D88612FEA8A8F36DE82E1278ABB02F and CVE-2021-44228, "
                                                 "again 10.20.30.40 and 8.8.8.8"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.Header("content-type").find("application/json"), std::string::npos);
  // Keys in their fixed order.
  EXPECT_EQ(r.body.rfind(R"({"entities":[{"id":"scrape-0","type":"nbi","sub_type":"url",)"
                         R"("value":"https://c2.evil-domain.ru/gate.php",)"
                         R"("defanged_value":"hxxps://c2[.]evil-domain[.]ru/gate[.]php","context":)",
                         0),
            0u)
      << r.body;
  auto j = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> got;
  for (const auto& e : j["entities"]) {
    got.push_back(e["id"].get<std::string>() + " " + e["sub_type"].get<std::string>() + " " +
                  e["value"].get<std::string>() + " " + std::to_string(e["line"].get<int>()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"scrape-0 url https://c2.evil-domain.ru/gate.php 1",
                                           "scrape-1 ip 10.20.30.40 1",
                                           "scrape-2 md5 44d88612fea8a8f36de82e1278abb02f 2",
                                           "scrape-3 cve CVE-2021-44228 2"}));
  // The context is the whole source line as sent, still defanged, although the entity's value is
  // refanged.
  EXPECT_EQ(j["entities"][0]["context"], line1);
  EXPECT_FALSE(j["entities"][2].contains("defanged_value"));
  // The text is compared, so key order counts too. The total is 4, the number of entities, while
  // the counts per kind add up to 5 because ips is 2 with one ip entity listed.
  EXPECT_EQ(j["stats"].dump(),
            R"({"ips":2,"domains":0,"urls":1,"emails":0,"cidrs":0,"md5s":1,"sha1s":0,"sha256s":0,"sha512s":0,)"
            R"("cves":1,"mitres":0,"total":4})");
  // A text with nothing in it answers null entities.
  r = Scrape(json{{"text", "nothing to see here"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(json::parse(r.body)["entities"].is_null()) << r.body;
  EXPECT_EQ(NodeCount(), before);
}

TEST_P(ScrapeE2E, RefusedBodies) {
  struct Case {
    std::string body;
    std::string error;  // empty: any text
  } cases[] = {
      {"{}", "text is required"},
      {R"({"text":""})", "text is required"},
      {R"({"text":null})", "text is required"},
      {R"({"text":5})", ""},
      {R"({"text":"1.2.3.4","extra":1})", ""},
      {R"({"text":"1.2.3.4"} trailing)", ""},
      {"not json", ""},
  };
  for (const auto& tc : cases) {
    probe::Reply r = Scrape(tc.body);
    EXPECT_EQ(r.status, 400) << tc.body << " " << r.body;
    // For the parser's own refusals only the presence of an error text is checked, not its
    // wording.
    if (tc.error.empty()) {
      EXPECT_FALSE(ErrorText(r).empty()) << tc.body;
    } else {
      EXPECT_EQ(ErrorText(r), tc.error) << tc.body;
    }
  }
  // The body is a valid one, so the 401 comes from the missing session and not from the text.
  probe::Reply anon = s_->Do("POST", "/api/v1/graph/import/scrape", {{"Content-Type", "application/json"}},
                             R"({"text":"1.2.3.4"})");
  EXPECT_EQ(anon.status, 401) << anon.body;
}

TEST_P(ScrapeE2E, TextOfAtMost500000BytesIsServed) {
  std::string text(500000, 'x');
  // Eight characters replace eight, so the text stays at exactly 500,000 bytes; the trailing space
  // parts the address from the x's.
  text.replace(0, 8, "1.2.3.4 ");
  probe::Reply r = Scrape(json{{"text", text}}.dump());
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(json::parse(r.body)["stats"]["ips"], 1);
  r = Scrape(json{{"text", text + "x"}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorText(r), kTooLong);
  // Escapes make the body far longer than the text: still served up to the text's limit.
  std::string control(500000, '\x01');
  r = Scrape(json{{"text", control}}.dump());
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  r = Scrape(json{{"text", control + "\x01"}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorText(r), kTooLong);
  // Many short lines.
  std::string lines;
  while (lines.size() + 8 <= 500000) lines += "5.6.7.8\n";
  // Lines of 8 bytes fill the limit exactly, 62,500 of them; the resize pads only if the line's
  // length no longer divides it.
  lines.resize(500000, '\n');
  r = Scrape(json{{"text", lines}}.dump());
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  // All those lines hold the same address, so a single entity is left.
  EXPECT_EQ(json::parse(r.body)["stats"]["total"], 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, ScrapeE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
