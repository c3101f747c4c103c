#include "core/pagination.h"

#include <charconv>

namespace nq::pagination {

namespace {
// As a decimal integer with an optional sign; 0 when it does not parse.
int64_t ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}
}  // namespace

Window Clamp(std::string_view limit_text, std::string_view offset_text, int64_t def, int64_t max) {
  if (max <= 0) max = kMaxLimit;
  if (def <= 0) def = kDefaultLimit;
  int64_t limit = ParseInt(limit_text);
  int64_t offset = ParseInt(offset_text);
  if (limit <= 0) limit = std::min(def, max);
  if (limit > max) limit = max;
  if (offset < 0) offset = 0;
  return {limit, offset};
}

}  // namespace nq::pagination
