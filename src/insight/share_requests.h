// Share requests and the download gate of an insight's share graphic. The
// tenant's publishing policy refuses a download, allows it, or asks for an
// approval: then a pending request waits for a consortium administrator of
// the tenant, and the approval is good for exactly one download by any user
// of the tenant. A pending request lapses seven days after it was made; the
// sweeper marks lapsed requests expired.
//
// Every decision is a conditional update on the status it expects, checked
// by the rows it changed: of two decisions on one request, or two downloads
// of one approval, one wins and the other sees the request already decided.
// At most one request per insight, tenant and target is pending (a partial
// unique index), so two first downloads queue one request.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::data {
class Client;
class Insight;
class InsightShareRequest;
}  // namespace nq::data
namespace nq::scheduler {
class Scheduler;
}

namespace nq::sharedinsight {

using RequestPtr = std::shared_ptr<data::InsightShareRequest>;

const Error& ErrApprovalNotFound();        // "sharedinsight: approval not found"
const Error& ErrApprovalExpired();         // "sharedinsight: approval expired"
const Error& ErrApprovalAlreadyDecided();  // "sharedinsight: approval already decided"
const Error& ErrInsightNotFound();         // "sharedinsight: insight not found"

enum class Decision { kAllow = 0, kRequiresApproval = 1, kDenied = 2 };

struct DownloadResult {
  Decision decision = Decision::kDenied;
  std::string reason;                            // a denial's
  Uuid approval_id;                              // the pending request, for kRequiresApproval
  std::shared_ptr<data::Insight> insight;        // for kAllow
};

struct SubmitInput {
  Uuid insight, tenant, requester;
  std::string target;  // "ferv" or "export"
  std::string slug;
};

// The reason texts of a policy that refuses.
inline constexpr const char* kPolicyDisabledReason =
    "your org's publishing policy is set to disabled \u2014 ask a consortium admin to enable";
inline constexpr const char* kPolicyNotConfiguredReason = "publishing policy not configured";

Result<DownloadResult> RequestDownload(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                       const Uuid& user, const Uuid& insight);
Result<RequestPtr> Submit(const Context& ctx, const data::Client& db, const SubmitInput& in);
// The tenant's pending requests that have not lapsed, oldest first; `target`
// empty for every target.
Result<std::vector<RequestPtr>> ListPending(const Context& ctx, const data::Client& db, std::string_view target,
                                            const Uuid& tenant);
// The newest approved request, or none.
Result<RequestPtr> FindActiveApproval(const Context& ctx, const data::Client& db, std::string_view target,
                                      const Uuid& insight, const Uuid& tenant);
// Turns an approval "consumed"; whether this call did (false when another
// took it first or the write failed).
bool MarkConsumed(const Context& ctx, const data::Client& db, const Uuid& id);
Result<RequestPtr> Approve(const Context& ctx, const data::Client& db, const Uuid& id, const Uuid& tenant,
                           const Uuid& approver);
Result<RequestPtr> Reject(const Context& ctx, const data::Client& db, std::string_view reason, const Uuid& id,
                          const Uuid& tenant, const Uuid& rejecter);
Result<RequestPtr> LoadOwnRequest(const Context& ctx, const data::Client& db, const Uuid& id, const Uuid& tenant);
Error Withdraw(const Context& ctx, const data::Client& db, const Uuid& id, const Uuid& caller);
// A pending request whose expires_at lies before now.
bool IsExpiredAtRead(const data::InsightShareRequest* r, const Time& now = Time::Now());
// Expires every lapsed pending request in one statement; the number expired.
Result<int64_t> SweepExpiredOnce(const Context& ctx, const data::Client& db);

// The sweeper as a scheduler task: one pass at once, then one every
// `interval`; `log` prints its lines (none: silent). Nothing runs for an
// interval of zero or less.
using LinePrinter = std::function<void(const std::string&)>;
void ScheduleSweeper(scheduler::Scheduler& s, const data::Client& db, std::chrono::minutes interval, LinePrinter log);
// One pass of the sweeper and its log line; `first` for the pass at start-up.
void SweepPass(const Context& ctx, const data::Client& db, bool first, const LinePrinter& log);

}  // namespace nq::sharedinsight
