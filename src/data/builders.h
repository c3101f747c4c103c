// Generic create, update and delete builders. The generated per-entity
// builders are typed facades over these: they fill the mutation record and
// call the generic save, which applies defaults, runs the hook chain, checks
// required fields and validators, and writes through the database run time.
#pragma once

#include "data/entity.h"

#include <memory>
#include <vector>

namespace nq::data {

// Options of an ordering term: direction and where NULLs go.
struct OrderTerm {
  bool desc = false;
  int nulls = 0;  // 0 default, 1 first, 2 last
};
inline OrderTerm OrderDesc() { return {true, 0}; }
inline OrderTerm OrderAsc() { return {false, 0}; }
inline OrderTerm OrderNullsFirst() { return {false, 1}; }
inline OrderTerm OrderNullsLast() { return {false, 2}; }
OrderFn OrderByColumn(std::string column, std::vector<OrderTerm> terms);

// Fills `m` from a record for a create: every field but the id; false when a
// required value is empty.
bool FillCreateFrom(Mutation& m, const EntityBase& r);
// Sets every field but the id and the immutable ones from a record.
void FillUpdateFrom(Mutation& m, const EntityBase& r);

// Compiles the pattern validators of a descriptor (once, at start).
void CompileValidators(EntityDesc& d);

// Runs `inner` between the hooks: their befores in order, then their afters
// in reverse order (see Hook).
Result<std::any> WithHooks(const Context& ctx, Mutation& m, const std::vector<Hook>& hooks,
                           const std::function<Result<std::any>(const Context&, Mutation&)>& inner);

// ---- upserts ---------------------------------------------------------------

// The update part of an upsert's conflict clause while the statement is
// built: the INSERT's columns, the assignments in order and the columns set
// to NULL. Each column ends with one assignment, so both databases store the
// same thing: a later Set, SetExcluded, SetIgnore or SetNull of a column
// replaces its earlier one, and Add adds to whatever the column was given
// before (the stored value when nothing).
class UpdateSet {
 public:
  UpdateSet(const EntityDesc& d, std::vector<std::string> columns);
  const EntityDesc& Desc() const { return *desc_; }
  // The INSERT's columns.
  const std::vector<std::string>& Columns() const { return columns_; }
  UpdateSet& Set(const std::string& column, const Value& v);  // sealed fields are sealed
  UpdateSet& SetExcluded(const std::string& column);          // the value proposed for insertion
  UpdateSet& SetIgnore(const std::string& column);            // the stored row's own value
  UpdateSet& SetNull(const std::string& column);
  UpdateSet& Add(const std::string& column, const Value& delta);

  // The SET list, or the first failure of a value (a field that cannot be sealed).
  Result<sql::Frag> Build() const;
  bool empty() const { return sets_.empty() && nulls_.empty(); }

 private:
  // A column's new value: a value of its field, or an expression.
  struct Assignment {
    std::string column;
    std::optional<Value> value;
    sql::Frag expr;
  };
  UpdateSet& Assign(const std::string& column, std::optional<Value> v, sql::Frag expr);
  const EntityDesc* desc_;
  std::vector<std::string> columns_;
  std::vector<Assignment> sets_;
  std::vector<std::string> nulls_;
};

// What an upsert's conflict clause is made of; the options fill it in order.
struct ConflictSpec {
  std::vector<std::string> target_columns;
  std::string target_constraint;
  std::optional<sql::Predicate> target_where;
  bool do_nothing = false;
  std::vector<std::function<void(UpdateSet&)>> update;
  std::optional<sql::Predicate> update_where;
};
using ConflictOption = std::function<void(ConflictSpec&)>;

// The conflict target: these columns (a later target replaces an earlier one).
ConflictOption ConflictColumns(std::vector<std::string> columns);
// The conflict target: the named constraint.
ConflictOption ConflictConstraint(std::string name);
// The condition of the conflict target (partial unique indexes).
ConflictOption ConflictWhere(sql::Predicate p);
// The condition of the update.
ConflictOption UpdateWhere(sql::Predicate p);
// On conflict do nothing.
ConflictOption DoNothing();
// On conflict set every inserted column to the stored row's own value.
ConflictOption ResolveWithIgnore();
// On conflict set every inserted column to the value proposed for insertion.
ConflictOption ResolveWithNewValues();
// On conflict keep the stored id and every immutable field that the INSERT
// sets (the second half of UpdateNewValues).
ConflictOption ResolveKeepFixed();
// On conflict run `fn` over the update set.
ConflictOption ResolveWith(std::function<void(UpdateSet&)> fn);

class CreateBase {
 public:
  CreateBase(const EntityDesc& d, Config c);
  Mutation& mutation() { return *m_; }
  const Mutation& mutation() const { return *m_; }

  // Applies the defaults of unset fields (before the hooks run); a record
  // without an id takes `fresh_id` when given, else a new random one.
  void ApplyDefaults(const Uuid* fresh_id = nullptr);
  // Whether the record has no id yet.
  bool NeedsId() const;
  Result<EntityPtr> SaveBase(const Context& ctx);
  // The check of required fields, validators and required edges.
  Error Check() const;

  // The conflict options of an upsert, in the order given; empty for a plain insert.
  std::vector<ConflictOption>& conflict() { return conflict_; }
  const std::vector<ConflictOption>& conflict() const { return conflict_; }

 protected:
  friend class CreateBulkBase;
  std::shared_ptr<Mutation> m_;
  std::shared_ptr<const std::vector<Hook>> hooks_;
  std::vector<ConflictOption> conflict_;
};

class CreateBulkBase {
 public:
  CreateBulkBase(const EntityDesc& d, Config c, std::vector<CreateBase*> builders, Error err = Error());
  Result<std::vector<EntityPtr>> SaveBase(const Context& ctx);
  std::vector<ConflictOption>& conflict() { return conflict_; }
  // The caller gives the builders up with the save: the saved values may move
  // from records nothing else holds into the returned records.
  void set_consume(bool on) { consume_ = on; }

