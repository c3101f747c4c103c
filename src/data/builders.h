// Generic create, update and delete builders. The generated per-entity
// builders are typed facades over these: they fill the mutation record and
// call the generic save, which applies defaults, runs the hook chain, checks
// required fields and validators, and writes through the database run time.
#pragma once

#include "data/entity.h"

#include <memory>
#include <vector>

namespace nq::data {

// A predicate of one entity (the tag keeps the entities apart).
template <class Tag>
struct Pred {
  sql::Predicate fn;
};

// An ordering term of one entity.
template <class Tag>
struct OrderOpt {
  OrderFn fn;
};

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

// Compiles the pattern validators of a descriptor (once, at start).
void CompileValidators(EntityDesc& d);

// Runs `inner` through the hook chain of `hooks` (the first hook outermost).
Result<std::any> WithHooks(const Context& ctx, Mutation& own, const std::vector<Hook>& hooks,
                           const std::function<Result<std::any>(const Context&, Mutation&)>& inner,
                           bool want_entity);

// Conflict handling of an upsert.
struct ConflictOptions {
  std::vector<std::string> target_columns;  // empty: every unique key (SQLite) / id
  bool do_nothing = false;
  bool update_new_values = false;              // set every inserted column (but id, created_at)
  bool ignore = false;                         // update a column to itself (PostgreSQL) so the id returns
  std::vector<std::string> update_columns;     // set these from the inserted row
  std::vector<std::pair<std::string, Value>> set_values;
  std::vector<std::string> clear_columns;
  std::vector<std::pair<std::string, Value>> add_values;
};

class CreateBase {
 public:
  CreateBase(const EntityDesc& d, Config c);
  Mutation& mutation() { return *m_; }
  const Mutation& mutation() const { return *m_; }

  // Applies the defaults of unset fields (before the hooks run).
  void ApplyDefaults();
  Result<EntityPtr> SaveBase(const Context& ctx);
  // The check of required fields, validators and required edges.
  Error Check() const;

  std::optional<ConflictOptions>& conflict() { return conflict_; }

 protected:
  friend class CreateBulkBase;
  std::shared_ptr<Mutation> m_;
  std::vector<Hook> hooks_;
  std::optional<ConflictOptions> conflict_;
};

class CreateBulkBase {
 public:
  CreateBulkBase(const EntityDesc& d, Config c, std::vector<CreateBase*> builders, Error err = Error());
  Result<std::vector<EntityPtr>> SaveBase(const Context& ctx);
  std::optional<ConflictOptions>& conflict() { return conflict_; }

 private:
  const EntityDesc* desc_;
  Config config_;
  std::vector<CreateBase*> builders_;
  Error err_;
  std::optional<ConflictOptions> conflict_;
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
  std::vector<Hook> hooks_;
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
  std::vector<Hook> hooks_;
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
