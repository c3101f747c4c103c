// The change record of a second-factor change: an audit row (payload
// {"action": ...}, no tenant) and a "warn" security event of the acting user.
// Neither can fail the change: a failed audit row is logged and dropped.
#pragma once

#include "core/uuid.h"

#include <string>

namespace nq::data {
class Client;
class User;
}  // namespace nq::data
namespace nq::http {
class Ctx;
}

namespace nq::accounts {

void RecordMFAEvent(http::Ctx& c, const data::Client& db, const data::User* user, const std::string& action,
                    const std::string& event_type, const std::string& resource_type, const Uuid& resource_id);

}  // namespace nq::accounts
