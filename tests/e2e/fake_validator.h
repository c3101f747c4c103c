// A fake rule-validation service on the bus database: it takes the requests
// of "bounty_validation.request" under its own consumer group, handles each
// outbox row once (by its "nq_outbox_id"), and answers on
// "bounty_validation.result" with the status "passed".
#pragma once

#include <openssl/sha.h>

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

// The job id of a submission as both sides derive it: the version-5 UUID
// (SHA-1) of the submission id's 16 bytes in the ISO OID namespace.
inline std::string JobIDOf(const std::string& submission) {
  auto sub = Uuid::Parse(submission);
  if (!sub.ok()) return Uuid().String();
  const uint8_t ns[16] = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  uint8_t buf[32];
  std::copy(ns, ns + 16, buf);
  std::copy(sub->bytes().begin(), sub->bytes().end(), buf + 16);
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(buf, sizeof buf, digest);
  std::array<uint8_t, 16> b{};
  std::copy(digest, digest + 16, b.begin());
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x50);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return Uuid(b).String();
}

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

  // The request bodies handled (keys in the order sent), one per outbox row,
  // in the order taken.
  std::vector<nlohmann::ordered_json> Requests() const {
    nq::MutexLock l(mu_);
    return requests_;
  }
  int Duplicates() const { return duplicates_; }

  // Publishes one result message, as the service does.
  // A message of any body on the result topic.
  Error PublishRaw(const std::string& payload, const std::string& outbox_id) {
    return pub_.Publish("bounty_validation.result", {bus::Message{Uuid::New().String(), {{"nq_outbox_id", outbox_id}}, payload}});
  }
  // A result as the service sends it: for the job of the submission unless
  // `job_id` names another.
  Error PublishResult(const std::string& submission, const std::string& status, const std::string& outbox_id,
                      const std::string& job_id = "") {
    nlohmann::json body = {{"job_id", job_id.empty() ? JobIDOf(submission) : job_id}, {"submission_id", submission},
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
      auto req = nlohmann::ordered_json::parse(d.message().payload, nullptr, false);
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
  std::vector<nlohmann::ordered_json> requests_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace nq::e2e
