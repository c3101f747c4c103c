/*
 * Turns embedded Markdown files into system rows of the store and converts skill front matter
 * between its forms. SyncBuiltins runs the two loaders; each walks its tree, hashes the raw bytes
 * of a matching file and upserts one record per file. A skill file is parsed first, and
 * MarshalFrontmatter extends the object built by TenantFrontmatter before it is stored as JSON
 * text. RenderFrontmatterYAML works from such an object and emits it recursively as YAML.
 */
#include "aiskills/catalog.h"

#include <yaml-cpp/yaml.h>

#include "core/linelog.h"
#include "federation/crypto.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace nq::aiskills {
namespace rt = tavik::runtime;
namespace {

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// An empty directory or "." adds no prefix, so paths stay relative to the top of the tree:
// Join(".", "a") gives "a", Join("skills", "a") gives "skills/a".
std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir == "." ? name : dir + "/" + name;
}

// Calls `each` for every file below `dir`, depth first, entries in name order.
// An error of `each` (a file that cannot be read) ends the walk.
Error Walk(const embed::Tree& fs, const std::string& dir, const std::function<Error(const std::string&)>& each) {
  auto entries = fs.ReadDir(dir.empty() ? "." : dir);
  if (!entries) return Errorf(ErrorKind::kNotFound, "open {}: file does not exist", dir.empty() ? "." : dir);
  for (const auto& e : *entries) {
    const std::string path = Join(dir, e.name);
    // An Error tests true when it holds a failure, so the first one passes up through every level
    // of the recursion and no further entry is visited.
    if (Error err = e.dir ? Walk(fs, path, each) : each(path)) return err;
  }
  return Error();
}

