// The extractor over small texts: refanging, each pattern and its counter,
// repeats and benign values, line numbers, ids, contexts and the JSON form.
#include "detections/scrape/scrape.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <random>

namespace nq::scrape {
namespace {

using nlohmann::json;

// One expected entity. Empty `context` and `confidence` are not checked;
// `defanged` is always checked (empty for hashes and references).
struct Want {
  // The defaults let a case list just sub-type, value and line, as the hashes and references do.
  Want(std::string sub_type, std::string value, int64_t line, std::string defanged = "", std::string context = "",
       std::string confidence = "")
      : sub_type(std::move(sub_type)), value(std::move(value)), line(line), defanged(std::move(defanged)),
        context(std::move(context)), confidence(std::move(confidence)) {}
  std::string sub_type, value;
  int64_t line;
  std::string defanged, context, confidence;
};

// Turns the counters into a map by name, so that a case can state just those it expects to be
// non-zero and a mismatch prints with its names.
std::map<std::string, int64_t> Counters(const Stats& s) {
  return {{"ips", s.ips},         {"domains", s.domains}, {"urls", s.urls},       {"emails", s.emails},
          {"cidrs", s.cidrs},     {"md5s", s.md5s},       {"sha1s", s.sha1s},     {"sha256s", s.sha256s},
          {"sha512s", s.sha512s}, {"cves", s.cves},       {"mitres", s.mitres},   {"total", s.total}};
}

std::string Hex(char c, size_t n) { return std::string(n, c); }

// 60 characters and the 4 after them make the 64 hex digits of a SHA-256; the 128 below are those
// of a SHA-512.
const std::string kSha256 = Hex('a', 60) + "b0c1";
const std::string kSha512 = Hex('d', 128);

struct Case {
  std::string name;
  std::string text;
  // Listed in the order of the ids: the entity at position i must be "scrape-i".
  std::vector<Want> want;
  std::map<std::string, int64_t> stats;  // the counters not named are 0; total is the entity count
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"empty text", "", {}, {}},
      {"sha256 repeated on a later line is one entity, counted once",
       kSha256 + "\nagain " + kSha256,
       {{"sha256", kSha256, 1}},
       {{"sha256s", 1}}},
      {"sha512 repeated is one entity but counted for every match",
       kSha512 + "\n" + kSha512,
       {{"sha512", kSha512, 1}},
       {{"sha512s", 2}}},
      {"upper-case hash is lower-cased and a mixed-case repeat is a repeat",
       "MD5: 0123456789ABCDEF0123456789ABCDEF and 0123456789abcdef0123456789ABCDEF",
       {{"md5", "0123456789abcdef0123456789abcdef", 1, "",
         "MD5: 0123456789ABCDEF0123456789ABCDEF and 0123456789abcdef0123456789ABCDEF"}},
       {{"md5s", 1}}},
      {"benign address is dropped but counted", "dns 8.8.8.8", {}, {{"ips", 1}}},
      {"benign domain and mailbox are dropped but counted",
       "write to user@example.com",
       {},
       {{"emails", 1}, {"domains", 1}}},
      {"defanged url: refanged value, defanged again, found through the defanged form, no domain",
       "fetch hxxps://evil[.]example[.]org/a.php now",
       {{"url", "https://evil.example.org/a.php", 1, "hxxps://evil[.]example[.]org/a[.]php",
         "fetch hxxps://evil[.]example[.]org/a.php now"}},
       {{"urls", 1}}},
      {"url schemes in brackets, upper case and mixed case",
       "HXXPS[:]//a.example.net/x\nhxxp[://]b.example.net\nhXXp://c.example.net\nhttp[://]d.example.net "
       "https[:]//e.example.net",
       {{"url", "https://a.example.net/x", 1, "hxxps://a[.]example[.]net/x"},
        {"url", "http://b.example.net", 2, "hxxp://b[.]example[.]net"},
        {"url", "http://c.example.net", 3, "hxxp://c[.]example[.]net"},
        {"url", "http://d.example.net", 4, "hxxp://d[.]example[.]net"},
        {"url", "https://e.example.net", 4, "hxxps://e[.]example[.]net"}},
       {{"urls", 5}}},
      {"url stops at quotes, brackets and plus; a repeat counts but is not kept",
       "<a href=\"http://x.example.io/p\">(http://x.example.io/p) http://y.example.io/a+b",
       {{"url", "http://x.example.io/p", 1, "hxxp://x[.]example[.]io/p"},
        {"url", "http://y.example.io/a", 1, "hxxp://y[.]example[.]io/a"}},
       {{"urls", 3}}},
      {"e-mail gives the mailbox and, separately, its domain",
       "from bad.actor@evil-mail.ru",
       {{"email", "bad.actor@evil-mail.ru", 1, "bad[.]actor[@]evil-mail[.]ru"},
        {"domain", "evil-mail.ru", 1, "evil-mail[.]ru", "", "medium"}},
       {{"emails", 1}, {"domains", 1}}},
      {"cidr gives the block and its address",
       "block 10.1.2.0/24",
       {{"cidr", "10.1.2.0/24", 1, "10[.]1[.]2[.]0/24"}, {"ip", "10.1.2.0", 1, "10[.]1[.]2[.]0"}},
       {{"cidrs", 1}, {"ips", 1}}},
      {"domain confidence follows its dots",
       "malware.xyz and cdn.malware.xyz",
       {{"domain", "malware.xyz", 1, "malware[.]xyz", "", "medium"},
        {"domain", "cdn.malware.xyz", 1, "cdn[.]malware[.]xyz", "", "high"}},
       {{"domains", 2}}},
      {"upper-case domain is reported in lower case; an upper-case scheme is no url",
       "HTTP://EVIL.NET/x",
       {{"domain", "evil.net", 1, "evil[.]net", "HTTP://EVIL.NET/x", "medium"}},
       {{"domains", 1}}},
      {"a domain that a url on its line carries, with or without www, is not offered",
       "evil.org then http://www.evil.org/x",
       {{"url", "http://www.evil.org/x", 1, "hxxp://www[.]evil[.]org/x"}},
       {{"urls", 1}}},
      {"a mailbox inside a url is found; its domain is offered, the url's host is not",
       "http://a.example.de/?u=bob@evil.org",
       {{"url", "http://a.example.de/?u=bob@evil.org", 1, "hxxp://a[.]example[.]de/?u=bob@evil[.]org"},
        {"email", "bob@evil.org", 1, "bob[@]evil[.]org"},
        {"domain", "evil.org", 1, "evil[.]org", "", "medium"}},
       {{"urls", 1}, {"emails", 1}, {"domains", 1}}},
      {"references: upper-case CVE only, ATT&CK ids with sub-technique",
       "cve-2021-44228 CVE-2021-44228 T1059.001 T1566 XT1234",
       {{"cve", "CVE-2021-44228", 1}, {"mitre", "T1059.001", 1}, {"mitre", "T1566", 1}},
       {{"cves", 1}, {"mitres", 2}}},
      {"\" at \" and \" dot \" make a mailbox; no candidate is in the line, so the context is the line",
       "mail john at evil dot com",
       {{"email", "john@evil.com", 1, "john[@]evil[.]com", "mail john at evil dot com"},
        {"domain", "evil.com", 1, "evil[.]com", "mail john at evil dot com", "medium"}},
       {{"emails", 1}, {"domains", 1}}},
      {"bracket forms of at, dot and colon",
       "ops[at]bad-host(dot)net, ops2(at)bad-host[DOT]net, ops3{at}bad-host{.}net, 1[.]2[.]3[.]4",
       {{"email", "ops@bad-host.net", 1, "ops[@]bad-host[.]net"},
        {"email", "ops2@bad-host.net", 1, "ops2[@]bad-host[.]net"},
        {"email", "ops3@bad-host.net", 1, "ops3[@]bad-host[.]net"},
        {"ip", "1.2.3.4", 1, "1[.]2[.]3[.]4", "…d-host[DOT]net, ops3{at}bad-host{.}net, 1[.]2[.]3[.]4"},
        {"domain", "bad-host.net", 1, "bad-host[.]net", "", "medium"}},
       {{"emails", 3}, {"ips", 1}, {"domains", 1}}},
      {"refanging is one pass: replaced text is not scanned again", "evil[[.]]com", {}, {}},
      {"spaced [.] is replaced with its spaces",
       "evil [.] com",
       {{"domain", "evil.com", 1, "evil[.]com", "", "medium"}},
       {{"domains", 1}}},
      {"lines are counted from 1 and a carriage return stays in the line",
       "\r\n\n1.2.3.4\r\n",
       {{"ip", "1.2.3.4", 3, "1[.]2[.]3[.]4", "1.2.3.4\r"}},
       {{"ips", 1}}},
      {"ids follow lines, then the pattern list, then left to right",
       "T1001 and 5.6.7.8, 1.2.3.4\nCVE-2020-0001 9.9.9.9",
       {{"ip", "5.6.7.8", 1, "5[.]6[.]7[.]8"},
        {"ip", "1.2.3.4", 1, "1[.]2[.]3[.]4"},
        {"mitre", "T1001", 1},
        {"ip", "9.9.9.9", 2, "9[.]9[.]9[.]9"},
        {"cve", "CVE-2020-0001", 2}},
       {{"ips", 3}, {"mitres", 1}, {"cves", 1}}},
      {"a long line without any candidate gives its first 80 bytes",
       std::string(90, 'x') + " john at evil dot com",
       {{"email", "john@evil.com", 1, "john[@]evil[.]com", std::string(80, 'x') + "…"},
        {"domain", "evil.com", 1, "evil[.]com", std::string(80, 'x') + "…", "medium"}},
       {{"emails", 1}, {"domains", 1}}},
      {"the snippet keeps 40 bytes either side",
       std::string(50, 'p') + " 10.9.8.7 " + std::string(50, 's'),
       {{"ip", "10.9.8.7", 1, "10[.]9[.]8[.]7",
         "…" + std::string(39, 'p') + " 10.9.8.7 " + std::string(39, 's') + "…"}},
       {{"ips", 1}}},
      {"the snippet never cuts a character in two",
       // "é" is two bytes; 40 bytes either side of the value end inside one.
       "é" + std::string(38, 'p') + " 10.9.8.7 " + std::string(38, 's') + "é",
       {{"ip", "10.9.8.7", 1, "10[.]9[.]8[.]7",
         "…" + std::string(38, 'p') + " 10.9.8.7 " + std::string(38, 's') + "…"}},
       {{"ips", 1}}},
  };
  return cases;
}

