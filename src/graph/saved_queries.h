// Saved queries: named nqql texts of a tenant. Every member of the tenant may
// list and read them; only the user who saved one may change or delete it.
// A saved query of another tenant is never found. The texts are stored as
// given; checking that they parse, and deriving their kind, is the caller's.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/client_fwd.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nq::graph::savedq {

using SavedQueryPtr = std::shared_ptr<data::SavedQuery>;

// The tenant's saved queries, newest first, whoever saved them.
Result<std::vector<SavedQueryPtr>> List(const data::Client& db, const Context& ctx, const Uuid& tenant);

// The saved query `id` when it belongs to `tenant`; a not-found error otherwise.
Result<SavedQueryPtr> Get(const data::Client& db, const Context& ctx, const Uuid& id, const Uuid& tenant);

// A new saved query of `tenant`, owned by `owner` unless that is the nil UUID
// (an API key without a creator), in which case it has no owner.
Result<SavedQueryPtr> Create(const data::Client& db, const Context& ctx, const Uuid& tenant, const Uuid& owner,
                             const std::string& name, const std::string& query, const std::string& kind);

// Whether `user` owns the saved query; a saved query without an owner has none
// who may change it.
bool IsOwner(const data::SavedQuery& q, const Uuid& user);

// What an update changes: each part only when present.
struct Change {
  std::optional<std::string> name;
  std::optional<std::string> query;  // with its kind
  std::string kind;
};
// Writes the change (and a new `updated_at`) to the saved query, still of its
// tenant; not found when it was deleted meanwhile.
Result<SavedQueryPtr> Update(const data::Client& db, const Context& ctx, const data::SavedQuery& q, const Change& c);

// Deletes the saved query; not found when it is gone already.
Error Delete(const data::Client& db, const Context& ctx, const data::SavedQuery& q);

}  // namespace nq::graph::savedq
