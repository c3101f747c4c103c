// Case folding for the case-insensitive predicates, the same on both
// databases: the simple Unicode folding (one character to one character,
// table generated at build time by tools/entgen/casefold.py). SQLite
// connections register it as the SQL function nq_fold; the migration installs
// an nq_fold of the same table on PostgreSQL, so neither depends on the
// database's locale. Foldings into several characters (sharp s to "ss") are
// not applied.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nq::data::driver {

// The name of the SQL folding function on both databases.
inline constexpr const char* kFoldFunction = "nq_fold";

// Folds UTF-8 text; bytes that are not valid UTF-8 pass unchanged.
std::string FoldCase(std::string_view utf8);

// The folding table: (character, folded character), ascending.
const std::vector<std::pair<char32_t, char32_t>>& FoldPairs();


}  // namespace nq::data::driver
