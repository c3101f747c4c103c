/*
 * Turns the text of a skill document into a Skill or a single error. Parse splits off the front
 * matter, checks its size and nesting on the raw text, loads the YAML and only then reads fields,
 * since the loader must not meet a block over the limits. Quoting makes a scalar text, while plain
 * scalars go through small recognisers for null, bool, integer and float. Errors that start with
 * "yaml: " mark values of the wrong form and are reported ahead of broken rules, so message
 * prefixes steer control flow. The functions share no mutable state; value budgets travel by
 * reference.
 */
#include "tavik/skill.h"

#include "core/json.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

namespace nq::tavik::skill {

namespace skill_parse {

// Parse and SchemaJson recognise this failure by comparing the whole message, so it has to reach
// them unwrapped. It already carries the prefix that Parse's decode wrapper adds to other errors.
const char kTooLarge[] = "skill: decode frontmatter: document too large, too deep or too many aliases";
// Values a front matter may expand to once its aliases are followed.
constexpr long kMaxValues = 100000;

// Says whether a quote or `*` at `i` can begin a YAML token. In `it's` the apostrophe follows a
// letter, so it opens no quoted text.
bool TokenStart(std::string_view line, size_t i) {
  if (i == 0) return true;
  char p = line[i - 1];
  return p == ' ' || p == '\t' || p == '[' || p == '{' || p == ',' || p == ':' || p == '-';
}

// Bounds the block before the YAML reader sees it: the reader recurses once
// per level and follows aliases, so a small hostile text could exhaust the
// stack or the memory.
bool WithinLimits(std::string_view yaml) {
  if (yaml.size() > kMaxFrontmatterBytes) return false;
  // Indentations of the open block levels, strictly increasing. After lines indented 0, 2 and 4, a
  // line at 2 pops 4 and 2 and pushes 2, leaving two levels.
  std::vector<size_t> indents;
  int flow = 0, aliases = 0;
  size_t pos = 0;
  while (pos <= yaml.size()) {
    size_t end = yaml.find('\n', pos);
    if (end == std::string_view::npos) end = yaml.size();
    std::string_view line = yaml.substr(pos, end - pos);
    pos = end + 1;
    size_t ind = line.find_first_not_of(" \t\r");
    // Blank and comment lines carry no structure, so they must not pop levels that the next real
    // line still belongs to.
    if (ind == std::string_view::npos || line[ind] == '#') {
      if (end == yaml.size()) break;
      continue;
    }
    int depth = 0;
    // Inside an open bracket, indentation means nothing in YAML; only the bracket count grows
    // there.
    if (flow == 0) {
      while (!indents.empty() && indents.back() >= ind) indents.pop_back();
      indents.push_back(ind);
      size_t j = ind;
      // Several dashes on one line each open a sequence. For `- - a` at column 0, `depth` becomes
      // 2 and the total is 3 with the line's own level.
      while (j + 1 < line.size() && line[j] == '-' && (line[j + 1] == ' ' || line[j + 1] == '\t')) {
        ++depth;
        j = line.find_first_not_of(" \t", j + 1);
        if (j == std::string_view::npos) break;
      }
    }
    char quote = 0;
    for (size_t i = ind; i < line.size(); ++i) {
      char c = line[i];
      if (quote) {
        // A backslash hides the next character only in double quotes, so `\"` does not end the
        // text.
        if (quote == '"' && c == '\\') {
          ++i;
        } else if (c == quote) {
          quote = 0;
        }
        continue;
      }
      if ((c == '"' || c == '\'') && TokenStart(line, i)) {
        quote = c;
      } else if (c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
        // A `#` starts a comment only after blank space; the one in `a#b` is ordinary text.
        break;
      } else if (c == '[' || c == '{') {
        ++flow;
      } else if ((c == ']' || c == '}') && flow > 0) {
        // A closing bracket with none open is plain text here, which keeps `flow` from going
        // negative.
        --flow;
      } else if (c == '*' && TokenStart(line, i) && i + 1 < line.size() && line[i + 1] != ' ') {
        // `a: *x` counts as an alias, while `2 * 3` does not because a space follows the star.
        ++aliases;
      }
      // Checked at each character, not just at the line's end, because `[[[]]]` rises to three
      // levels and is back at zero when the line is over.
      if (static_cast<int>(indents.size()) + depth + flow > kMaxFrontmatterDepth) return false;
    }
    if (static_cast<int>(indents.size()) + depth + flow > kMaxFrontmatterDepth) return false;
    // The alias count runs over the whole block: 100 pass, the 101st is refused.
    if (aliases > kMaxFrontmatterAliases) return false;
    if (end == yaml.size()) break;
  }
  return true;
}

// Marks count from zero, hence the +1. Parse tests for the "yaml: " prefix to tell a malformed
// value from a broken rule, so changing it here changes which error is reported first.
std::string Where(const YAML::Node& n) {
  return "yaml: line " + std::to_string(n.Mark().line + 1) + ": ";
}

std::string KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    default:
      return "!!str";
  }
}

