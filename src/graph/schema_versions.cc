/*
 * Moves graph schema versions through their states and picks labels for new ones. Each change runs
 * in a transaction under a lock named after the schema: a first read outside it finds the schema
 * and refuses early, then a second read inside it decides. Publication and rollback share
 * Activate, which archives the old version, activates the new one and moves the schema's pointer.
 * Audit rows are written through the plain client after the transaction has succeeded, so a
 * refused or failed change leaves none.
 */
#include "graph/schema_versions.h"

#include "core/time.h"
#include "data/errors.h"
#include "data/gen/audit_log.h"
#include "data/gen/graph_schema.h"
#include "data/gen/graph_schema_version.h"
#include "data/gen/tenant.h"
#include "graph/txlock.h"
#include "graph/typedefs.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>

namespace nq::graph {
namespace gsv = data::graphschemaversion;

// The error is built on the first call, which C++ makes safe between threads, and the one instance
// is shared afterwards.
const Error& ErrVersionExists() {
  static const Error e = NewError("version already exists for this schema");
  return e;
}
// Returned for an edit of a version that is no longer a draft as well as for its publication.
const Error& ErrNotDraft() {
  static const Error e = NewError("only draft versions can be published");
  return e;
}
const Error& ErrNotArchived() {
  static const Error e = NewError("only archived versions can be rolled back to");
  return e;
}

namespace {

// The stored states. The code here moves a draft to active, an active version to archived and an
// archived one back to active; nothing returns a version to draft.
constexpr const char* kDraft = "draft";
constexpr const char* kActive = "active";
constexpr const char* kArchived = "archived";
constexpr const char* kResource = "GraphSchemaVersion";

// Changes to one schema exclude each other only because they all build the lock name here. A
// writer using another spelling would not wait for them.
std::string SchemaLock(const Uuid& schema_id) { return "graph_schemas:" + schema_id.String(); }

// One audit row of the graph: payload "{}", no ledger entry; written under a
// context no request cancels, and a failure is not the caller's.
void WriteAudit(const data::Client& db, const std::string& action, const Uuid& actor, const Uuid& tenant,
                const Uuid& resource) {
  auto b = db.AuditLog().Create().SetAction(action).SetResourceType(kResource).SetResourceID(resource)
               .SetPayload("{}").SetLedgerTxID(0);
  // Nil ids are left unset, so the row has no actor or tenant instead of a zero UUID.
  if (!actor.IsNil()) b.SetActorID(actor);
  if (!tenant.IsNil()) b.SetTenantID(tenant);
  (void)b.Save(Context::Background());
}

// A template so that the same filter serves the plain client before the lock and the transaction
// under it.
template <class C>
Result<VersionPtr> FindForTenant(C& db, const Context& ctx, const Uuid& id, const Uuid& tenant) {
  namespace gs = data::graphschema;
  // The tenant is reached through the version's schema. The id of another tenant's version
  // therefore matches no row, just like an id that does not exist.
  return db.GraphSchemaVersion().Query()
      .Where({gsv::ID(id), gsv::GraphSchema.HasWith({gs::Tenant.HasWith({data::tenant::ID(tenant)})})})
      .Only(ctx);
}

// The version's schema id, or the not-found error of a version without one.
Result<Uuid> SchemaOf(const data::GraphSchemaVersion& v) {
  if (auto schema = v.FkGraphSchemaVersions()) return *schema;
  return Error(std::make_shared<data::NotFoundError>("graph_schema"));
}

// The checks a stored document passes: the parser, then the validator.
Error CheckDefinitions(const nlohmann::json& defs) { return CheckTypeDefinitions(defs); }

// False for null and for {}, which lets PublishVersion tell a draft without definitions from one
// that needs checking.
bool HasMembers(const nlohmann::json& j) { return j.is_object() && !j.empty(); }

// Moves the schema's active version to `next` inside `tx`: archives the
// active one (its id in `previous`), sets `next` active and points the
// schema at it. `publish` also stamps the first publication.
struct Activation {
  // Prefixes for the errors of the two writes, so that a failed rollback reads differently from a
  // failed publication. The pointers are not owned; the callers pass string literals.
  const char* activate_text;
  const char* pointer_text;
  std::optional<Uuid> publisher;  // set for a publication
};

// Takes no lock and does not look at the status of `next`: the caller must already hold the
// schema's lock and have checked the status in the same transaction. `previous` is filled before
// the transaction ends, so it may be used only once InLockedTx has returned without an error. It
// stays empty on a schema's first publication.
Error Activate(data::Tx& tx, const Context& ctx, const Uuid& schema_id, const Uuid& next, const Activation& a,
               std::optional<Uuid>& previous) {
  auto schema = tx.GraphSchema().Query().Where(data::graphschema::ID(schema_id))
                    .With(data::graphschema::ActiveVersion).Only(ctx);
  if (!schema.ok()) return Wrap(schema.error(), "loading parent schema: ");
  if (const auto& active = (*schema)->Edges.ActiveVersion) {
    auto archived = tx.GraphSchemaVersion().UpdateOneID(active->ID).SetSchemaStatus(kArchived).Save(ctx);
    if (!archived.ok()) return Wrap(archived.error(), "archiving current active version: ");
    previous = active->ID;
  }
  auto up = tx.GraphSchemaVersion().UpdateOneID(next).SetSchemaStatus(kActive);
  // An absent publisher and a nil one differ: absent (a rollback) leaves the publication fields
  // alone, nil stamps the time but names nobody.
  if (a.publisher) {
    up.SetPublishedAt(Time::Now());
    if (!a.publisher->IsNil()) up.SetPublishedByID(*a.publisher);
  }
  if (auto r = up.Save(ctx); !r.ok()) return Wrap(r.error(), a.activate_text);
  if (auto r = tx.GraphSchema().UpdateOneID(schema_id).SetActiveVersionID(next).Save(ctx); !r.ok()) {
    return Wrap(r.error(), a.pointer_text);
  }
  return {};
}

// Reads a signed decimal integer after optional blanks; false when none or
// out of the 64-bit range.
bool ReadInt(std::string_view s, size_t& pos, int64_t& out) {
  while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
  bool neg = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) neg = s[pos++] == '-';
  const size_t start = pos;
  uint64_t v = 0;
  // The negative range reaches one further than the positive, so with a minus sign the magnitude
  // may be 9223372036854775808.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : std::numeric_limits<int64_t>::max();
  while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
    const uint64_t d = uint64_t(s[pos++] - '0');
    // Tests before multiplying, so `v` never wraps. With v = 922337203685477580 and no minus sign,
    // the digit 7 still fits, but for 8 the bound drops to 922337203685477579 and the number is
    // refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  if (pos == start) return false;
  // Negating in unsigned arithmetic also covers the smallest 64-bit value, whose magnitude has no
  // positive int64_t.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Reads three numbers separated by dots and ignores whatever follows the third: "1.2.3-beta" gives
// 1, 2, 3, while "v1.2.3" and "1.2" fail. After a failure `n` may be partly filled and must not be
// used.
bool ReadLabel(std::string_view s, int64_t (&n)[3]) {
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= s.size() || s[pos] != '.') return false;
      ++pos;
    }
    if (!ReadInt(s, pos, n[i])) return false;
  }
  return true;
}

}  // namespace

