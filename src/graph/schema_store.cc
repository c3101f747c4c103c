/*
 * Finds or creates a tenant's schema record and reads which version is active. GetOrCreateSchema
 * loads the whole record; FindActiveVersionMark takes a lighter path of two single-column reads
 * and falls back to GetOrCreateSchema only when the tenant has no record. Both order by creation
 * time and then id, so they settle on the same row.
 */
#include "graph/schema_store.h"

#include "data/errors.h"
#include "data/gen/tenant.h"
#include "data/value.h"

namespace nq::graph {
namespace gs = data::graphschema;
namespace gsv = data::graphschemaversion;
namespace {

// Whether any row came; the cell `column` of the first goes to `out`.
Result<bool> FirstCell(Result<std::vector<data::Row>> rows, const char* column, data::driver::Cell& out) {
  // Three outcomes stay apart: a failed query or an absent column is an error, no rows is false,
  // and a cell that was found is true. `out` is written only in the last case.
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return false;
  auto it = rows->front().find(column);
  if (it == rows->front().end()) return Errorf("column {} missing from the result", column);
  out = std::move(it->second);
  return true;
}

Result<std::shared_ptr<data::GraphSchema>> FindSchema(const Context& ctx, const data::Client& db, const Uuid& tenant) {
  // The id breaks ties between equal creation times, which keeps the choice of row stable.
  return db.GraphSchema()
      .Query()
      .Where(data::graphschema::Tenant.HasWith({data::tenant::ID(tenant)}))
      .With(data::graphschema::ActiveVersion)
      .Order(data::graphschema::CreatedAt.Asc())
      .Order(data::graphschema::ID.Asc())
      .First(ctx);
}

}  // namespace

Result<std::shared_ptr<data::GraphSchema>> GetOrCreateSchema(const Context& ctx, const data::Client& db,
                                                             const Uuid& tenant) {
  auto found = FindSchema(ctx, db, tenant);
  // Only not-found leads on to the insert; another failure, such as a lost connection, must not
  // create a record.
  if (found.ok() || !data::IsNotFound(found.error())) return found;
  // The new record is given a tenant and nothing else, so it names no active version.
  auto made = db.GraphSchema().Create().SetTenantID(tenant).Save(ctx);
  if (made.ok()) return made;
  // A concurrent first call inserted the tenant's row first: read it.
  if (data::IsConstraintError(made.error())) return FindSchema(ctx, db, tenant);
  return made.error();
}

Result<std::optional<ActiveVersionMark>> FindActiveVersionMark(const Context& ctx, const data::Client& db,
                                                                const Uuid& tenant) {
  data::driver::Cell key;
  auto found = FirstCell(db.GraphSchema()
                             .Query()
                             .Where(gs::Tenant.HasWith({data::tenant::ID(tenant)}))
                             .Order(gs::CreatedAt.Asc())
                             .Order(gs::ID.Asc())
                             .Limit(1)
                             .Select({gs::ActiveVersionColumn})
                             .ScanRows(ctx),
                         gs::ActiveVersionColumn, key);
  if (!found.ok()) return found.error();
  // The record may have been created by another caller since the read above, and may even have a
  // version by now, so the active version is looked up here and not assumed to be absent.
  if (!*found) {
    auto schema = GetOrCreateSchema(ctx, db, tenant);
    if (!schema.ok()) return schema.error();
    auto active = ActiveVersion(**schema);
    if (!active) return std::optional<ActiveVersionMark>();
    return std::optional<ActiveVersionMark>(ActiveVersionMark{active->ID, active->Version});
  }
  // An empty cell means that the record exists but points at no version, unlike the case above,
  // where there was no record.
  if (std::holds_alternative<std::monostate>(key)) return std::optional<ActiveVersionMark>();
  auto id = data::FromCell(key, data::Kind::Uuid, data::JsonShape::None);
  if (!id.ok()) return id.error();
  if (!std::holds_alternative<Uuid>(*id)) return std::optional<ActiveVersionMark>();
  ActiveVersionMark mark{std::get<Uuid>(*id), {}};
  data::driver::Cell label;
  // Selecting the label alone keeps the version's type definitions out of the read.
  found = FirstCell(
      db.GraphSchemaVersion().Query().Where(gsv::ID(mark.id)).Select({gsv::FieldVersion}).ScanRows(ctx),
      gsv::FieldVersion, label);
  if (!found.ok()) return found.error();
  // The foreign key keeps the version row while the schema names it; a
  // version gone between the two reads is no active version.
  if (!*found) return std::optional<ActiveVersionMark>();
  auto text = data::FromCell(label, data::Kind::String, data::JsonShape::None);
  if (!text.ok()) return text.error();
  // A label that does not come back as text leaves `version` empty, while the mark still carries
  // the id.
  if (auto* t = std::get_if<std::string>(&*text)) mark.version = std::move(*t);
  return std::optional<ActiveVersionMark>(std::move(mark));
}

}  // namespace nq::graph
