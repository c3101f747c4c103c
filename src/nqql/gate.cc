#include "nqql/gate.h"

#include <algorithm>

namespace nq::nqql {

TenantGate::Ticket::~Ticket() {
  if (gate_) gate_->Leave(tenant_);
}

std::optional<TenantGate::Ticket> TenantGate::TryEnter(const Uuid& tenant) {
  nq::MutexLock lock(mu_);
  size_t& n = running_[tenant];
  if (n >= per_tenant_) return std::nullopt;
  ++n;
  return Ticket(this, tenant);
}

void TenantGate::Leave(const Uuid& tenant) {
  nq::MutexLock lock(mu_);
  auto it = running_.find(tenant);
  if (it == running_.end()) return;
  if (--it->second == 0) running_.erase(it);
}

size_t TenantGate::DefaultPerTenant(unsigned usable_cpus) { return std::max<size_t>(2, usable_cpus / 4); }

namespace {

// A condition an index of the nodes answers: an equality with a text (a
// number is compared as one, past the index) of a column or property that one
// covers (beside the tenant and the type).
bool Indexed(const PropCondition& c) {
  if (c.Op != CompOp::Eq || c.Kind != ValueKind::String || c.Temporal || !c.Scope.empty() || c.Path.size() != 1) {
    return false;
  }
  const std::string& f = c.Path[0];
  return f == "id" || f == "value" || f == "source_node_id" || f == "consortium";
}

// A count the database answers from an index alone: one node filter, of a
// type and not a let binding (a let's own cost is judged apart), whose
// conditions all hold and are indexed.
bool LightCount(const Doc& doc) {
  const auto* c = doc.Expr ? doc.Expr->As<CountExpr>() : nullptr;
  const auto* f = c && c->Inner ? c->Inner->As<NodeFilterExpr>() : nullptr;
  if (!f) return false;
  for (const auto& let : doc.Lets) {
    if (let.Name == f->TypeName) return false;
  }
  if (f->Conditions.size() > 1 && f->BoolOp != BoolOp::And) return false;
  return std::all_of(f->Conditions.begin(), f->Conditions.end(), Indexed);
}

// Whether the expression walks or a segment of it asks for more rows.
bool Heavy(const Expr* e, int64_t light_rows) {
  if (!e) return false;
  switch (e->kind()) {
    case ExprKind::From:
    case ExprKind::Hop:
    case ExprKind::Path: return true;
    case ExprKind::Count: return Heavy(e->As<CountExpr>()->Inner.get(), light_rows);
    case ExprKind::Paren: return Heavy(e->As<ParenExpr>()->Inner.get(), light_rows);
    case ExprKind::Limited: {
      const auto* l = e->As<LimitedExpr>();
      return (l->Limit && *l->Limit > light_rows) || Heavy(l->Inner.get(), light_rows);
    }
    case ExprKind::UnaryNot: return Heavy(e->As<UnaryNotExpr>()->Inner.get(), light_rows);
    case ExprKind::Block: {
      const auto* b = e->As<BlockExpr>();
      return Heavy(b->Left.get(), light_rows) || Heavy(b->Right.get(), light_rows);
    }
    default: return false;
  }
}

}  // namespace

bool IsHeavy(const Doc& doc, int64_t light_rows) {
  if (!doc.OrderBy.empty()) return true;
  if (doc.Kind == Kind::Count && !LightCount(doc)) return true;
  if (doc.Limit && *doc.Limit > light_rows) return true;
  if (Heavy(doc.Expr.get(), light_rows)) return true;
  for (const auto& let : doc.Lets) {
    if (Heavy(let.Expr.get(), light_rows)) return true;
  }
  return false;
}

}  // namespace nq::nqql
