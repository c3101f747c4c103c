// The snapshot's canonical bytes and content hash, kept stable across builds
// by a golden file, and the small texts of publishing and the Markdown
// export: the public slug rule, tags, a node's primary value, front-matter
// escaping and download names.
#include "insight/insight.h"
#include "insight/publish.h"
#include "insight/publishing_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace nq::sharedinsight {
namespace {

using sharedinsightsvc::PublishRequest;

// Read in binary so that line ends stay as they are. A missing file gives an empty string, which
// the comparison then reports.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A payload with every field the hash covers, and the fields of one
// publication that it leaves out.
PublishRequest Fixture() {
  PublishRequest p;
  p.org_slug = "acme";
  p.insight_slug = "first";
  p.version = 3;
  p.content_hash = "ignored";
  p.published_at = "2026-01-02T03:04:05+01:00";
  // The explicit length keeps exactly these four bytes, the first of which is not valid text on
  // its own.
  p.hero_png = std::string("\x89PNG", 4);
  p.hero_svg = "<svg/>";
  p.hero_mode = "tree";
  p.ast_svg = "<svg></svg>";
  p.chip_breadcrumb = {{"nbi", "type"}};
  p.published_by = "acme-ana";
  // These texts hold characters that JSON writers treat differently: angle brackets, quotes,
  // control characters, U+2028 and an accented letter. The golden file pins how each is written.
  p.title = "C2 <infra> & \"friends\"";
  p.summary = "line\nbreak\ttab \u2028 sep";
  p.report_type = "brief";
  p.tlp = "white";
  p.tags = {"apt", "c2"};
  p.body_markdown = "# Report\n\n`code` \u00e9";
  p.nqql_raw = "nbi";
  // The properties have keys out of order and numbers with more than one spelling, such as 1e21,
  // -0.0 and 0.1, so the golden bytes also pin key order and number format. The second node covers
  // an empty object.
  p.nodes = {{"0b", "nbi", "1.2.3.4", "white",
              sharedinsightsvc::CanonicalObject(nlohmann::json::parse(
                  R"({"value":"1.2.3.4","z":{"b":1.5,"a":[100,1e21,-0.0,0.1]},"ctl":"\u0001"})"))},
             {"1a", "hbi", "1a", "white", sharedinsightsvc::CanonicalObject(nlohmann::json::object())}};
  p.edges = {{"0b", "1a", "resolves", nlohmann::json()}};
  p.org_display_name = "Acme & Co";
  return p;
}

TEST(ContentHash, CanonicalBytesAndHashMatchTheGoldenFile) {
  PublishRequest p = Fixture();
  // This copy is cleared by hand of the fields the hash leaves out, while HashPayload below gets
  // the full payload. The golden file thus holds the hashed bytes on one line and the hash on the
  // next.
  PublishRequest hashed = p;
  hashed.org_slug.clear();
  hashed.insight_slug.clear();
  hashed.version = 0;
  hashed.content_hash.clear();
  hashed.published_at.clear();
  hashed.hero_png.reset();
  hashed.hero_svg.reset();
  hashed.hero_mode.clear();
  hashed.ast_svg.reset();
  hashed.chip_breadcrumb.clear();
  const std::string bytes = sharedinsightsvc::WriteJSON(hashed) + "\n" + HashPayload(p) + "\n";
  const std::string path = std::string(NQ_INSIGHT_TEST_DIR) + "/golden/content_hash.txt";
  // The temporary stream closes at the end of this statement, so the new file is complete before
  // it is read back below.
  if (std::getenv("NQ_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << bytes;
  EXPECT_EQ(bytes, ReadFile(path)) << "regenerate with NQ_UPDATE_GOLDEN=1 only for a deliberate change";
  // The fields of one publication change nothing; a covered one does.
  PublishRequest other = p;
  other.version = 9;
  other.hero_png.reset();
  other.chip_breadcrumb.clear();
  EXPECT_EQ(HashPayload(other), HashPayload(p));
  // The comparison above showed that the earlier edits leave the hash alone, so the difference now
  // comes from these properties.
  other.nodes[0].properties = sharedinsightsvc::CanonicalObject(nlohmann::json::parse(R"({"value":"1.2.3.4"})"));
  EXPECT_NE(HashPayload(other), HashPayload(p));
}

TEST(ContentHash, TheFullRequestKeepsTheTableOrderAndLeavesEmptiesOut) {
  PublishRequest p;
  p.title = "t";
  p.tlp = "white";
  // Required fields appear even when empty and hero_png appears as null, while fields such as
  // summary, tags and nodes are left out.
  EXPECT_EQ(sharedinsightsvc::WriteJSON(p),
            R"({"org_slug":"","insight_slug":"","version":0,"content_hash":"","published_at":"","published_by":"",)"
            R"("title":"t","tlp":"white","body_markdown":"","hero_png":null,"org_display_name":""})");
  p.hero_png = std::string("ab");
  // Bytes are written in Base64: the two bytes "ab" give three characters and one "=" of padding.
  EXPECT_NE(sharedinsightsvc::WriteJSON(p).find(R"("hero_png":"YWI=")"), std::string::npos);
}

TEST(PublishTexts, SlugRuleTagsAndPrimaryValue) {
  // The two lengths sit on either side of the limit: 60 characters pass and 61 do not.
  const std::string s60(60, 'a'), s61(61, 'a');
  for (const auto& [slug, ok] : std::vector<std::pair<std::string, bool>>{
           {"a", true}, {"ab", true}, {"a-b-9", true}, {s60, true}, {s61, false}, {"Caps", false},
           {"-lead", false}, {"trail-", false}, {"under_score", false}, {"", false}, {"é", false}}) {
    EXPECT_EQ(ValidateSlug(slug).ok(), ok) << slug;
  }
  EXPECT_TRUE(ValidateSlug("Bad").Is(ErrSlugInvalid()));
  // Each piece is trimmed of blanks, tabs and line ends, and pieces left empty are dropped.
  EXPECT_EQ(SplitCSV(" apt , ,\tc2\r\n,,x "), (std::vector<std::string>{"apt", "c2", "x"}));
  EXPECT_TRUE(SplitCSV(",,, ,").empty());
  const auto props = nlohmann::json::parse(R"({"name":"","value":7,"ip":"10.0.0.1","url":"u"})");
  // The empty name and the number 7 are passed over, and ip comes before url. With no usable
  // property, or with null JSON, the given ID is the answer.
  EXPECT_EQ(PrimaryValueOf(props, "id-1"), "10.0.0.1");
  EXPECT_EQ(PrimaryValueOf(nlohmann::json::parse(R"({"name":"n","value":"v"})"), "id"), "n");
  EXPECT_EQ(PrimaryValueOf(nlohmann::json::parse(R"({"other":"x"})"), "id-2"), "id-2");
  EXPECT_EQ(PrimaryValueOf(nlohmann::json(), "id-3"), "id-3");
  EXPECT_EQ(sharedinsightsvc::PublicURL("https://p.example/", "acme", "x"), "https://p.example/shared-insights/acme/x/");
}

TEST(MarkdownTexts, FrontMatterEscapingAndDownloadNames) {
  // A lone backslash needs no quotes and stays single; once the colon forces quotes, it is
  // doubled.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"plain text", "plain text"},
           {"at 10:30", "\"at 10:30\""},
           {"# tag", "\"# tag\""},
           {"say \"hi\"", "\"say \\\"hi\\\"\""},
           {"a\nb", "\"a\\nb\""},
           {"back\\slash", "back\\slash"},
           {"back\\slash: x", "\"back\\\\slash: x\""}}) {
    EXPECT_EQ(insight::YamlEscape(in), out) << in;
  }
  // Runs of separators shrink to one dash and dashes at the ends go, so a title of slashes and
  // blanks gives an empty name. Lower-casing also covers letters beyond ASCII.
  for (const auto& [title, name] : std::vector<std::pair<std::string, std::string>>{
           {"Hello World", "hello-world"},
           {" / / ", ""},
           {"a : b ? c", "a-b-c"},
           {"--Edge--", "edge"},
           {"Q*<x>|\"y\"", "q-xy"},
           {"ÉCOLE Ünï", "école-ünï"},
           {"tab\there", "tab-here"}}) {
    EXPECT_EQ(insight::SlugifyForFile(title), name) << title;
  }
}

}  // namespace
}  // namespace nq::sharedinsight
