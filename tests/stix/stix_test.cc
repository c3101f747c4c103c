/*
 * Compares the STIX objects built from indicators and detections with literal expectations, then
 * reads patterns, marking definitions and TAXII pages back. Ioc and IndicatorKeys both work from
 * kNode, kCreated and kModified, so changing one of these constants means changing the literal ids
 * and times too. The tests of IndicatorText hold the directly written text against the dump of the
 * object, which makes the object builders the measure for the text writer. The StixSchema fixture
 * alone needs files from outside and skips its test when they are not there.
 */
#include "graph/stix/stix.h"

#include "core/json.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <tuple>
#include <vector>

namespace nq::stix {
namespace {

using nlohmann::json;

const Uuid kNode = Uuid::MustParse("6f1c2d3e-4b5a-4c6d-8e9f-0a1b2c3d4e5f");
// Differs from kNode in the last byte alone, so two ids that come out equal would show that part
// of the node id is not used.
const Uuid kOtherNode = Uuid::MustParse("6f1c2d3e-4b5a-4c6d-8e9f-0a1b2c3d4e60");
// The nanoseconds go beyond the milliseconds that STIX times carry here, so each object built from
// this time also shows the cut to .123.
const Time kCreated = Time::FromCivil(2024, 3, 5, 10, 20, 30, 123456789);
const Time kModified = Time::FromCivil(2024, 3, 6, 8, 0, 0);

// The node type stays "hbi" even for addresses and domains, as the pattern follows from the
// indicator type. An empty TLP level and a confidence of 0 leave both optional keys out, so a test
// sets them only when it is about them.
IOCInput Ioc(std::string type, std::string value) {
  return IOCInput{kNode, "hbi", std::move(value), std::move(type), "", 0, kCreated, kModified};
}

// The keys both indicator builders always write, for kNode, kCreated and kModified.
json IndicatorKeys(const std::string& pattern, const std::string& pattern_type) {
  // The id is the one that deterministicID gives for "indicator" and the text of kNode, and
  // valid_from repeats the creation time, not the modification time. Callers add name, confidence
  // and marking themselves and compare whole objects, so a key too many fails as well as one too
  // few.
  return {
      {"type", "indicator"},
      {"spec_version", "2.1"},
      {"id", "indicator--1e712b2a-242f-5956-8549-060a160cff40"},
      {"created", "2024-03-05T10:20:30.123Z"},
      {"modified", "2024-03-06T08:00:00.000Z"},
      {"pattern", pattern},
      {"pattern_type", pattern_type},
      {"valid_from", "2024-03-05T10:20:30.123Z"},
  };
}

TEST(StixId, IsUuidVersion5OfTheTypeAndKeyInTheUrlNamespace) {
  struct Case {
    std::string type, key, want;
  };
  for (const Case& c : std::vector<Case>{
           {"indicator", "00000000-0000-0000-0000-000000000000",
            "indicator--a3ea6773-e541-50ea-acf2-f47f017387be"},
           {"indicator", kNode.String(), "indicator--1e712b2a-242f-5956-8549-060a160cff40"},
           {"indicator", kOtherNode.String(), "indicator--7d56537b-02db-5e99-9656-4eefaca4eb6f"},
           {"malware", "x", "malware--786e1171-855f-5465-b2cd-d304ae502cb7"},
       }) {
    // The literals keep the derivation fixed. STIX tells objects apart by id, so another namespace
    // or key format would make a receiver take a known indicator for a new one.
    EXPECT_EQ(deterministicID(c.type, c.key), c.want) << c.type << " " << c.key;
  }
}

TEST(StixId, SameNodeSameIndicatorIdOtherNodeOtherId) {
  IOCInput a = Ioc("ip", "1.2.3.4");
  IOCInput b = a;
  b.node_id = kOtherNode;
  // The value changes along with the node, yet the id wanted below is the one the table above
  // gives for the text of kOtherNode alone. An edited value thus keeps its indicator.
  b.value = "5.6.7.8";
  EXPECT_EQ((*IndicatorFromIOC(a))["id"], "indicator--1e712b2a-242f-5956-8549-060a160cff40");
  EXPECT_EQ((*IndicatorFromIOC(a))["id"], (*IndicatorFromIOC(a))["id"]);
  EXPECT_EQ((*IndicatorFromIOC(b))["id"], "indicator--7d56537b-02db-5e99-9656-4eefaca4eb6f");
  // A detection of the same node shares the id: the id names the node.
  DetectionInput d{kNode, "rule", "sigma", "title: x", "", 0, kCreated, kModified};
  EXPECT_EQ(IndicatorFromDetection(d)["id"], (*IndicatorFromIOC(a))["id"]);
}

TEST(StixTime, UtcWithMillisecondsCutNotRounded) {
  struct Case {
    Time t;
    std::string want;
  };
  // In the second row 999900000 ns are 999.9 ms; rounding would carry into 12:00:01, cutting gives
  // .999. The last argument of FromCivil is an offset in seconds that moves the instant, while In
  // changes just the zone it is shown in, so 01:30 stays 01:30 in UTC. The year 999 is padded to
  // four digits.
  for (const Case& c : std::vector<Case>{
           {kCreated, "2024-03-05T10:20:30.123Z"},
           {Time::FromCivil(2024, 1, 1, 12, 0, 0, 999900000), "2024-01-01T12:00:00.999Z"},
           {Time::FromCivil(2024, 1, 1, 12, 0, 0, 0), "2024-01-01T12:00:00.000Z"},
           // 01:30 at +02:00 is 23:30 UTC the day before.
           {Time::FromCivil(2024, 1, 1, 1, 30, 0, 5000000, 2 * 3600), "2023-12-31T23:30:00.005Z"},
           {Time::FromCivil(2024, 1, 1, 1, 30, 0, 5000000).In(-5 * 3600), "2024-01-01T01:30:00.005Z"},
           {Time::FromCivil(999, 12, 31, 23, 59, 59, 1000000), "0999-12-31T23:59:59.001Z"},
       }) {
    EXPECT_EQ(stixTime(c.t), c.want);
  }
}

TEST(StixEscape, EscapesBackslashesThenQuotesAndUnescapesBack) {
  struct Case {
    std::string raw, escaped;
  };
  // Backslashes have to be doubled before quotes get theirs. The other way round, it's would
  // become it\'s and then it\\'s, where the quote is bare again and ends the literal. The raw pair
  // of backslash and quote gives four characters: two for the backslash, two for the quote.
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"it's", "it\\'s"},
           {"C:\\temp", "C:\\\\temp"},
           {"\\'", "\\\\\\'"},
           {"''", "\\'\\'"},
           {"\\\\", "\\\\\\\\"},
           {"end\\", "end\\\\"},
           {"", ""},
       }) {
    EXPECT_EQ(escapeSTIX(c.raw), c.escaped) << c.raw;
    EXPECT_EQ(unescapeSTIX(c.escaped), c.raw) << c.escaped;
  }
}

