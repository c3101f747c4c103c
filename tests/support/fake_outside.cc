/*
 * Serves canned answers for several outside HTTP services from one in-process server and records
 * what was asked. A request outside the control paths is first recorded, then waits if its path is
 * held, and only then is matched to an answer: scripted statuses first, then rules from newest to
 * oldest, then a 404. Tests change those answers while server threads read them, so the two sides
 * share one mutex and a condition variable in Impl. The control routes for setting and resetting
 * call the same methods that a test calls in process.
 */
#include "support/fake_outside.h"

#include "http/app.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace nq::testsupport {
namespace {

using nlohmann::json;

// When status is 300 to 399, body holds the redirect target instead of content.
struct Rule {
  std::string prefix;
  int status = 200;
  std::string body;
  int delay_ms = 0;
};

// The canned answers of each service, by path prefix.
std::vector<Rule> Canned() {
  // Match reads this list from the end, so where two prefixes overlap the longer one has to stand
  // later. A path under /api/v0/samples/ also starts with /api/v0/samples and would get the
  // submission answer if the two were swapped.
  return {
      {"/json/", 200,
       json{{"status", "success"}, {"country", "Testland"}, {"countryCode", "TL"}, {"regionName", "North"},
            {"city", "Testville"}, {"isp", "Test ISP"}, {"org", "Test Org"}, {"as", "AS64500 Test"},
            {"asname", "TEST-AS"}}.dump()},
      {"/api/v3/", 200,
       json{{"data",
             {{"attributes",
               {{"last_analysis_stats", {{"malicious", 2}, {"suspicious", 1}, {"harmless", 60}, {"undetected", 7}}},
                {"reputation", -12}, {"tags", {"scanner", "tor"}}, {"as_owner", "Test Owner"}, {"country", "TL"}}}}}}
           .dump()},
      {"/api/v2/check", 200,
       json{{"data", {{"abuseConfidenceScore", 30}, {"totalReports", 4}, {"countryCode", "TL"}, {"isp", "Test ISP"},
                      {"domain", "test.example"}, {"usageType", "Data Center"}, {"isTor", false}}}}
           .dump()},
      {"/shodan/host/", 200,
       json{{"ports", {22, 443}}, {"vulns", {"CVE-2021-44228"}}, {"org", "Test Org"}, {"os", "Linux"}, {"asn", "AS64500"}}
           .dump()},
      {"/v3/community/", 200,
       json{{"classification", "malicious"}, {"noise", true}, {"riot", false}, {"name", "Scanner"},
            {"link", "https://viz.example/ip"}, {"last_seen", "2024-01-02"}}
           .dump()},
      {"/api/v1/search/", 200,
       json{{"total", 3},
            {"results",
             {{{"task", {{"url", "http://evil.example/"}, {"time", "2024-01-01T00:00:00Z"}}},
               {"verdicts", {{"overall", {{"score", 40}, {"malicious", false}}}}},
               {"page", {{"ip", "192.0.2.7"}, {"server", "nginx"}, {"country", "TL"}}},
               {"screenshot", "https://urlscan.example/s.png"},
               {"result", "https://urlscan.example/r"}}}}}
           .dump()},
      {"/v3/global/asset/host/", 200,
       json{{"result",
             {{"resource",
               {{"services", {{{"port", 22}, {"protocol", "SSH"}}, {{"port", 443}, {"transport_protocol", "TCP"}}}},
                {"autonomous_system", {{"asn", 64500}, {"name", "TEST-AS"}}},
                {"location", {{"country", "Testland"}, {"city", "Testville"}, {"country_code", "TL"}}}}}}}}
           .dump()},
      {"/v3/global/asset/webproperty/", 200,
       json{{"result",
             {{"resource",
               {{"certificate",
                 {{"parsed",
                   {{"subject", {{"common_name", {"test.example"}}}},
                    {"issuer", {{"common_name", "Test CA"}}},
                    {"names", {"test.example", "www.test.example", "test.example"}}}},
                  {"fingerprint_sha256", "ab12"}}}}}}}}
           .dump()},
      {"/rest/json/cves/2.0", 200,
       json{{"vulnerabilities",
             {{{"cve",
                {{"id", "CVE-2021-44228"}, {"published", "2021-12-10"}, {"lastModified", "2024-01-01"},
                 {"vulnStatus", "Analyzed"},
                 {"descriptions", {{{"lang", "es"}, {"value", "no"}}, {{"lang", "en"}, {"value", "Log4Shell"}}}},
                 {"metrics",
                  {{"cvssMetricV2", {{{"cvssData", {{"baseScore", 9.3}}}, {"baseSeverity", "HIGH"}}}},
                   {"cvssMetricV31",
                    {{{"cvssData", {{"baseScore", 10}, {"baseSeverity", "CRITICAL"}, {"vectorString", "CVSS:3.1/AV:N"}}}}}}}},
                 {"weaknesses", {{{"description", {{{"value", "CWE-502"}}, {{"value", "NVD-CWE-Other"}}, {{"value", "CWE-502"}}}}}}}}}}}}}
           .dump()},
      {"/domain/", 200,
       json{{"handle", "D1"}, {"ldhName", "test.example"},
            {"events", {{{"eventAction", "registration"}, {"eventDate", "2000-01-01T00:00:00Z"}},
                        {{"eventAction", "expiration"}, {"eventDate", "2030-05-06T00:00:00Z"}}}},
            {"entities",
             {{{"roles", {"registrar"}}, {"vcardArray", {"vcard", {{"version", {}, "text", "4.0"}, {"fn", {}, "text", "Test Registrar"}}}}}}},
            {"nameservers", {{{"ldhName", "ns1.test.example"}}}},
            {"status", {"active"}}}
           .dump()},
      {"/ip/", 200, json{{"handle", "NET-1"}, {"name", "TEST-NET"}, {"country", "TL"}, {"startAddress", "192.0.2.0"}}.dump()},
      {"/pdns/v3/", 200,
       json{{"count", 3},
            {"data", {{{"answer", "192.0.2.1"}, {"rrtype", "A"}}, {{"answer", "192.0.2.1"}, {"rrtype", "A"}},
                      {{"answer", "2001:db8::1"}, {"rrtype", "AAAA"}}}}}
           .dump()},
      {"/techniques/", 200,
       "<html><head><title>Command and Scripting Interpreter: PowerShell, Sub-technique T1059.001 - Enterprise | "
       "MITRE ATT&amp;CK&reg;</title></head><body><a href=\"/tactics/TA0002\"> Execution </a>"
       "<a href=\"/tactics/TA0002/\">Execution</a><a href=\"/techniques/T1059\">x</a></body></html>"},
      {"/api/v0/search", 200, json{{"data", {{{"id", "240101-abc"}}, {{"id", "older"}}}}}.dump()},
      // Sample submissions (the later, longer prefix above keeps the reports).
      {"/api/v0/samples", 200, json{{"id", "240101-submitted"}}.dump()},
      {"/apiv2/tasks/create/file/", 200, json{{"data", {{"task_ids", {17}}}}}.dump()},
      {"/api/v0/samples/", 200,
       json{{"analysis", {{"score", 5}, {"family", {"emotet"}}, {"tags", {"family:emotet"}}}},
            {"targets", {{{"score", 9}, {"family", {"emotet", "trickbot"}}, {"tags", {"banker"}}}}},
            {"extracted",
             {{{"config",
                {{"botnet", "epoch4"}, {"c2", {"192.0.2.10:8080", "c2.test.example:443/", "http://c2.test.example/gate"}}}}}}}}
           .dump()},
      {"/apiv2/tasks/search/", 200, json{{"data", {{{"id", 3}}, {{"id", 9}, {"status", "reported"}}, {{"id", 9}}}}}.dump()},
      {"/apiv2/tasks/get/report/", 200,
       json{{"malscore", 6.5}, {"detections", {{{"family", "AgentTesla"}}}}, {"signatures", {{{"name", "antivm"}}}}}.dump()},
  };
}

// The parts of a multipart/form-data body; none for another content type.
std::vector<FormPart> ParseMultipart(const std::string& content_type, const std::string& body) {
  std::vector<FormPart> out;
  const auto b = content_type.find("boundary=");
  if (!content_type.starts_with("multipart/form-data") || b == std::string::npos) return out;
  // The boundary is read to the end of the header value, so it has to be the last parameter.
  // Quotes around it are stripped: boundary="xyz" gives the delimiter --xyz.
  std::string boundary = content_type.substr(b + 9);
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // Two dashes right after a delimiter mark the end of the whole body.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    const size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    const std::string head = body.substr(pos, head_end - pos);
    // The search starts at the first content byte, so an empty part is found too: its closing CRLF
    // sits exactly at head_end + 4 and bytes becomes empty. A part with no delimiter after it is
    // dropped, while the parts before it are kept.
    const size_t next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) break;
    FormPart p;
    auto attr = [&](const std::string& key) {
      const std::string k = key + "=\"";
      const size_t at = head.find(k);
      if (at == std::string::npos) return std::string();
      const size_t end = head.find('"', at + k.size());
      return head.substr(at + k.size(), end - at - k.size());
    };
    // The leading space keeps this from matching inside filename="...", which also contains name="
    // and may come first in the header.
    p.name = attr(" name");
    p.filename = attr("filename");
    p.bytes = body.substr(head_end + 4, next - head_end - 4);
    out.push_back(std::move(p));
    // Skips only the CRLF, leaving pos on the delimiter itself, which the top of the loop then
    // steps over.
    pos = next + 2;
  }
  return out;
}

}  // namespace