TEST(Extract, Cases) {
  for (const Case& tc : Cases()) {
    SCOPED_TRACE(tc.name);
    Result r = Extract(tc.text);
    // Stops the test on a different count, since the loop below indexes both lists by the same i.
    ASSERT_EQ(r.entities.size(), tc.want.size());
    for (size_t i = 0; i < tc.want.size(); ++i) {
      const Entity& e = r.entities[i];
      const Want& w = tc.want[i];
      SCOPED_TRACE(w.value);
      // Ids are numbered over the entities kept, so dropped benign values and repeats leave no
      // gaps.
      EXPECT_EQ(e.id, "scrape-" + std::to_string(i));
      EXPECT_EQ(e.sub_type, w.sub_type);
      EXPECT_EQ(e.value, w.value);
      EXPECT_EQ(e.line, w.line);
      EXPECT_EQ(e.defanged_value, w.defanged);
      if (!w.context.empty()) {
        EXPECT_EQ(e.context, w.context);
      }
      // A case that names no confidence expects "high"; the two-label domains, such as
      // malware.xyz, state "medium".
      EXPECT_EQ(e.confidence, w.confidence.empty() ? "high" : w.confidence);
    }
    // Starting from zeroed counters means that one the case does not name must be 0, so an
    // unexpected match of another pattern fails here even if it gave no entity.
    auto want = Counters(Stats{});
    for (const auto& [k, v] : tc.stats) want[k] = v;
    want["total"] = static_cast<int64_t>(tc.want.size());
    EXPECT_EQ(Counters(r.stats), want);
  }
}