TEST(IndicatorFromIOC, HashTypeInAnyCaseGivesTheWholeObject) {
  // Spaces, the tab and the case are dropped before the type is looked up, and the pattern then
  // carries the fixed spelling 'SHA-256'. The value "v" shows that the length of a hash is not
  // checked.
  IOCInput in = Ioc("  Sha-256 \t", "v");
  in.tlp = " Amber ";
  in.confidence = 70;
  json want = IndicatorKeys("[file:hashes.'SHA-256' = 'v']", "stix");
  want["name"] = "v";
  want["confidence"] = 70;
  // Braces round a single text make a json array of one element, which is the form the key has in
  // the object; a plain string would not compare equal.
  want["object_marking_refs"] = {"marking-definition--f88d31f6-486f-44da-b317-01333bde0b82"};
  std::optional<Object> got = IndicatorFromIOC(in);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
  // Keys serialise in ascending order.
  EXPECT_EQ(got->dump().substr(0, 34), R"({"confidence":70,"created":"2024-0)");
}

// Each indicator type's pattern, and ParseIndicatorPattern reading it back.
TEST(IndicatorFromIOC, PatternOfEveryTypeAndItsReadingBack) {
  struct Case {
    std::string type, value, pattern, node_type, read_type;
  };
  // Several spellings share one pattern, so reading back gives the common name and not the one put
  // in: "ip" returns as ipv4, "hostname" as domain. The node type is read from the pattern too:
  // hashes give hbi, the others nbi. An empty pattern in a row means that no object is expected.
  for (const Case& c : std::vector<Case>{
           {"ip", "1.2.3.4", "[ipv4-addr:value = '1.2.3.4']", "nbi", "ipv4"},
           {"ipv4", "1.2.3.4", "[ipv4-addr:value = '1.2.3.4']", "nbi", "ipv4"},
           {"IPv4-Addr", "1.2.3.4", "[ipv4-addr:value = '1.2.3.4']", "nbi", "ipv4"},
           {"ipv6", "::1", "[ipv6-addr:value = '::1']", "nbi", "ipv6"},
           {"ipv6-addr", "::1", "[ipv6-addr:value = '::1']", "nbi", "ipv6"},
           {"domain", "a.example", "[domain-name:value = 'a.example']", "nbi", "domain"},
           {"hostname", "a.example", "[domain-name:value = 'a.example']", "nbi", "domain"},
           {"domain-name", "a.example", "[domain-name:value = 'a.example']", "nbi", "domain"},
           {"url", "http://a/?q='x'", "[url:value = 'http://a/?q=\\'x\\'']", "nbi", "url"},
           {"uri", "http://a/", "[url:value = 'http://a/']", "nbi", "url"},
           {"email", "a@b.example", "[email-addr:value = 'a@b.example']", "nbi", "email"},
           {"email-addr", "a@b.example", "[email-addr:value = 'a@b.example']", "nbi", "email"},
           {"md5", "d41d8cd9", "[file:hashes.'MD5' = 'd41d8cd9']", "hbi", "md5"},
           {"sha1", "da39a3ee", "[file:hashes.'SHA-1' = 'da39a3ee']", "hbi", "sha1"},
           {"SHA-1", "da39a3ee", "[file:hashes.'SHA-1' = 'da39a3ee']", "hbi", "sha1"},
           {"sha256", "e3b0c442", "[file:hashes.'SHA-256' = 'e3b0c442']", "hbi", "sha256"},
           {"sha-256", "e3b0c442", "[file:hashes.'SHA-256' = 'e3b0c442']", "hbi", "sha256"},
           {"sha512", "cf83e135", "[file:hashes.'SHA-512' = 'cf83e135']", "hbi", "sha512"},
           {"sha-512", "cf83e135", "[file:hashes.'SHA-512' = 'cf83e135']", "hbi", "sha512"},
           {"path", "C:\\it's\\", "", "", ""},
       }) {
    std::optional<Object> obj = IndicatorFromIOC(Ioc(c.type, c.value));
    if (c.pattern.empty()) {
      EXPECT_FALSE(obj) << c.type;
      continue;
    }
    // A failed assertion has to end the test here, because the lines after it dereference the
    // optional.
    ASSERT_TRUE(obj) << c.type;
    EXPECT_EQ((*obj)["pattern"], c.pattern);
    EXPECT_EQ((*obj)["name"], c.value);
    ParsedPattern p = ParseIndicatorPattern(c.pattern);
    EXPECT_TRUE(p.ok) << c.pattern;
    EXPECT_EQ(p.node_type, c.node_type);
    EXPECT_EQ(p.indicator_type, c.read_type);
    EXPECT_EQ(p.value, c.value);
  }
}