std::string BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// Adds to the tenant form what only built-in skills store here: the two schemas and the verifiers.
std::string MarshalFrontmatter(const tavik::skill::Skill& s) {
  nlohmann::json fm = TenantFrontmatter(s);
  const auto& h = s.harness;
  // TenantFrontmatter leaves "harness" out when it has nothing to put there, so an empty object
  // stands in; the edited copy is put back only if it ends up with a key.
  nlohmann::json harness = fm.contains("harness") ? fm["harness"] : nlohmann::json::object();
  auto schema = [&harness](const char* key, const std::string& text) {
    if (text.empty()) return;
    // With exceptions switched off, bad JSON gives a discarded value. Such a schema is left out
    // and the rest of the skill is still stored.
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (!v.is_discarded()) harness[key] = std::move(v);
  };
  schema("output_schema", h.output_schema);
  schema("input_schema", h.input_schema);
  if (!h.verifiers.empty()) {
    nlohmann::json vs = nlohmann::json::array();
    for (const auto& v : h.verifiers) {
      // A verifier of any other kind still adds an empty object, so the entries keep the positions
      // they have in h.verifiers.
      nlohmann::json o = nlohmann::json::object();
      if (v.kind == "deterministic") {
        o["deterministic"] = v.name;
      } else if (v.kind == "llm_judge") {
        o["llm_judge"] = v.name;
        if (!v.model_class.empty()) o["model_class"] = v.model_class;
      }
      vs.push_back(std::move(o));
    }
    harness["verifiers"] = std::move(vs);
  }
  if (!harness.empty()) fm["harness"] = std::move(harness);
  // dump() throws on text that is not valid UTF-8; the answer is then an empty string and no
  // exception reaches the loader.
  try {
    return fm.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

Error LoadEmbeddedSkills(const Context& ctx, rt::Persistence& store, const embed::Tree* fs, const std::string& root) {
  if (!fs) return NewError(ErrorKind::kInternal, "tavikadapter: LoadEmbeddedSkills nil rootFS");
  // Failures take two ways: a parse or upsert error is kept here and the walk goes on, while an
  // unreadable file or directory ends the walk. If both happen, the walk's error is returned.
  Error first;
  Error walked = Walk(*fs, root, [&](const std::string& path) -> Error {
    if (!EndsWith(path, "SKILL.md")) return Error();
    auto bytes = fs->ReadFile(path);
    if (!bytes) return Errorf(ErrorKind::kInternal, "read {}: file does not exist", path);
    auto sk = tavik::skill::Parse(*bytes);
    if (!sk) {
      if (!first) first = Wrap(sk.error(), fmt::format("parse {}: ", path));
      return Error();
    }
    rt::SkillRecord rec;
    rec.name = sk->name;
    rec.version = sk->version;
    rec.body_markdown = sk->body;
    rec.frontmatter = MarshalFrontmatter(*sk);
    // The digest covers the file as embedded, not the parsed skill, so even a change of white
    // space gives a new one.
    rec.embedded_hash = fedcrypto::Sha256Hex(*bytes);
    rec.source = "system";
    if (Error e = store.UpsertSystemSkill(ctx, rec); e && !first) first = Wrap(e, fmt::format("upsert {}: ", path));
    return Error();
  });
  return walked ? walked : first;
}

Error LoadEmbeddedRubrics(const Context& ctx, rt::Persistence& store, const embed::Tree* fs, const std::string& root) {
  if (!fs) return NewError(ErrorKind::kInternal, "tavikadapter: LoadEmbeddedRubrics nil rootFS");
  Error first;
  Error walked = Walk(*fs, root, [&](const std::string& path) -> Error {
    if (!EndsWith(path, ".md")) return Error();
    auto bytes = fs->ReadFile(path);
    if (!bytes) return Errorf(ErrorKind::kInternal, "read {}: file does not exist", path);
    std::string name = BaseName(path);
    // The suffix test above guarantees at least three characters to cut: "rubrics/tone.md" becomes
    // "tone.md", then "tone".
    name.resize(name.size() - 3);
    rt::VerifierRubricRecord rec;
    rec.name = name;
    rec.body_markdown = std::string(*bytes);
    rec.model_class = "balanced";
    rec.embedded_hash = fedcrypto::Sha256Hex(*bytes);
    rec.source = "system";
    if (Error e = store.UpsertSystemVerifierRubric(ctx, rec); e && !first)
      first = Wrap(e, fmt::format("upsert rubric {}: ", path));
    return Error();
  });
  return walked ? walked : first;
}

void SyncBuiltins(const Context& ctx, rt::Persistence& store) {
  // The two loads are independent: a failure among the skills does not keep the rubrics from
  // loading.
  if (Error e = LoadEmbeddedSkills(ctx, store, &SkillFiles(), "skills"))
    linelog::Warn("[!] tavik skill sync: {}", e.Message());
  if (Error e = LoadEmbeddedRubrics(ctx, store, &RubricFiles(), "rubrics"))
    linelog::Warn("[!] tavik rubric sync: {}", e.Message());
}

// Name and description are present even when empty; the other fields appear only when set. The
// version goes under "harness", so a skill with just a name, a description and version "2" yields
// {"name": ..., "description": ..., "harness": {"version": "2"}}.
nlohmann::json TenantFrontmatter(const tavik::skill::Skill& s) {
  nlohmann::json fm = nlohmann::json::object();
  fm["name"] = s.name;
  fm["description"] = s.description;
  if (!s.allowed_tools.empty()) fm["allowed-tools"] = s.allowed_tools;
  const auto& h = s.harness;
  nlohmann::json harness = nlohmann::json::object();
  if (!h.model_class.empty()) harness["model_class"] = h.model_class;
  if (!h.tools_used.empty()) harness["tools_used"] = h.tools_used;
  if (h.max_retries > 0) harness["max_retries"] = h.max_retries;
  if (h.provenance_writes) harness["provenance_writes"] = true;
  if (!s.version.empty()) harness["version"] = s.version;
  if (!harness.empty()) fm["harness"] = std::move(harness);
  return fm;
}

namespace {

// Writes one value and calls itself for nested ones. Within a mapping each key must be followed by
// exactly one value, which is why every branch emits something.
void EmitYAML(YAML::Emitter& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      out << YAML::BeginMap;
      for (auto it = v.begin(); it != v.end(); ++it) {  // a json object iterates its keys sorted
        out << YAML::Key << it.key() << YAML::Value;
        EmitYAML(out, *it);
      }
      out << YAML::EndMap;
      break;
    case nlohmann::json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& e : v) EmitYAML(out, e);
      out << YAML::EndSeq;
      break;
    case nlohmann::json::value_t::string:
      out << v.get<std::string>();
      break;
    case nlohmann::json::value_t::boolean:
      out << v.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
      out << v.get<int64_t>();
      break;
    // Kept apart from the signed case because values above the int64_t maximum would not survive
    // that conversion.
    case nlohmann::json::value_t::number_unsigned:
      out << v.get<uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      out << v.get<double>();
      break;
    // Takes null and the kinds without a form of their own here, such as binary.
    default:
      out << YAML::Null;
  }
}

}  // namespace

std::string RenderFrontmatterYAML(const nlohmann::json& fm) {
  if (!fm.is_object() || fm.empty()) return {};
  YAML::Emitter out;
  EmitYAML(out, fm);
  if (!out.good()) return {};
  // The emitter's text has no line end after the last entry, so one is added: {"b": 1, "a": "x"}
  // becomes "a: x", "b: 1" and a final newline.
  return std::string(out.c_str()) + "\n";
}

}  // namespace nq::aiskills
