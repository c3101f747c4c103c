// Emergency revocation requests: a tenant's record, meant for the broker's
// operator, that one of its keys be revoked outside a rotation. Filing only
// stores the record; nothing sends it or changes it afterwards.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace nq::data {
class Client;
class EmergencyRevocationRequest;
}  // namespace nq::data

namespace nq::revocation {

struct Filing {
  std::string tenant;  // canonical UUID text
  std::string key_type;
  std::string public_key;  // empty: the tenant's current key of the type
  std::string reason;
  std::string requested_by;
};

// The refusals of a filing, each with its answer text (invalid input), and
// the failures that are the server's (internal).
Result<std::shared_ptr<data::EmergencyRevocationRequest>> File(const Context& ctx, const data::Client& db,
                                                               const Filing& f);

// The tenant's requests, newest first.
Result<std::vector<std::shared_ptr<data::EmergencyRevocationRequest>>> List(const Context& ctx,
                                                                            const data::Client& db,
                                                                            const std::string& tenant);

// The answer forms of a filed request and of a listed one.
nlohmann::ordered_json FiledJSON(const data::EmergencyRevocationRequest& r);
nlohmann::ordered_json ListedJSON(const std::string& tenant,
                       const std::vector<std::shared_ptr<data::EmergencyRevocationRequest>>& rows);

}  // namespace nq::revocation
