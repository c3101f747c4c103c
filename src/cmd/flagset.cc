/*
 * Parses command-line arguments into typed flag records and lays those records out for help. Parse
 * sorts each argument into long flag, group of short flags or positional; the flag forms find a
 * record, work out its value text and pass it to SetFlag, which converts it by type and marks the
 * record as changed. Records are held by shared pointer, so a value set through one FlagSet is
 * seen in any other set holding the same record.
 */
#include "cmd/flagset.h"

#include <algorithm>
#include <limits>

namespace nq::cli {
namespace {

Error SyntaxError(std::string_view fn, std::string_view s) {
  return NewError(fmt::format("strconv.{}: parsing {}: invalid syntax", fn, Quote(s)));
}

// 99 exceeds each base ParseInt uses, so a character that is no digit fails the d >= base test
// there.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

// Underscores may only separate digits (a base prefix counts as a digit).
static bool UnderscoresOK(std::string_view s) {
  // saw is the kind of the last character: ^ for none yet, 0 for a digit or base prefix, _ for an
  // underscore, ! for anything else. An underscore needs a 0 state before it and a digit after it,
  // so 1_000 and 0x_f pass while _1, 1__0 and 1_ fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Result<int64_t> ParseInt(std::string_view s0) {
  std::string_view s = s0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return SyntaxError("ParseInt", s0);
  int base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it. Plain 0x falls to base 8, where x is rejected
    // as a digit; 010 is 8, 08 is a syntax error, and 0 leaves no digits and yields 0.
    char p = s.size() >= 3 ? static_cast<char>(std::tolower(static_cast<unsigned char>(s[1]))) : 0;
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t v = 0;
  for (char c : s) {
    if (c == '_') continue;
    int d = DigitValue(c);
    if (d >= base) return SyntaxError("ParseInt", s0);
    // Tests v * base + d against the maximum without computing it, since unsigned overflow would
    // wrap unnoticed.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return NewError(fmt::format("strconv.ParseInt: parsing {}: value out of range", Quote(s0)));
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // The loop skips underscores, so their placement is checked here on the full text, sign and
  // prefix included.
  if (!UnderscoresOK(s0)) return SyntaxError("ParseInt", s0);
  // Negative numbers reach one further: -9223372036854775808 fits, 9223372036854775808 does not.
  // Negating while still unsigned keeps that lowest value from overflowing.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) {
    return NewError(fmt::format("strconv.ParseInt: parsing {}: value out of range", Quote(s0)));
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Only these exact spellings count, so yes and tRUE are syntax errors.
Result<bool> ParseBool(std::string_view s) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  return SyntaxError("ParseBool", s);
}

Error Flag::Set(std::string_view text) {
  switch (type) {
    case FlagType::kString:
      str = std::string(text);
      return Error();
    case FlagType::kInt: {
      auto v = ParseInt(text);
      if (!v.ok()) return v.error();
      num = *v;
      return Error();
    }
    case FlagType::kBool: {
      auto v = ParseBool(text);
      if (!v.ok()) return v.error();
      boolean = *v;
      return Error();
    }
  }
  return Error();
}

std::string Flag::DisplayName() const {
  return shorthand.empty() ? "--" + name : "-" + shorthand + ", --" + name;
}

namespace {

FlagPtr MakeFlag(std::string name, std::string shorthand, FlagType type, std::string def, std::string usage) {
  auto f = std::make_shared<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->type = type;
  (void)f->Set(def);  // defaults are well-formed
  // Moved only after Set has read it. Set puts the default in the typed value, so a flag that is
  // not given still holds it.
  f->def_value = std::move(def);
  f->usage = std::move(usage);
  return f;
}

}  // namespace

FlagPtr NewString(std::string name, std::string shorthand, std::string def, std::string usage) {
  return MakeFlag(std::move(name), std::move(shorthand), FlagType::kString, std::move(def), std::move(usage));
}

FlagPtr NewInt(std::string name, std::string shorthand, int64_t def, std::string usage) {
  return MakeFlag(std::move(name), std::move(shorthand), FlagType::kInt, std::to_string(def), std::move(usage));
}

FlagPtr NewBool(std::string name, std::string shorthand, bool def, std::string usage) {
  return MakeFlag(std::move(name), std::move(shorthand), FlagType::kBool, def ? "true" : "false", std::move(usage));
}

std::string FlagSet::Normalize(std::string_view name) const {
  return normalize_ ? normalize_(name) : std::string(name);
}

// The key is normalized once, here, so a normalizer set later does not rekey existing flags. A
// second flag whose name normalizes alike is refused and the first record stays.
bool FlagSet::Add(FlagPtr f) {
  std::string key = Normalize(f->name);
  if (by_name_.count(key)) return false;
  by_name_[key] = f;
  ordered_.push_back(std::move(f));
  return true;
}

FlagPtr FlagSet::Lookup(std::string_view name) const {
  auto it = by_name_.find(Normalize(name));
  return it == by_name_.end() ? nullptr : it->second;
}

// Add does not compare letters, so with a duplicate the flag added first wins.
FlagPtr FlagSet::LookupShort(char c) const {
  for (const auto& f : ordered_) {
    if (f->shorthand.size() == 1 && f->shorthand[0] == c) return f;
  }
  return nullptr;
}

bool FlagSet::HasVisible() const {
  return std::any_of(ordered_.begin(), ordered_.end(), [](const FlagPtr& f) { return !f->hidden; });
}

Error FlagSet::SetFlag(Flag& f, std::string_view value) {
  if (Error e = f.Set(value)) {
    return NewError(fmt::format("invalid argument {} for {} flag: {}", Quote(value),
                                Quote(f.DisplayName()), e.Message()));
  }
  f.changed = true;
  return Error();
}

Error FlagSet::ParseLong(const std::string& s, const std::vector<std::string>& args, size_t* i) {
  std::string_view name = std::string_view(s).substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return NewError("bad flag syntax: " + s);
  }
  std::string_view value;
  bool has_value = false;
  // Splits at the first =, so --from=a=b yields a=b. has_value tells an explicit empty value,
  // --from=, from no value at all.
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  FlagPtr f = Lookup(name);
  if (!f) return NewError(fmt::format("unknown flag: --{}", name));
  std::string v;
  if (has_value) {
    v = std::string(value);
  } else if (f->type == FlagType::kBool) {
    // A boolean does not take the next argument: --yes false sets true and leaves false as a
    // positional, while --yes=false turns it off.
    v = "true";
  } else if (*i + 1 < args.size()) {
    // Taken as it stands, even if it starts with a dash. Advancing i keeps Parse from reading it
    // again.
    v = args[++*i];
  } else {
    return NewError("flag needs an argument: " + s);
  }
  return SetFlag(*f, v);
}

Error FlagSet::ParseShorts(const std::string& s, const std::vector<std::string>& args, size_t* i) {
  std::string_view shorts = std::string_view(s).substr(1);
  // Each round handles one letter. With y boolean and p an integer, -yp80 sets y and then gives p
  // the rest, 80; -p=80 and -p 80 also give p 80.
  while (!shorts.empty()) {
    char c = shorts[0];
    FlagPtr f = LookupShort(c);
    if (!f) {
      return NewError(fmt::format("unknown shorthand flag: '{}' in -{}", c, shorts));
    }
    std::string v;
    std::string_view rest = shorts.substr(1);
    if (shorts.size() > 2 && shorts[1] == '=') {
      v = std::string(shorts.substr(2));
      rest = {};
    } else if (f->type == FlagType::kBool) {
      v = "true";
    } else if (shorts.size() > 1) {
      v = std::string(shorts.substr(1));
      rest = {};
    } else if (*i + 1 < args.size()) {
      v = args[++*i];
    } else {
      return NewError(fmt::format("flag needs an argument: '{}' in -{}", c, shorts));
    }
    if (Error e = SetFlag(*f, v)) return e;
    shorts = rest;
  }
  return Error();
}

Error FlagSet::Parse(const std::vector<std::string>& args, std::vector<std::string>* positional) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone dash and an empty string count as positional.
    if (s.size() < 2 || s[0] != '-') {
      positional->push_back(s);
      continue;
    }
    if (s == "--") {
      positional->insert(positional->end(), args.begin() + static_cast<long>(i) + 1, args.end());
      return Error();
    }
    Error e = s[1] == '-' ? ParseLong(s, args, &i) : ParseShorts(s, args, &i);
    // Stops at the first error; flags set earlier on the line keep their new values.
    if (e) return e;
  }
  return Error();
}

