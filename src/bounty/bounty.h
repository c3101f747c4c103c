// The bounty service: posting, editing and cancelling bounties with their
// escrow, accepting a submission (which pays the escrow out), submissions,
// and the two views that decide what a caller may read.
//
// Status changes of one bounty are conditional updates from the status read
// ("open" for cancel and accept, "draft" or "open" for an edit), so of two
// concurrent changes exactly one wins and the other sees the new status.
// Every balance move goes through the ledger (nqx.h) in the same transaction
// as the status change, and every change writes its audit row in it too.
#pragma once

#include "core/context.h"
#include "data/client.h"
#include "core/error.h"
#include "core/services.h"
#include "core/time.h"
#include "core/uuid.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::data {
class Bounty;
class BountyResponse;
class Client;
class Tx;
}  // namespace nq::data

namespace nq::bounty {

using BountyPtr = std::shared_ptr<data::Bounty>;
using SubmissionPtr = std::shared_ptr<data::BountyResponse>;

// A refusal with its answer: a ValidationError (400, with the input key in
// `field`), a PermissionError (403), or a CancelError, AcceptedError or
// submission refusal with its own status. The text is the message alone.
class Refusal : public ErrorBase {
 public:
  Refusal(int status, std::string message, std::string field = {})
      : status_(status), message_(std::move(message)), field_(std::move(field)) {}
  std::string Message() const override { return message_; }
  ErrorKind Kind() const override;
  int HTTPStatus() const { return status_; }
  const std::string& Field() const { return field_; }