TEST(Extract, KindsAndCategories) {
  Result r = Extract(kSha512 + " " + kSha256 + " " + Hex('c', 40) + " " + Hex('e', 32) +
                     " 10.1.0.0/16 http://a.example.net a@b.example.net 4.3.2.1 c.example.org CVE-2024-12345 T1003");
  std::vector<std::string> got;
  for (const Entity& e : r.entities) got.push_back(e.sub_type + ":" + e.type + ":" + e.category);
  // The order is part of the check. References have an empty type, which leaves the two colons
  // side by side in "cve::reference".
  EXPECT_THAT(got, ::testing::ElementsAre("sha512:hbi:hash", "sha256:hbi:hash", "sha1:hbi:hash", "md5:hbi:hash",
                                          "cidr:nbi:network", "url:nbi:network", "email:nbi:network", "ip:nbi:network",
                                          "ip:nbi:network", "domain:nbi:network", "domain:nbi:network",
                                          "cve::reference", "mitre::reference"));
}

TEST(DefangNBI, PerSubType) {
  // The scheme is rewritten inside the query too, not just at the start, and so are the dots
  // there.
  EXPECT_EQ(DefangNBI("url", "https://a.b/c?next=http://x.y"), "hxxps://a[.]b/c?next=hxxp://x[.]y");
  EXPECT_EQ(DefangNBI("url", "http://a.b/?u=https://c.d"), "hxxp://a[.]b/?u=hxxps://c[.]d");
  // Both dots are bracketed but only the first @ is, so the second stays as it was.
  EXPECT_EQ(DefangNBI("email", "a.b@c.d@e"), "a[.]b[@]c[.]d@e");
  EXPECT_EQ(DefangNBI("ip", "1.2.3.4"), "1[.]2[.]3[.]4");
  EXPECT_EQ(DefangNBI("cidr", "1.2.3.0/24"), "1[.]2[.]3[.]0/24");
  EXPECT_EQ(DefangNBI("domain", "a.b.c"), "a[.]b[.]c");
  // A sub-type that is no network indicator comes back unchanged, dots included.
  EXPECT_EQ(DefangNBI("md5", "a.b"), "a.b");
}