std::string FlagSet::Usages() const {
  std::vector<FlagPtr> sorted;
  for (const auto& f : ordered_) {
    if (!f->hidden) sorted.push_back(f);
  }
  std::sort(sorted.begin(), sorted.end(), [this](const FlagPtr& a, const FlagPtr& b) {
    return Normalize(a->name) < Normalize(b->name);
  });
  std::vector<std::pair<std::string, std::string>> lines;  // head, usage
  size_t maxlen = 0;
  for (const auto& f : sorted) {
    // Both forms start the long name in the same column; six spaces stand in for a missing
    // shorthand.
    std::string head = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    if (f->type == FlagType::kString) head += " string";
    if (f->type == FlagType::kInt) head += " int";
    maxlen = std::max(maxlen, head.size());
    std::string usage = f->usage;
    // A default equal to the zero value of its type is not shown: 60 adds (default 60), an empty
    // string adds nothing.
    bool zero = (f->type == FlagType::kString && f->def_value.empty()) ||
                (f->type == FlagType::kInt && f->def_value == "0") ||
                (f->type == FlagType::kBool && f->def_value == "false");
    if (!zero) {
      usage += f->type == FlagType::kString ? " (default " + Quote(f->def_value) + ")"
                                            : " (default " + f->def_value + ")";
    }
    lines.emplace_back(std::move(head), std::move(usage));
  }
  std::string out;
  for (const auto& [head, usage] : lines) {
    // The longest head is followed by three spaces, shorter ones by more: if the longest has 19
    // characters, one of 11 gets 19 - 11 + 3 = 11 spaces.
    out += head + std::string(maxlen - head.size() + 3, ' ') + usage + "\n";
  }
  return out;
}

}  // namespace nq::cli