Result<VersionPtr> CreateVersion(const data::Client& db, const Context& ctx, const Uuid& schema_id,
                                 const std::string& label, const Uuid& actor, const Uuid& tenant) {
  VersionPtr out;
  // The test and the insert share the lock, so two calls with the same label cannot both find it
  // free. The test covers this schema only; another schema may use the same label.
  Error err = InLockedTx(db, ctx, SchemaLock(schema_id), [&](data::Tx& tx) -> Error {
    auto exists = tx.GraphSchemaVersion().Query()
                      .Where({gsv::Version.EQ(label), gsv::GraphSchema.HasWith({data::graphschema::ID(schema_id)})})
                      .Exist(ctx);
    if (!exists.ok()) return Wrap(exists.error(), "checking version uniqueness: ");
    if (*exists) return ErrVersionExists();
    auto made = tx.GraphSchemaVersion().Create().SetVersion(label).SetSchemaStatus(kDraft)
                    .SetGraphSchemaID(schema_id).Save(ctx);
    if (!made.ok()) return Wrap(made.error(), "creating graph schema version: ");
    out = *made;
    return {};
  });
  if (err) return err;
  // The row was made through the transaction, so it is unwrapped once that has ended and before it
  // goes to the caller.
  out->Unwrap();
  WriteAudit(db, "create", actor, tenant, out->ID);
  return out;
}

