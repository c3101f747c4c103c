// The pieces of the system's own message texts that several features write
// the same way: a value quoted as %q does (double quotes, backslash escapes),
// the em dash that joins a refusal to its hint, the ellipsis that ends a cut
// preview, the arrow of a change "from → to", and times in RFC 3339.
#pragma once

#include "core/error.h"
#include "core/time.h"

#include <string>
#include <string_view>

namespace nq::quoted {

inline constexpr std::string_view kEmDash = "\u2014";
inline constexpr std::string_view kEllipsis = "\u2026";
inline constexpr std::string_view kArrow = "\u2192";

// `s` in double quotes with special characters escaped (%q).
inline std::string Q(std::string_view s) { return Quote(s); }

// "from → to".
inline std::string Change(std::string_view from, std::string_view to) {
  std::string out(from);
  out.append(" ").append(kArrow).append(" ").append(to);
  return out;
}

// A time as RFC 3339 in UTC.
inline std::string RFC3339(const Time& t) { return t.UTC().RFC3339(); }

}  // namespace nq::quoted
