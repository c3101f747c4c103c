// Bounties posted inside a consortium for detection content, and their
// approval. Posting takes the escrow from the poster and inserts the bounty
// in one transaction; an approval closes the bounty by a conditional update
// ("open" to "fulfilled") before anything else, so of overlapping approvals
// exactly one wins, then approves the detection and pays the escrow, all in
// one transaction with its audit rows.
#pragma once

#include "bounty/bounty.h"

#include <cstdint>
#include <string>

namespace nq::data {
class Detection;
}

namespace nq::bounty {

// The escrow of a consortium bounty in whole cents: 100 × reward in double
// precision, cut toward zero (12.345 → 1234, 0.29 → 28); nqx::OverLimit
// when the ledger cannot hold it.
Result<int64_t> ConsortiumEscrowCents(double reward_nqx);

struct ConsortiumBountyInput {
  Uuid consortium, tenant, creator;
  std::string title, description, artifact_type, tlp;
  double reward_nqx = 0;
  Time deadline;
};
// Debits the escrow (when above 0) and inserts the bounty, with an audit row;
// nqx::InsufficientBalance when the balance does not cover it, nqx::OverLimit
// when the reward is past what the ledger holds.
Result<BountyPtr> PostConsortiumBounty(const Context& ctx, const data::Client& db, const ConsortiumBountyInput& in);

struct ApprovalInput {
  Uuid bounty, detection;
  Uuid poster;  // the caller's tenant, which posted the bounty
  Uuid user;    // the approving user
  Uuid author_tenant;  // nil when the author has none
};
struct Approval {
  int64_t paid_cents = 0;
  std::string note;
};
// Refusals: 409 "bounty already fulfilled or closed" when another approval
// won, 409 "detection already approved or rejected" when the detection left
// "pending". Nothing is written unless every step succeeds.
Result<Approval> ApproveConsortiumDetection(const Context& ctx, const data::Client& db, const ApprovalInput& in);

}  // namespace nq::bounty
