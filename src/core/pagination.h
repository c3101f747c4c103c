// Paging of list routes: the `limit` and `offset` query parameters with a
// default and a ceiling, and the one JSON envelope every page is answered in:
// {"rows": [...], "total": n, "limit": n, "offset": n}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nq::pagination {

inline constexpr int64_t kDefaultLimit = 50;
inline constexpr int64_t kMaxLimit = 500;

struct Window {
  int64_t limit;
  int64_t offset;
};

// From the parameters' texts: missing or unparsable counts as 0; a default or
// maximum of 0 or less means 50 or 500; a limit of 0 or less takes the smaller of
// default and maximum; a limit above the maximum is cut to it; a negative offset
// becomes 0.
Window Clamp(std::string_view limit_text, std::string_view offset_text, int64_t def, int64_t max);

// `req` is any request with Query(key) (an http::Ctx).
template <class Req>
Window ParseWith(const Req& req, int64_t def, int64_t max) {
  return Clamp(req.Query("limit"), req.Query("offset"), def, max);
}
template <class Req>
Window Parse(const Req& req) {
  return ParseWith(req, kDefaultLimit, kMaxLimit);
}

template <class T>
struct Page {
  std::vector<T> rows;
  int64_t total = 0;
  int64_t limit = 0;
  int64_t offset = 0;
};

template <class T>
Page<T> NewPage(std::vector<T> rows, int64_t total, int64_t limit, int64_t offset) {
  return Page<T>{std::move(rows), total, limit, offset};
}

// rows is always an array, never null. Works with nlohmann::json and ordered_json.
template <class BasicJson, class T>
void to_json(BasicJson& j, const Page<T>& p) {
  j = BasicJson::object();
  BasicJson rows = BasicJson::array();
  for (const T& r : p.rows) rows.push_back(BasicJson(r));
  j["rows"] = std::move(rows);
  j["total"] = p.total;
  j["limit"] = p.limit;
  j["offset"] = p.offset;
}

}  // namespace nq::pagination