// The first part with that name wins, and null means there is none. The pointer reaches into this
// object's parts, so keep the SeenRequest alive while using it; Requests() hands out copies.
const FormPart* SeenRequest::Part(const std::string& name) const {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}


// Finds only headers that the request handler chose to record, so an empty result can also mean
// that the header is not on its list. The length check comes first because std::equal reads as
// many characters from name as k has.
std::string SeenRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return "";
}

struct FakeOutside::Impl {
  explicit Impl(http::AppOptions o) : app(std::move(o)) {}
  http::App app;
  mutable std::mutex mu;
  std::vector<Rule> rules = Canned();
  std::vector<SeenRequest> seen;
  // Used-up entries stay here with an empty list, and Match passes over them.
  std::vector<std::pair<std::string, std::vector<int>>> scripts;  // prefix -> statuses still to answer
  std::string script_body = "{}";
  std::string held;  // prefix of the requests that wait; empty: none
  std::condition_variable released;

  void WaitIfHeld(const std::string& path) {
    std::unique_lock lk(mu);
    // The wait gives up mu, so other requests and the test's own calls go on meanwhile. The test
    // for an empty prefix is needed because every path starts with the empty string.
    released.wait(lk, [&] { return held.empty() || !path.starts_with(held); });
  }

  // Each call uses up one scripted status. After Script("/ip/", {500, 429}) the first two lookups
  // under /ip/ give 500 and 429, and the third falls through to the rules. Scripts are tried
  // oldest first, so a second script for the same prefix starts when the first runs out.
  Rule Match(const std::string& path) {
    std::lock_guard lk(mu);
    for (auto& [prefix, statuses] : scripts) {
      if (!statuses.empty() && path.starts_with(prefix)) {
        Rule r{prefix, statuses.front(), script_body, 0};
        statuses.erase(statuses.begin());
        return r;
      }
    }
    // Newest first, so a rule added by Set beats the canned one, even when its prefix is shorter.
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
      if (path.starts_with(it->prefix)) return *it;
    }
    return Rule{"", 404, R"({"error":"not found"})", 0};
  }
};

