// Users' own feedback reports: the rules of a submission, the stored row, the
// submitter's list and the window of recent server errors a report may carry.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/value.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::data {
class Client;
class Feedback;
}  // namespace nq::data

namespace nq::feedback {

// A submission's body may carry a screenshot: up to 8 MiB.
inline constexpr std::size_t kSubmitBodyLimit = std::size_t{8} << 20;
inline constexpr int kDefaultErrorWindow = 60;
inline constexpr int kMaxErrorWindow = 600;

// "bug", "feature" or "general", exactly.
bool IsFeedbackType(std::string_view type);
// "open", "reviewed" or "closed", exactly.
bool IsStatus(std::string_view status);

// A screenshot as sent: everything through the first comma (a data-URL
// header) is dropped and the rest decoded as standard padded base64, line
// breaks skipped. An empty rest decodes to no bytes.
Result<data::Bytes> DecodeScreenshotText(std::string_view text);

struct NewReport {
  Uuid user_id;
  std::string feedback_type;
  std::string message;  // trimmed
  std::optional<data::Bytes> screenshot;
  std::string user_agent;
  std::string console_logs;
  std::string error_log;
};

// Stores the report with status "open".
Result<std::shared_ptr<data::Feedback>> SaveReport(const Context& ctx, const data::Client& db, const NewReport& r);

// The user's own reports, newest first.
Result<std::vector<std::shared_ptr<data::Feedback>>> OwnReports(const Context& ctx, const data::Client& db,
                                                                const Uuid& user_id);

// The window of the recent-errors list in seconds: `seconds` as a decimal
// number, 60 when it is none or not above 0, at most 600.
int ErrorWindow(std::string_view seconds);

}  // namespace nq::feedback
