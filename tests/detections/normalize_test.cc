// The connector normalizers as tables of payload -> ImportInput.
#include "detections/detection/import.h"
#include "detections/detection/normalize.h"

#include <gtest/gtest.h>

#include <ostream>

namespace nq::detection {

void PrintTo(const MatchInput& m, std::ostream* os) {
  *os << "{" << m.type << " " << m.hash_type << m.indicator_type << " " << m.value << "}";
}

namespace {

MatchInput Hash(std::string type, std::string v) { return {"hbi", std::move(type), "", std::move(v)}; }
MatchInput Net(std::string type, std::string v) { return {"nbi", "", std::move(type), std::move(v)}; }

struct Case {
  const char* name;
  Result<ImportInput> (*normalize)(std::string_view);
  std::string body;
  std::string rule;
  std::string matched_at;
  std::vector<MatchInput> matches;
};

const std::string kSha256 = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
const std::string kSha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

class Normalizers : public ::testing::TestWithParam<Case> {};

TEST_P(Normalizers, Payload) {
  const Case& c = GetParam();
  auto got = c.normalize(c.body);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->rule_name, c.rule);
  EXPECT_EQ(got->matched_at, c.matched_at);
  EXPECT_EQ(got->content, "");
  EXPECT_EQ(got->matches, c.matches);
}

const Case kCases[] = {
    // Elastic: the flat key wins over the nested walk; arrays yield each
    // string; values are taken as found, blanks included; a domain is not
    // tested.
    {"ElasticFlatBeforeNested", NormalizeElastic,
     R"({"@timestamp":"2024-05-01T10:00:00Z","rule":{"name":"R1"},"source.ip":"10.0.0.1","source":{"ip":"10.0.0.2"},
        "host":{"ip":["10.0.0.3","fe80::1"]},"destination":{"domain":"10.0.0.9"},"url":{"full":" http://x.test/ "},
        "file":{"hash":{"sha256":"abc"}}})",
     "R1", "2024-05-01T10:00:00Z",
     {Hash("sha256", "abc"), Net("ip", "10.0.0.1"), Net("ip", "10.0.0.3"), Net("ip", "fe80::1"),
      Net("domain", "10.0.0.9"), Net("url", " http://x.test/ ")}},
    // The alerts array: the root's own fields are not read; de-duplication
    // over all alerts by type and value; the rule name from an alert.
    {"ElasticAlerts", NormalizeElastic,
     R"({"source":{"ip":"9.9.9.9"},"alerts":[{"kibana.alert.rule.name":"K","@timestamp":"t1","source":{"ip":"1.1.1.1"}},
        "x",{"destination":{"ip":"1.1.1.1"},"user":{"email":"a@b.test"}}]})",
     "K", "t1", {Net("ip", "1.1.1.1"), Net("email", "a@b.test")}},
    {"ElasticEmptyAlerts", NormalizeElastic, R"({"alerts":[],"source":{"ip":"1.1.1.1"}})", "elastic-detection", "", {}},
    {"ElasticNull", NormalizeElastic, "null", "elastic-detection", "", {}},
    // Splunk: "src" is an ip when it looks like one, a domain otherwise; the
    // same hash under two fields is one match; without result(s) the root is
    // the row.
    {"SplunkSrcAndHashes", NormalizeSplunk,
     R"({"search_name":"S","results":[{"src":"10.1.1.1","dest":"db.corp.test","sha256":")" + kSha256 +
         R"(","file_hash":")" + kSha256 + R"(","user":"bob","recipient":"x@y.test"},{"hash":")" + kSha1 +
         R"(","process_hash":")" + kSha1 + R"(0"}]})",
     "S", "",
     {Hash("sha256", kSha256), Net("ip", "10.1.1.1"), Net("domain", "db.corp.test"), Net("email", "x@y.test"),
      Hash("sha1", kSha1)}},
    {"SplunkRootRow", NormalizeSplunk, R"({"search":"q","dest_ip":"1.2.3.4","url":"/a"})", "q", "",
     {Net("ip", "1.2.3.4"), Net("url", "/a")}},
    // Sentinel: a NetBIOS name without a dot gives nothing and stops the
    // candidates; an account joins name and suffix; an algorithm in capitals.
    {"SentinelEntities", NormalizeSentinel,
     R"({"properties":{"title":"T","createdTimeUtc":"2024-01-01T00:00:00Z","relatedEntities":[
        {"kind":"Host","properties":{"netBiosName":"WS01","dnsDomain":"","hostName":""}},
        {"kind":"Account","properties":{"name":"alice","upnSuffix":"corp.test"}},
        {"kind":"FileHash","properties":{"algorithm":"SHA256","hashValue":"ABC"}},
        {"Type":"ip","address":"8.8.8.8"},{"kind":"url","properties":{"url":"https://u.test"}},
        {"kind":"process","properties":{"name":"x"}}]},
        "Entities":[{"kind":"dns","properties":{"domainName":"evil.test"}}]})",
     "T", "2024-01-01T00:00:00Z",
     {Net("email", "alice@corp.test"), Hash("sha256", "ABC"), Net("ip", "8.8.8.8"), Net("url", "https://u.test"),
      Net("domain", "evil.test")}},
    // CrowdStrike: an event that is a string is ignored and the root read;
    // behaviors come from the root only; an ioc type in capitals.
    {"CrowdStrikeRoot", NormalizeCrowdStrike,
     R"({"event":"text","DetectName":"D","LocalIP":"10.0.0.5","behaviors":[{"md5":"m1","ioc_type":"IPV4","ioc_value":"5.5.5.5"},
        {"ioc_type":"url","ioc_value":"http://bad.test"},{"ioc_type":"registry","ioc_value":"HKLM"}]})",
     "D", "", {Net("ip", "10.0.0.5"), Hash("md5", "m1"), Net("ip", "5.5.5.5"), Net("url", "http://bad.test")}},
    {"CrowdStrikeEvent", NormalizeCrowdStrike,
     R"({"name":"N","event":{"Technique":"T1","SHA256String":"s","DomainName":"c2.test","behaviors":[{"md5":"no"}]}})",
     "T1", "", {Hash("sha256", "s"), Net("domain", "c2.test")}},
    // Google SecOps: the first detection with a rule name decides; events
    // from collection elements, the root event and the events list.
    {"Chronicle", NormalizeChronicle,
     R"({"detection":[{"ruleId":""},{"ruleId":"rid"}],"detectionTime":"2024-02-02T00:00:00Z",
        "collectionElements":[{"references":[{"event":{"principal":{"ip":["1.1.1.1"],"hostname":"h.test"},
          "target":{"file":{"sha1":"s1"},"process":{"file":{"md5":"m5"}}}}}]}],
        "event":{"about":[{"url":"http://a.test"}],"network":{"dns":{"questions":[{"name":"q.test"}],"answers":[{"data":"2.2.2.2"}]}}},
        "events":[{"src":{"user":{"email_addresses":["u@v.test"]},"domain":{"name":"d.test"}}}]})",
     "rid", "2024-02-02T00:00:00Z",
     {Net("ip", "1.1.1.1"), Net("domain", "h.test"), Hash("sha1", "s1"), Hash("md5", "m5"), Net("url", "http://a.test"),
      Net("domain", "q.test"), Net("domain", "d.test"), Net("email", "u@v.test")}},
    // QRadar: a start time that is a number is no time; property keys by
    // the first word they contain; an address key holding a host name gives
    // nothing.
    {"QRadar", NormalizeQRadar,
     R"({"offense":{"start_time":1700000000,"rules":[{"id":1},{"name":"Rule A"}],"offense_source":"7.7.7.7"},
        "source_addresses":["1.2.3.4","nope"],"properties":{"Sha256 Hash":"xyz","Source IP":"host.test",
        "URL":"http://q.test","Domain":"d.test","Sender Email":"s@e.test","Note":"n","Blank":"  "}})",
     "Rule A", "",
     {Net("ip", "1.2.3.4"), Net("ip", "7.7.7.7"), Net("domain", "d.test"), Net("email", "s@e.test"),
      Hash("sha256", "xyz"), Net("url", "http://q.test")}},
    {"QRadarDefaults", NormalizeQRadar, R"({"start_time":"later"})", "qradar-offense", "later", {}},
};

