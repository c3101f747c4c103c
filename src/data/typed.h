// The typed face of the data layer, written once over the entity's type: the
// field and edge descriptors that predicates and orderings come from, the
// typed mutation, the query, the create, update, delete and upsert builders
// and the entity client. A generated entity adds only what is its own: the
// record, its enums, one descriptor per field and edge, and the named setters
// of its builders (EntityTraits<E>::Setters), which forward to Set(field, v).
#pragma once

#include "data/builders.h"
#include "data/predicates.h"

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace nq::data {

// Specialised by every generated entity: `static const EntityDesc& Desc()`
// and `template <class B> using Setters = ...` (the named builder setters).
template <class E>
struct EntityTraits;

// A predicate and an ordering term of one entity's queries.
template <class E>
struct Pred {
  sql::Predicate fn;
};
template <class E>
struct OrderOpt {
  OrderFn fn;
};

template <class E>
Pred<E> AndOf(std::vector<Pred<E>> ps) {
  std::vector<sql::Predicate> fs;
  fs.reserve(ps.size());
  for (auto& p : ps) fs.push_back(std::move(p.fn));
  return Pred<E>{pred::And(std::move(fs))};
}
template <class E>
Pred<E> OrOf(std::vector<Pred<E>> ps) {
  std::vector<sql::Predicate> fs;
  fs.reserve(ps.size());
  for (auto& p : ps) fs.push_back(std::move(p.fn));
  return Pred<E>{pred::Or(std::move(fs))};
}
template <class E>
Pred<E> NotOf(Pred<E> p) {
  return Pred<E>{pred::Not(std::move(p.fn))};
}

// ---- values of typed members ------------------------------------------------

namespace typed {

// An enum type of an entity package (text with String(), marked kEnumText).
template <class T>
concept EnumText = T::kEnumText && requires(const T& t) {
  { t.String() } -> std::convertible_to<const std::string&>;
};

inline Value ToValue(const Uuid& v) { return Value{v}; }
inline Value ToValue(const std::string& v) { return Value{v}; }
inline Value ToValue(int64_t v) { return Value{v}; }
inline Value ToValue(uint32_t v) { return Value{static_cast<int64_t>(v)}; }
inline Value ToValue(double v) { return Value{v}; }
inline Value ToValue(bool v) { return Value{v}; }
inline Value ToValue(const Time& v) { return Value{v}; }
inline Value ToValue(const Json& v) { return Value{v}; }
inline Value ToValue(const Bytes& v) { return Value{v}; }
template <EnumText T>
Value ToValue(const T& v) {
  return Value{v.String()};
}

template <class T>
T FromValue(const Value& v) {
  if constexpr (std::is_same_v<T, uint32_t>) {
    return static_cast<uint32_t>(std::get<int64_t>(v));
  } else if constexpr (EnumText<T>) {
    return T(std::get<std::string>(v));
  } else {
    return std::get<T>(v);
  }
}

}  // namespace typed

// ---- field and edge descriptors ---------------------------------------------

enum FieldFlags : unsigned { kFieldOptional = 1, kFieldSealed = 2 };

// One field of entity E holding a T of kind K. Predicates exist as the kind
// allows: every kind but json and bool compares and takes lists, texts also
// match parts and fold case, bools and enums test equality only, optional
// fields test for NULL; sealed fields offer none. Every field but json orders.
template <class E, class T, Kind K, unsigned Flags = 0>
struct Field {
  using Entity = E;
  using Type = T;
  static constexpr Kind kind = K;
  static constexpr bool optional = (Flags & kFieldOptional) != 0;
  static constexpr bool sealed = (Flags & kFieldSealed) != 0;
  static constexpr bool text = !sealed && (K == Kind::String || K == Kind::Text);
  static constexpr bool ordered = !sealed && K != Kind::Bool && K != Kind::Enum && K != Kind::Json;
  static constexpr bool equality = !sealed && K != Kind::Json;
  static constexpr bool numeric = K == Kind::Int || K == Kind::Int64 || K == Kind::Uint32 || K == Kind::Float64;

  int index;
  const char* name;

  // The bare form: equality (not for enums).
  Pred<E> operator()(const T& v) const
    requires(equality && K != Kind::Enum)
  {
    return EQ(v);
  }
  Pred<E> EQ(const T& v) const
    requires equality
  {
    return {pred::EQ(name, typed::ToValue(v), K)};
  }
  Pred<E> NEQ(const T& v) const
    requires equality
  {
    return {pred::NEQ(name, typed::ToValue(v), K)};
  }
  Pred<E> In(const std::vector<T>& vs) const
    requires(ordered || K == Kind::Enum)
  {
    return {pred::In(name, Values(vs), K)};
  }
  Pred<E> NotIn(const std::vector<T>& vs) const
    requires(ordered || K == Kind::Enum)
  {
    return {pred::NotIn(name, Values(vs), K)};
  }
  Pred<E> GT(const T& v) const
    requires ordered
  {
    return {pred::GT(name, typed::ToValue(v), K)};
  }
  Pred<E> GTE(const T& v) const
    requires ordered
  {
    return {pred::GTE(name, typed::ToValue(v), K)};
  }
  Pred<E> LT(const T& v) const
    requires ordered
  {
    return {pred::LT(name, typed::ToValue(v), K)};
  }
  Pred<E> LTE(const T& v) const
    requires ordered
  {
    return {pred::LTE(name, typed::ToValue(v), K)};
  }
  Pred<E> Contains(const std::string& v) const
    requires text
  {
    return {pred::Contains(name, Value{v}, K)};
  }
  Pred<E> HasPrefix(const std::string& v) const
    requires text
  {
    return {pred::HasPrefix(name, Value{v}, K)};
  }
  Pred<E> HasSuffix(const std::string& v) const
    requires text
  {
    return {pred::HasSuffix(name, Value{v}, K)};
  }
  Pred<E> EqualFold(const std::string& v) const
    requires text
  {
    return {pred::EqualFold(name, Value{v}, K)};
  }
  Pred<E> ContainsFold(const std::string& v) const
    requires text
  {
    return {pred::ContainsFold(name, Value{v}, K)};
  }
  Pred<E> IsNil() const
    requires(optional && !sealed)
  {
    return {pred::IsNil(name)};
  }
  Pred<E> NotNil() const
    requires(optional && !sealed)
  {
    return {pred::NotNil(name)};
  }

  // Ordering by the column; terms choose descending order and where NULLs go.
  OrderOpt<E> Order(std::vector<OrderTerm> terms = {}) const
    requires(K != Kind::Json)
  {
    return {OrderByColumn(name, std::move(terms))};
  }
  OrderOpt<E> Asc() const
    requires(K != Kind::Json)
  {
    return Order();
  }
  OrderOpt<E> Desc() const
    requires(K != Kind::Json)
  {
    return Order({OrderDesc()});
  }

 private:
  static std::vector<Value> Values(const std::vector<T>& vs) {
    std::vector<Value> out;
    out.reserve(vs.size());
    for (const auto& v : vs) out.push_back(typed::ToValue(v));
    return out;
  }
};

template <class F>
concept FieldRef = requires {
  typename F::Entity;
  typename F::Type;
  F::kind;
};

// One edge of entity E to entity To. `field` is the field the edge is bound
// to, or -1; `unique` tells a to-one edge.
template <class E, class To>
struct EdgeRef {
  using Entity = E;
  using Target = To;
  int index;
  const char* name;
  int field = -1;
  bool unique = false;

  // Rows with at least one neighbour over the edge (for which all of `ps` hold).
  Pred<E> Has() const { return {pred::HasEdge(EntityTraits<E>::Desc(), index)}; }
  Pred<E> HasWith(std::vector<Pred<To>> ps) const {
    std::vector<sql::Predicate> fs;
    fs.reserve(ps.size());
    for (auto& p : ps) fs.push_back(std::move(p.fn));
    return {pred::HasEdgeWith(EntityTraits<E>::Desc(), index, std::move(fs))};
  }
};

template <class F, class E>
concept FieldOf = FieldRef<F> && std::is_same_v<typename F::Entity, E>;

// ---- the typed mutation -------------------------------------------------------

template <class E>
class TypedMutation : public Mutation {
 public:
  explicit TypedMutation(Config c, uint32_t op = OpCreate) : Mutation(EntityTraits<E>::Desc(), std::move(c), op) {}

  using Mutation::ClearEdge;
  using Mutation::EdgeCleared;
  using Mutation::ResetEdge;
  using Mutation::SetEdgeID;
  using Mutation::Where;

  // The value this mutation sets for the field, if it sets one.
  template <FieldOf<E> F>
  std::optional<typename F::Type> Get(const F& f) const {
    const auto& s = FieldSlot(f.index);
    if (!s || IsNull(*s)) return std::nullopt;
    return typed::FromValue<typename F::Type>(*s);
  }
  template <FieldOf<E> F>
  void Set(const F& f, const typename F::Type& v) {
    SetFieldAt(f.index, typed::ToValue(v));
  }
  template <FieldOf<E> F>
  void Reset(const F& f) {
    ResetFieldAt(f.index);
  }
  template <FieldOf<E> F>
    requires F::optional
  void Clear(const F& f) {
    ClearFieldAt(f.index);
  }
  template <FieldOf<E> F>
  bool Cleared(const F& f) const {
    return ClearedAt(f.index);
  }
  // The stored value before an update-one.
  template <FieldOf<E> F>
  Result<typename F::Type> Old(const Context& ctx, const F& f) {
    auto r = OldAt(ctx, f.index, "Old" + Desc().fields[f.index].camel);
    if (!r.ok()) return r.error();
    if (IsNull(*r)) return typename F::Type{};
    return typed::FromValue<typename F::Type>(*r);
  }
  template <FieldOf<E> F>
    requires F::numeric
  void Add(const F& f, typename F::Type v) {
    AddAt(f.index, typed::ToValue(v));
  }
  template <FieldOf<E> F>
    requires F::numeric
  std::optional<typename F::Type> Added(const F& f) const {
    const auto& s = AddSlot(f.index);
    if (!s) return std::nullopt;
    return typed::FromValue<typename F::Type>(*s);
  }
  template <FieldOf<E> F>
    requires(F::kind == Kind::Json)
  void Append(const F& f, const Json& items) {
    AppendAt(f.index, items);
  }
  template <FieldOf<E> F>
    requires(F::kind == Kind::Json)
  std::optional<Json> Appended(const F& f) const {
    return AppendSlot(f.index);
  }

  // Edges.
  template <class To>
  void SetEdgeID(const EdgeRef<E, To>& e, Uuid id) {
    SetEdgeID(e.index, id);
  }
  // The id a to-one edge is set to.
  template <class To>
  std::optional<Uuid> EdgeID(const EdgeRef<E, To>& e) const {
    return EdgeAt(e.index).unique_id;
  }
  // The ids this mutation adds over the edge (a to-one edge: the one it sets).
  template <class To>
  std::vector<Uuid> EdgeIDs(const EdgeRef<E, To>& e) const {
    if (e.unique) {
      if (EdgeAt(e.index).unique_id) return {*EdgeAt(e.index).unique_id};
      return {};
    }
    return EdgeAt(e.index).added;
  }
  template <class To>
  std::vector<Uuid> RemovedEdgeIDs(const EdgeRef<E, To>& e) const {
    return EdgeAt(e.index).removed;
  }
  template <class To>
  void AddEdgeIDs(const EdgeRef<E, To>& e, const std::vector<Uuid>& ids) {
    Mutation::AddEdgeIDs(e.index, ids);
  }
  template <class To>
  void RemoveEdgeIDs(const EdgeRef<E, To>& e, const std::vector<Uuid>& ids) {
    Mutation::RemoveEdgeIDs(e.index, ids);
  }
  template <class To>
  void ClearEdge(const EdgeRef<E, To>& e) {
    ClearEdgeAt(e.index);
  }
  template <class To>
  bool EdgeCleared(const EdgeRef<E, To>& e) const {
    return EdgeAt(e.index).cleared;
  }
  template <class To>
  void ResetEdge(const EdgeRef<E, To>& e) {
    ResetEdgeAt(e.index);
  }

  TypedMutation& Where(std::vector<Pred<E>> ps) {
    for (auto& p : ps) Mutation::Where(std::move(p.fn));
    return *this;
  }
};

// ---- builders -----------------------------------------------------------------

enum class BuilderKind { Create, Update, UpdateOne };

// Field and edge writes shared by the create and update builders. `Self`
// offers mutation().
template <class E, class Self>
class FieldWriter {
 public:
  template <FieldOf<E> F>
  Self& Set(const F& f, const typename F::Type& v) {
    tm().Set(f, v);
    return self();
  }
  template <FieldOf<E> F>
  Self& SetNillable(const F& f, const std::optional<typename F::Type>& v) {
    if (v) tm().Set(f, *v);
    return self();
  }
  template <FieldOf<E> F>
    requires F::optional
  Self& Clear(const F& f) {
    tm().Clear(f);
    return self();
  }
  template <FieldOf<E> F>
    requires F::numeric
  Self& Add(const F& f, typename F::Type v) {
    tm().Add(f, v);
    return self();
  }
  template <FieldOf<E> F>
    requires(F::kind == Kind::Json)
  Self& Append(const F& f, const Json& items) {
    tm().Append(f, items);
    return self();
  }

  // A to-one edge: the row it points to (an edge bound to a field sets the field).
  template <class To>
  Self& SetEdgeID(const EdgeRef<E, To>& e, Uuid id) {
    if (e.field >= 0) {
      tm().SetFieldAt(e.field, Value{id});
    } else {
      tm().SetEdgeID(e, id);
    }
    return self();
  }
  template <class To>
  Self& SetNillableEdgeID(const EdgeRef<E, To>& e, const std::optional<Uuid>& id) {
    if (id) SetEdgeID(e, *id);
    return self();
  }
  template <class To>
  Self& SetEdge(const EdgeRef<E, To>& e, const To& r) {
    return SetEdgeID(e, r.ID);
  }
  template <class To>
  Self& ClearEdge(const EdgeRef<E, To>& e) {
    tm().ClearEdge(e);
    return self();
  }
  // A to-many edge: rows to link or unlink.
  template <class To>
  Self& AddEdgeIDs(const EdgeRef<E, To>& e, const std::vector<Uuid>& ids) {
    tm().AddEdgeIDs(e, ids);
    return self();
  }
  template <class To>
  Self& AddEdges(const EdgeRef<E, To>& e, const std::vector<std::shared_ptr<To>>& rs) {
    return AddEdgeIDs(e, IdsOf(rs));
  }
  template <class To>
  Self& RemoveEdgeIDs(const EdgeRef<E, To>& e, const std::vector<Uuid>& ids) {
    tm().RemoveEdgeIDs(e, ids);
    return self();
  }
  template <class To>
  Self& RemoveEdges(const EdgeRef<E, To>& e, const std::vector<std::shared_ptr<To>>& rs) {
    return RemoveEdgeIDs(e, IdsOf(rs));
  }

  TypedMutation<E>& m() { return tm(); }
  TypedMutation<E>* Mutation() { return &tm(); }

 private:
  Self& self() { return static_cast<Self&>(*this); }
  TypedMutation<E>& tm() { return static_cast<TypedMutation<E>&>(self().mutation()); }
  template <class To>
  static std::vector<Uuid> IdsOf(const std::vector<std::shared_ptr<To>>& rs) {
    std::vector<Uuid> ids;
    ids.reserve(rs.size());
    for (const auto& r : rs) ids.push_back(r->ID);
    return ids;
  }
};

template <class E>
class UpsertOne;
template <class E>
class UpsertBulk;
template <class E>
class EntityClient;
template <class E>
class TypedQuery;

template <class E>
class CreateBuilder : public CreateBase,
                      public FieldWriter<E, CreateBuilder<E>>,
                      public EntityTraits<E>::template Setters<CreateBuilder<E>> {
 public:
  static constexpr BuilderKind kKind = BuilderKind::Create;
  explicit CreateBuilder(Config c) : CreateBase(EntityTraits<E>::Desc(), std::move(c)) {}

  CreateBuilder& SetID(Uuid v) {
    m_->SetID(v);
    m_->SetFieldAt(0, Value{v});
    return *this;
  }
  CreateBuilder& SetNillableID(const std::optional<Uuid>& v) {
    if (v) SetID(*v);
    return *this;
  }
  Result<std::shared_ptr<E>> Save(const Context& ctx) {
    auto r = SaveBase(ctx);
    if (!r.ok()) return r.error();
    return std::static_pointer_cast<E>(std::move(*r));
  }
  Error Exec(const Context& ctx) { return Save(ctx).error(); }
  // A builder filled from a record; none when a required value is empty.
  std::optional<CreateBuilder> SetFrom(const E& r) const {
    CreateBuilder b = *this;
    if (!FillCreateFrom(*b.m_, r)) return std::nullopt;
    return b;
  }
  // Turns the insert into an upsert: replaces the conflict options, or adds a target.
  UpsertOne<E> OnConflict(std::vector<ConflictOption> opts) {
    conflict_ = std::move(opts);
    return UpsertOne<E>(*this);
  }
  UpsertOne<E> OnConflictColumns(std::vector<std::string> cols) {
    conflict_.push_back(ConflictColumns(std::move(cols)));
    return UpsertOne<E>(*this);
  }
};

template <class E>
class CreateBulkBuilder {
 public:
  CreateBulkBuilder(Config c, std::vector<CreateBuilder<E>> builders, Error err = Error())
      : config_(std::move(c)), builders_(std::move(builders)), err_(std::move(err)) {}
  // Saving a bulk the caller gives up (a temporary) lets the saved values move
  // into the returned records.
  Result<std::vector<std::shared_ptr<E>>> Save(const Context& ctx) & { return SaveAll(ctx, false); }
  Result<std::vector<std::shared_ptr<E>>> Save(const Context& ctx) && { return SaveAll(ctx, true); }
  Error Exec(const Context& ctx) & { return Save(ctx).error(); }
  Error Exec(const Context& ctx) && { return std::move(*this).Save(ctx).error(); }
  UpsertBulk<E> OnConflict(std::vector<ConflictOption> opts) {
    conflict_ = std::move(opts);
    return UpsertBulk<E>(*this);
  }
  UpsertBulk<E> OnConflictColumns(std::vector<std::string> cols) {
    conflict_.push_back(ConflictColumns(std::move(cols)));
    return UpsertBulk<E>(*this);
  }
  const EntityDesc& Desc() const { return EntityTraits<E>::Desc(); }
  const Error& err() const { return err_; }
  std::vector<CreateBuilder<E>>& builders() { return builders_; }
  std::vector<ConflictOption>& conflict() { return conflict_; }

 private:
  Result<std::vector<std::shared_ptr<E>>> SaveAll(const Context& ctx, bool consume) {
    std::vector<CreateBase*> ptrs;
    ptrs.reserve(builders_.size());
    for (auto& b : builders_) ptrs.push_back(&b);
    CreateBulkBase bulk(Desc(), config_, std::move(ptrs), err_);
    bulk.conflict() = conflict_;
    bulk.set_consume(consume);
    auto r = bulk.SaveBase(ctx);
    if (!r.ok()) return r.error();
    std::vector<std::shared_ptr<E>> out;
    out.reserve(r->size());
    for (auto& x : *r) out.push_back(std::static_pointer_cast<E>(std::move(x)));
    return out;
  }
  Config config_;
  std::vector<CreateBuilder<E>> builders_;
  Error err_;
  std::vector<ConflictOption> conflict_;
};

// The update set of an upsert's conflict clause, by field.
template <class E>
class UpsertSet {
 public:
  explicit UpsertSet(UpdateSet& s) : s_(&s) {}
  UpdateSet& Set() { return *s_; }
  template <FieldOf<E> F>
  UpsertSet& Set(const F& f, const typename F::Type& v) {
    s_->Set(f.name, typed::ToValue(v));
    return *this;
  }
  // The value proposed for insertion.
  template <FieldOf<E> F>
  UpsertSet& Update(const F& f) {
    s_->SetExcluded(f.name);
    return *this;
  }
  template <FieldOf<E> F>
    requires F::optional
  UpsertSet& Clear(const F& f) {
    s_->SetNull(f.name);
    return *this;
  }
  template <FieldOf<E> F>
    requires F::numeric
  UpsertSet& Add(const F& f, typename F::Type v) {
    s_->Add(f.name, typed::ToValue(v));
    return *this;
  }

 private:
  UpdateSet* s_;
};

// Per-field conflict updates of the upsert builders.
template <class E, class Self>
class UpsertFields {
 public:
  template <FieldOf<E> F>
  Self& Set(const F& f, const typename F::Type& v) {
    return self().Update([f, v](UpsertSet<E>& u) { u.Set(f, v); });
  }
  template <FieldOf<E> F>
  Self& Update(const F& f) {
    return self().Update([f](UpsertSet<E>& u) { u.Update(f); });
  }
  template <FieldOf<E> F>
    requires F::optional
  Self& Clear(const F& f) {
    return self().Update([f](UpsertSet<E>& u) { u.Clear(f); });
  }
  template <FieldOf<E> F>
    requires F::numeric
  Self& Add(const F& f, typename F::Type v) {
    return self().Update([f, v](UpsertSet<E>& u) { u.Add(f, v); });
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

template <class E>
class UpsertOne : public UpsertOneBuilder<UpsertOne<E>, CreateBuilder<E>, UpsertSet<E>>,
                  public UpsertFields<E, UpsertOne<E>> {
  using Base = UpsertOneBuilder<UpsertOne<E>, CreateBuilder<E>, UpsertSet<E>>;

 public:
  explicit UpsertOne(CreateBuilder<E> c) : Base(std::move(c)) {}
  using Base::Update;
  using UpsertFields<E, UpsertOne<E>>::Update;
};

template <class E>
class UpsertBulk : public UpsertBulkBuilder<UpsertBulk<E>, CreateBulkBuilder<E>, UpsertSet<E>>,
                   public UpsertFields<E, UpsertBulk<E>> {
  using Base = UpsertBulkBuilder<UpsertBulk<E>, CreateBulkBuilder<E>, UpsertSet<E>>;

 public:
  explicit UpsertBulk(CreateBulkBuilder<E> c) : Base(std::move(c)) {}
  using Base::Update;
  using UpsertFields<E, UpsertBulk<E>>::Update;
};

// Update of every row the predicates select.
template <class E>
class UpdateBuilder : public UpdateBase,
                      public FieldWriter<E, UpdateBuilder<E>>,
                      public EntityTraits<E>::template Setters<UpdateBuilder<E>> {
 public:
  static constexpr BuilderKind kKind = BuilderKind::Update;
  explicit UpdateBuilder(Config c) : UpdateBase(EntityTraits<E>::Desc(), std::move(c), OpUpdate) {}
  UpdateBuilder& Where(std::vector<Pred<E>> ps) {
    for (auto& p : ps) m_->Where(std::move(p.fn));
    return *this;
  }
  UpdateBuilder& Where(Pred<E> p) {
    m_->Where(std::move(p.fn));
    return *this;
  }
  // The number of rows changed.
  Result<int64_t> Save(const Context& ctx) { return SaveMany(ctx); }
  Error Exec(const Context& ctx) { return Save(ctx).error(); }
};

// Update of one row by its id.
template <class E>
class UpdateOneBuilder : public UpdateBase,
                         public FieldWriter<E, UpdateOneBuilder<E>>,
                         public EntityTraits<E>::template Setters<UpdateOneBuilder<E>> {
 public:
  static constexpr BuilderKind kKind = BuilderKind::UpdateOne;
  UpdateOneBuilder(Config c, Uuid id) : UpdateBase(EntityTraits<E>::Desc(), c, OpUpdateOne) {
    m_->SetID(id);
    Config cfg = m_->config();
    auto* self = m_.get();
    m_->SetOldLoader([cfg, id, self](const Context& ctx) -> Result<EntityPtr> {
      if (self->done()) return NewError("querying old values post mutation is not allowed");
      auto r = EntityClient<E>(cfg).Get(ctx, id);
      if (!r.ok()) return r.error();
      return EntityPtr(*r);
    });
  }
  UpdateOneBuilder(Config c, std::shared_ptr<const E> record)
      : UpdateBase(EntityTraits<E>::Desc(), std::move(c), OpUpdateOne) {
    m_->SetID(record->ID);
    m_->SetOldEntity(std::const_pointer_cast<E>(std::move(record)));
  }
  UpdateOneBuilder& Where(std::vector<Pred<E>> ps) {
    for (auto& p : ps) m_->Where(std::move(p.fn));
    return *this;
  }
  UpdateOneBuilder& Where(Pred<E> p) {
    m_->Where(std::move(p.fn));
    return *this;
  }
  // The fields the returned record is read back with.
  UpdateOneBuilder& Select(std::vector<std::string> fields) {
    SetSelect(std::move(fields));
    return *this;
  }
  // Sets every field but the id and the immutable ones from a record.
  UpdateOneBuilder& UpdateFrom(const E& r) {
    FillUpdateFrom(*m_, r);
    return *this;
  }
  // The row as stored afterwards.
  Result<std::shared_ptr<E>> Save(const Context& ctx) {
    auto r = SaveOne(ctx);
    if (!r.ok()) return r.error();
    return std::static_pointer_cast<E>(std::move(*r));
  }
  Error Exec(const Context& ctx) { return Save(ctx).error(); }
};

template <class E>
class DeleteBuilder : public DeleteBase {
 public:
  explicit DeleteBuilder(Config c, uint32_t op = OpDelete) : DeleteBase(EntityTraits<E>::Desc(), std::move(c), op) {}
  TypedMutation<E>& m() { return static_cast<TypedMutation<E>&>(*m_); }
  DeleteBuilder& Where(std::vector<Pred<E>> ps) {
    for (auto& p : ps) m_->Where(std::move(p.fn));
    return *this;
  }
  DeleteBuilder& Where(Pred<E> p) {
    m_->Where(std::move(p.fn));
    return *this;
  }
  // The number of rows deleted.
  Result<int64_t> Exec(const Context& ctx) { return ExecMany(ctx); }
};

template <class E>
class DeleteOneBuilder {
 public:
  DeleteOneBuilder(Config c, Uuid id) : d_(std::move(c), OpDeleteOne) {
    d_.mutation().SetID(id);
    d_.Where(Pred<E>{pred::EQ("id", Value{id}, Kind::Uuid)});
  }
  DeleteOneBuilder& Where(std::vector<Pred<E>> ps) {
    d_.Where(std::move(ps));
    return *this;
  }
  DeleteOneBuilder& Where(Pred<E> p) {
    d_.Where(std::move(p));
    return *this;
  }
  Error Exec(const Context& ctx) { return d_.ExecOne(ctx); }

 private:
  DeleteBuilder<E> d_;
};

// ---- queries --------------------------------------------------------------------

template <class E>
class TypedQuery : public QueryBase {
 public:
  explicit TypedQuery(Config c) : QueryBase(EntityTraits<E>::Desc(), std::move(c)) {}

  TypedQuery& Where(std::vector<Pred<E>> ps) {
    for (auto& p : ps) AddPredicate(std::move(p.fn));
    return *this;
  }
  TypedQuery& Where(Pred<E> p) {
    AddPredicate(std::move(p.fn));
    return *this;
  }
  TypedQuery& Limit(int n) {
    SetLimit(n);
    return *this;
  }
  TypedQuery& Offset(int n) {
    SetOffset(n);
    return *this;
  }
  TypedQuery& Unique(bool u) {
    SetUnique(u);
    return *this;
  }
  TypedQuery& Order(OrderOpt<E> o) {
    AddOrder(std::move(o.fn));
    return *this;
  }
  TypedQuery& Order(OrderFn o) {
    AddOrder(std::move(o));
    return *this;
  }
  // Loads the edge's neighbours with the rows, with their own query options.
  template <class To>
  TypedQuery& With(const EdgeRef<E, To>& e, std::type_identity_t<std::function<void(TypedQuery<To>&)>> opts = {}) {
    auto q = std::make_shared<TypedQuery<To>>(config_);
    if (opts) opts(*q);
    SetWith(e.index, q);
    return *this;
  }
  // The neighbours over the edge of the rows of this query.
  template <class To>
  TypedQuery<To> Query(const EdgeRef<E, To>& e) const {
    TypedQuery<To> q(config_);
    static_cast<QueryBase&>(q) = *Traverse(e.index);
    return q;
  }

  Result<std::shared_ptr<E>> First(const Context& ctx) { return Cast(FirstBase(ctx)); }
  Result<std::shared_ptr<E>> Only(const Context& ctx) { return Cast(OnlyBase(ctx)); }
  // The rows of All one at a time, in one record reused for each (see EachBase).
  Error Each(const Context& ctx, const std::function<Error(const E&)>& each, std::optional<int64_t>* total = nullptr) {
    return EachBase(ctx, [&each](const EntityBase& r) { return each(static_cast<const E&>(r)); }, total);
  }
  // The rows of Each before conversion (see EachRowBase).
  Error EachRow(const Context& ctx, const RowFunc& each, std::optional<int64_t>* total = nullptr) {
    return EachRowBase(ctx, each, total);
  }
  // EachRow over the statement as `widen` extends it (see EachWidenedRowBase).
  Error EachWidenedRow(const Context& ctx, const WidenFunc& widen, const RowFunc& each) {
    return EachWidenedRowBase(ctx, widen, each);
  }
  // The edges this query loads for records read elsewhere (see LoadEdgesOf).
  Error LoadEdgesOf(const Context& ctx, const std::vector<std::shared_ptr<E>>& records) {
    std::vector<EntityPtr> base(records.begin(), records.end());
    return QueryBase::LoadEdgesOf(ctx, base);
  }
  Result<std::vector<std::shared_ptr<E>>> All(const Context& ctx) {
    auto r = AllBase(ctx);
    if (!r.ok()) return r.error();
    std::vector<std::shared_ptr<E>> out;
    out.reserve(r->size());
    for (auto& x : *r) out.push_back(std::static_pointer_cast<E>(std::move(x)));
    return out;
  }
  SelectBuilder Select(std::vector<std::string> fields) const {
    auto q = std::make_shared<TypedQuery>(*this);
    q->AddFields(fields);
    return SelectBuilder(q, false);
  }
  SelectBuilder GroupBy(std::vector<std::string> fields) const {
    auto q = std::make_shared<TypedQuery>(*this);
    q->ReplaceFields(std::move(fields));
    return SelectBuilder(q, true);
  }
  SelectBuilder Aggregate(std::vector<AggregateFn> fns) const {
    SelectBuilder s(std::make_shared<TypedQuery>(*this), false);
    s.Aggregate(std::move(fns));
    return s;
  }
  TypedQuery Clone() const { return *this; }

 private:
  static Result<std::shared_ptr<E>> Cast(Result<EntityPtr> r) {
    if (!r.ok()) return r.error();
    return std::static_pointer_cast<E>(std::move(*r));
  }
};

// A loaded to-one edge: its row, "not found" when it was loaded and is
// empty, "not loaded" otherwise.
template <class T>
Result<std::shared_ptr<T>> ToOneOrErr(const std::shared_ptr<T>& v, bool loaded, const char* label, const char* edge) {
  if (v) return v;
  if (loaded) return MakeNotFound(label);
  return MakeNotLoaded(edge);
}
// A loaded to-many edge: its rows, or "not loaded".
template <class T>
Result<std::vector<std::shared_ptr<T>>> ToManyOrErr(const std::vector<std::shared_ptr<T>>& v, bool loaded,
                                                    const char* edge) {
  if (loaded) return v;
  return MakeNotLoaded(edge);
}

// The neighbours of one record over an edge.
template <class E, class To>
TypedQuery<To> QueryEdge(const E& r, const EdgeRef<E, To>& e) {
  TypedQuery<To> q(r.config());
  static_cast<QueryBase&>(q) = *QueryBase::FromRow(EntityTraits<E>::Desc(), r.config(), r.ID, e.index);
  return q;
}

// ---- the entity client ------------------------------------------------------------

template <class E>
class EntityClient : public EntityClientBase {
 public:
  explicit EntityClient(Config c) : EntityClientBase(EntityTraits<E>::Desc(), std::move(c)) {}

  CreateBuilder<E> Create() const { return CreateBuilder<E>(config_); }
  CreateBulkBuilder<E> CreateBulk(std::vector<CreateBuilder<E>> builders) const {
    return CreateBulkBuilder<E>(config_, std::move(builders));
  }
  // One create builder per item, filled by `fill(builder, index)`.
  template <class T, class F>
  CreateBulkBuilder<E> MapCreateBulk(const std::vector<T>& items, F fill) const {
    std::vector<CreateBuilder<E>> bs;
    bs.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      bs.push_back(Create());
      fill(bs.back(), i);
    }
    return CreateBulkBuilder<E>(config_, std::move(bs));
  }
  UpdateBuilder<E> Update() const { return UpdateBuilder<E>(config_); }
  UpdateOneBuilder<E> UpdateOne(std::shared_ptr<const E> r) const { return UpdateOneBuilder<E>(config_, std::move(r)); }
  UpdateOneBuilder<E> UpdateOneID(Uuid id) const { return UpdateOneBuilder<E>(config_, id); }
  DeleteBuilder<E> Delete() const { return DeleteBuilder<E>(config_); }
  DeleteOneBuilder<E> DeleteOne(const E& r) const { return DeleteOneBuilder<E>(config_, r.ID); }
  DeleteOneBuilder<E> DeleteOneID(Uuid id) const { return DeleteOneBuilder<E>(config_, id); }
  TypedQuery<E> Query() const { return TypedQuery<E>(config_); }
  // The row with the id.
  Result<std::shared_ptr<E>> Get(const Context& ctx, Uuid id) const {
    TypedQuery<E> q = Query();
    auto r = q.OnlyByID(ctx, id);
    if (!r.ok()) return r.error();
    return std::static_pointer_cast<E>(std::move(*r));
  }
  // The neighbours of a record over an edge, with this client's configuration.
  template <class To>
  TypedQuery<To> Query(const EdgeRef<E, To>& e, const E& r) const {
    TypedQuery<To> q(config_);
    static_cast<QueryBase&>(q) = *QueryBase::FromRow(Desc(), config_, r.ID, e.index);
    return q;
  }
};

}  // namespace nq::data
