// How many heavy queries (walks, counts, orderings, large answers) each
// tenant runs at once. A query that finds its tenant's share taken is
// refused rather than queued: a waiting request would still hold its
// connection and worker.
#pragma once

#include <cstddef>
#include "core/mutex.h"
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/uuid.h"
#include "nqql/doc.h"

namespace nq::nqql {

class TenantGate {
 public:
  // `per_tenant` at least 1.
  explicit TenantGate(size_t per_tenant) : per_tenant_(per_tenant < 1 ? 1 : per_tenant) {}
  TenantGate(const TenantGate&) = delete;
  TenantGate& operator=(const TenantGate&) = delete;

  // A running query's place; leaving it hands the memory the query freed
  // back to the system.
  class Ticket {
   public:
    Ticket(TenantGate* g, const Uuid& t) : gate_(g), tenant_(t) {}
    Ticket(Ticket&& o) noexcept : gate_(o.gate_), tenant_(o.tenant_) { o.gate_ = nullptr; }
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    TenantGate* gate_;
    Uuid tenant_;
  };

  // A place for one more query of the tenant, or none while it runs its share.
  std::optional<Ticket> TryEnter(const Uuid& tenant);
  size_t per_tenant() const { return per_tenant_; }

 private:
  void Leave(const Uuid& tenant);

  const size_t per_tenant_;
  nq::Mutex mu_;
  std::unordered_map<Uuid, size_t> running_ GUARDED_BY(mu_);
};

// Whether running the document may read much of the graph: it walks (from,
// hops, a path, in a let too), counts, orders, or asks for more than
// `light_rows` nodes.
bool IsHeavy(const Doc& doc, int64_t light_rows);


}  // namespace nq::nqql