INSTANTIATE_TEST_SUITE_P(Table, Normalizers, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Normalizers, FixedEngineAndSource) {
  struct Fixed {
    Result<ImportInput> (*normalize)(std::string_view);
    const char *engine, *source, *rule;
  };
  const Fixed table[] = {{NormalizeElastic, "elastic", "elastic-security", "elastic-detection"},
                         {NormalizeSplunk, "splunk", "splunk", "splunk-detection"},
                         {NormalizeSentinel, "custom", "sentinel", "sentinel-incident"},
                         {NormalizeCrowdStrike, "custom", "crowdstrike", "crowdstrike-detection"},
                         {NormalizeChronicle, "custom", "google-secops", "chronicle-detection"},
                         {NormalizeQRadar, "custom", "qradar", "qradar-offense"}};
  for (const Fixed& f : table) {
    auto got = f.normalize("{}");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->engine, f.engine);
    EXPECT_EQ(got->source_system, f.source);
    EXPECT_EQ(got->rule_name, f.rule);
    for (const char* bad : {"", "[1]", "\"s\"", "3", "{", "{} x"}) {
      auto refused = f.normalize(bad);
      ASSERT_FALSE(refused.ok()) << f.source << " " << bad;
      EXPECT_TRUE(refused.error().Message().starts_with("invalid JSON: ")) << refused.error().Message();
    }
  }
}

