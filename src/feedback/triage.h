// The platform administrator's inbox of reports: the filtered, paged list,
// one report with its submitter, status changes, and filing a report as an
// issue of a Forgejo repository (its title, its Markdown body and the POST).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nq::data {
class Client;
class Feedback;
}  // namespace nq::data
namespace nq::net {
class HttpClient;
}

namespace nq::feedback {

inline constexpr int64_t kTriagePageSize = 25;
inline constexpr int64_t kTriageMaxPageSize = 100;
inline constexpr std::chrono::seconds kForgejoTimeout{15};
inline constexpr std::size_t kForgejoAnswerCap = std::size_t{1} << 20;
// A generated title quotes at most this many bytes of the message.
inline constexpr std::size_t kTitleMessageBytes = 60;

struct Page {
  int64_t page = 1;
  int64_t size = kTriagePageSize;
};
// `page` 1 unless a number above 0; `page_size` 25 unless a number from 1 to 100.
Page PageOf(std::string_view page, std::string_view page_size);

// Exact matches; an empty value does not filter.
struct ListFilter {
  std::string type;
  std::string status;
};

Result<int64_t> CountReports(const Context& ctx, const data::Client& db, const ListFilter& f);
// Oldest first, with their users.
Result<std::vector<std::shared_ptr<data::Feedback>>> ListReports(const Context& ctx, const data::Client& db,
                                                                 const ListFilter& f, const Page& p);
// The report with its user; not found when there is none.
Result<std::shared_ptr<data::Feedback>> ReportWithUser(const Context& ctx, const data::Client& db, const Uuid& id);
// Sets the status; an id that matches no row is an error.
Error SetReportStatus(const Context& ctx, const data::Client& db, const Uuid& id, const std::string& status);

// Whether `error_log` holds more than white space.
bool HasErrorLog(const data::Feedback& f);

// The given title trimmed, else "[type] message", the message cut to its
// first 60 bytes and "…" when longer.
std::string IssueTitle(const data::Feedback& f, std::string_view given);
// The issue's Markdown body.
std::string IssueBody(const data::Feedback& f);

struct ForgejoSettings {
  std::string base_url;
  std::string token;
  std::string repo;  // owner/name
  bool Complete() const { return !base_url.empty() && !token.empty() && !repo.empty(); }
};

// POST {base without trailing "/"}/api/v1/repos/{repo}/issues.
std::string IssuesURL(const ForgejoSettings& s);

struct ForgejoAnswer {
  int status = 0;
  std::string body;
};

// What went wrong before Forgejo answered: the URL could not be used (kind
// invalid input) or the request failed (kind unavailable, the cause's text).
Result<ForgejoAnswer> PostIssue(const Context& ctx, const net::HttpClient& http, const ForgejoSettings& s,
                                const std::string& title, const std::string& body);

struct FiledIssue {
  int64_t number = 0;
  std::string html_url;
  std::string title;
};
// `number`, `html_url` and `title` of a creation answer; 0 and empty for what
// does not decode.
FiledIssue ReadFiledIssue(std::string_view body);

}  // namespace nq::feedback