namespace {

// The route limit is taken as given, while the other two are only ever raised from their defaults.
// With 1048576 bytes, the memory limit ends up at 2097152 or more.
http::AppOptions Limits(size_t body_limit) {
  http::AppOptions o;
  o.route_body_limit = body_limit;
  o.body_limit = std::max(o.body_limit, body_limit);
  o.body_memory_limit = std::max(o.body_memory_limit, 2 * body_limit);
  return o;
}

}  // namespace

// The handlers keep raw pointers to this object and its Impl, so both must stay in place while the
// server runs. Binding to port 0 lets the system pick a free port, which URL() reads back.
FakeOutside::FakeOutside(size_t body_limit) : impl_(std::make_unique<Impl>(Limits(body_limit))) {
  Impl* im = impl_.get();
  im->app.Get("/__control/requests", [im](http::Ctx& c) -> Error {
    json out = json::array();
    for (const auto& r : im->seen) out.push_back({{"method", r.method}, {"path", r.path}});
    return c.JSON(out);
  });
  im->app.Post("/__control/set", [this](http::Ctx& c) -> Error {
    json j = json::parse(c.Body());
    // Missing fields take defaults, so {"path": "/ip/"} alone means status 200 with an empty body
    // and no delay. A missing path becomes the empty prefix, which matches every request.
    Set(j.value("path", ""), j.value("status", 200), j.value("body", ""), j.value("delay_ms", 0));
    return c.JSON(json::object());
  });
  im->app.Post("/__control/reset", [this](http::Ctx& c) -> Error {
    Reset();
    return c.JSON(json::object());
  });
  im->app.Use([im](http::Ctx& c) -> Error {
    std::string path(c.OriginalURL());
    // Control calls leave here before anything is recorded, held or matched.
    if (path.starts_with("/__control/")) return c.Next();
    SeenRequest r{std::string(c.Method()), path, std::string(c.Body()), {}};
    for (const char* h : {"Authorization", "Accept", "x-apikey", "Key", "key", "API-Key", "Content-Type", "X-Secret"}) {
      if (auto v = c.Get(h); !v.empty()) r.headers.emplace_back(h, std::string(v));
    }
    r.parts = ParseMultipart(std::string(c.Get("Content-Type")), r.body);
    {
      // Recording comes before the wait, so a test can see that a held request has arrived. The
      // lock ends with this block because WaitIfHeld takes mu again.
      std::lock_guard lk(im->mu);
      im->seen.push_back(r);
    }
    im->WaitIfHeld(path);
    // Matching after the wait means that a rule set while the request was held decides its answer.
    Rule rule = im->Match(path);
    // The rule is a copy and mu is free here, so a slow answer does not block other requests.
    if (rule.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule.delay_ms));
    if (rule.status >= 300 && rule.status < 400) return c.Redirect(rule.body, rule.status);
    c.Status(rule.status);
    // The type is guessed from the first character: the canned techniques page starts with < and
    // goes out as HTML, while an empty body counts as JSON.
    c.Set("Content-Type", rule.body.starts_with("<") ? "text/html" : "application/json");
    return c.Send(rule.body);
  });
  (void)im->app.Bind("127.0.0.1", 0);
  (void)im->app.Start();
}

