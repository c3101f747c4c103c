// Flags of the command line: typed records shared by reference between
// commands (a flag added to several commands is one variable), parsed with the
// usual long/short forms and listed for help in a fixed, aligned layout.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nq::cli {

enum class FlagType { kString, kInt, kBool };

struct Flag {
  std::string name;
  std::string shorthand;  // one letter or empty
  FlagType type = FlagType::kString;
  std::string def_value;  // the default as text
  std::string usage;
  bool hidden = false;
  bool changed = false;  // given on the command line or through the environment

  std::string str;
  int64_t num = 0;
  bool boolean = false;

  // Parses `text` as the flag's type and stores it; on failure the value stays.
  Error Set(std::string_view text);
  // "-n, --port" or "--port", as error texts name a flag.
  std::string DisplayName() const;
};
using FlagPtr = std::shared_ptr<Flag>;

FlagPtr NewString(std::string name, std::string shorthand, std::string def, std::string usage);
FlagPtr NewInt(std::string name, std::string shorthand, int64_t def, std::string usage);
FlagPtr NewBool(std::string name, std::string shorthand, bool def, std::string usage);

// Integer and boolean parsing with the texts the command line reports:
// `strconv.ParseInt: parsing "x": invalid syntax` and the like. Integers accept
// an optional sign, base prefixes 0x/0o/0b/0 and "_" between digits.
Result<int64_t> ParseInt(std::string_view s);
Result<bool> ParseBool(std::string_view s);

class FlagSet {
 public:
  // Adds `f` unless a flag of that name exists; returns whether it was added.
  bool Add(FlagPtr f);
  FlagPtr Lookup(std::string_view name) const;
  FlagPtr LookupShort(char c) const;
  // Flags in the order they were added.
  const std::vector<FlagPtr>& Ordered() const { return ordered_; }
  // Flag names given on the command line pass through `fn` before lookup.
  void SetNormalizer(std::function<std::string(std::string_view)> fn) { normalize_ = std::move(fn); }
  bool HasVisible() const;

  // Parses `args`, setting flags; positional arguments are returned in
  // `positional`. Stops flag parsing at "--".
  Error Parse(const std::vector<std::string>& args, std::vector<std::string>* positional);

  // The help listing of the visible flags, sorted by name, one per line.
  std::string Usages() const;

 private:
  std::string Normalize(std::string_view name) const;
  Error ParseLong(const std::string& s, const std::vector<std::string>& args, size_t* i);
  Error ParseShorts(const std::string& s, const std::vector<std::string>& args, size_t* i);
  Error SetFlag(Flag& f, std::string_view value);

  std::vector<FlagPtr> ordered_;
  std::map<std::string, FlagPtr, std::less<>> by_name_;
  std::function<std::string(std::string_view)> normalize_;
};

}  // namespace nq::cli