TEST(IndicatorFromIOC, QuotesAndBackslashesAreEscapedInThePatternAndRawInTheName) {
  const std::string raw = "C:\\Users\\o'neil\\x.exe";
  // The builder does not ask whether a value suits its type, so a file path passes as a domain and
  // brings both characters that need escaping.
  std::optional<Object> obj = IndicatorFromIOC(Ioc("domain", raw));
  ASSERT_TRUE(obj);
  EXPECT_EQ((*obj)["pattern"], "[domain-name:value = 'C:\\\\Users\\\\o\\'neil\\\\x.exe']");
  EXPECT_EQ((*obj)["name"], raw);
  ParsedPattern p = ParseIndicatorPattern((*obj)["pattern"].get<std::string>());
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.value, raw);
}

TEST(IndicatorFromIOC, NoObjectForAnUnknownTypeOrAnEmptyValue) {
  // A known type and a value that is not empty are both needed; otherwise the optional is empty
  // and a caller has to test it before use. The name sha3-256 is not taken for sha256 in spite of
  // the likeness.
  EXPECT_FALSE(IndicatorFromIOC(Ioc("cidr", "10.0.0.0/8")));
  EXPECT_FALSE(IndicatorFromIOC(Ioc("", "1.2.3.4")));
  EXPECT_FALSE(IndicatorFromIOC(Ioc("ip", "")));
  EXPECT_FALSE(IndicatorFromIOC(Ioc("sha3-256", "ab")));
}

