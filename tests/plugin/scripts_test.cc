// Each built-in script against the fake outside services: the request it
// makes, its summary, verdict and data, and its shared outcomes (other kinds,
// failed fetches, other statuses, nothing known). An empty Lua table crosses
// as an empty object, so a list a script leaves empty reads as {}.
#include "plugin/bundled.h"
#include "plugin/fetcher.h"
#include "plugin/plugin.h"
#include "support/fake_outside.h"

#include <gtest/gtest.h>

namespace nq::plugin {
namespace {

using nlohmann::json;

// Runs each script through Enrich, which loads it afresh with its service address pointed at one
// suite-wide fake server and a GuardedFetcher making the requests. A test then looks at two sides:
// the answer map, raw or through EnrichOutputFromMap, and the requests the fake recorded. The
// fake's state is the only thing runs share, so the order is Reset, then Set for an answer other
// than the usual one, then Enrich, then Requests. Table-driven tests repeat that order for each
// row.
class ScriptsTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the suite's first test and TearDownTestSuite once after its
  // last, so fake_ is null outside that span and each test sees the same server.
  static void SetUpTestSuite() { fake_ = new testsupport::FakeOutside(); }
  static void TearDownTestSuite() { delete fake_; }
  // SharedOutcomes leaves every path answering 500; without this Reset the next test would start
  // with that answer still set.
  void SetUp() override { fake_->Reset(); }

  // The reference points into a static table that lives until the program ends, so callers may
  // keep it. An unknown name throws, which GoogleTest reports as a failure, so a misspelt row
  // can't pass for a script's own error.
  static const bundled::Plugin& Builtin(const std::string& name) {
    static const auto all = bundled::Enrichment();
    for (const auto& p : all) {
      if (p.name == name) return p;
    }
    throw std::runtime_error("no builtin " + name);
  }

  // enrich(value, kind) of the script, its service at the fake.
  Result<Value> Enrich(const std::string& name, const std::string& value, const std::string& kind,
                       const std::string& op = "enrich") {
    // Scripts write only $SECRET and $ENDPOINT, and these options hold what replaces them;
    // "sekret" is therefore what the tables expect in headers and in shodan's query. The endpoint
    // ends in a slash while the expected cape paths begin with a single one, so a join that
    // doubled it would show as a path mismatch.
    FetcherOptions fo;
    fo.secret = "sekret";
    fo.endpoint = fake_->URL() + "/";
    GuardedFetcher f(fo);
    // Host and Options hold plain pointers to the locals above them. The plug-in is declared last
    // and so destroyed first, before the fetcher and host it calls through; keep that order.
    Host h;
    h.fetch = &f;
    Options o;
    o.host = &h;
    const auto& p = Builtin(name);
    auto pl = LoadLua(bundled::WithServiceURL(p, fake_->URL()), o);
    // A script that fails to load gives a failed Result, as a failed Invoke does. An HTTP or fetch
    // failure is different: the Result is ok and the answer carries the text under "error".
    if (!pl.ok()) return pl.error();
    return pl.value()->Invoke(Context::Background(), op, EnrichInput{value, kind}.ToMap());
  }

