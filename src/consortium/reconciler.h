// The published-consortium reconciler: once after each start, a few seconds in,
// every consortium of this installation whose visibility is public is announced
// to the broker's directory again with its current number of active members,
// so that rows changed while the broker was unreachable, or lost on its side,
// come back. Nothing is retried before the next start.
#pragma once

#include "core/context.h"
#include "core/federation.h"

#include <chrono>
#include <string>

namespace nq {
struct Services;
}
namespace nq::data {
class Client;
}

namespace nq::consortium {

inline constexpr std::chrono::seconds kReconcileDelay{5};
inline constexpr std::chrono::seconds kReconcileDeadline{120};

struct ReconcileInputs {
  const data::Client* db = nullptr;
  const federation::DirectoryPublisher* directory = nullptr;
  std::string broker_url;
  std::string primary_tenant;  // the instance's primary tenant id as text; empty
                               // when none
  std::string public_url;      // without trailing "/"; empty when none is configured
};

// One pass, every outcome logged.
void ReconcilePublishedConsortia(const Context& ctx, const ReconcileInputs& in);

// Adds the single delayed pass to the services' scheduler; nothing with an
// empty broker URL. The primary tenant and the public URL are read when the
// pass runs.
void StartPublishedConsortiumReconciler(const Services& s, const std::string& broker_url);

}  // namespace nq::consortium
