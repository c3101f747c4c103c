// How many heavy queries (walks, orderings, large answers, counts that read
// the nodes) each tenant runs at once. A query that finds its tenant's share taken is
// refused rather than queued: a waiting request would still hold its
// connection and worker.
#pragma once

#include <cstddef>
#include "core/mutex.h"
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/heap.h"
#include "core/uuid.h"
#include "nqql/doc.h"

namespace nq::nqql {

class TenantGate {
 public:
  // `per_tenant` at least 1.
  // With `heap`, freed memory goes back to the system at once while a
  // query runs (see heap::PromptReturns).
  explicit TenantGate(size_t per_tenant, heap::PromptReturns* heap = nullptr)
      : per_tenant_(per_tenant < 1 ? 1 : per_tenant), heap_(heap) {}
  // The share of a tenant on a machine of `usable_cpus`: one heavy query per
  // four CPUs, at least 2, so that one tenant's heavy queries hold at most a
  // quarter of the workers (one per CPU) and of the CPUs.
  static size_t DefaultPerTenant(unsigned usable_cpus);
  TenantGate(const TenantGate&) = delete;
  TenantGate& operator=(const TenantGate&) = delete;

  // A running query's place; leaving it hands the memory the query freed
  // back to the system.
  class Ticket {
   public:
    Ticket(TenantGate* g, const Uuid& t) : gate_(g), tenant_(t), heavy_(heap::HeavyWork(g->heap_)) {}
    Ticket(Ticket&& o) noexcept : gate_(o.gate_), tenant_(o.tenant_), heavy_(std::move(o.heavy_)) {
      o.gate_ = nullptr;
    }
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    TenantGate* gate_;
    Uuid tenant_;
    heap::PromptReturns::Scope heavy_;
  };

  // A place for one more query of the tenant, or none while it runs its share.
  std::optional<Ticket> TryEnter(const Uuid& tenant);
  size_t per_tenant() const { return per_tenant_; }

 private:
  void Leave(const Uuid& tenant);

  const size_t per_tenant_;
  heap::PromptReturns* const heap_;
  nq::Mutex mu_;
  std::unordered_map<Uuid, size_t> running_ GUARDED_BY(mu_);
};

// Whether running the document may read much of the graph: it walks (from,
// hops, a path, in a let too), orders, asks for more than `light_rows` nodes,
// or counts anything but the nodes of one type that either all count (the
// kept counts, or the index of a tenant's nodes by type) or are found by an
// indexed equality with a text (id, "value", "source_node_id", consortium).
bool IsHeavy(const Doc& doc, int64_t light_rows);


}  // namespace nq::nqql
