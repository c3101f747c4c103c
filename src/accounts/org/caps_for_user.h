// A user's capability flags from the stored facts: the platform configuration
// record, the user's role assignments and the start-up settings. Never fails:
// a failed look-up is logged and counts as false.
#pragma once

#include "accounts/org/capabilities.h"
#include "core/context.h"

namespace nq::data {
class Client;
class User;
}  // namespace nq::data

namespace nq::accounts {

struct CapsAndOperator {
  Capabilities caps;
  OperatorConfigSummary op;
};

CapsAndOperator ComputeCapsAndOperator(const Context& ctx, const data::Client& db, const data::User& u);
Capabilities ComputeCapsForUser(const Context& ctx, const data::Client& db, const data::User& u);

}  // namespace nq::accounts