TEST(Normalizers, Readers) {
  const nlohmann::json j = nlohmann::json::parse(R"({"a.b":1,"a":{"b":"nested","c":["x","",2,"y"]}})");
  EXPECT_EQ(*ResolvePath(j, "a.b"), 1);  // the flat key, whatever its kind
  EXPECT_EQ(StringAt(j, "a.b"), "nested");  // a flat key counts only as a text
  EXPECT_EQ(StringsAt(j, "a.c"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(ResolvePath(j, "a.b.c"), nullptr);

  struct IP {
    const char* v;
    bool ip;
  };
  for (const IP& c : {IP{"1.2.3.4", true}, IP{"999.1.1.1", true}, IP{"a::b", true}, IP{"1.2.3", false},
                      IP{"1.2.3.4.5", false}, IP{"1.2.3.x", false}, IP{"1..3.4", false}, IP{"1234.1.1.1", false},
                      IP{"a:b", false}, IP{"", false}}) {
    EXPECT_EQ(LooksLikeIP(c.v), c.ip) << c.v;
  }
}

TEST(Normalizers, HashWithoutType) {
  // Splunk's "hash" field has no type: the length of hex decides.
  auto got = NormalizeSplunk(R"({"hash":[")" + std::string(40, 'a') + R"(",")" + std::string(41, 'a') + R"(",")" +
                             std::string(32, 'g') + R"(",")" + std::string(128, 'F') + R"("]})");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->matches, (std::vector<MatchInput>{Hash("sha1", std::string(40, 'a')),
                                                   Hash("sha512", std::string(128, 'F'))}));
}

TEST(Normalizers, Dedupe) {
  EXPECT_EQ(DedupeMatches({Net("ip", "1.1.1.1"), Net("domain", " "), Hash("md5", "a"), Net("ip", "1.1.1.1"),
                           Hash("sha1", "a")}),
            (std::vector<MatchInput>{Net("ip", "1.1.1.1"), Hash("md5", "a"), Hash("sha1", "a")}));
}

ImportInput In(std::string rule, std::string engine, std::vector<MatchInput> matches = {}) {
  ImportInput in;
  in.rule_name = std::move(rule);
  in.engine = std::move(engine);
  in.matches = std::move(matches);
  return in;
}

TEST(Import, ValidationOrder) {
  struct V {
    ImportInput in;
    std::string field, message;
  };
  const V table[] = {
      {In("", ""), "engine", "engine is required"},
      {In("", "yara-x"), "engine", "unknown engine \"yara-x\""},
      {In("", "YARA"), "rule_name", "rule_name is required"},
      {In("r", "sigma", {{"ioc", "", "", "v"}}),
       "matches[0].type",
       "unknown match type \"ioc\": must be hbi (host-based) or nbi (network-based)"},
      {In("r", "sigma", {{" NBI ", "", "ip", "1.1.1.1"}, {"hbi", "md5", "", "  "}}), "matches[1].value",
       "value is required"},
  };
  for (const V& v : table) {
    Error e = ValidateImport(v.in);
    ASSERT_TRUE(e) << v.field;
    const auto* ve = e.As<ValidationError>();
    ASSERT_NE(ve, nullptr);
    EXPECT_EQ(ve->Field, v.field);
    EXPECT_EQ(e.Message(), v.message);
  }
  EXPECT_FALSE(ValidateImport(In("r", "Custom")));
  EXPECT_EQ(MatchesText({}), "[]");
  EXPECT_EQ(MatchesText({{"nbi", "", "ip", "1.1.1.1"}, {"hbi", "md5", "", "A"}}),
            R"([{"indicator_type":"ip","type":"nbi","value":"1.1.1.1"},{"hash_type":"md5","type":"hbi","value":"A"}])");
}

}  // namespace
}  // namespace nq::detection