 private:
  int status_;
  std::string message_, field_;
};
const Refusal* AsRefusal(const Error& e);
Error ValidationError(std::string field, std::string message);
Error PermissionError(std::string message);
Error Refuse(int status, std::string message);

// "no accepted submission for bounty", compared by identity.
const Error& ErrNoAcceptedSubmission();

// Who asks: the user's role_type, TLP clearance, tenant and id.
struct Viewer {
  std::string role;
  std::string clearance;
  Uuid tenant;
  Uuid user;
  bool IsOperator() const { return role == "operator"; }
  bool IsAdmin() const { return role == "admin"; }
};

// The TLP rungs from "white" up to the clearance (exact, case-sensitive);
// "white" alone for a clearance off the ladder.
std::vector<std::string> AdmittedLevels(std::string_view clearance);
bool OnLadder(std::string_view tlp);

// The NQX cents a bounty holds in escrow: its cents column, or, for a
// consortium bounty, which keeps them as whole cents in the older column,
// that column.
int64_t HeldEscrowCents(const data::Bounty& b);

// Runs `fn` in a transaction of its own: committed when it succeeds, rolled
// back on any failure (a refusal included).
template <class T>
Result<T> InTx(const Context& ctx, const data::Client& db, const std::function<Result<T>(data::Tx&)>& fn) {
  auto tx = db.BeginTx(ctx);
  if (!tx.ok()) return Wrap(tx.error(), "begin tx: ");
  auto out = fn(**tx);
  if (!out.ok()) {
    (void)(*tx)->Rollback();
    return out.error();
  }
  if (Error e = (*tx)->Commit()) return Wrap(e, "commit: ");
  return out;
}

// What the service needs beside the database.
struct Deps {
  const data::Client* db = nullptr;
  PlatformConfigReader platform_config;
  events::Hub* hub = nullptr;
  // Purges a bounty's artifact after an acceptance; its error is dropped.
  std::function<Error(const Context&, const Uuid& bounty)> purge_artifact;
};

// ---- views ----

struct BountyPage {
  std::vector<BountyPtr> rows;
  int64_t total = 0;
};
// Operator: the own tenant's bounties; anyone else: public non-draft bounties
// and those the caller responded to. Both within the clearance, newest first
// (ties by larger id), with tenant and creator loaded.
Result<BountyPage> ListBounties(const Context& ctx, const data::Client& db, const Viewer& v, int64_t limit,
                                int64_t offset);
// One bounty of the caller's view (responses loaded for an operator); not
// found (the data layer's) when the view does not admit it.
Result<BountyPtr> GetBounty(const Context& ctx, const data::Client& db, const Viewer& v, const Uuid& id);
// The submissions to a bounty within the clearance: an operator's own
// tenant's, a researcher's own; with bounty and user (and the user's tenant).
Result<std::vector<SubmissionPtr>> ListSubmissions(const Context& ctx, const data::Client& db, const Viewer& v,
                                                   const Uuid& bounty);
// The accepted submission of a bounty with its user and the user's tenant.
Result<SubmissionPtr> GetAcceptedSubmission(const Context& ctx, const data::Client& db, const Uuid& bounty);

// ---- lifecycle ----

struct CreateBountyInput {
  Uuid tenant;
  Uuid creator;
  std::string title, description;
  double reward_amount = 0;  // not used: the reward follows from the price
  std::string currency, visibility, tlp, engine, target_os;
  Time deadline;
  bool high_priority = false;
  Uuid consortium;  // nil: none
};
Result<BountyPtr> CreateBounty(const Context& ctx, const Deps& d, const CreateBountyInput& in);

struct UpdateBountyInput {
  Uuid bounty, tenant, user;
  std::string title, description, visibility, status, tlp, indicator_type, engine, ioc_category, target_os;
  double reward_amount = 0;  // 0 or less: unchanged
  Time deadline;             // zero: unchanged
  std::optional<bool> high_priority;
};
Result<BountyPtr> UpdateBounty(const Context& ctx, const data::Client& db, const UpdateBountyInput& in);

Result<BountyPtr> CancelBounty(const Context& ctx, const data::Client& db, std::string_view role, const Uuid& bounty,
                               const Uuid& tenant, const Uuid& user);

// The caller as authentication loaded it; `has_tenant` false answers 401.
struct Acceptor {
  std::string role;
  Uuid tenant, user;
  bool has_tenant = false;
};
Result<SubmissionPtr> AcceptSubmission(const Context& ctx, const Deps& d, const Acceptor& who,
                                       std::optional<int64_t> quality_score, const Uuid& submission);

// One audit_logs row inside `tx`: the action, the resource and the change.
Error WriteAuditLog(const Context& ctx, data::Tx& tx, std::string_view action, std::string_view resource_type,
                    const Uuid& actor, const Uuid& tenant, const Uuid& resource, const nlohmann::json& change);

// ---- submissions ----

struct SubmissionPage {
  std::vector<SubmissionPtr> rows;
  int64_t total = 0;
};
// Operator scope (submissions to the own tenant's bounties) or own scope,
// within the clearance, optionally of one bounty; newest first.
Result<SubmissionPage> ListSubmissionPage(const Context& ctx, const data::Client& db, const Viewer& v,
                                          const std::optional<Uuid>& bounty, int64_t limit, int64_t offset);
Result<SubmissionPtr> GetSubmission(const Context& ctx, const data::Client& db, const Viewer& v, const Uuid& id);

struct CreateSubmissionInput {
  Uuid bounty;
  std::string submission, tlp, methodology, key_findings, comments, rule_text, rule_engine, ioc_data;
  int64_t risk_assessment = 0, confidence_level = 0;
};
// Refusals carry their answer (Refusal); other failures are the steps' texts.
Result<SubmissionPtr> CreateSubmission(const Context& ctx, const data::Client& db, const Viewer& v,
                                       const CreateSubmissionInput& in);

struct UpdateSubmissionInput {
  std::string submission, status, payout_reference, decision_at;
  std::optional<int64_t> quality_score, risk_assessment, confidence_level;
  std::string methodology, key_findings, comments, rule_text, rule_engine, ioc_data;
};
Result<SubmissionPtr> UpdateSubmission(const Context& ctx, const data::Client& db, const Viewer& v, const Uuid& id,
                                       const UpdateSubmissionInput& in);

}  // namespace nq::bounty