TEST(IndicatorFromIOC, ConfidenceAndMarkingKeysOnlyWhenMeaningful) {
  struct Case {
    int64_t confidence;
    std::string tlp;
    json confidence_want;  // null: key left out
    json marking_want;
  };
  // A confidence of 0 or less counts as not given, and one above 100 is written as 100, so 250
  // becomes 100. A level outside the four known ones drops the marking key but not the object, and
  // the confidence is still written, as the row with 50 shows.
  for (const Case& c : std::vector<Case>{
           {0, "", nullptr, nullptr},
           {-5, "clear", nullptr, nullptr},
           {1, "white", 1, "marking-definition--613f2e26-407d-48c7-9eca-b8e91df99dc9"},
           {100, "GREEN", 100, "marking-definition--34098fce-860f-48ae-8e50-ebd3cc5e41da"},
           {250, " red\n", 100, "marking-definition--5e57c739-391a-4eb3-b6be-7d15ca92d5ed"},
           {50, "amber+strict", 50, nullptr},
       }) {
    IOCInput in = Ioc("ip", "1.2.3.4");
    in.confidence = c.confidence;
    in.tlp = c.tlp;
    Object o = *IndicatorFromIOC(in);
    if (c.confidence_want.is_null()) {
      EXPECT_FALSE(o.contains("confidence")) << c.confidence;
    } else {
      EXPECT_EQ(o["confidence"], c.confidence_want);
    }
    if (c.marking_want.is_null()) {
      EXPECT_FALSE(o.contains("object_marking_refs")) << c.tlp;
    } else {
      // json::array spells out the list of one. Braces round a value that is already json are read
      // as a copy by some compilers and as an array by others.
      EXPECT_EQ(o["object_marking_refs"], json::array({c.marking_want}));
    }
  }
}

TEST(IndicatorFromDetection, RuleTextUnchangedAndPatternTypeNormalised) {
  struct Case {
    std::string pattern_type, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "stix"}, {"  \t", "stix"}, {" YARA ", "yara"}, {"Sigma", "sigma"}, {"snort", "snort"},
           {"Suricata", "suricata"}, {"KQL-Custom", "kql-custom"},
       }) {
    // An empty or blank type falls back to "stix". A name that is not known is not refused but
    // passed on in lower case, so KQL-Custom becomes kql-custom.
    EXPECT_EQ(patternType(c.pattern_type), c.want) << c.pattern_type;
  }
  const std::string rule = "rule x { strings: $a = \"it's\" condition: $a }";
  // The empty name leaves the key out: IndicatorKeys has no name, and the whole objects are
  // compared. The quotes in the rule stay as they are, since the rule is the entire pattern and
  // not a literal inside a STIX one.
  DetectionInput d{kNode, "", " YARA ", rule, "red", 7, kCreated, kModified};
  json want = IndicatorKeys(rule, "yara");
  want["confidence"] = 7;
  want["object_marking_refs"] = {"marking-definition--5e57c739-391a-4eb3-b6be-7d15ca92d5ed"};
  EXPECT_EQ(IndicatorFromDetection(d), want);
  d.name = "Suspicious loader";
  EXPECT_EQ(IndicatorFromDetection(d)["name"], "Suspicious loader");
}

