// The validation results: messages on "bounty_validation.result", received
// under the consumer group "nq-backend-bv-result", set the validation status
// of the bounty response they name.
#pragma once

#include "bus/bus.h"
#include "core/mutex.h"

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

namespace nq::svcclient {

inline constexpr std::string_view kResultTopic = "bounty_validation.result";
inline constexpr std::string_view kResultGroup = "nq-backend-bv-result";

// Applies result messages; remembers the outbox ids of the last messages it
// applied, so a message delivered twice is applied once.
class ResultHandler {
 public:
  explicit ResultHandler(const data::Client& db, size_t remember = 10000) : db_(db), remember_(remember) {}
  nq::Error operator()(const Context& ctx, const bus::Message& m);

 private:
  bool Seen(const std::string& id);
  void Remember(const std::string& id);

  const data::Client& db_;
  size_t remember_;
  nq::Mutex mu_;
  std::unordered_set<std::string> seen_ GUARDED_BY(mu_);
  std::deque<std::string> order_ GUARDED_BY(mu_);
};

// Subscribes the results handler; "SubscribeResults: bus is nil" without a bus.
nq::Error SubscribeResults(const Context& ctx, bus::Bus* b, const data::Client& db);

}  // namespace nq::svcclient
