// POST /graph/import/scrape: the candidate indicators of a pasted text, found
// by the scrape extractor. Nothing is created; the caller decides what to
// import.
#include "core/reqbody.h"
#include "core/serve_options.h"
#include "detections/scrape/scrape.h"
#include "api/graph/handlers.h"
#include "http/errors.h"

namespace nq::graph::rest {
namespace {

constexpr size_t kMaxScrapeBytes = 500000;
// A JSON string may spend six bytes on one byte of text ("\u0001"), so the
// body of the longest text served can pass the ordinary body limit.
constexpr size_t kScrapeBodyLimit = 6 * kMaxScrapeBytes + (64u << 10);

struct ScrapeInput {
  std::string text;
};
NQ_BODY(ScrapeInput, NQ_FIELD(text, Required("text is required")))

}  // namespace

void AcceptScrapeText(http::Router& api, const Services& s) {
  size_t limit = kScrapeBodyLimit;
  if (s.options && s.options->body_limit_mb > 0) {
    limit = std::min(limit, static_cast<size_t>(s.options->body_limit_mb) << 20);
  }
  api.app().AcceptLargeBody("POST", api.prefix() + "/graph/import/scrape", limit);
}

Error ScrapeText(http::Ctx& c) {
  if (Error e = c.ReceiveBody()) return e;
  ScrapeInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.text.size() > kMaxScrapeBytes) return http::Fail(400, "text exceeds maximum length (500KB)");
  c.Status(200);
  return c.SendJSONText(scrape::ToJson(scrape::Extract(in.text)));
}

}  // namespace nq::graph::rest