 private:
  const EntityDesc* desc_;
  Config config_;
  std::vector<CreateBase*> builders_;
  Error err_;
  std::vector<ConflictOption> conflict_;
  bool consume_ = false;
};

// The entity-independent part of the upsert builders. `Create` is the typed
// create builder (or bulk builder); `Upsert` the typed update-set facade.
template <class Self, class Create, class Upsert>
class UpsertBuilder {
 public:
  explicit UpsertBuilder(Create c) : create_(std::move(c)) {}

  // Every inserted column takes its new value, but the id and the immutable
  // fields keep the stored row's.
  Self& UpdateNewValues() {
    create_.conflict().push_back(ResolveWithNewValues());
    create_.conflict().push_back(ResolveKeepFixed());
    return self();
  }
  // The stored row stays as it is, but counts as updated (so its id returns).
  Self& Ignore() { return Push(ResolveWithIgnore()); }
  Self& DoNothing() { return Push(data::DoNothing()); }
  Self& Update(std::function<void(Upsert&)> fn) {
    return Push(ResolveWith([fn = std::move(fn)](UpdateSet& s) {
      Upsert u(s);
      fn(u);
    }));
  }

 protected:
  Self& self() { return static_cast<Self&>(*this); }
  Self& Push(ConflictOption o) {
    create_.conflict().push_back(std::move(o));
    return self();
  }
  Create create_;
};

// The upsert of one row over a typed create builder.
template <class Self, class Create, class Upsert>
class UpsertOneBuilder : public UpsertBuilder<Self, Create, Upsert> {
 public:
  using UpsertBuilder<Self, Create, Upsert>::UpsertBuilder;

  Error Exec(const Context& ctx) {
    if (this->create_.conflict().empty()) {
      return Errorf("ent: missing options for {}Create.OnConflict", this->create_.mutation().Desc().name);
    }
    return this->create_.Exec(ctx);
  }
  // The id of the inserted or updated row.
  Result<Uuid> ID(const Context& ctx) {
    auto r = this->create_.Save(ctx);
    if (!r.ok()) return r.error();
    return (*r)->ID;
  }
};

// The upsert of many rows over a typed bulk create builder.
template <class Self, class Bulk, class Upsert>
class UpsertBulkBuilder : public UpsertBuilder<Self, Bulk, Upsert> {
 public:
  using UpsertBuilder<Self, Bulk, Upsert>::UpsertBuilder;

  Error Exec(const Context& ctx) {
    auto& b = this->create_;
    if (b.err()) return b.err();
    const std::string& name = b.Desc().name;
    for (size_t i = 0; i < b.builders().size(); ++i) {
      if (!b.builders()[i].conflict().empty()) {
        return Errorf("ent: OnConflict was set for builder {}. Set it on the {}CreateBulk instead", i, name);
      }
    }
    if (b.conflict().empty()) return Errorf("ent: missing options for {}CreateBulk.OnConflict", name);
    return b.Exec(ctx);
  }
};

class UpdateBase {
 public:
  UpdateBase(const EntityDesc& d, Config c, uint32_t op);
  Mutation& mutation() { return *m_; }
  void SetSelect(std::vector<std::string> f) { fields_ = std::move(f); }
  // Update of many rows: the number changed.
  Result<int64_t> SaveMany(const Context& ctx);
  // Update of one row: the row as stored afterwards.
  Result<EntityPtr> SaveOne(const Context& ctx);

 protected:
  std::shared_ptr<Mutation> m_;
  std::shared_ptr<const std::vector<Hook>> hooks_;
  std::vector<std::string> fields_;
};

class DeleteBase {
 public:
  DeleteBase(const EntityDesc& d, Config c, uint32_t op);
  Mutation& mutation() { return *m_; }
  Result<int64_t> ExecMany(const Context& ctx);
  Error ExecOne(const Context& ctx);

 protected:
  std::shared_ptr<Mutation> m_;
  std::shared_ptr<const std::vector<Hook>> hooks_;
};

// The common part of every generated entity client.
class EntityClientBase {
 public:
  EntityClientBase(const EntityDesc& d, Config c) : desc_(&d), config_(std::move(c)) {}
  // Appends hooks to the entity's shared hook list.
  void Use(std::vector<Hook> hooks);
  void Intercept(std::vector<Interceptor> inters);
  // The entity's hooks as a builder takes them (registered, then schema hooks).
  std::vector<Hook> Hooks() const { return config_.HooksOf(*desc_); }
  std::vector<Interceptor> Interceptors() const { return config_.IntersOf(*desc_); }
  const Config& config() const { return config_; }
  const EntityDesc& Desc() const { return *desc_; }

  // Runs a mutation of this entity through the builder of its kind.
  Result<std::any> MutateBase(const Context& ctx, Mutation& m) const;

 protected:
  const EntityDesc* desc_;
  Config config_;
};

// The sealing of secret fields (AES-256-GCM under the installation's key).
namespace seal {
// Installs the process-wide 32-byte key. Writing a sealed field without a key
// fails; reading a value written without sealing works without one.
void SetKey(const std::vector<uint8_t>& key32);
bool HasKey();
// Loads the key file at `path`, making it (32 random bytes, mode 0600) when it
// does not exist.
Result<std::vector<uint8_t>> LoadOrCreateKeyFile(const std::string& path);
Result<std::string> SealText(const std::string& plain);
Result<std::string> OpenText(const std::string& stored);  // unsealed values pass unchanged
bool IsSealed(std::string_view stored);
}  // namespace seal

}  // namespace nq::data