Error Mismatch(const YAML::Node& n, std::string_view want) {
  return Errorf(ErrorKind::kInvalidInput, "{}cannot unmarshal {} into {}", Where(n), KindName(n), want);
}

// The loader tags a quoted scalar "!"; the long form is an explicit `!!str`. Either way the value
// is text, so "true" or "12" in quotes is never taken for a bool or a number.
bool Quoted(const YAML::Node& n) { return n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str"; }

bool IsNullScalar(const YAML::Node& n) {
  if (n.IsNull()) return true;
  if (!n.IsScalar() || Quoted(n)) return false;
  const std::string& s = n.Scalar();
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Accepts just these spellings. `yes` and `on` are text, so they are refused where a bool is
// required.
std::optional<bool> PlainBool(const YAML::Node& n) {
  if (!n.IsScalar() || Quoted(n)) return std::nullopt;
  const std::string& s = n.Scalar();
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Reads a plain integer: an optional sign, then decimal, `0x` or `0o` digits. `-0x1F` gives -31,
// and `010` gives 10 because a leading zero does not mean octal.
std::optional<int64_t> PlainInt(const YAML::Node& n) {
  if (!n.IsScalar() || Quoted(n)) return std::nullopt;
  std::string s = n.Scalar();
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  if (s.compare(i, 2, "0x") == 0) {
    base = 16;
    i += 2;
  } else if (s.compare(i, 2, "0o") == 0) {
    base = 8;
    i += 2;
  }
  // A sign or a base prefix with no digits after it is not a number.
  if (i >= s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k) {
    char c = s[k];
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c <= (base == 8 ? '7' : '9'));
    if (!ok) return std::nullopt;
  }
  errno = 0;
  // The digits were checked above, so strtoll consumes all of them and no end pointer is needed.
  long long v = std::strtoll(s.c_str() + i, nullptr, base);
  // A magnitude beyond 64 bits is no integer, but a decimal one still passes PlainFloat:
  // 9223372036854775808 becomes a double.
  if (errno == ERANGE) return std::nullopt;
  return neg ? -v : v;
}

std::optional<double> PlainFloat(const YAML::Node& n) {
  // Integers are tried first, so `temperature: 1` and even `0x10` are accepted where a float is
  // wanted.
  if (auto i = PlainInt(n)) return static_cast<double>(*i);
  if (!n.IsScalar() || Quoted(n)) return std::nullopt;
  const std::string& s = n.Scalar();
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return std::numeric_limits<double>::infinity();
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // Digits on either side of the point will do, so `.5` and `5.` pass but a lone `.` or sign does
  // not.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    // `1e3` is 1000; `1e` lacks an exponent and stays text.
    if (exp == 0) return std::nullopt;
  }
  // Leftover characters make it text: `1.2.3` stops at the second point.
  if (i != s.size()) return std::nullopt;
  return std::strtod(s.c_str(), nullptr);
}

Result<std::string> Text(const YAML::Node& n) {
  // IsDefined comes first because asking a missing key's node for its type can throw. Missing and
  // null both read as the empty string, so callers can't tell them apart.
  if (!n.IsDefined() || IsNullScalar(n)) return std::string();
  if (!n.IsScalar()) return Mismatch(n, "string");
  // The scalar is returned as written, unquoted numbers included, so `version: 1.10` stays "1.10"
  // and does not turn into 1.1.
  return n.Scalar();
}

// A missing or null list is empty, whereas a null item inside a list is kept as an empty string. A
// single scalar is refused, not taken as a list of one.
Result<std::vector<std::string>> TextList(const YAML::Node& n) {
  std::vector<std::string> out;
  if (!n.IsDefined() || IsNullScalar(n)) return out;
  if (!n.IsSequence()) return Mismatch(n, "[]string");
  for (const auto& item : n) {
    auto t = Text(item);
    if (!t) return t.error();
    out.push_back(std::move(*t));
  }
  return out;
}

// The decoded YAML value as JSON, mapping keys sorted. `budget` bounds the
// values visited, aliases followed.
Result<nlohmann::json> ToJson(const YAML::Node& n, long& budget) {
  // Each visit costs one, containers included, and an aliased value costs again every time it is
  // reached. `{a: [1, 2]}` costs 4: the map, the list and two numbers. Mapping keys are free.
  if (--budget < 0) return NewError(ErrorKind::kInvalidInput, kTooLarge);
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nlohmann::json(nullptr);
    case YAML::NodeType::Scalar: {
      // The order of these tests decides the type. Quoted text must come first, or "null" would
      // lose its quotes' meaning, and integers precede floats so that 3 is not stored as 3.0.
      if (Quoted(n)) return nlohmann::json(n.Scalar());
      if (IsNullScalar(n)) return nlohmann::json(nullptr);
      if (auto b = PlainBool(n)) return nlohmann::json(*b);
      if (auto i = PlainInt(n)) return nlohmann::json(*i);
      if (auto f = PlainFloat(n)) {
        // JSON has no form for infinity or NaN.
        if (!std::isfinite(*f)) return Errorf(ErrorKind::kInvalidInput, "json: unsupported value: {}", n.Scalar());
        return nlohmann::json(*f);
      }
      return nlohmann::json(n.Scalar());
    }
    case YAML::NodeType::Sequence: {
      nlohmann::json arr = nlohmann::json::array();
      for (const auto& item : n) {
        auto v = ToJson(item, budget);
        if (!v) return v.error();
        arr.push_back(std::move(*v));
      }
      return arr;
    }
    case YAML::NodeType::Map: {
      nlohmann::json obj = nlohmann::json::object();
      for (auto it = n.begin(); it != n.end(); ++it) {
        // The iterator's value is a temporary: copy the nodes (cheap handles).
        YAML::Node k = it->first;
        YAML::Node val = it->second;
        // Keys must be text. A plain `1:`, `true:` or `null:` is refused, but `"1":` is accepted
        // because quoting makes it a string.
        if (!k.IsScalar() || !(Quoted(k) || (!IsNullScalar(k) && !PlainBool(k) && !PlainFloat(k)))) {
          return NewError(ErrorKind::kInvalidInput, "json: unsupported type: map[interface {}]interface {}");
        }
        auto v = ToJson(val, budget);
        if (!v) return v.error();
        obj[k.Scalar()] = std::move(*v);
      }
      return obj;
    }
  }
  return nlohmann::json(nullptr);
}