Result<std::vector<VersionPtr>> ListVersions(const data::Client& db, const Context& ctx, const Uuid& schema_id) {
  auto all = db.GraphSchemaVersion().Query()
                 .Where(gsv::GraphSchema.HasWith({data::graphschema::ID(schema_id)}))
                 .Order(gsv::CreatedAt.Desc())
                 .All(ctx);
  if (!all.ok()) return Wrap(all.error(), "listing graph schema versions: ");
  return all;
}

Result<VersionPtr> GetVersion(const data::Client& db, const Context& ctx, const Uuid& id) {
  auto v = db.GraphSchemaVersion().Get(ctx, id);
  if (!v.ok()) return Wrap(v.error(), "getting graph schema version: ");
  return v;
}

Result<VersionPtr> GetVersionForTenant(const data::Client& db, const Context& ctx, const Uuid& id,
                                       const Uuid& tenant) {
  auto v = FindForTenant(db, ctx, id, tenant);
  if (!v.ok()) return Wrap(v.error(), "getting graph schema version for tenant: ");
  return v;
}

Result<VersionPtr> UpdateVersionTypeDefs(const data::Client& db, const Context& ctx, const Uuid& id,
                                         const nlohmann::json& type_definitions, const Uuid& actor,
                                         const Uuid& tenant) {
  // This read supplies the schema id that names the lock, and turns away a missing version or a
  // non-draft before any transaction starts. Its status can be out of date by the time the lock is
  // held.
  auto v = GetVersionForTenant(db, ctx, id, tenant);
  if (!v.ok()) return Wrap(v.error(), "loading version for tenant: ");
  if ((*v)->SchemaStatus != kDraft) return ErrNotDraft();
  // Checked outside the lock, since the result depends on the argument alone and other changes to
  // the schema need not wait for it.
  if (Error e = CheckDefinitions(type_definitions)) return e;
  auto schema_id = SchemaOf(**v);
  if (!schema_id.ok()) return Wrap(schema_id.error(), "saving type_definitions: ");
  // Under the schema's lock, so that a publication in between cannot leave
  // an active version with other definitions than it was checked with.
  VersionPtr out;
  Error err = InLockedTx(db, ctx, SchemaLock(*schema_id), [&](data::Tx& tx) -> Error {
    // Reads through `tx`, not `db`, so that the status test and the write belong to one
    // transaction.
    auto now = FindForTenant(tx, ctx, id, tenant);
    if (!now.ok()) return Wrap(Wrap(now.error(), "getting graph schema version for tenant: "), "loading version for tenant: ");
    if ((*now)->SchemaStatus != kDraft) return ErrNotDraft();
    auto saved = tx.GraphSchemaVersion().UpdateOneID(id).SetTypeDefinitions(type_definitions).Save(ctx);
    if (!saved.ok()) return Wrap(saved.error(), "saving type_definitions: ");
    out = *saved;
    return {};
  });
  if (err) return err;
  out->Unwrap();
  WriteAudit(db, "update", actor, tenant, id);
  return out;
}

