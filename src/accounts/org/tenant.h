// Tenant get-or-create by name, safe against concurrent callers: every caller
// asking for one name ends up with the same row, never with an error caused by
// the race.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "data/client.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/gen/client_fwd.h"
// Complete here: clang instantiates the default argument below where it is declared.
#include "data/gen/tenant.h"

namespace nq::tenant {

// Sets further columns of a tenant this call itself creates; never applied to
// a tenant that exists already. An empty entry is skipped.
using CreateOption = std::function<void(data::TenantCreate&)>;

// Returns the tenant named exactly `name`, creating it when there is none.
// The common case (it exists) is one query, no lock, no transaction.
Result<std::shared_ptr<data::Tenant>> EnsureByName(const Context& ctx, const data::Client& db,
                                                   const std::string& name,
                                                   const std::vector<CreateOption>& opts = {});

}  // namespace nq::tenant
