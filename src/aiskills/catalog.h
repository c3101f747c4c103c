// The built-in skills and rubrics: files embedded into the program, loaded at
// every start into system rows of the catalog. A row is rewritten only when
// its file's SHA-256 digest changes; tenant rows are never touched.
#pragma once

#include "core/context.h"
#include "core/embed.h"
#include "core/error.h"
#include "tavik/runtime.h"
#include "tavik/skill.h"

#include <nlohmann/json.hpp>

#include <string>

namespace nq::aiskills {

// The program's built-in files: "skills/<name>/SKILL.md" and "rubrics/<name>.md".
const embed::Tree& SkillFiles();
const embed::Tree& RubricFiles();

// Loads both trees; failures are logged as warnings and start-up goes on.
void SyncBuiltins(const Context& ctx, tavik::runtime::Persistence& store);

// Every "SKILL.md" below `root` ("" or "." for the top), depth first in name
// order. A file that does not parse, or whose row cannot be written, leaves the
// others loading; the first such failure is the answer.
Error LoadEmbeddedSkills(const Context& ctx, tavik::runtime::Persistence& store, const embed::Tree* fs,
                         const std::string& root);
// Every ".md" file below `root`, named after its base name; model class "balanced".
Error LoadEmbeddedRubrics(const Context& ctx, tavik::runtime::Persistence& store, const embed::Tree* fs,
                          const std::string& root);

// The front matter stored with a skill, a JSON object with the key names of
// the skill file, from which the engine rebuilds the file.
std::string MarshalFrontmatter(const tavik::skill::Skill& s);

// A tenant's skill stores less: name, description, allowed tools and the
// harness's model class, tools, retries, provenance flag and version.
nlohmann::json TenantFrontmatter(const tavik::skill::Skill& s);

// A stored front matter as a YAML document, the keys of every mapping in
// sorted order; empty for an empty object or one that cannot be written.
std::string RenderFrontmatterYAML(const nlohmann::json& fm);

}  // namespace nq::aiskills
