/*
 * Serves the triage of stored reports and their filing as issues. Counting and listing share one
 * set of filters, so a total always matches the pages beneath it. For filing, a report loaded with
 * its user is turned into a title and a Markdown body, PostIssue sends both, and ReadFiledIssue
 * picks the result out of the answer body. The steps hold no shared state; the caller joins them
 * and judges the HTTP status in between.
 */
#include "feedback/triage.h"

#include "core/http_client.h"
#include "core/json.h"
#include "core/strings.h"
#include "data/client.h"
#include "data/gen/feedback.h"
#include "data/gen/user.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace nq::feedback {
namespace {

namespace fb = data::feedback;

// Accepts a number only when the whole text is consumed: "12x", " 12", "+12" and an overflowing
// value all give nothing.
std::optional<int64_t> Number(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// With both fields empty the list is empty too, and the query covers all reports.
std::vector<fb::Pred> Filters(const ListFilter& f) {
  std::vector<fb::Pred> out;
  if (!f.type.empty()) out.push_back(fb::FeedbackType.EQ(f.type));
  if (!f.status.empty()) out.push_back(fb::Status.EQ(f.status));
  return out;
}

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

// A fence longer than every run of backticks in `text` (at least three), so
// that a log holding one cannot close the block early.
std::string FenceFor(std::string_view text) {
  // For a text whose longest run is four backticks the fence is five; with none, or runs of one or
  // two, it is three.
  size_t longest = 0, run = 0;
  for (char ch : text) {
    run = ch == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<size_t>(3, longest + 1), '`');
}

// The fence is computed from this very text, so it must be rebuilt for each block. The blank line
// after it separates the block from the next paragraph.
void AppendBlock(std::string& out, std::string_view heading, std::string_view text) {
  const std::string fence = FenceFor(text);
  out += heading;
  out += "\n\n" + fence + "\n";
  out += text;
  out += "\n" + fence + "\n\n";
}

}  // namespace

// Each value falls back on its own: page "3" with size "500" gives page 3 of 25 rows, since a size
// out of range is replaced, not clamped.
Page PageOf(std::string_view page, std::string_view page_size) {
  Page p;
  if (auto v = Number(page); v && *v > 0) p.page = *v;
  if (auto v = Number(page_size); v && *v >= 1 && *v <= kTriageMaxPageSize) p.size = *v;
  return p;
}

Result<int64_t> CountReports(const Context& ctx, const data::Client& db, const ListFilter& f) {
  return db.Feedback().Query().Where(Filters(f)).Count(ctx);
}

Result<std::vector<std::shared_ptr<data::Feedback>>> ListReports(const Context& ctx, const data::Client& db,
                                                                 const ListFilter& f, const Page& p) {
  // The id as second key gives rows of equal creation time a fixed order; without it, a row could
  // show up on two pages or on none. Page 3 of size 25 skips 50 rows. The user is loaded along
  // because IssueBody reads it from the edge.
  return db.Feedback()
      .Query()
      .Where(Filters(f))
      .With(fb::User)
      .Order(fb::CreatedAt.Asc())
      .Order(fb::ID.Asc())
      .Offset(static_cast<int>((p.page - 1) * p.size))
      .Limit(static_cast<int>(p.size))
      .All(ctx);
}

Result<std::shared_ptr<data::Feedback>> ReportWithUser(const Context& ctx, const data::Client& db, const Uuid& id) {
  return db.Feedback().Query().Where(fb::ID(id)).With(fb::User).First(ctx);
}

Error SetReportStatus(const Context& ctx, const data::Client& db, const Uuid& id, const std::string& status) {
  auto saved = db.Feedback().UpdateOneID(id).SetStatus(status).Save(ctx);
  return saved.ok() ? Error() : saved.error();
}

bool HasErrorLog(const data::Feedback& f) { return !Blank(f.ErrorLog); }

std::string IssueTitle(const data::Feedback& f, std::string_view given) {
  const std::string trimmed(strings::Trim(given));
  if (!trimmed.empty()) return trimmed;
  std::string msg = f.Message;
  // A message of exactly 60 bytes stays whole; the ellipsis comes on top of the 60 bytes kept from
  // a longer one.
  if (msg.size() > kTitleMessageBytes) msg = msg.substr(0, kTitleMessageBytes) + "\u2026";
  return "[" + f.FeedbackType + "] " + msg;
}

std::string IssueBody(const data::Feedback& f) {
  std::string out = "**Type:** " + f.FeedbackType;
  out += "\n\n**Message:**\n\n" + f.Message;
  out += "\n\n---\n\n";
  // A report loaded without its user simply has no submitter line, so load it through
  // ReportWithUser or ListReports.
  if (const auto& u = f.Edges.User) {
    // Trimming removes the joining space when one or both names are empty; with nothing left, the
    // username stands in.
    std::string name(strings::Trim(u->FirstName + " " + u->LastName));
    if (name.empty()) name = u->Username;
    out += "**Submitter:** " + name + " (" + u->Email + ")\n\n";
  }
  const Time created = f.CreatedAt.Truncate(1'000'000'000).In(f.CreatedAt.Offset());
  out += "**Submitted:** " + created.RFC3339() + "\n\n";
  if (!f.UserAgent.empty()) out += "**User Agent:** `" + f.UserAgent + "`\n\n";
  if (!f.ConsoleLogs.empty()) AppendBlock(out, "**Console logs:**", f.ConsoleLogs);
  // A log of white space alone gets no block, by the same test HasErrorLog offers to callers.
  if (HasErrorLog(f)) AppendBlock(out, "**Server error log (recent tail):**", f.ErrorLog);
  if (!f.Screenshot.empty()) out += "*Screenshot attached in original feedback (view in admin dashboard).*\n\n";
  out += "Filed from NQ admin feedback review (feedback id: `" + f.ID.String() + "`).";
  return out;
}

std::string IssuesURL(const ForgejoSettings& s) {
  std::string base = s.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/v1/repos/" + s.repo + "/issues";
}

Result<ForgejoAnswer> PostIssue(const Context& ctx, const net::HttpClient& http, const ForgejoSettings& s,
                                const std::string& title, const std::string& body) {
  net::Request r;
  r.method = "POST";
  r.url = IssuesURL(s);
  // A URL without "://" yields an empty scheme and is refused below. Lowercasing lets "HTTPS"
  // pass.
  const std::string scheme = strings::Lower(r.url.substr(0, r.url.find("://") == std::string::npos ? 0 : r.url.find("://")));
  if (scheme != "http" && scheme != "https") {
    return NewError(ErrorKind::kInvalidInput, "forgejo_base_url is not an http or https URL");
  }
  // The ordered variant keeps the keys as inserted, title before body.
  nlohmann::ordered_json j;
  j["title"] = title;
  j["body"] = body;
  r.body = DumpJson(j);
  r.headers = {{"Authorization", "token " + s.token}, {"Content-Type", "application/json"}};
  r.timeout = kForgejoTimeout;
  r.max_response_bytes = kForgejoAnswerCap;
  auto resp = http.Do(ctx, r);
  // Only a request that got no usable response ends here. An HTTP error status still counts as an
  // answer and is returned with its body, so the caller must look at the status.
  if (!resp.ok()) return WithKind(ErrorKind::kUnavailable, resp.error());
  return ForgejoAnswer{resp->status, std::move(resp->body)};
}

FiledIssue ReadFiledIssue(std::string_view body) {
  FiledIssue out;
  const nlohmann::json j = ParseJsonLimited(body, false);
  // Malformed JSON and any value other than an object leave all defaults. Below, each key is taken
  // on its own, so a mistyped "number" does not lose the URL.
  if (!j.is_object()) return out;
  if (auto it = j.find("number"); it != j.end() && it->is_number_integer()) out.number = it->get<int64_t>();
  if (auto it = j.find("html_url"); it != j.end() && it->is_string()) out.html_url = it->get<std::string>();
  if (auto it = j.find("title"); it != j.end() && it->is_string()) out.title = it->get<std::string>();
  return out;
}

}  // namespace nq::feedback
