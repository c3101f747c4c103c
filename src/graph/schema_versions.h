// Versions of a tenant's graph schema: a version is created as a draft, its
// type definitions are edited while it is a draft, publishing makes it the
// schema's active version (archiving the one active before), and rolling back
// makes an archived version active again.
//
// Publication and rollback run as one transaction under the schema's lock, so
// there is never a moment without an active version once one was published,
// and two of them on one schema never interleave. A version label is unique
// within its schema; the test and the insert run under the same lock.
// Every step writes an audit row ("GraphSchemaVersion") once it is committed.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/client_fwd.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace nq::graph {

// "version already exists for this schema"
const Error& ErrVersionExists();
// "only draft versions can be published"
const Error& ErrNotDraft();
// "only archived versions can be rolled back to"
const Error& ErrNotArchived();

using VersionPtr = std::shared_ptr<data::GraphSchemaVersion>;

// A new draft labelled `label` (compared character for character). The
// schema is the caller's own; it is not checked against the tenant.
Result<VersionPtr> CreateVersion(const data::Client& db, const Context& ctx, const Uuid& schema_id,
                                 const std::string& label, const Uuid& actor, const Uuid& tenant);

// The schema's versions, newest first.
Result<std::vector<VersionPtr>> ListVersions(const data::Client& db, const Context& ctx, const Uuid& schema_id);

Result<VersionPtr> GetVersion(const data::Client& db, const Context& ctx, const Uuid& id);

// The version only when its schema belongs to `tenant` (else not found).
Result<VersionPtr> GetVersionForTenant(const data::Client& db, const Context& ctx, const Uuid& id,
                                       const Uuid& tenant);

// Replaces a draft's type definitions after checking them; the document is
// stored as given.
Result<VersionPtr> UpdateVersionTypeDefs(const data::Client& db, const Context& ctx, const Uuid& id,
                                         const nlohmann::json& type_definitions, const Uuid& actor,
                                         const Uuid& tenant);

Error PublishVersion(const data::Client& db, const Context& ctx, const Uuid& id, const Uuid& publisher,
                     const Uuid& actor, const Uuid& tenant);

// Restores an archived version; its first publication's time and publisher stay.
Error RollbackVersion(const data::Client& db, const Context& ctx, const Uuid& id, const Uuid& performer,
                      const Uuid& actor, const Uuid& tenant);

// The label the next adopted draft of a schema takes: the highest major.minor
// among the labels that read as three numbers, minor plus one, ".0"; "0.1.0"
// when none reads so or the versions cannot be read.
std::string NextAvailableVersion(const data::Client& db, const Context& ctx, const Uuid& schema_id);
// The same over a list of labels.
std::string NextVersionLabel(const std::vector<std::string>& labels);

}  // namespace nq::graph