TEST(ParseIndicatorPattern, ReadsOnlyTheTwoSimpleForms) {
  struct Case {
    std::string pattern;
    bool ok;
    std::string node_type, type, value;
  };
  // An escaped quote does not end the value, so the row with two escaped quotes is one literal
  // that merely looks like an OR of two. A bare quote or a line break inside the value is refused,
  // as are hash names in another spelling. An empty value is read, although IndicatorFromIOC
  // writes none.
  for (const Case& c : std::vector<Case>{
           {"[ipv4-addr:value='1.2.3.4']", true, "nbi", "ipv4", "1.2.3.4"},
           {"  [ipv4-addr:value \t=  '1.2.3.4']\n", true, "nbi", "ipv4", "1.2.3.4"},
           {"[file:hashes.'SHA-1' = 'ab']", true, "hbi", "sha1", "ab"},
           {"[file:hashes.'MD5'='ab']", true, "hbi", "md5", "ab"},
           {"[url:value = '']", true, "nbi", "url", ""},
           {"[url:value = 'a\\'] OR [url:value = \\'b']", true, "nbi", "url", "a'] OR [url:value = 'b"},
           {"[file:hashes.'sha-256' = 'ab']", false, "", "", ""},
           {"[file:hashes.SHA256 = 'ab']", false, "", "", ""},
           {"[file:hashes.'SHA3-256' = 'ab']", false, "", "", ""},
           {"[file:name = 'x.exe']", false, "", "", ""},
           {"[ipv4-addr:value = '1.2.3.4'] WITHIN 5 SECONDS", false, "", "", ""},
           {"[ipv4-addr:value = '1.2.3.4' OR ipv4-addr:value = '5.6.7.8']", false, "", "", ""},
           {"[ipv4-addr:value = '1.2.3.4'] AND [ipv4-addr:value = '5.6.7.8']", false, "", "", ""},
           {"[domain-name:value = 'it's']", false, "", "", ""},
           {"[domain-name:value = 'a\nb']", false, "", "", ""},
           {"[mac-addr:value = 'aa:bb']", false, "", "", ""},
           {"ipv4-addr:value = '1.2.3.4'", false, "", "", ""},
           {"", false, "", "", ""},
       }) {
    ParsedPattern p = ParseIndicatorPattern(c.pattern);
    EXPECT_EQ(p.ok, c.ok) << c.pattern;
    // After a refusal the three texts must be empty as well, so no half-read pattern gets through
    // to a caller that looks at them.
    EXPECT_EQ(p.node_type, c.node_type) << c.pattern;
    EXPECT_EQ(p.indicator_type, c.type) << c.pattern;
    EXPECT_EQ(p.value, c.value) << c.pattern;
  }
}