// Returns the schema as JSON text. The budget error is passed on untouched so that its message
// still equals kTooLarge; other errors gain the key's name.
Result<std::string> SchemaJson(const YAML::Node& n, std::string_view key, long& budget) {
  auto j = ToJson(n, budget);
  if (!j) {
    if (j.error().Message() == kTooLarge) return j.error();
    return Wrap(j.error(), fmt::format("skill: marshal harness.{}: ", key));
  }
  return DumpJson(*j);
}

// Requires exactly one of the two names. The class is checked and kept for a judge only, where
// empty is allowed; a deterministic reference always carries an empty one.
Result<VerifierRef> ConvertVerifier(const std::string& det, const std::string& judge, const std::string& cls) {
  if (!det.empty() && judge.empty()) return VerifierRef{"deterministic", det, ""};
  if (det.empty() && judge.empty()) {
    return NewError(ErrorKind::kInvalidInput, "verifier must set one of deterministic / llm_judge");
  }
  if (!det.empty()) {
    return NewError(ErrorKind::kInvalidInput, "verifier must set exactly one of deterministic / llm_judge, not both");
  }
  if (!cls.empty() && !llm::ValidClass(cls)) {
    return Errorf(ErrorKind::kInvalidInput, "invalid model_class {}", Quote(cls));
  }
  return VerifierRef{"llm_judge", judge, cls};
}

