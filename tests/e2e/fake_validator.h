// A fake rule-validation service on the bus database: it takes the requests
// of "bounty_validation.request" under its own consumer group, handles each
// outbox row once (by its "nq_outbox_id"), and answers on
// "bounty_validation.result" with the status "passed".
#pragma once

#include "bus/router.h"
#include "core/mutex.h"
#include "core/uuid.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nq::e2e {

class FakeValidator {
 public:
  // `work` is the time each request takes.
  explicit FakeValidator(const std::string& dsn, std::chrono::milliseconds work = {})
      : db_(data::driver::Open("postgres", dsn).value()), work_(work) {
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeValidator() {
    stop_ = true;
    thread_.join();
  }

  // The request bodies handled, one per outbox row, in the order taken.
  std::vector<nlohmann::json> Requests() const {
    nq::MutexLock l(mu_);
    return requests_;
  }
  int Duplicates() const { return duplicates_; }

  // Publishes one result message, as the service does.
  Error PublishResult(const std::string& submission, const std::string& status, const std::string& outbox_id) {
    nlohmann::json body = {{"job_id", Uuid::New().String()}, {"submission_id", submission},
                           {"bounty_id", Uuid::New().String()}, {"status", status}};
    return pub_.Publish("bounty_validation.result", {bus::Message{Uuid::New().String(), {{"nq_outbox_id", outbox_id}}, body.dump()}});
  }

 private:
  void Run() {
    bus::Subscriber sub(db_, "fake-validator", bus::busLogAdapter(bus::Logger()));
    while (!stop_ && sub.Subscribe("bounty_validation.request")) Pause();
    while (!stop_) {
      auto next = sub.Next("bounty_validation.request");
      if (!next.ok() || !next->has_value()) {
        Pause();
        continue;
      }
      bus::Delivery& d = **next;
      const std::string id = d.message().metadata.count("nq_outbox_id") ? d.message().metadata.at("nq_outbox_id") : "";
      bool seen;
      {
        nq::MutexLock l(mu_);
        seen = seen_.count(id) > 0;
      }
      if (seen) {
        ++duplicates_;
        (void)d.Ack();
        continue;
      }
      auto req = nlohmann::json::parse(d.message().payload, nullptr, false);
      std::this_thread::sleep_for(work_);
      if (PublishResult(req.value("submission_id", ""), "passed", "result-" + id)) {
        d.Nack();
        Pause();
        continue;
      }
      {
        nq::MutexLock l(mu_);
        seen_.insert(id);
        requests_.push_back(req);
      }
      (void)d.Ack();  // a lost ack offers it again: deduplicated above
    }
  }
  void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

  std::shared_ptr<bus::BusDB> db_;
  std::chrono::milliseconds work_;
  bus::Publisher pub_{db_, bus::busLogAdapter(bus::Logger())};
  std::atomic<bool> stop_{false};
  std::atomic<int> duplicates_{0};
  mutable nq::Mutex mu_;
  std::set<std::string> seen_ GUARDED_BY(mu_);
  std::vector<nlohmann::json> requests_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace nq::e2e