TEST(ToJson, ShapeAndKeyOrder) {
  // Compared as text because parsing would lose the key order: nlohmann::json sorts object keys by
  // default. With no entities the list is written as null, not as an empty array.
  EXPECT_EQ(ToJson(Extract("")),
            R"({"entities":null,"stats":{"ips":0,"domains":0,"urls":0,"emails":0,"cidrs":0,"md5s":0,)"
            R"("sha1s":0,"sha256s":0,"sha512s":0,"cves":0,"mitres":0,"total":0}})");
  // The address is scrape-0 although T1059 stands before it, since the pattern order comes before
  // the position in the line. For the reference, the defanged_value key is left out altogether,
  // while its empty type is still written.
  EXPECT_EQ(ToJson(Extract("T1059 \"x\" 1.2.3.4")),
            R"({"entities":[{"id":"scrape-0","type":"nbi","sub_type":"ip","value":"1.2.3.4",)"
            R"("defanged_value":"1[.]2[.]3[.]4","context":"T1059 \"x\" 1.2.3.4","line":1,)"
            R"("confidence":"high","category":"network"},{"id":"scrape-1","type":"","sub_type":"mitre",)"
            R"("value":"T1059","context":"T1059 \"x\" 1.2.3.4","line":1,"confidence":"high",)"
            R"("category":"reference"}],"stats":{"ips":1,"domains":0,"urls":0,"emails":0,"cidrs":0,"md5s":0,)"
            R"("sha1s":0,"sha256s":0,"sha512s":0,"cves":0,"mitres":1,"total":2}})");
  // Bytes that are not UTF-8 (a form body can carry them) still give valid JSON.
  json j = json::parse(ToJson(Extract("\xff\xfe 1.2.3.4 \xc3")));
  // Three bad bytes give three replacement characters (U+FFFD, EF BF BD in UTF-8): one each for
  // 0xff and 0xfe, and one for 0xc3, which starts a two-byte character that never ends.
  EXPECT_EQ(j["entities"][0]["context"], "\xEF\xBF\xBD\xEF\xBF\xBD 1.2.3.4 \xEF\xBF\xBD");
}

// Random texts built from indicator fragments, defanging tokens and odd bytes:
// the result keeps its invariants and always writes valid JSON.
TEST(Extract, RandomTextsKeepInvariants) {
  // Whole indicators stand beside loose pieces, such as single brackets and "://", so that joins
  // can form new indicators, broken ones and half-defanged ones. The two line endings spread them
  // over several lines.
  const std::vector<std::string> parts = {
      "1.2.3.4", "10.0.0.0/8", "[.]", " dot ", " at ", "[at]", "hxxps://", "http://", "://", "www.", "evil",
      "example", ".com", ".io", "@", "T1059", ".001", "CVE-2023-1234", Hex('a', 32), Hex('F', 64), "\n", "\r\n",
      " ", "\"", "é", "\xff", "-", "(", ")", "[", "]", "{", "}", "..", "8.8.8.8", "a.b.c.d.e.f.g.h.co"};
  // The seed is fixed and the C++ standard defines the output of mt19937, so the same texts come
  // in every run and a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    // From 0 to 199 fragments, so the empty text is a possible input too.
    const size_t n = rng() % 200;
    for (size_t i = 0; i < n; ++i) text += parts[rng() % parts.size()];
    SCOPED_TRACE(text);
    Result r = Extract(text);
    // One more than the number of newlines, so text without any has one line and "\r\n" adds one.
    // It bounds the line numbers from above, and the last line may be empty.
    const auto lines = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    std::set<std::string> seen;
    int64_t last_line = 1;
    for (size_t i = 0; i < r.entities.size(); ++i) {
      const Entity& e = r.entities[i];
      EXPECT_EQ(e.id, "scrape-" + std::to_string(i));
      EXPECT_GE(e.line, last_line);
      EXPECT_LE(e.line, lines);
      last_line = e.line;
      std::string key = e.value;
      // The unsigned char parameter matters: tolower is undefined for negative values, which a
      // byte such as 0xff becomes where char is signed.
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      // The key holds the lower-cased value without its sub-type, so a value may appear once in
      // the whole result, whatever its letter case, kind or line.
      EXPECT_TRUE(seen.insert(key).second) << "repeated " << e.value;
      // The defanged form must be there for network indicators and empty for hashes and
      // references, in both directions.
      EXPECT_EQ(e.defanged_value.empty(), e.type != "nbi");
    }
    EXPECT_EQ(r.stats.total, static_cast<int64_t>(r.entities.size()));
    // accept checks the syntax and the UTF-8 without throwing, so a stray 0xff copied unchanged
    // into a context would fail here.
    EXPECT_TRUE(json::accept(ToJson(r)));
  }
}

}  // namespace
}  // namespace nq::scrape
