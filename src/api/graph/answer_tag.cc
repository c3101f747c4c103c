/*
 * Computes the ETag of a graph read, compares it with the request's If-None-Match and sends the
 * 304. AnswerTag returns nothing whenever a tag cannot be vouched for, so a caller must be ready
 * to answer without one.
 */
#include "api/graph/answer_tag.h"
#include "graph/slot.h"

#include "core/strings.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/intercept.h"
#include "graph/read_generation.h"

namespace nq::graph::rest {

std::optional<std::string> AnswerTag(http::Ctx& c, const Services& s, std::string_view route, const Caller& who) {
  graph::AnswerTags* tags = s.graph ? s.graph->answer_tags : nullptr;
  if (!tags || !s.db) return std::nullopt;
  using data::intercept::Traversers;
  if (data::intercept::GraphNodeTraversers(*s.db) == Traversers::kOther ||
      data::intercept::GraphEdgeTraversers(*s.db) == Traversers::kOther) {
    return std::nullopt;
  }
  const Context& ctx = c.RequestContext();
  auto generation = tags->Generation(ctx, *s.db);
  if (!generation) return std::nullopt;
  std::string parts;
  parts.reserve(256);
  // The NUL after each part keeps neighbours apart: without it "ab" then "c" would give the same
  // key as "a" then "bc".
  for (std::string_view p : {route, c.OriginalURL(), std::string_view(s.version)}) {
    parts += p;
    parts.push_back('\0');
  }
  parts += who.user->ID.String();
  parts.push_back('\0');
  parts += who.tenant->ID.String();
  parts.push_back('\0');
  parts += who.user->TLP;
  parts.push_back('\0');
  parts += data::intercept::DraftsIncluded(ctx) ? "drafts" : "";
  std::string tag = tags->Tag(*generation, parts);
  if (tag.empty()) return std::nullopt;
  return tag;
}

bool ClientHolds(const http::Ctx& c, std::string_view tag) {
  if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);  // weak comparison
  const std::string_view header = c.Get("If-None-Match");
  for (size_t pos = 0; pos < header.size();) {
    size_t end = header.find(',', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view one = strings::Trim(header.substr(pos, end - pos));
    // Stepping past the comma also ends the loop on the last piece. For the header W/"a", "b" the
    // pieces compared are "a" and then "b", both with quotes.
    pos = end + 1;
    if (one.substr(0, 2) == "W/") one.remove_prefix(2);
    if (one == tag) return true;
  }
  return false;
}

Error SendNotModified(http::Ctx& c, const std::string& tag) {
  // The empty Error returned below means success.
  c.Set("ETag", tag);
  c.Status(304);
  return Error();
}

}  // namespace nq::graph::rest