// Builds the harness in two passes, first the form of the values, then the rules they must obey.
// `version` is an output of its own because Harness has no such field, and it is set only on
// success.
Result<Harness> ConvertHarness(const YAML::Node& h, std::string& version, long& budget) {
  Harness out;
  if (!h.IsMap()) return Mismatch(h, "skill.rawHarness");
  // Every field is decoded first, as a decoder of the raw record would.
  auto ver = Text(h["version"]);
  if (!ver) return ver.error();
  auto cls = Text(h["model_class"]);
  if (!cls) return cls.error();
  auto tools = TextList(h["tools_used"]);
  if (!tools) return tools.error();
  struct RawVerifier {
    std::string det, judge, cls;
  };
  std::vector<RawVerifier> raw;
  if (YAML::Node v = h["verifiers"]; v.IsDefined() && !IsNullScalar(v)) {
    if (!v.IsSequence()) return Mismatch(v, "[]skill.rawVerifier");
    for (const auto& item : v) {
      RawVerifier r;
      // A null entry stays in the list as three empty strings. ConvertVerifier then rejects it,
      // and the index in that message still matches the entry's position in the file.
      if (!IsNullScalar(item)) {
        if (!item.IsMap()) return Mismatch(item, "skill.rawVerifier");
        auto d = Text(item["deterministic"]);
        if (!d) return d.error();
        auto j = Text(item["llm_judge"]);
        if (!j) return j.error();
        auto c = Text(item["model_class"]);
        if (!c) return c.error();
        r = {*d, *j, *c};
      }
      raw.push_back(std::move(r));
    }
  }
  if (YAML::Node m = h["max_retries"]; m.IsDefined() && !IsNullScalar(m)) {
    auto i = PlainInt(m);
    // `2.0` is refused as well as out-of-range values, since PlainInt takes no decimal point.
    // Negative counts pass.
    if (!i || *i < std::numeric_limits<int>::min() || *i > std::numeric_limits<int>::max()) return Mismatch(m, "int");
    out.max_retries = static_cast<int>(*i);
  }
  if (YAML::Node p = h["provenance_writes"]; p.IsDefined() && !IsNullScalar(p)) {
    auto b = PlainBool(p);
    if (!b) return Mismatch(p, "bool");
    out.provenance_writes = *b;
  }
  if (YAML::Node s = h["sampling"]; s.IsDefined() && !IsNullScalar(s)) {
    if (!s.IsMap()) return Mismatch(s, "skill.rawSampling");
    for (const char* key : {"temperature", "top_p"}) {
      YAML::Node f = s[key];
      // Skipping leaves the optional unset, which keeps "not given" distinct from an explicit 0.
      if (!f.IsDefined() || IsNullScalar(f)) continue;
      auto d = PlainFloat(f);
      if (!d) return Mismatch(f, "float64");
      (std::string_view(key) == "temperature" ? out.sampling.temperature : out.sampling.top_p) = *d;
    }
    auto stop = TextList(s["stop"]);
    if (!stop) return stop.error();
    out.sampling.stop = std::move(*stop);
    auto rp = Text(s["reasoning_parser"]);
    if (!rp) return rp.error();
    out.sampling.reasoning_parser = std::move(*rp);
  }

  // From here on errors start with "skill: ", so Parse holds them back until the name and
  // description have been checked.
  if (!cls->empty() && !llm::ValidClass(*cls)) {
    return Errorf(ErrorKind::kInvalidInput, "skill: invalid harness.model_class {} (want one of {})", Quote(*cls),
                  llm::ListText(llm::ValidClasses()));
  }
  out.model_class = *cls;
  if (YAML::Node o = h["output_schema"]; o.IsDefined()) {
    auto j = SchemaJson(o, "output_schema", budget);
    if (!j) return j.error();
    out.output_schema = std::move(*j);
  }
  if (YAML::Node i = h["input_schema"]; i.IsDefined()) {
    auto j = SchemaJson(i, "input_schema", budget);
    if (!j) return j.error();
    out.input_schema = std::move(*j);
  }
  for (size_t k = 0; k < raw.size(); ++k) {
    auto v = ConvertVerifier(raw[k].det, raw[k].judge, raw[k].cls);
    if (!v) return Wrap(v.error(), fmt::format("skill: harness.verifiers[{}]: ", k));
    out.verifiers.push_back(std::move(*v));
  }
  out.tools_used = std::move(*tools);
  version = std::move(*ver);
  return out;
}

