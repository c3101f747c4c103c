/*
 * Brings the table up to the built-in templates without touching rows that exist. SeedForAdmin
 * reads the present names once, validates each absent template and hands it to InsertMissing,
 * which checks the name again under a shared lock. Each insert is its own transaction, so a
 * failure part way keeps the rows made before it.
 */
#include "catalog/seed.h"

#include "catalog/builtin.h"
#include "data/client.h"
#include "data/gen/community_graph_schema.h"
#include "data/gen/user.h"
#include "graph/txlock.h"
#include "graph/typedefs.h"

#include <set>

namespace nq::community {
namespace {

namespace cgs = data::communitygraphschema;

// Held while a missing template is checked and inserted.
constexpr const char* kSeedLock = "community-schema-seed";

// JSON quoting escapes quotes and control characters, so a name stays readable inside an error
// message.
std::string Quoted(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

Result<bool> InsertMissing(const Context& ctx, const data::Client& db, const std::string& name,
                           const std::string& description, const nlohmann::json& type_definitions,
                           std::optional<Uuid> created_by) {
  // Set only after the save succeeds, so a name found taken ends without an error and with false.
  bool inserted = false;
  Error err = graph::InLockedTx(db, ctx, kSeedLock, [&](data::Tx& tx) -> Error {
    // Another server may have seeded this name since the caller read the names.
    auto taken = tx.CommunityGraphSchema().Query().Where(cgs::Name.EQ(name)).Exist(ctx);
    if (!taken.ok()) return taken.error();
    if (*taken) return {};
    auto create = tx.CommunityGraphSchema().Create().SetName(name).SetDescription(description).SetPublished(false);
    // Anything but an object, such as the null json SeedForAdmin passes when a template has none,
    // leaves the field unset.
    if (type_definitions.is_object()) create.SetTypeDefinitions(type_definitions);
    create.SetNillableCreatedByID(created_by);
    auto made = create.Save(ctx);
    if (!made.ok()) return made.error();
    inserted = true;
    return {};
  });
  if (err) return err;
  return inserted;
}

SeedResult SeedForAdmin(const Context& ctx, const data::Client* db, const data::User* user) {
  SeedResult out;
  if (db == nullptr) {
    out.error = NewError("seed community schemas: nil ent client");
    return out;
  }
  auto rows = db->CommunityGraphSchema().Query().All(ctx);
  if (!rows.ok()) {
    out.error = Wrap(rows.error(), "list existing community schemas: ");
    return out;
  }
  // A snapshot that spares the lock for names already present. It may be out of date by the time
  // of the insert, which is why InsertMissing looks again.
  std::set<std::string> existing;
  for (const auto& r : *rows) existing.insert(r->Name);

  for (const auto& def : All()) {
    auto name_it = def.find("name");
    // A missing name or one that is not text becomes empty, and the template is then skipped
    // without an error.
    const std::string name = name_it != def.end() && name_it->is_string() ? name_it->get<std::string>() : "";
    if (name.empty() || existing.count(name)) continue;
    auto desc_it = def.find("description");
    const std::string description =
        desc_it != def.end() && desc_it->is_string() ? desc_it->get<std::string>() : "";
    auto td_it = def.find("type_definitions");
    const bool has_td = td_it != def.end() && td_it->is_object();
    // Validation comes before the insert, so a template the graph code refuses never becomes a
    // row. It also ends the run, leaving later templates for another call.
    if (has_td) {
      auto parsed = graph::ParseTypeDefinitions(*td_it);
      Error invalid = parsed.ok() ? graph::ValidateTypeDefinitions(*parsed) : parsed.error();
      if (invalid) {
        out.error = Wrap(invalid, "invalid type definitions for " + Quoted(name) + ": ");
        return out;
      }
    }
    std::optional<Uuid> creator;
    if (user != nullptr) creator = user->ID;
    auto inserted = InsertMissing(ctx, *db, name, description, has_td ? *td_it : nlohmann::json(), creator);
    Error err = inserted.ok() ? Error() : inserted.error();
    if (err) {
      out.error = Wrap(err, "create community schema " + Quoted(name) + ": ");
      return out;
    }
    // False means another server inserted the name first; the row is there, but this run does not
    // claim it.
    if (*inserted) out.created.push_back(name);
  }
  return out;
}

}  // namespace nq::community
