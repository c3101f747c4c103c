/*
 * Links one row to many targets with a single multi-row INSERT into the edge's record table. One
 * per-field rule picks the column list and then supplies each row's values, so the two stay in
 * step. Any error met while building returns before the driver is called.
 */
#include "data/through.h"

#include "data/codec.h"

namespace nq::data::through {

const EntityDesc* RecordOf(const EdgeDesc& ed) {
  if (ed.rel != Rel::M2M) return nullptr;
  return EntityByTable(ed.table);  // a join table belongs to no entity
}

namespace {

// The value that a new record takes for field i, or none to leave it NULL.
std::optional<Value> RecordValue(const FieldDesc& f, size_t i, const EdgeDesc& ed, Uuid self, Uuid target) {
  // The join columns come first, so a bound field takes its end of the pair even if it has a
  // default.
  if (f.name == ed.join_self_col) return Value{self};
  if (f.name == ed.join_target_col) return Value{target};
  if (i == 0 || f.gen == DefaultGen::NewUuid) return Value{Uuid::New()};
  if (f.gen == DefaultGen::Now) return Value{Time::Now()};
  if (f.has_static_default) return f.static_default;
  return std::nullopt;
}

}  // namespace

Error Link(const Config& c, const Context& ctx, const EdgeDesc& ed, Uuid id, const std::vector<Uuid>& targets) {
  const EntityDesc* rec = RecordOf(ed);
  if (!rec) return Errorf("ent: edge {} does not run through an edge record", Quote(ed.name));
  // VALUES needs at least one row.
  if (targets.empty()) return Error();
  std::vector<size_t> fields;
  for (size_t i = 0; i < rec->fields.size(); ++i) {
    // Passing `id` as the target is harmless: whether a value exists never depends on the target,
    // so the dereference below always finds one.
    if (RecordValue(rec->fields[i], i, ed, id, id)) fields.push_back(i);
  }
  sql::Frag f;
  f.Raw("INSERT INTO " + sql::Quote(rec->table) + " (");
  for (size_t k = 0; k < fields.size(); ++k) {
    if (k) f.Raw(", ");
    f.Raw(sql::Quote(rec->fields[fields[k]].name));
  }
  f.Raw(") VALUES ");
  for (size_t r = 0; r < targets.size(); ++r) {
    f.Raw(r ? ", (" : "(");
    for (size_t k = 0; k < fields.size(); ++k) {
      const FieldDesc& fd = rec->fields[fields[k]];
      auto arg = FieldArg(*rec, fd, *RecordValue(fd, fields[k], ed, id, targets[r]));
      if (!arg.ok()) return arg.error();
      if (k) f.Raw(", ");
      f.Arg(std::move(*arg));
    }
    f.Raw(")");
  }
  // Two targets over four fields bind eight arguments, $1 to $8 on PostgreSQL.
  auto res = c.driver->Exec(ctx, sql::Finalize(c.dialect(), f.text), f.args);
  return res.ok() ? Error() : res.error();
}

}  // namespace nq::data::through