FakeOutside::~FakeOutside() {
  // Handlers blocked in WaitIfHeld must be let go first, or Shutdown would find them still
  // running.
  Release();
  impl_->app.Shutdown(std::chrono::seconds(5));
}

std::string FakeOutside::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->app.Port()); }

// Adds a rule without removing older ones, so Set("/", 500, "") covers all the canned answers
// until Reset.
void FakeOutside::Set(const std::string& prefix, int status, const std::string& body, int delay_ms) {
  std::lock_guard lk(impl_->mu);
  impl_->rules.push_back(Rule{prefix, status, body, delay_ms});
}

void FakeOutside::Script(const std::string& prefix, std::vector<int> statuses, const std::string& body) {
  std::lock_guard lk(impl_->mu);
  impl_->scripts.emplace_back(prefix, std::move(statuses));
  impl_->script_body = body;
}

// One prefix is held at a time, and a new call replaces the last. An empty prefix holds nothing.
void FakeOutside::Hold(const std::string& prefix) {
  std::lock_guard lk(impl_->mu);
  impl_->held = prefix;
}

void FakeOutside::Release() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->held.clear();
  }
  // Several requests may be waiting, so all are woken, after mu is dropped so that they can take
  // it at once.
  impl_->released.notify_all();
}

void FakeOutside::Reset() {
  // Release locks mu itself, so it has to run before the lock below; the mutex is not recursive.
  Release();
  std::lock_guard lk(impl_->mu);
  impl_->rules = Canned();
  impl_->scripts.clear();
  impl_->seen.clear();
}

// Returns a copy taken under the lock, so later requests do not change it; call again to see them.
std::vector<SeenRequest> FakeOutside::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

std::vector<SeenRequest> FakeOutside::RequestsTo(const std::string& prefix) const {
  std::vector<SeenRequest> out;
  // Filters a snapshot, so no lock is needed here and the order of arrival is kept.
  for (auto& r : Requests()) {
    if (r.path.starts_with(prefix)) out.push_back(r);
  }
  return out;
}

}  // namespace nq::testsupport
