// Which failed transfer requests count as the provider's refusal: only those
// let a reserved payout's debit be returned, so an answer that says nothing
// about what the key did before must keep the reservation.
#include "bounty/payout.h"

#include "bounty/stripeutil/stripeutil.h"

#include <gtest/gtest.h>

#include <memory>

namespace nq::payout {
namespace {

Error Api(int status, std::string type = "invalid_request_error") {
  return Wrap(Error(std::make_shared<stripeutil::ApiError>(status, std::move(type), "", "no", "req_1")),
              "create transfer: ");
}

TEST(PayoutRefusal, OnlyAnswersTheKeyReplaysReturnTheDebit) {
  struct Case {
    const char* what;
    Error err;
    bool refused;
  } cases[] = {
      {"bad request", Api(400), true},
      {"declined", Api(402, "card_error"), true},
      {"no such destination", Api(404), true},
      {"other parameters under the key", Api(400, "idempotency_error"), false},
      {"bad key", Api(401), false},
      {"forbidden", Api(403), false},
      {"request under way", Api(409), false},
      {"rate limit", Api(429), false},
      {"provider failure", Api(500), false},
      {"no answer", NewError(ErrorKind::kUnavailable, "create transfer: connection refused"), false},
      {"not configured", stripeutil::ErrNotConfigured(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Refused(c.err), c.refused) << c.what;
}

}  // namespace
}  // namespace nq::payout
