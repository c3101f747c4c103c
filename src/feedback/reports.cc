/*
 * Checks, stores and lists feedback rows, keeping no state between calls. SaveReport writes a
 * NewReport as it stands, so the type check and screenshot decoding have to run before it is
 * called. The row begins its life as "open", and OwnReports reads such rows back through their
 * link to the user.
 */
#include "feedback/reports.h"

#include "data/client.h"
#include "data/gen/feedback.h"
#include "data/gen/user.h"
#include "federation/crypto.h"

#include <charconv>

namespace nq::feedback {

bool IsFeedbackType(std::string_view type) { return type == "bug" || type == "feature" || type == "general"; }

bool IsStatus(std::string_view status) { return status == "open" || status == "reviewed" || status == "closed"; }

Result<data::Bytes> DecodeScreenshotText(std::string_view text) {
  if (auto comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  std::string joined;
  joined.reserve(text.size());
  for (char ch : text) {
    if (ch != '\r' && ch != '\n') joined.push_back(ch);
  }
  auto raw = fedcrypto::Unbase64(joined);
  if (!raw.ok()) return WithKind(ErrorKind::kInvalidInput, raw.error());
  return data::Bytes(raw->begin(), raw->end());
}

Result<std::shared_ptr<data::Feedback>> SaveReport(const Context& ctx, const data::Client& db, const NewReport& r) {
  auto create = db.Feedback()
                    .Create()
                    .SetFeedbackType(r.feedback_type)
                    .SetMessage(r.message)
                    .SetUserAgent(r.user_agent)
                    .SetConsoleLogs(r.console_logs)
                    .SetErrorLog(r.error_log)
                    .SetStatus("open")
                    .SetUserID(r.user_id);
  // Set only when one was given; an empty but present value still goes to the setter.
  if (r.screenshot) create.SetScreenshot(*r.screenshot);
  return create.Save(ctx);
}

Result<std::vector<std::shared_ptr<data::Feedback>>> OwnReports(const Context& ctx, const data::Client& db,
                                                                const Uuid& user_id) {
  namespace fb = data::feedback;
  // The id settles ties between equal creation times, so the order stays the same from call to
  // call.
  return db.Feedback()
      .Query()
      .Where(fb::User.HasWith({data::user::ID(user_id)}))
      .Order(fb::CreatedAt.Desc())
      .Order(fb::ID.Desc())
      .All(ctx);
}

int ErrorWindow(std::string_view seconds) {
  long long v = 0;
  auto [end, ec] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), v);
  // The whole text must be a number: "90s" stops at the "s" and yields 60, as do "-5" and a value
  // too large for long long.
  if (seconds.empty() || ec != std::errc() || end != seconds.data() + seconds.size() || v <= 0) {
    return kDefaultErrorWindow;
  }
  // Compared before narrowing, so 5000 becomes 600 and the cast stays in range.
  return v > kMaxErrorWindow ? kMaxErrorWindow : static_cast<int>(v);
}

}  // namespace nq::feedback