// Accepts LF or CRLF at `i` and sets `next` just past it. A lone CR is no line break, and on false
// `next` is left alone.
bool LineBreakAt(std::string_view s, size_t i, size_t& next) {
  if (i < s.size() && s[i] == '\n') {
    next = i + 1;
    return true;
  }
  if (i + 1 < s.size() && s[i] == '\r' && s[i + 1] == '\n') {
    next = i + 2;
    return true;
  }
  return false;
}

}  // namespace skill_parse

bool ValidName(std::string_view name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Compares whole lines, so an indented `---` or one followed by a space does not match. Searching
// "a: 1\n---\r\nbody" for `---` gives 5.
long IndexLine(std::string_view text, std::string_view line) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    // The final line counts even without a newline after it.
    bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view l = text.substr(pos, end - pos);
    while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l == line) return static_cast<long>(pos);
    if (last) break;
    pos = end + 1;
  }
  return -1;
}

// The opening `---` must be the very first bytes, though blanks may follow it. "---\nname:
// x\n---\n\nHi" yields the YAML "name: x\n" and the body "Hi".
Result<Split> SplitFrontmatter(std::string_view text) {
  if (text.size() < 3 || text.substr(0, 3) != "---") {
    return NewError(ErrorKind::kInvalidInput, "skill: missing YAML frontmatter (first line must be `---`)");
  }
  size_t i = 3;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  size_t next = 0;
  if (!skill_parse::LineBreakAt(text, i, next)) {
    return NewError(ErrorKind::kInvalidInput, "skill: frontmatter delimiter must be on its own line");
  }
  while (next < text.size() && (text[next] == '\r' || text[next] == '\n')) ++next;
  std::string_view rest = text.substr(next);
  // The first matching line closes the block, so later `---` lines belong to the body.
  long close = IndexLine(rest, "---");
  if (close < 0) {
    return NewError(ErrorKind::kInvalidInput, "skill: frontmatter not closed (no `---` after the YAML block)");
  }
  Split out;
  out.yaml = std::string(rest.substr(0, static_cast<size_t>(close)));
  std::string_view body = rest.substr(static_cast<size_t>(close) + 3);
  // Drops leading blank space, including the indentation of the first body line; trailing space is
  // kept.
  size_t b = body.find_first_not_of(" \t\r\n");
  out.body = b == std::string_view::npos ? std::string() : std::string(body.substr(b));
  return out;
}

