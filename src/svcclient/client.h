// The rule-validation service client: a validation request becomes a message
// on the bus topic "bounty_validation.request", sent through the outbox; the
// verdict comes back on "bounty_validation.result" (results.h).
#pragma once

#include "bus/bus.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/time.h"
#include "core/uuid.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::svcclient {

inline constexpr std::string_view kRequestTopic = "bounty_validation.request";

struct EnqueueInput {
  Uuid SubmissionID;
  Uuid BountyID;
  std::string Engine;
  std::string RuleText;
  std::string ArtifactKey;
  std::string ArtifactPW;
  std::string CallbackURL;
  std::string CallbackIssuer;
};

// The message body on the request topic, as JSON text (callback fields left
// out when empty).
std::string BusEnqueueEvent(const EnqueueInput& in);

struct Job {
  Uuid ID;
  Uuid SubmissionID;
  Uuid BountyID;
  std::string Engine;
  std::string Status;
  int64_t Attempts = 0;
  std::string Result;  // raw JSON; empty here
  std::string Error;
  Time CreatedAt;
  std::optional<Time> FinishedAt;
};

// The job id of a submission: the name-based UUID (version 5, SHA-1) of the
// submission id's 16 bytes in the ISO OID namespace.
Uuid JobIDOf(const Uuid& submission);

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Job> Enqueue(const Context& ctx, const EnqueueInput& in) = 0;
  virtual Result<Job> Get(const Context& ctx, const Uuid& job_id) = 0;
};

class BusPublisher {
 public:
  virtual ~BusPublisher() = default;
  virtual nq::Error PublishViaOutbox(const Context& ctx, const std::string& topic, std::string_view payload,
                                     const std::vector<bus::EnvelopeOption>& opts) const = 0;
};

// The bus as a BusPublisher.
class OutboxPublisher : public BusPublisher {
 public:
  explicit OutboxPublisher(const bus::Bus& b) : b_(b) {}
  nq::Error PublishViaOutbox(const Context& ctx, const std::string& topic, std::string_view payload,
                             const std::vector<bus::EnvelopeOption>& opts) const override {
    return b_.PublishViaOutbox(ctx, topic, payload, opts);
  }

 private:
  const bus::Bus& b_;
};

class BusClient : public Client {
 public:
  BusClient(std::shared_ptr<const BusPublisher> bus, std::string issuer)
      : Bus(std::move(bus)), Issuer(std::move(issuer)) {}
  Result<Job> Enqueue(const Context& ctx, const EnqueueInput& in) override;
  Result<Job> Get(const Context& ctx, const Uuid& job_id) override;

  std::shared_ptr<const BusPublisher> Bus;
  std::string Issuer;  // not sent
};

// The current client of the process: installed by the start-up when the bus
// was built, read by whoever asks for a validation.
class Slot {
 public:
  void UseBus(std::shared_ptr<Client> c);
  // None when no client was installed: there is no validation service to ask.
  std::shared_ptr<Client> Get() const;

 private:
  mutable nq::SharedMutex mu_;
  std::shared_ptr<Client> current_ GUARDED_BY(mu_);
};

}  // namespace nq::svcclient
