// Rule content checks. The YARA cases run three ways: with no `yarac` on the
// search path (the structural check), with fakes put first on it (one that
// fails with a message naming its file, one that hangs, one that records
// being run), and with Debian's real compiler when it is installed.
#include "detections/rulecheck/rulecheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace nq::rulecheck {
namespace {

namespace fs = std::filesystem;

const char* kGoodRule = "rule demo : tag1 tag2 {\n  strings:\n    $a = \"evil\"\n  condition:\n    $a\n}\n";

// A directory of fake programs put first on PATH for the test's life (each
// test runs in a process of its own).
class SearchPath : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rulecheck-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const char* path = std::getenv("PATH");
    saved_ = path ? path : "";
  }
  void TearDown() override {
    ::setenv("PATH", saved_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // PATH holds only the fakes' directory (their shell is named by its path).
  void OnlyFakes() { ::setenv("PATH", dir_.string().c_str(), 1); }
  void Fake(const std::string& name, const std::string& script) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path dir_;
  std::string saved_;
};

TEST(Validate, OtherKindsOnlyNeedContent) {
  for (const char* kind : {"report", "ioc_list", "network_signature", "no_such_kind"}) {
    Verdict blank = Validate(kind, "  \n\t");
    EXPECT_EQ(blank.message, "content must not be empty") << kind;
    EXPECT_EQ(blank.score, 0) << kind;
    Verdict some = Validate(kind, "x");
    EXPECT_EQ(some.message, "") << kind;
    EXPECT_EQ(some.score, 1) << kind;
  }
  EXPECT_EQ(ArtifactTypes().size(), 5u);
  EXPECT_TRUE(ArtifactTypes().count("yara_rule") && ArtifactTypes().count("sigma_rule") &&
              ArtifactTypes().count("ioc_list") && ArtifactTypes().count("report") &&
              ArtifactTypes().count("network_signature"));
}

TEST(ValidateYaraStructural, StepsInOrder) {
  struct Case {
    std::string content, message;
    double score;
  };
  for (const Case& c : std::vector<Case>{
           {"  \n ", "YARA rule content is empty", 0},
           {"rules{} condition:", "missing 'rule' keyword", 0},
           {"rule x { strings: }", "missing 'condition' section", 0},
           {"rule x condition: true", "unbalanced braces: 0 opening, 0 closing", 0},
           {"rule x { condition: true", "unbalanced braces: 1 opening, 0 closing", 0},
           {"rule x { condition: { true }", "unbalanced braces: 2 opening, 1 closing", 0},
           {kGoodRule, "", 1},
           {"rule x\n{\ncondition:\ntrue\n}", "", 1},
           // The braces balance but no rule name stands before them.
           {"rule { condition: true }", "rule structure looks incomplete (warning only, binary validation unavailable)",
            0.5},
       }) {
    Verdict v = ValidateYaraStructural(c.content);
    EXPECT_EQ(v.message, c.message) << c.content;
    EXPECT_EQ(v.score, c.score) << c.content;
  }
}

TEST(ValidateSigma, RequiredKeysInOrderAndTheCondition) {
  struct Case {
    std::string content, message;
    double score;
  };
  const std::string tail = "id: 1\ndetection:\n  sel:\n    a: b\n  condition: sel\n";
  for (const Case& c : std::vector<Case>{
           {" \n", "Sigma rule content is empty", 0},
           {"title: t\n" + tail, "", 1},
           // An indented title is no top-level key.
           {"  title: t\n" + tail, "Sigma rule missing required key: \"title\"", 0},
           // A key with its value right after the colon does not count.
           {"title:t\n" + tail, "Sigma rule missing required key: \"title\"", 0},
           {"title: t\ndetection:\n  condition: x\n", "Sigma rule missing required key: \"id\"", 0},
           {"title: t\nid: 1\n", "Sigma rule missing required key: \"detection\"", 0},
           {"title: t\nid: 1\ncondition: x\ndetection:\n  sel: a\n", "Sigma detection block missing 'condition'", 0},
           {"title: t\nid: 1\ndetection:\n", "Sigma detection block missing 'condition'", 0},
       }) {
    Verdict v = Validate("sigma_rule", c.content);
    EXPECT_EQ(v.message, c.message) << c.content;
    EXPECT_EQ(v.score, c.score) << c.content;
  }
}

TEST_F(SearchPath, WithoutYaraTheStructureIsChecked) {
  OnlyFakes();
  EXPECT_EQ(Validate("yara_rule", kGoodRule).score, 1);
  Verdict v = Validate("yara_rule", "rule x condition: true");
  EXPECT_EQ(v.message, "unbalanced braces: 0 opening, 0 closing");
  EXPECT_EQ(v.score, 0);
}

TEST_F(SearchPath, TheCompilersMessageTrimmedAndItsFileRemoved) {
  Fake("yarac", "[ \"$2\" = /dev/null ] || exit 3\necho \"  $1(1): error: syntax error  \" >&2\nexit 1");
  OnlyFakes();
  Verdict v = Validate("yara_rule", kGoodRule);
  EXPECT_EQ(v.score, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(v.message, m, std::regex(R"((/.*/bolo-yara-[^/]+\.yar)\(1\): error: syntax error)")))
      << v.message;
  EXPECT_FALSE(fs::exists(m[1].str()));
}

TEST_F(SearchPath, AFailureWithoutOutputIsTheRunsOwnText) {
  Fake("yarac", "exit 2");
  OnlyFakes();
  Verdict v = Validate("yara_rule", "");
  EXPECT_EQ(v.message, "exit status 2");
  EXPECT_EQ(v.score, 0);
}

TEST_F(SearchPath, AHangingCompilerIsKilledAtTheLimit) {
  // It records its file, then waits far past the limit in a child of its own.
  Fake("yarac", "echo \"$1\" > " + (dir_ / "file").string() + "\n/bin/sleep 300\necho late");
  OnlyFakes();
  Verdict v = Validate("yara_rule", kGoodRule, Options{"yarac", std::chrono::milliseconds(1000)});
  EXPECT_EQ(v.message, "yarac timed out after 1s");
  EXPECT_EQ(v.score, 0);
  std::string file;
  std::ifstream(dir_ / "file") >> file;
  ASSERT_FALSE(file.empty());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SearchPath, IncludesAreRefusedBeforeAnyCompiler) {
  // The fake records each run; a refused rule never reaches it.
  Fake("yarac", "echo run >> " + (dir_ / "runs").string());
  OnlyFakes();
  const auto runs = [&] {
    std::ifstream in(dir_ / "runs");
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };
  for (const std::string refused : {
           "include \"/etc/passwd\"\nrule a { condition: true }",
           "rule a { condition: true }\n\tinclude\t\"x.yar\"",
           "/* c */include \"/etc/passwd\" rule a { condition: true }",
           "rule a { condition: true } 0include \"/etc/passwd\"",
           "rule a { strings: $a = \"x\\\ninclude \"/etc/passwd\" condition: $a }",
       }) {
    Verdict v = Validate("yara_rule", refused);
    EXPECT_EQ(v.message, "include directives are not allowed in submitted rules") << refused;
    EXPECT_EQ(v.score, 0) << refused;
  }
  EXPECT_EQ(runs(), 0);
  // The word in strings, comments, regular expressions and identifiers is
  // no directive.
  for (const std::string kept : {
           "rule php_include { strings: $include = \"include \\\"x\\\"\" condition: $include }",
           "// include \"/etc/passwd\"\nrule a { condition: true }",
           "/* include \"x\" */ rule a { strings: $r = /include \"[a-z]+\"/ condition: #include == 0 }",
       }) {
    EXPECT_EQ(Validate("yara_rule", kept).score, 1) << kept;
  }
  EXPECT_EQ(runs(), 3);
}

TEST(RealYara, CompilesGoodRulesAndReportsBadOnes) {
  if (::system("command -v yarac >/dev/null 2>&1") != 0) GTEST_SKIP() << "no yarac on the search path";
  Verdict good = Validate("yara_rule", kGoodRule);
  EXPECT_EQ(good.message, "");
  EXPECT_EQ(good.score, 1);
  Verdict bad = Validate("yara_rule", "rule broken { condition: $missing }");
  EXPECT_EQ(bad.score, 0);
  EXPECT_NE(bad.message.find("error: rule \"broken\""), std::string::npos) << bad.message;
  EXPECT_NE(bad.message.find("undefined string \"$missing\""), std::string::npos) << bad.message;
  // Only compiled: a condition that would loop for minutes over a scanned
  // file is never evaluated.
  Verdict slow = Validate("yara_rule", "rule slow { condition: for all i in (0..100000000000) : (i >= 0) }");
  EXPECT_EQ(slow.message, "");
  EXPECT_EQ(slow.score, 1);
}

}  // namespace
}  // namespace nq::rulecheck