Result<Skill> Parse(std::string_view text) {
  auto split = SplitFrontmatter(text);
  if (!split) return split.error();
  if (!skill_parse::WithinLimits(split->yaml)) return NewError(ErrorKind::kInvalidInput, skill_parse::kTooLarge);
  auto decode = [](Error e) { return Wrap(e, "skill: decode frontmatter: "); };
  YAML::Node root;
  try {
    root = YAML::Load(split->yaml);
  } catch (const YAML::Exception& e) {
    return decode(Errorf(ErrorKind::kInvalidInput, "yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  // An empty front matter loads as null and is let through, to fail later on the missing name.
  if (!skill_parse::IsNullScalar(root) && !root.IsMap()) return decode(skill_parse::Mismatch(root, "skill.rawFrontmatter"));
  // Stands in for every key when the root is null. It is itself a null node, so the readers return
  // empty values.
  YAML::Node none;
  auto get = [&](const char* key) { return root.IsMap() ? root[key] : none; };

  Skill s;
  long budget = skill_parse::kMaxValues;
  std::string version;
  auto name = skill_parse::Text(get("name"));
  if (!name) return decode(name.error());
  auto desc = skill_parse::Text(get("description"));
  if (!desc) return decode(desc.error());
  auto allowed = skill_parse::TextList(get("allowed-tools"));
  if (!allowed) return decode(allowed.error());
  auto top_verifiers = skill_parse::TextList(get("verifiers"));
  if (!top_verifiers) return decode(top_verifiers.error());
  YAML::Node h = get("harness");
  bool has_harness = h.IsDefined() && !skill_parse::IsNullScalar(h);
  if (has_harness && !h.IsMap()) return decode(skill_parse::Mismatch(h, "skill.rawHarness"));
  try {
    // Touch every value once so that an alias bomb is refused before the checks.
    long probe = skill_parse::kMaxValues;
    // Only an exhausted budget ends the parse here. Other JSON failures, such as an integer key,
    // matter just for the two schemas, which are converted again later with a budget they share.
    if (auto j = skill_parse::ToJson(root, probe); !j && j.error().Message() == skill_parse::kTooLarge) {
      return j.error();
    }
  } catch (const YAML::Exception& e) {
    return decode(Errorf(ErrorKind::kInvalidInput, "yaml: {}", e.msg));
  }

  // A value of the wrong form anywhere is a decoding failure, found before the
  // checks; the harness's own rules are checked after the name and description.
  Result<Harness> conv = Harness{};
  if (has_harness) {
    conv = skill_parse::ConvertHarness(h, version, budget);
    // Only errors of form are returned now. A broken harness rule waits in `conv`, so a missing
    // name is reported before it.
    if (!conv && conv.error().Message().rfind("yaml: ", 0) == 0) return decode(conv.error());
  }
  if (name->empty()) return NewError(ErrorKind::kInvalidInput, "skill: frontmatter missing required `name`");
  if (!ValidName(*name)) {
    return Errorf(ErrorKind::kInvalidInput, "skill: invalid name {} (must match [a-z][a-z0-9-]*)", Quote(*name));
  }
  if (desc->empty()) return NewError(ErrorKind::kInvalidInput, "skill: frontmatter missing required `description`");
  s.name = std::move(*name);
  s.description = std::move(*desc);
  s.allowed_tools = std::move(*allowed);
  s.body = std::move(split->body);
  if (!conv) return conv.error();
  s.harness = std::move(*conv);
  s.version = version;
  // Top-level names are appended after the harness's own verifiers, and duplicates are kept.
  for (auto& v : *top_verifiers) s.harness.verifiers.push_back(VerifierRef{"deterministic", std::move(v), ""});
  return s;
}

}  // namespace nq::tavik::skill