TEST(TLPMarking, TheFourLevelsAndNothingElse) {
  struct Case {
    std::string level, id, name, tlp;
  };
  // The level is trimmed and its case ignored, but it must be the bare word: "tlp:red" gives an
  // empty reference and no object. The reading side tested below accepts more.
  for (const Case& c : std::vector<Case>{
           {"white", "marking-definition--613f2e26-407d-48c7-9eca-b8e91df99dc9", "TLP:WHITE", "white"},
           {"Green", "marking-definition--34098fce-860f-48ae-8e50-ebd3cc5e41da", "TLP:GREEN", "green"},
           {" Amber ", "marking-definition--f88d31f6-486f-44da-b317-01333bde0b82", "TLP:AMBER", "amber"},
           {"RED", "marking-definition--5e57c739-391a-4eb3-b6be-7d15ca92d5ed", "TLP:RED", "red"},
           {"clear", "", "", ""},
           {"", "", "", ""},
           {"tlp:red", "", "", ""},
       }) {
    EXPECT_EQ(TLPMarkingRef(c.level), c.id) << c.level;
    std::optional<Object> o = TLPMarkingObject(c.level);
    if (c.id.empty()) {
      EXPECT_FALSE(o) << c.level;
      continue;
    }
    ASSERT_TRUE(o);
    // The creation time is a constant of the standard's own marking definitions, like their ids.
    // Taking it from the clock would put out a different object under an id that receivers already
    // know.
    EXPECT_EQ(*o, (json{{"type", "marking-definition"},
                        {"spec_version", "2.1"},
                        {"id", c.id},
                        {"created", "2017-01-20T00:00:00.000Z"},
                        {"definition_type", "tlp"},
                        {"name", c.name},
                        {"definition", {{"tlp", c.tlp}}}}));
  }
}

