// A quick verdict on the content of a detection artifact before it is
// stored: a message for the submitter and a score of 1 (valid), 0.5
// (accepted with a warning) or 0 (invalid). YARA rules are compiled by an
// outside `yarac` found on the search path (run without a shell on the rule
// file, its compiled output thrown away, killed after a time limit), else
// checked for their shape; a rule with an `include` directive is refused
// before either, whatever file it names; Sigma rules for their
// required keys and detection block; any other kind only has to be
// non-empty. Nothing here raises an error: every problem is in the message.
// Calls share only read-only tables, so any number may run at once.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>

namespace nq::rulecheck {

struct Verdict {
  std::string message;  // empty when there is nothing to say
  double score = 0;     // 1, 0.5 or 0
};

struct Options {
  std::string program = "yarac";  // looked up on the search path
  std::chrono::milliseconds limit{10000};  // after which the compiler is killed
};

// The verdict's message for a YARA rule with an `include` directive.
inline constexpr std::string_view kIncludeRefused = "include directives are not allowed in submitted rules";

// The artifact kinds a consortium bounty may ask for.
const std::set<std::string, std::less<>>& ArtifactTypes();

Verdict Validate(std::string_view kind, std::string_view content, const Options& opts = {});

// The parts, for tests.
Verdict ValidateYaraStructural(std::string_view content);
Verdict ValidateSigma(std::string_view content);

}  // namespace nq::rulecheck