  static testsupport::FakeOutside* fake_;
};
testsupport::FakeOutside* ScriptsTest::fake_ = nullptr;

TEST_F(ScriptsTest, TableIsInOrderWithEveryScript) {
  auto all = bundled::Enrichment();
  std::vector<std::string> names;
  for (const auto& p : all) {
    names.push_back(p.name);
    // ValidateLua's result tests false when it has no complaint about the source.
    EXPECT_FALSE(ValidateLua(p.source)) << p.name;
    EXPECT_TRUE(p.description.ends_with("Lua tier.")) << p.name;
  }
  // The comparison is exact and ordered, so adding, removing or moving a script means changing
  // this list, and Names() must follow the same order.
  EXPECT_EQ(names, (std::vector<std::string>{"ip-api", "cape", "triage", "virustotal", "abuseipdb", "shodan",
                                             "greynoise", "urlscan", "censys", "nvd", "whois", "passivedns",
                                             "mitre-attack"}));
  EXPECT_EQ(names, bundled::Names());
}

TEST_F(ScriptsTest, AnswersOfEachService) {
  struct Case {
    const char* script;
    const char* value;
    const char* kind;
    const char* path;     // the request the script makes first
    const char* summary;
    bool malicious, suspicious;
    // Keys outside this list are not checked, so "{}" accepts whatever data the script returns.
    const char* data;     // keys the data must hold, as JSON
  } cases[] = {
      {"ip-api", "192.0.2.1", "ip", "/json/192.0.2.1?fields=status,country,countryCode,regionName,city,isp,org,as,asname,query",
       "Testland · Test ISP", false, false, R"({"country_code":"TL","as_name":"TEST-AS","region":"North"})"},
      {"virustotal", "192.0.2.1", "ip", "/api/v3/ip_addresses/192.0.2.1", "2/70 engines flagged malicious", true, false,
       R"({"malicious":2,"suspicious":1,"tags":["scanner","tor"],"reputation":-12})"},
      {"virustotal", "http://a.example/?x=1", "url", "/api/v3/urls/aHR0cDovL2EuZXhhbXBsZS8_eD0x", "2/70 engines flagged malicious",
       true, false, "{}"},
      {"abuseipdb", "192.0.2.1", "ip", "/api/v2/check?maxAgeInDays=90&ipAddress=192.0.2.1", "abuse score 30/100, 4 reports",
       false, true, R"({"abuse_confidence_score":30,"is_tor":false,"usage_type":"Data Center"})"},
      {"shodan", "192.0.2.1", "ip", "/shodan/host/192.0.2.1?key=sekret", "2 open ports, 1 known vulns", false, false,
       R"({"ports":[22,443],"hostnames":{},"tags":{}})"},
      {"greynoise", "192.0.2.1", "ip", "/v3/community/192.0.2.1", "classification: malicious", true, false,
       R"({"noise":true,"riot":false,"name":"Scanner"})"},
      {"urlscan", "evil.example", "domain", "/api/v1/search/?size=1&q=domain%3Aevil.example", "3 scans, last verdict score 40",
       false, true, R"({"total_scans":3,"page_ip":"192.0.2.7","verdict_malicious":false})"},
      {"urlscan", "evil.example/x", "url", "/api/v1/search/?size=1&q=page.url%3A%22evil.example%2Fx%22%20OR%20domain%3Aevil.example%2Fx",
       "3 scans, last verdict score 40", false, true, "{}"},
      {"censys", "192.0.2.1", "ip", "/v3/global/asset/host/192.0.2.1", "2 services, AS64500 TEST-AS", false, false,
       R"({"ports":[22,443],"services":["22/ssh","443/tcp"],"country_code":"TL"})"},
      {"censys", "test.example", "domain", "/v3/global/asset/webproperty/test.example:443", "cert issued by Test CA", false,
       false, R"({"cert_subject":"test.example","cert_names":["test.example","www.test.example"],"fingerprint_sha256":"ab12"})"},
      {"nvd", "CVE-2021-44228", "cve", "/rest/json/cves/2.0?cveId=CVE-2021-44228", "CVSS 10 CRITICAL · CWE-502", false, false,
       R"({"cwe":["CWE-502"],"description":"Log4Shell","vuln_status":"Analyzed"})"},
      {"whois", "test.example", "domain", "/domain/test.example", "Test Registrar · exp 2030-05-06", false, false,
       R"({"registrar":"Test Registrar","nameservers":["ns1.test.example"],"status":["active"]})"},
      {"whois", "192.0.2.1", "ip", "/ip/192.0.2.1", "TEST-NET · TL", false, false, R"({"network_name":"TEST-NET","status":{}})"},
      {"passivedns", "192.0.2.1", "ip", "/pdns/v3/192.0.2.1", "2 unique answers across 3 records", false, false,
       R"({"answers":["192.0.2.1","2001:db8::1"],"rrtypes":["A","AAAA"],"direction":"reverse"})"},
      {"mitre-attack", "T1059.001", "technique", "/techniques/T1059/001/", "Command and Scripting Interpreter: PowerShell · Execution",
       false, false, R"({"tactics":["Execution"],"is_subtechnique":true,"technique_id":"T1059.001"})"},
      {"triage", "d41d8cd98f00b204e9800998ecf8427e", "hash", "/api/v0/search?limit=10&query=md5%3Ad41d8cd98f00b204e9800998ecf8427e",
       "score 9/10 · emotet, trickbot · 3 C2", true, false,
       R"({"sample_id":"240101-abc","sample_count":2,"botnet":"epoch4","tags":["family:emotet","banker"]})"},
      {"cape", "d41d8cd98f00b204e9800998ecf8427e", "hash", "/apiv2/tasks/search/md5/d41d8cd98f00b204e9800998ecf8427e/",
       "CAPE malscore 6.5 · AgentTesla", true, false, R"({"cape_task_id":9,"cape_status":"reported","signatures":["antivm"]})"},
  };
  for (const auto& c : cases) {
    // Clears the previous row's requests, so that seen[0] below is this script's first one.
    // Scripts such as cape and triage go on to ask more, and those later requests are not compared
    // here.
    fake_->Reset();
    auto r = Enrich(c.script, c.value, c.kind);
    ASSERT_TRUE(r.ok()) << c.script << ": " << r.error().Message();
    auto out = EnrichOutputFromMap(r.value());
    EXPECT_EQ(out.error, "") << c.script;
    EXPECT_EQ(out.summary, c.summary) << c.script;
    EXPECT_EQ(out.malicious, c.malicious) << c.script;
    EXPECT_EQ(out.suspicious, c.suspicious) << c.script;
    const json want = json::parse(c.data);
    // A missing key reads as null and so fails the comparison with its name printed, instead of
    // throwing.
    for (auto it = want.begin(); it != want.end(); ++it) EXPECT_EQ(out.data.value(it.key(), json()), *it) << c.script << " " << it.key();
    auto seen = fake_->Requests();
    ASSERT_FALSE(seen.empty()) << c.script;
    EXPECT_EQ(seen[0].path, c.path) << c.script;
    // The placeholder must have been replaced before the request left: shodan's path carries
    // key=sekret, not key=$SECRET.
    EXPECT_EQ(seen[0].path.find("$SECRET"), std::string::npos) << c.script;
  }
}

TEST_F(ScriptsTest, SecretsTravelInTheirHeaders) {
  struct Case {
    const char* script;
    const char* value;
    const char* kind;
    // The name the service expects, spelled per row. Shodan has no row because its secret goes in
    // the query, which AnswersOfEachService checks.
    const char* header;
    const char* want;
  } cases[] = {
      {"virustotal", "192.0.2.1", "ip", "x-apikey", "sekret"},
      {"abuseipdb", "192.0.2.1", "ip", "Key", "sekret"},
      {"greynoise", "192.0.2.1", "ip", "key", "sekret"},
      {"urlscan", "a.example", "domain", "API-Key", "sekret"},
      {"censys", "192.0.2.1", "ip", "Authorization", "Bearer sekret"},
      {"triage", "192.0.2.1", "ip", "Authorization", "Bearer sekret"},
      {"cape", "d41d8cd98f00b204e9800998ecf8427e", "hash", "Authorization", "Token sekret"},
  };
  for (const auto& c : cases) {
    fake_->Reset();
    ASSERT_TRUE(Enrich(c.script, c.value, c.kind).ok()) << c.script;
    auto seen = fake_->Requests();
    ASSERT_FALSE(seen.empty());
    // The wanted value includes the scheme word the script puts before its secret, such as
    // "Bearer" or "Token", so a bare secret would fail for censys, triage and cape.
    EXPECT_EQ(seen[0].Header(c.header), c.want) << c.script;
  }
}

TEST_F(ScriptsTest, SharedOutcomes) {
  struct Case {
    const char* script;
    const char* value;
    const char* kind;
    const char* other_kind;  // summary for an unsupported kind
    const char* status_error;  // error on a 500
  } cases[] = {
      {"ip-api", "192.0.2.1", "ip", "ip-api: not an IP", "ip-api: HTTP 500"},
      {"virustotal", "192.0.2.1", "ip", "virustotal: unsupported IOC", "virustotal HTTP 500"},
      {"abuseipdb", "192.0.2.1", "ip", "abuseipdb: ip only", "abuseipdb HTTP 500"},
      {"shodan", "192.0.2.1", "ip", "shodan: ip only", "shodan HTTP 500"},
      {"greynoise", "192.0.2.1", "ip", "greynoise: ip only", "greynoise HTTP 500"},
      {"urlscan", "a.example", "domain", "urlscan: unsupported IOC", "urlscan HTTP 500"},
      {"censys", "192.0.2.1", "ip", "censys: ip/domain only", "censys HTTP 500"},
      {"nvd", "CVE-2020-0001", "cve", "nvd: cve only", "nvd HTTP 500"},
      {"whois", "a.example", "domain", "whois: domain/ip only", "whois HTTP 500"},
      {"passivedns", "a.example", "domain", "passivedns: domain/ip only", "passivedns HTTP 500"},
      {"mitre-attack", "T1059", "technique", "mitre-attack: technique only", "mitre-attack HTTP 500"},
      {"triage", "a.example", "domain", "triage: unsupported IOC", "triage: search HTTP 500"},
      {"cape", "d41d8cd98f00b204e9800998ecf8427e", "hash", "cape: not a file hash", "cape: search HTTP 500"},
  };
  for (const auto& c : cases) {
    fake_->Reset();
    // No script handles the kind "nothing". The whole map is compared, so the answer may hold no
    // verdict keys, and the empty request list shows that the kind is rejected before anything is
    // fetched.
    auto other = Enrich(c.script, "x", "nothing");
    ASSERT_TRUE(other.ok()) << c.script;
    EXPECT_EQ(other.value(), json({{"summary", c.other_kind}, {"data", json::object()}})) << c.script;
    EXPECT_TRUE(fake_->Requests().empty()) << c.script;
    // Set matches by path prefix, so "/" covers every request, and a script that searches first
    // fails at that step: triage and cape name "search" in their error.
    fake_->Set("/", 500, "{}");
    auto failed = Enrich(c.script, c.value, c.kind);
    ASSERT_TRUE(failed.ok()) << c.script;
    EXPECT_EQ(EnrichOutputFromMap(failed.value()).error, c.status_error) << c.script;
  }
}

TEST_F(ScriptsTest, NotFoundOutcomes) {
  struct Case {
    const char* script;
    const char* value;
    const char* kind;
    const char* prefix;
    // Services report absence in two ways, a 404 or a 200 with an empty list; both must end in the
    // same shape of answer.
    int status;
    const char* body;
    const char* summary;
  } cases[] = {
      {"virustotal", "192.0.2.1", "ip", "/api/v3/", 404, "{}", "not found in VirusTotal"},
      {"shodan", "192.0.2.1", "ip", "/shodan/", 404, "{}", "no information available"},
      {"greynoise", "192.0.2.1", "ip", "/v3/", 404, "{}", "not observed by GreyNoise"},
      {"urlscan", "a.example", "domain", "/api/v1/", 200, R"({"total":0,"results":[]})", "no prior scans found"},
      {"censys", "192.0.2.1", "ip", "/v3/", 404, "{}", "host not found"},
      {"censys", "a.example", "domain", "/v3/", 404, "{}", "no web property"},
      {"nvd", "CVE-2020-0001", "cve", "/rest/", 200, R"({"vulnerabilities":[]})", "no NVD record"},
      {"whois", "a.example", "domain", "/domain/", 404, "{}", "no RDAP record"},
      {"passivedns", "a.example", "domain", "/pdns/", 200, R"({"data":[]})", "no passive DNS records"},
      {"mitre-attack", "T1059", "technique", "/techniques/", 404, "", "no ATT&CK record"},
      {"triage", "a.example", "domain", "/api/v0/search", 200, R"({"data":[]})", "no samples found"},
      {"cape", "d41d8cd98f00b204e9800998ecf8427e", "hash", "/apiv2/", 200, R"({"data":[]})", "cape: no analysis for this hash"},
  };
  for (const auto& c : cases) {
    fake_->Reset();
    fake_->Set(c.prefix, c.status, c.body);
    auto r = Enrich(c.script, c.value, c.kind);
    ASSERT_TRUE(r.ok()) << c.script;
    // Compares the whole map: malicious is present and false, there is no suspicious key, and data
    // is the object {"found": false}. That sets "looked up, nothing known" apart from an
    // unsupported kind, whose data is empty and which gives no verdict.
    EXPECT_EQ(r.value(), json({{"summary", c.summary}, {"malicious", false}, {"data", {{"found", false}}}})) << c.script;
  }
}

// Rows sit on both sides of each limit. For abuseipdb 24 is neither, 25 to 49 suspicious, 50
// malicious; triage changes at 4 and 8, cape at 2. A malicious verdict replaces the suspicious
// one: virustotal with 1 malicious and 5 suspicious engines sets only malicious. For cape a family
// name is enough without a score.
TEST_F(ScriptsTest, VerdictThresholds) {
  struct Case {
    const char* script;
    const char* value;
    const char* kind;
    // Covers just the request that carries the score. Triage and cape search first, and that
    // search keeps the fake's usual answer, which supplies the id for the request overridden here.
    const char* prefix;
    std::string body;
    bool malicious, suspicious;
  } cases[] = {
      {"abuseipdb", "192.0.2.1", "ip", "/api/v2/", R"({"data":{"abuseConfidenceScore":24}})", false, false},
      {"abuseipdb", "192.0.2.1", "ip", "/api/v2/", R"({"data":{"abuseConfidenceScore":25}})", false, true},
      {"abuseipdb", "192.0.2.1", "ip", "/api/v2/", R"({"data":{"abuseConfidenceScore":49}})", false, true},
      {"abuseipdb", "192.0.2.1", "ip", "/api/v2/", R"({"data":{"abuseConfidenceScore":50}})", true, false},
      {"virustotal", "192.0.2.1", "ip", "/api/v3/", R"({"data":{"attributes":{"last_analysis_stats":{"suspicious":2}}}})", false, true},
      {"virustotal", "192.0.2.1", "ip", "/api/v3/", R"({"data":{"attributes":{"last_analysis_stats":{"malicious":1,"suspicious":5}}}})", true, false},
      {"triage", "a.example", "domain", "/api/v0/samples/", R"({"analysis":{"score":3}})", false, false},
      {"triage", "a.example", "domain", "/api/v0/samples/", R"({"analysis":{"score":4}})", false, true},
      {"triage", "a.example", "domain", "/api/v0/samples/", R"({"analysis":{"score":7}})", false, true},
      {"triage", "a.example", "domain", "/api/v0/samples/", R"({"analysis":{"score":8}})", true, false},
      {"cape", "d41d8cd98f00b204e9800998ecf8427e", "hash", "/apiv2/tasks/get/", R"({"malscore":1})", false, false},
      {"cape", "d41d8cd98f00b204e9800998ecf8427e", "hash", "/apiv2/tasks/get/", R"({"malscore":2})", false, true},
      {"cape", "d41d8cd98f00b204e9800998ecf8427e", "hash", "/apiv2/tasks/get/", R"({"malfamily":"X"})", true, false},
  };
  for (const auto& c : cases) {
    fake_->Reset();
    fake_->Set(c.prefix, 200, c.body);
    auto r = Enrich(c.script, c.value, c.kind);
    ASSERT_TRUE(r.ok()) << c.script << " " << c.body << ": " << r.error().Message();
    auto out = EnrichOutputFromMap(r.value());
    EXPECT_EQ(out.malicious, c.malicious) << c.script << " " << c.body;
    EXPECT_EQ(out.suspicious, c.suspicious) << c.script << " " << c.body;
  }
}

TEST_F(ScriptsTest, ScriptDetails) {
  // cape: a family without a malscore reads as the analysis form; an odd hash length asks nothing.
  fake_->Set("/apiv2/tasks/get/", 200, R"({"malfamily":"X"})");
  // Only the report is overridden; the 9 in the summary and in the report address comes from the
  // fake's usual search answer.
  auto cape = EnrichOutputFromMap(Enrich("cape", "d41d8cd98f00b204e9800998ecf8427e", "hash").value());
  EXPECT_EQ(cape.summary, "CAPE analysis #9 (open report for detail)");
  EXPECT_EQ(cape.data["report_url"], "$ENDPOINT/analysis/9/");  // the adapter puts the endpoint in
  fake_->Reset();
  // Fifty digits fit none of the common hash lengths (32 for MD5, 40 for SHA-1, 64 for SHA-256),
  // so there is no search path to choose and the script answers without a request.
  EXPECT_EQ(Enrich("cape", std::string(50, 'a'), "hash").value(),
            json({{"summary", "cape: unrecognized hash length"}, {"data", json::object()}}));
  EXPECT_TRUE(fake_->Requests().empty());

  // triage: the C2 entries classified, each once.
  auto tri = EnrichOutputFromMap(Enrich("triage", "a.example", "domain").value());
  // Stops the test on another count, since the lines below index the list. An address is listed
  // bare as "ip", while a host name keeps its port and is still a "domain".
  ASSERT_EQ(tri.network_indicators.size(), 3u);
  EXPECT_EQ(tri.network_indicators[0].value, "192.0.2.10");
  EXPECT_EQ(tri.network_indicators[0].kind, "ip");
  EXPECT_EQ(tri.network_indicators[1].value, "c2.test.example:443");
  EXPECT_EQ(tri.network_indicators[1].kind, "domain");
  EXPECT_EQ(tri.network_indicators[2].kind, "url");

  // mitre-attack: a technique without a sub-number.
  fake_->Reset();
  (void)Enrich("mitre-attack", "T1059", "technique");
  // The dot decides the path: T1059.001 becomes /techniques/T1059/001/, while T1059 gets no
  // further segment.
  EXPECT_EQ(fake_->Requests().at(0).path, "/techniques/T1059/");

  // virustotal: URL ids never padded nor with + or /.
  for (const char* u : {"a", "ab", "abc", "http://x/?>>>"}) {
    // Lengths 1, 2 and 3 cover each padding case: plain base64 gives "YQ==", "YWI=" and "YWJj". In
    // the last input the bytes "?>>" would encode as "Pz4+", so it exercises the plus sign.
    fake_->Reset();
    (void)Enrich("virustotal", u, "url");
    std::string p = fake_->Requests().at(0).path;
    // The search starts at 13, the length of "/api/v3/urls/", so only the id is examined.
    EXPECT_EQ(p.find_first_of("=+", 13), std::string::npos) << p;
  }

  // passivedns keeps 25 answers of 40 and counts every record.
  json rows = json::array();
  // All 40 answers differ, so it is the cap and not the removal of duplicates that brings them
  // down to 25.
  for (int i = 0; i < 40; ++i) rows.push_back({{"answer", "192.0.2." + std::to_string(i)}, {"rrtype", "A"}});
  fake_->Reset();
  // The count of 90 differs from the 40 rows sent, which shows that the summary takes its record
  // total from the service's count field and not from the length of the list.
  fake_->Set("/pdns/", 200, json{{"count", 90}, {"data", rows}}.dump());
  auto pd = EnrichOutputFromMap(Enrich("passivedns", "a.example", "domain").value());
  EXPECT_EQ(pd.summary, "25 unique answers across 90 records");
  EXPECT_EQ(pd.data["answers"].size(), 25u);

  // A failed fetch names the fetcher's error.
  fake_->Reset();
  // With a 302 the body argument acts as the redirect's target. The fetcher refuses its scheme,
  // and the script passes that text on behind its own "ip-api: fetch failed: " prefix.
  fake_->Set("/json/", 302, "ftp://elsewhere/");
  EXPECT_EQ(EnrichOutputFromMap(Enrich("ip-api", "192.0.2.1", "ip").value()).error,
            "ip-api: fetch failed: only http/https URLs are allowed");
}

// The "submit" op returns a description of an upload instead of performing a lookup, so $ENDPOINT
// and $SECRET are expected still unreplaced in the address and headers.
TEST_F(ScriptsTest, SubmitDescriptions) {
  auto cape = SubmitRequestFromMap(Enrich("cape", "x", "hash", "submit").value());
  EXPECT_EQ(cape.url, "$ENDPOINT/apiv2/tasks/create/file/");
  EXPECT_EQ(cape.wrap, "raw");
  EXPECT_EQ(cape.headers["Authorization"], "Token $SECRET");
  auto tri = SubmitRequestFromMap(Enrich("triage", "x", "hash", "submit").value());
  EXPECT_EQ(tri.method, "POST");
  EXPECT_EQ(tri.file_field, "file");
  // The _json form field is itself a string of JSON, hence the second parse; a missing or
  // malformed field makes the parse throw and the test fail.
  EXPECT_EQ(json::parse(tri.fields["_json"])["kind"], "file");
}

}  // namespace
}  // namespace nq::plugin
