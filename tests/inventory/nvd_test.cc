// The NVD record: metric choice, severity, score text, weaknesses, title,
// times and criteria; the KEV catalog's marks.
#include "vulns/kev.h"
#include "vulns/nvd.h"

#include <gtest/gtest.h>

namespace nq::vulnfeed {
namespace {

using nlohmann::json;

// Builds one NVD metric entry. A severity given as sev goes inside cvssData, one given as outer
// goes beside it, and a null pointer leaves that key out altogether. The vector is "V/" plus the
// type, so a case can tell from the resulting vector which of several entries was chosen.
json Metric(const char* type, double score, const char* sev, const char* outer = nullptr) {
  json m{{"type", type}, {"cvssData", {{"baseScore", score}, {"vectorString", std::string("V/") + type}}}};
  if (sev) m["cvssData"]["baseSeverity"] = sev;
  if (outer) m["baseSeverity"] = outer;
  return m;
}

TEST(NVDRecord, MetricChoiceSeverityAndScore) {
  struct Case {
    const char* what;
    json metrics;
    const char *severity, *score, *vector;
  };
  // The first case has version and type disagree: the 3.1 entry wins although it is Secondary and
  // the 3.0 one is Primary. Type decides only among entries of one version, as the second case
  // shows. Its " HIGH " also checks that severity is trimmed and lowered.
  const Case cases[] = {
      {"secondary 3.1 beats primary 3.0",
       {{"cvssMetricV31", {Metric("Secondary", 9.8, "CRITICAL")}}, {"cvssMetricV30", {Metric("Primary", 7.5, "HIGH")}}},
       "critical", "9.8", "V/Secondary"},
      {"the primary of two 3.1",
       {{"cvssMetricV31", {Metric("Secondary", 5, "MEDIUM"), Metric("Primary", 10, " HIGH ")}}}, "high", "10",
       "V/Primary"},
      {"v2 severity beside the data", {{"cvssMetricV2", {Metric("Primary", 7.5, nullptr, "HIGH")}}}, "high", "7.5",
       "V/Primary"},
      {"score 0 leaves no text", {{"cvssMetricV31", {Metric("Primary", 0, "NONE")}}}, "none", "", "V/Primary"},
      {"unknown severity word", {{"cvssMetricV31", {Metric("Primary", 4, "moderate")}}}, "unknown", "4", "V/Primary"},
      {"no metric", json::object(), "unknown", "", ""},
  };
  // The id goes in as lower case: CVEID comes out in capitals, while the link keeps the id as it
  // was sent.
  for (const Case& c : cases) {
    Record r = ToRecord({{"id", "cve-2024-1"}, {"metrics", c.metrics}});
    EXPECT_EQ(r.Severity, c.severity) << c.what;
    EXPECT_EQ(r.CVSSScore, c.score) << c.what;
    EXPECT_EQ(r.CVSSVector, c.vector) << c.what;
    EXPECT_EQ(r.CVEID, "CVE-2024-1");
    EXPECT_EQ(r.URL, std::string(kNVDSite) + "/vuln/detail/cve-2024-1");
  }
}

TEST(NVDRecord, WeaknessesDescriptionCriteriaAndTimes) {
  // The weaknesses hold a repeat, a placeholder word and a lower-case id, and one of the two
  // configuration nodes is negated, so each filter has something to drop.
  json cve = {
      {"id", "CVE-2024-2"},
      {"published", "2024-01-02T03:04:05.123"},
      {"lastModified", "2024-01-02T03:04:05.123456"},
      {"descriptions", {{{"lang", "es"}, {"value", "Hola."}}, {{"lang", "EN"}, {"value", "Foo allows bar. More text."}}}},
      {"weaknesses",
       {{{"description", {{{"value", "CWE-79"}}, {{"value", "NVD-CWE-Other"}}}}},
        {{"description", {{{"value", "CWE-79"}}, {{"value", "CWE-89"}}, {{"value", "cwe-1"}}}}}}},
      {"configurations",
       {{{"nodes",
          {{{"negate", true}, {"cpeMatch", {{{"criteria", "cpe:2.3:a:x:neg:1:*:*:*:*:*:*:*"}, {"vulnerable", true}}}}},
           {{"operator", "AND"},
            {"cpeMatch",
             {{{"criteria", "cpe:2.3:a:x:y:*:*:*:*:*:*:*:*"}, {"vulnerable", true}, {"versionEndExcluding", "2"}},
              {{"criteria", "cpe:2.3:o:x:os:-:*:*:*:*:*:*:*"}, {"vulnerable", false}}}}}}}}}},
  };
  Record r = ToRecord(cve);
  // CWE-79 appears twice but is listed once, in order of first appearance; NVD-CWE-Other and the
  // lower-case cwe-1 are left out.
  EXPECT_EQ(r.CWE, "CWE-79,CWE-89");
  // The language tag is matched without regard to case, so "EN" is taken over the Spanish text
  // that comes first.
  EXPECT_EQ(r.Description, "Foo allows bar. More text.");
  EXPECT_EQ(r.Title, "Foo allows bar");
  // 1704164645 is 2024-01-02 03:04:05 read as UTC, since the text names no zone; the fraction .123
  // adds 123 milliseconds.
  EXPECT_EQ(r.Published.UnixMilli(), 1704164645123);
  EXPECT_EQ(r.LastModified.UnixNano(), int64_t{1704164645123456000});
  // Three criteria go in and two come out: the one under the negated node is skipped. The
  // operating system marked as not vulnerable stays, because an AND node needs it as a condition.
  ASSERT_EQ(r.CPEMatches.size(), 2u);
  EXPECT_TRUE(r.CPEMatches[0].HasRange());
  EXPECT_FALSE(r.CPEMatches[1].Vulnerable);
  EXPECT_FALSE(r.CPEMatches[1].HasRange());

  // A trailing Z is accepted too, but a bare date or an empty text gives the zero time instead of
  // an error.
  EXPECT_EQ(ParseNVDTime("2024-01-02T03:04:05Z").Unix(), 1704164645);
  EXPECT_TRUE(ParseNVDTime("2024-01-02").IsZero());
  EXPECT_TRUE(ParseNVDTime("").IsZero());
  // An item with an empty id makes no record, so two items give one.
  EXPECT_EQ(RecordsOf({{"vulnerabilities", {{{"cve", {{"id", ""}}}}, {{"cve", {{"id", "CVE-1"}}}}}}}).size(), 1u);
}

TEST(NVDRecord, Titles) {
  // A stop at the very start ends no sentence, and here the whole text comes back, later stop
  // included.
  EXPECT_EQ(FirstSentence(". Starts with a stop. Then more", 120), ". Starts with a stop. Then more");
  std::string words;
  while (words.size() < 300) words += "word ";
  // 120 characters hold "word " 24 times; the space at the end is dropped, which leaves 119, and
  // the ellipsis adds 3 bytes in UTF-8.
  std::string t = FirstSentence(words, 120);
  EXPECT_EQ(t.substr(t.size() - 3), "\u2026");
  EXPECT_LE(t.size(), 120u + 3u);
  EXPECT_EQ(t.substr(0, t.size() - 3), std::string(words.substr(0, 119)));
  // With no space to cut at, the word itself is cut at exactly the limit.
  EXPECT_EQ(FirstSentence(std::string(130, 'x'), 120), std::string(120, 'x') + "\u2026");
  EXPECT_EQ(FirstSentence(" line\nbreak ", 120), "line break");
  EXPECT_EQ(GoTimeText(Time::FromUnix(1714557600, 500000000)), "2024-05-01 10:00:00.5 +0000 UTC");
}

TEST(KEV, MarksFromTheCatalog) {
  json doc = {{"catalogVersion", "2024.05.01"},
              {"vulnerabilities",
               {{{"cveID", " cve-2024-1 "}, {"dateAdded", "2024-03-15"}, {"requiredAction", "Patch."},
                 {"knownRansomwareCampaignUse", " Known "}},
                {{"cveID", "  "}},
                {{"cveID", "CVE-2024-2"}, {"dateAdded", "15/03/2024"}, {"knownRansomwareCampaignUse", "Unknown"}},
                {{"cveID", "CVE-2024-2"}, {"dateAdded", "2024-02-30"}, {"requiredAction", "Later."}}}}};
  KEVCatalog cat = ReadCatalog(doc);
  EXPECT_EQ(cat.version, "2024.05.01");
  // Four rows give two entries: the blank id is dropped and the two rows for CVE-2024-2 share one.
  ASSERT_EQ(cat.entries.size(), 2u);
  std::vector<Record> records(3);
  records[0].CVEID = "CVE-2024-1";
  // Lower case on purpose: records are matched to the catalog without regard to case.
  records[1].CVEID = "cve-2024-2";
  records[2].CVEID = "CVE-2024-3";
  Apply(records, cat.entries);
  EXPECT_TRUE(records[0].KEVListed && records[0].ExploitedInWild && records[0].RansomwareLinked);
  EXPECT_EQ(records[0].KEVDateAdded.Unix(), 1710460800);
  EXPECT_EQ(records[0].KEVRequiredAction, "Patch.");
  EXPECT_TRUE(records[1].KEVListed);
  EXPECT_FALSE(records[1].RansomwareLinked);
  // Neither 15/03/2024, which has the wrong form, nor 2024-02-30, a day that does not exist, gives
  // a date. The record still counts as listed.
  EXPECT_TRUE(records[1].KEVDateAdded.IsZero());
  EXPECT_EQ(records[1].KEVRequiredAction, "Later.");
  EXPECT_FALSE(records[2].KEVListed);

  json props = records[0].NodeProperties();
  EXPECT_EQ(props["kev_date_added"], "2024-03-15T00:00:00Z");
  EXPECT_EQ(props["ransomware_campaign_use"], true);
  // A record outside the catalog leaves the key out rather than setting it to false.
  EXPECT_FALSE(records[2].NodeProperties().contains("kev_listed"));
}

}  // namespace
}  // namespace nq::vulnfeed