// `publisher` is stored on the version, while `actor` goes only into the audit rows. When another
// version was active, two rows result: "update" for the archived one, then "publish" for this one.
Error PublishVersion(const data::Client& db, const Context& ctx, const Uuid& id, const Uuid& publisher,
                     const Uuid& actor, const Uuid& tenant) {
  auto v = GetVersionForTenant(db, ctx, id, tenant);
  if (!v.ok()) return Wrap(v.error(), "loading version to publish: ");
  if ((*v)->SchemaStatus != kDraft) return ErrNotDraft();
  auto schema_id = SchemaOf(**v);
  if (!schema_id.ok()) return Wrap(schema_id.error(), "loading parent schema: ");

  std::optional<Uuid> previous;
  Error err = InLockedTx(db, ctx, SchemaLock(*schema_id), [&](data::Tx& tx) -> Error {
    // Read again under the lock: another publication may have got here first.
    auto now = FindForTenant(tx, ctx, id, tenant);
    if (!now.ok()) return Wrap(Wrap(now.error(), "getting graph schema version for tenant: "), "loading version to publish: ");
    if ((*now)->SchemaStatus != kDraft) return ErrNotDraft();
    // The stored definitions are checked under the lock, because an edit could have replaced them
    // since the first read. A draft with none is published without a check.
    if (HasMembers((*now)->TypeDefinitions)) {
      if (Error e = CheckDefinitions((*now)->TypeDefinitions)) return e;
    }
    return Activate(tx, ctx, *schema_id, id, {"activating version: ", "updating active version pointer: ", publisher},
                    previous);
  });
  if (err) return err;
  if (previous) WriteAudit(db, "update", actor, tenant, *previous);
  WriteAudit(db, "publish", actor, tenant, id);
  return {};
}

// Follows the steps of PublishVersion but starts from an archived version, and does not check the
// stored definitions again.
Error RollbackVersion(const data::Client& db, const Context& ctx, const Uuid& id, const Uuid& performer,
                      const Uuid& actor, const Uuid& tenant) {
  (void)performer;  // a rollback keeps the first publication's publisher
  auto v = GetVersionForTenant(db, ctx, id, tenant);
  if (!v.ok()) return Wrap(v.error(), "loading version to rollback: ");
  if ((*v)->SchemaStatus != kArchived) return ErrNotArchived();
  auto schema_id = SchemaOf(**v);
  if (!schema_id.ok()) return Wrap(schema_id.error(), "loading parent schema: ");

  std::optional<Uuid> previous;
  Error err = InLockedTx(db, ctx, SchemaLock(*schema_id), [&](data::Tx& tx) -> Error {
    auto now = FindForTenant(tx, ctx, id, tenant);
    if (!now.ok()) return Wrap(Wrap(now.error(), "getting graph schema version for tenant: "), "loading version to rollback: ");
    if ((*now)->SchemaStatus != kArchived) return ErrNotArchived();
    return Activate(tx, ctx, *schema_id, id,
                    {"activating rollback version: ", "updating active version pointer after rollback: ", std::nullopt},
                    previous);
  });
  if (err) return err;
  if (previous) WriteAudit(db, "update", actor, tenant, *previous);
  WriteAudit(db, "rollback", actor, tenant, id);
  return {};
}

// The third number must be readable but does not count: "1.2.9", "1.10.0" and "draft" give
// "1.11.0". Comparing numbers, not text, is what puts 1.10 above 1.2. Starting from 0.0 yields
// "0.1.0" when no label can be read, and means negative numbers never raise the major.
std::string NextVersionLabel(const std::vector<std::string>& labels) {
  int64_t major = 0, minor = 0;
  for (const auto& label : labels) {
    int64_t n[3];
    if (!ReadLabel(label, n)) continue;
    if (n[0] > major || (n[0] == major && n[1] > minor)) {
      major = n[0];
      minor = n[1];
    }
  }
  // The sum is made unsigned because overflow of a signed integer is undefined.
  return fmt::format("{}.{}.0", major, static_cast<int64_t>(static_cast<uint64_t>(minor) + 1));
}

// Reads without the lock and reserves nothing. Two callers can get the same label; CreateVersion
// then accepts one and answers the other with ErrVersionExists.
std::string NextAvailableVersion(const data::Client& db, const Context& ctx, const Uuid& schema_id) {
  auto all = db.GraphSchemaVersion().Query()
                 .Where(gsv::GraphSchema.HasWith({data::graphschema::ID(schema_id)}))
                 .All(ctx);
  if (!all.ok() || all->empty()) return "0.1.0";
  std::vector<std::string> labels;
  for (const auto& v : *all) labels.push_back(v->Version);
  return NextVersionLabel(labels);
}

}  // namespace nq::graph
