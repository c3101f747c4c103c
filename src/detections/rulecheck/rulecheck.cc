#include "detections/rulecheck/rulecheck.h"

#include "core/error.h"
#include "core/strings.h"
#include "detections/rulecheck/run_program.h"

#include <re2/re2.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <unistd.h>

namespace nq::rulecheck {
namespace {

using strings::Trim;

const RE2& YaraShape() {
  static const RE2 re(R"((?s)rule\s+\w+(\s*:\s*[\w\s]+)?\s*\{.*?\})");
  return re;
}

const RE2& SigmaKey() {
  static const RE2 re(R"((?m)^(\w[\w_-]*):\s)");
  return re;
}

Verdict NonEmpty(std::string_view content) {
  if (Trim(content).empty()) return {"content must not be empty", 0};
  return {"", 1};
}

// Whether the rule text may hold an `include` directive: the word outside
// comments, text strings and regular expressions, standing alone or after a
// number (a run of word characters that starts with a digit is read as a
// number and what follows it as a token of its own). Identifiers that merely
// contain the word ("$include", "php_include") are no directive. A submitted
// rule may name no file of this machine.
bool HasInclude(std::string_view c) {
  const auto word = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
  for (size_t i = 0; i < c.size();) {
    const char ch = c[i];
    if (ch == '/' && i + 1 < c.size() && c[i + 1] == '/') {
      i = c.find('\n', i);
      if (i == std::string_view::npos) return false;
    } else if (ch == '/' && i + 1 < c.size() && c[i + 1] == '*') {
      i = c.find("*/", i + 2);
      if (i == std::string_view::npos) return false;
      i += 2;
    } else if (ch == '"' || ch == '/') {
      // A text string, or a regular expression (division is written "\\");
      // neither goes past the end of its line.
      for (++i; i < c.size() && c[i] != ch && c[i] != '\n'; ++i) {
        if (c[i] == '\\' && i + 1 < c.size() && c[i + 1] != '\n') ++i;
      }
      if (i < c.size() && c[i] == ch) ++i;
    } else if (ch == '$' || ch == '#' || ch == '@' || ch == '!') {
      // A string's identifier, count, offset or length: one token with the
      // word characters after it.
      for (++i; i < c.size() && word(c[i]);) ++i;
    } else if (word(ch)) {
      const size_t start = i;
      for (++i; i < c.size() && word(c[i]);) ++i;
      const std::string_view run = c.substr(start, i - start);
      if (std::isdigit(static_cast<unsigned char>(ch)) ? run.find("include") != std::string_view::npos
                                                        : run == "include") {
        return true;
      }
    } else {
      ++i;
    }
  }
  return false;
}

// The temporary file of one check, removed on every path.
struct TempRule {
  std::string path;
  ~TempRule() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

Verdict ValidateYaraBinary(std::string_view content, const Options& opts) {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return ValidateYaraStructural(content);
  std::string pattern = (dir / "bolo-yara-XXXXXX.yar").string();
  const int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) return ValidateYaraStructural(content);
  TempRule file{pattern};
  for (size_t at = 0; at < content.size();) {
    const ssize_t n = ::write(fd, content.data() + at, content.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::close(fd);
  // The compiler alone: the rules are compiled and the compiled form thrown
  // away, so no condition of a submitted rule is ever run.
  ProgramRun run = RunProgram(opts.program, {file.path, "/dev/null"}, opts.limit);
  if (run.not_found) return ValidateYaraStructural(content);
  if (run.timed_out) {
    return {fmt::format("{} timed out after {}s", opts.program,
                        std::chrono::duration_cast<std::chrono::seconds>(opts.limit).count()),
            0};
  }
  if (!run.ok()) {
    std::string msg(Trim(run.output));
    if (msg.empty()) msg = run.failure;
    return {msg, 0};
  }
  return {"", 1};
}

}  // namespace

const std::set<std::string, std::less<>>& ArtifactTypes() {
  static const std::set<std::string, std::less<>> kinds = {"yara_rule", "sigma_rule", "ioc_list", "report",
                                                           "network_signature"};
  return kinds;
}

Verdict ValidateYaraStructural(std::string_view content) {
  const std::string_view c = Trim(content);
  if (c.empty()) return {"YARA rule content is empty", 0};
  if (c.find("rule ") == std::string_view::npos) return {"missing 'rule' keyword", 0};
  if (c.find("condition:") == std::string_view::npos) return {"missing 'condition' section", 0};
  size_t open = 0, close = 0;
  for (char ch : c) {
    open += ch == '{';
    close += ch == '}';
  }
  if (open == 0 || open != close) return {fmt::format("unbalanced braces: {} opening, {} closing", open, close), 0};
  if (RE2::PartialMatch(re2::StringPiece(c.data(), c.size()), YaraShape())) return {"", 1};
  return {"rule structure looks incomplete (warning only, binary validation unavailable)", 0.5};
}

Verdict ValidateSigma(std::string_view content) {
  if (Trim(content).empty()) return {"Sigma rule content is empty", 0};
  std::set<std::string, std::less<>> keys;
  re2::StringPiece in(content.data(), content.size());
  std::string key;
  while (RE2::FindAndConsume(&in, SigmaKey(), &key)) keys.insert(key);
  for (const char* required : {"title", "id", "detection"}) {
    if (!keys.count(required)) return {"Sigma rule missing required key: " + Quote(required), 0};
  }
  const size_t detection = content.find("detection:");
  if (detection == std::string_view::npos || content.find("condition:", detection) == std::string_view::npos) {
    return {"Sigma detection block missing 'condition'", 0};
  }
  return {"", 1};
}

Verdict Validate(std::string_view kind, std::string_view content, const Options& opts) {
  if (kind == "yara_rule") {
    if (HasInclude(content)) return {std::string(kIncludeRefused), 0};
    return ValidateYaraBinary(content, opts);
  }
  if (kind == "sigma_rule") return ValidateSigma(content);
  return NonEmpty(content);
}

}  // namespace nq::rulecheck
