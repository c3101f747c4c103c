/*
 * Builds JSON path expressions from the key up, each function calling the one before it, so one
 * bad key fails the whole path.
 */
#include "nqql/sqlpath.h"

#include "nqql/quote.h"

namespace nq::nqql {

Error CheckPathSegment(std::string_view segment) {
  bool ok = !segment.empty();
  for (char c : segment) {
    // Plain ASCII ranges ignore the locale and reject every byte of a multi-byte character.
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) {
      ok = false;
      break;
    }
  }
  if (ok) return Error();
  return NewError(ErrorKind::kInvalidInput, "invalid property path segment " + QuoteText(segment) +
                  ": only alphanumeric and underscore characters are allowed");
}

Result<std::string> QuotePathSegment(std::string_view segment) {
  if (Error e = CheckPathSegment(segment)) return e;
  std::string out;
  out.reserve(segment.size() + 2);
  // Nothing needs escaping here, since the check has refused quotes.
  out.push_back('\'');
  out.append(segment);
  out.push_back('\'');
  return out;
}

Result<std::string> JsonTextPath(std::string_view column, const std::vector<std::string>& path) {
  if (path.empty()) return NewError("empty property path");
  std::string out = "(";
  out.append(column);
  for (size_t i = 0; i < path.size(); ++i) {
    auto quoted = QuotePathSegment(path[i]);
    if (!quoted) return quoted.error();
    // Only the last key takes ->>, which yields text; a single key gives (column->>'a').
    out += i + 1 < path.size() ? "->" : "->>";
    out += *quoted;
  }
  out.push_back(')');
  return out;
}

}  // namespace nq::nqql
