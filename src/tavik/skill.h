// SKILL.md: a YAML front matter holding a skill's run contract, then a
// Markdown body that becomes the model's system prompt. Parse is pure.
//
// Skill files are untrusted once tenants write their own, so the front matter
// is bounded before the YAML reader sees it: at most 64 KiB, 32 levels of
// nesting and 100 aliases, and a bounded number of values once aliases are
// followed.
#pragma once

#include "core/error.h"
#include "tavik/llm.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::tavik::skill {

struct VerifierRef {
  std::string kind;  // "deterministic" or "llm_judge"
  std::string name;
  llm::ModelClass model_class;  // judges only
};

struct Sampling {
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::vector<std::string> stop;
  std::string reasoning_parser;
};

struct Harness {
  std::string output_schema;  // JSON; empty: free text
  std::string input_schema;   // JSON; empty: none
  llm::ModelClass model_class;
  std::vector<VerifierRef> verifiers;
  int max_retries = 0;
  std::vector<std::string> tools_used;
  bool provenance_writes = false;
  Sampling sampling;
};

struct Skill {
  std::string name;
  std::string version;
  std::string description;
  std::vector<std::string> allowed_tools;
  std::string body;
  Harness harness;
  std::string source;  // filled by the run engine from the stored record
};

inline constexpr size_t kMaxFrontmatterBytes = 64 * 1024;
inline constexpr int kMaxFrontmatterDepth = 32;
inline constexpr int kMaxFrontmatterAliases = 100;

Result<Skill> Parse(std::string_view text);

struct Split {
  std::string yaml;
  std::string body;
};
Result<Split> SplitFrontmatter(std::string_view text);
// The offset of the first line whose text, trailing CRs removed, is `line`; -1 when none.
long IndexLine(std::string_view text, std::string_view line);
// [a-z][a-z0-9-]*
bool ValidName(std::string_view name);

}  // namespace nq::tavik::skill