// Reading a marking definition back: the objects the graph writes give their
// level; other shapes give a level only where they state a TLP one.
TEST(TLPMarking, LevelsReadFromDefinitions) {
  for (const std::string level : {"white", "green", "amber", "red"}) {
    // Whatever the writing side produces must lead back to the same level, by the object and by
    // its id alone.
    EXPECT_EQ(TLPLevelOfMarkingObject(*TLPMarkingObject(level)), level);
    EXPECT_EQ(TLPLevelOfMarkingRef(TLPMarkingRef(level)), level);
  }
  const std::string tlp2 = "extension-definition--60a3c5c5-0d10-413e-aab3-9e08dde9e88d";
  // Reading knows the same four levels as writing, so the finer ones are folded in: amber+strict
  // becomes amber and clear becomes white. A definition that is a text instead of an object gives
  // no level rather than an error, and an object of another type gives none even if it holds a TLP
  // definition.
  struct Case {
    json object;
    std::string level;
  } cases[] = {
      {{{"type", "marking-definition"}, {"definition_type", "tlp"}, {"definition", {{"tlp", " Amber "}}}}, "amber"},
      {{{"type", "marking-definition"}, {"extensions", {{tlp2, {{"tlp_2_0", "amber+strict"}}}}}}, "amber"},
      {{{"type", "marking-definition"}, {"extensions", {{tlp2, {{"tlp_2_0", "clear"}}}}}}, "white"},
      {{{"type", "marking-definition"}, {"name", " tlp:red"}}, "red"},
      {{{"type", "marking-definition"}, {"name", "TLP:AMBER+STRICT"}}, "amber"},
      {{{"type", "marking-definition"}, {"name", "TLP:PURPLE"}}, ""},
      {{{"type", "marking-definition"}, {"definition_type", "tlp"}, {"definition", "red"}}, ""},
      {{{"type", "marking-definition"}, {"definition_type", "statement"}, {"definition", {{"statement", "x"}}}}, ""},
      {{{"type", "indicator"}, {"definition_type", "tlp"}, {"definition", {{"tlp", "red"}}}}, ""},
      {json::array(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TLPLevelOfMarkingObject(c.object), c.level) << c.object.dump();
  // These two ids are not among the four that TLPMarkingRef gives in the table above, yet they are
  // read as levels. The last one differs from the white id in its final digit and gives nothing,
  // so the whole id has to match.
  EXPECT_EQ(TLPLevelOfMarkingRef("marking-definition--939a9414-2ddd-4d32-a0cd-375ea402b003"), "amber");
  EXPECT_EQ(TLPLevelOfMarkingRef("marking-definition--94868c89-83c2-464b-929b-a1a8aa3c8487"), "white");
  EXPECT_EQ(TLPLevelOfMarkingRef("marking-definition--613f2e26-407d-48c7-9eca-b8e91df99dc8"), "");
}

// The text written straight from an indicator's members is the object's
// text, for every shape an object takes.
TEST(IndicatorText, IsTheTextOfTheObject) {
  // A year of five digits does not fit the usual width of a time, so both ways of writing have to
  // treat it alike.
  const Time far = Time::FromCivil(12024, 1, 2, 3, 4, 5, 6000000);
  std::vector<IOCInput> iocs;
  // The rows cover what a hand-written JSON writer has to get right: STIX escapes that are escaped
  // once more for JSON, quotes, tabs and control characters, text beyond ASCII, bytes that are not
  // valid UTF-8, and the optional keys both present and absent.
  for (const auto& [type, value, tlp, confidence] : std::vector<std::tuple<std::string, std::string, std::string, int64_t>>{
           {"ipv4", "198.51.100.1", "", 0},
           {" SHA-256", std::string(64, 'a'), "Amber ", 50},
           {"domain", "o'brien\\x.example", "clear", 150},
           {"url", "http://ex\u00e4mple.test/\t?q=\"x\"\x01", "red", 1},
           {"email", "bad\xff\xfeutf8@example.com", "white", -3},
       }) {
    iocs.push_back(IOCInput{kNode, "nbi", value, type, tlp, confidence, kCreated, kModified});
  }
  iocs.push_back(IOCInput{kOtherNode, "nbi", "203.0.113.9", "ip", "green", 99, far, kCreated});
  for (const IOCInput& in : iocs) {
    Indicator ind;
    ASSERT_TRUE(IndicatorOf(in, ind)) << in.value;
    std::string text;
    AppendIndicatorJson(text, ind);
    // The plain dump of nlohmann throws by default on invalid UTF-8, which the email row holds, so
    // DumpJsonAsIs gives the text to compare with.
    EXPECT_EQ(text, DumpJsonAsIs(*IndicatorFromIOC(in))) << in.value;
  }
  Indicator none;
  EXPECT_FALSE(IndicatorOf(Ioc("cidr", "10.0.0.0/8"), none));
  for (const DetectionInput& in : std::vector<DetectionInput>{
           {kNode, "rule \"q\"", " YARA", "rule q {\n condition: true }", "amber", 60, kCreated, kModified},
           {kOtherNode, "", "", "title: x", "", 0, kCreated, kCreated},
       }) {
    Indicator ind;
    // The result is not looked at, unlike for the IOC inputs: a detection has no type that could
    // be refused, and IndicatorFromDetection likewise returns an object and not an optional.
    IndicatorOf(in, ind);
    std::string text;
    AppendIndicatorJson(text, ind);
    EXPECT_EQ(text, DumpJsonAsIs(IndicatorFromDetection(in))) << in.pattern;
  }
  for (const char* level : {"white", " GREEN", "amber", "red"}) {
    EXPECT_EQ(TLPMarkingText(level), DumpJsonAsIs(*TLPMarkingObject(level))) << level;
  }
  EXPECT_EQ(TLPMarkingText("clear"), "");
}

TEST(Taxii, EnvelopeAndManifestLeaveOutEmptyPagingKeys) {
  Envelope empty;
  // The objects key is written even when the list is empty, while more and next appear only when
  // they say something.
  EXPECT_EQ(ToJson(empty).dump(), R"({"objects":[]})");
  Envelope page{true, "p2", {json{{"type", "indicator"}, {"id", "indicator--x"}}}};
  EXPECT_EQ(ToJson(page).dump(), R"({"more":true,"next":"p2","objects":[{"id":"indicator--x","type":"indicator"}]})");
  Manifest m{false, "", {{"indicator--x", "2024-01-01T00:00:00.000Z", "2024-01-02T00:00:00.000Z",
                          "application/stix+json;version=2.1"}}};
  // Manifest entries keep the order id, date_added, version, media_type, unlike the objects of an
  // envelope, whose keys come out sorted: above, id stands before type although the test gives
  // type first.
  EXPECT_EQ(ToJson(m).dump(),
            R"({"objects":[{"id":"indicator--x","date_added":"2024-01-01T00:00:00.000Z",)"
            R"("version":"2024-01-02T00:00:00.000Z","media_type":"application/stix+json;version=2.1"}]})");


  Result<Envelope> back = EnvelopeFromJson(json::parse(ToJson(page).dump()));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_TRUE(back->more);
  EXPECT_EQ(back->next, "p2");
  ASSERT_EQ(back->objects.size(), 1u);
  EXPECT_EQ(back->objects[0]["id"], "indicator--x");
  Result<Manifest> mback = ManifestFromJson(json::parse(ToJson(m).dump()));
  ASSERT_TRUE(mback.ok());
  EXPECT_EQ(mback->objects.at(0).media_type, "application/stix+json;version=2.1");

  // The bad pages are, in turn, a top level that is no object, a more that is no boolean, a list
  // that is an object, and a list with a number in it. Each must come back as an error and not as
  // a page with parts left out.
  for (const char* bad : {R"([])", R"({"more":"yes"})", R"({"objects":{}})", R"({"objects":[1]})"}) {
    EXPECT_FALSE(EnvelopeFromJson(json::parse(bad)).ok()) << bad;
  }
  EXPECT_FALSE(ManifestFromJson(json::parse(R"({"objects":[{"id":5}]})")).ok());
  // A null list is read as an empty one, in contrast to the object in its place above, which is an
  // error.
  EXPECT_TRUE(EnvelopeFromJson(json::parse(R"({"objects":null})"))->objects.empty());
}

// The objects against the published STIX 2.1 schemas: required keys, and the
// identifier and timestamp forms.
class StixSchema : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running. It looks for one schema only: if another is
  // missing from the directory, Load throws and the test fails instead of being skipped.
  void SetUp() override {
    if (!std::filesystem::exists(Dir() / "common/core.json")) GTEST_SKIP() << "no STIX schemas at " << Dir();
  }
  static std::filesystem::path Dir() { return NQ_STIX_SCHEMA_DIR; }
  static json Load(const std::string& rel) {
    std::ifstream f(Dir() / rel);
    return json::parse(f);
  }
  static void ExpectRequired(const Object& o, const json& required, const std::string& what) {
    for (const auto& key : required) EXPECT_TRUE(o.contains(key.get<std::string>())) << what << " lacks " << key;
  }
  static void ExpectMatches(const Object& o, const std::string& key, const std::string& schema_file) {
    std::string pattern = Load(schema_file)["pattern"];
    RE2 re(pattern);
    ASSERT_TRUE(re.ok()) << pattern;
    // Patterns in JSON Schema may match anywhere in a text unless they carry anchors, hence
    // PartialMatch; a full match would be stricter than the schema.
    EXPECT_TRUE(RE2::PartialMatch(o[key].get<std::string>(), re)) << key << " = " << o[key];
  }
};

TEST_F(StixSchema, IndicatorsAndMarkingsHaveTheRequiredShape) {
  json core = Load("common/core.json");
  json indicator = Load("sdos/indicator.json");
  json marking = Load("common/marking-definition.json");
  IOCInput ioc = Ioc("url", "http://a/");
  ioc.tlp = "green";
  for (const Object& o : {*IndicatorFromIOC(ioc), IndicatorFromDetection({kNode, "n", "sigma", "x", "", 0,
                                                                          kCreated, kModified})}) {
    ExpectRequired(o, core["required"], "indicator");
    ExpectRequired(o, indicator["required"], "indicator");
    ExpectMatches(o, "id", "common/identifier.json");
    for (const char* key : {"created", "modified", "valid_from"}) ExpectMatches(o, key, "common/timestamp.json");
  }
  for (const char* level : {"white", "green", "amber", "red"}) {
    Object o = *TLPMarkingObject(level);
    // The required keys of this kind of marking stand in the second alternative of the schema, so
    // the index depends on the order of the alternatives in that file.
    ExpectRequired(o, marking["oneOf"][1]["required"], level);
    ExpectMatches(o, "id", "common/identifier.json");
    ExpectMatches(o, "created", "common/timestamp.json");
  }
}

}  // namespace
}  // namespace nq::stix
