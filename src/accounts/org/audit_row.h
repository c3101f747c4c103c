// Audit rows written directly by the account services: after the change,
// outside any transaction, with ledger transaction 0. A nil actor or tenant is
// left empty.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"

#include <string>

namespace nq::data {
class Client;
}

namespace nq::accounts {

struct AuditRow {
  std::string action;
  std::string resource_type;
  Uuid resource_id;
  Uuid actor;
  Uuid tenant;
  std::string payload = "{}";
};

Error WriteAuditRow(const data::Client& db, const Context& ctx, const AuditRow& row);

// {"<key>":"<value>"} with no blanks: the payload of a one-setting change.
std::string OneKeyPayload(const std::string& key, const std::string& value);

}  // namespace nq::accounts
