#include "nqql/gate.h"

#include "core/heap.h"

namespace nq::nqql {

TenantGate::Ticket::~Ticket() {
  if (!gate_) return;
  gate_->Leave(tenant_);
  heap::TrimHeap();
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

namespace {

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
  if (doc.Kind == Kind::Count || !doc.OrderBy.empty()) return true;
  if (doc.Limit && *doc.Limit > light_rows) return true;
  if (Heavy(doc.Expr.get(), light_rows)) return true;
  for (const auto& let : doc.Lets) {
    if (Heavy(let.Expr.get(), light_rows)) return true;
  }
  return false;
}

}  // namespace nq::nqql
