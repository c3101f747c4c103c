// Seeding the community schema table with the built-in templates that are
// missing there, matched by exact name.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include "core/uuid.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace nq::data {
class Client;
class User;
}  // namespace nq::data

namespace nq::community {

struct SeedResult {
  std::vector<std::string> created;  // names of the rows inserted, in registry order
  Error error;                       // the first failure; `created` holds what came before it
};

// Inserts every built-in template whose name has no row (of any origin),
// unpublished and local, created by `user` when one is given. Each missing
// name is checked again and inserted under a lock that every server on the
// database shares, so concurrent seedings never make two rows of one name.
// Inserts one local, unpublished row unless a row of `name` exists, checking
// and inserting under the seeding lock; true when it inserted.
Result<bool> InsertMissing(const Context& ctx, const data::Client& db, const std::string& name,
                           const std::string& description, const nlohmann::json& type_definitions,
                           std::optional<Uuid> created_by);

SeedResult SeedForAdmin(const Context& ctx, const data::Client* db, const data::User* user);

}  // namespace nq::community
