/*
 * Turns a validation request into a message in the bus outbox and answers at once with a queued
 * Job. The job's id is computed from the submission id, so no reply is needed to know it. Slot
 * hands the current client to callers on several threads under a reader-writer lock.
 */
#include "svcclient/client.h"

#include "core/json.h"

#include <openssl/sha.h>

#include <mutex>
#include <shared_mutex>

namespace nq::svcclient {

std::string BusEnqueueEvent(const EnqueueInput& in) {
  nlohmann::ordered_json j;
  j["submission_id"] = in.SubmissionID.String();
  j["bounty_id"] = in.BountyID.String();
  j["engine"] = in.Engine;
  j["rule_text"] = in.RuleText;
  j["artifact_key"] = in.ArtifactKey;
  j["artifact_password"] = in.ArtifactPW;
  if (!in.CallbackURL.empty()) j["callback_url"] = in.CallbackURL;
  if (!in.CallbackIssuer.empty()) j["callback_issuer"] = in.CallbackIssuer;
  return DumpJson(j);
}

// The result depends on the submission alone, so enqueuing one submission twice gives the same job
// id.
Uuid JobIDOf(const Uuid& submission) {
  static constexpr std::array<uint8_t, 16> kOIDNamespace = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                                           0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  uint8_t buf[32];
  std::copy(kOIDNamespace.begin(), kOIDNamespace.end(), buf);
  std::copy(submission.bytes().begin(), submission.bytes().end(), buf + 16);
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(buf, sizeof buf, digest);
  std::array<uint8_t, 16> b{};
  // SHA-1 yields 20 bytes, of which the first 16 are kept. The next two lines overwrite the
  // version and variant bits: 0xd1 in byte 6 becomes 0x51, and 0xff in byte 8 becomes 0xbf.
  std::copy(digest, digest + 16, b.begin());
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x50);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return Uuid(b);
}

Result<Job> BusClient::Enqueue(const Context& ctx, const EnqueueInput& in) {
  if (in.SubmissionID.IsNil() || in.BountyID.IsNil()) return NewError("submission_id and bounty_id required");
  std::string body;
  try {
    body = BusEnqueueEvent(in);
  } catch (const std::exception& ex) {  // text that is not UTF-8
    return Errorf("marshal request event: {}", ex.what());
  }
  if (!Bus) return NewError("publish: no bus");
  // The Job is built only after the publish succeeded, so a caller never holds one for a refused
  // message.
  if (nq::Error e = Bus->PublishViaOutbox(ctx, std::string(kRequestTopic), body, {})) return Wrap(e, "publish: ");
  Job j;
  j.ID = JobIDOf(in.SubmissionID);
  j.SubmissionID = in.SubmissionID;
  j.BountyID = in.BountyID;
  j.Engine = in.Engine;
  j.Status = "queued";
  j.CreatedAt = Time::Now();
  return j;
}

// Looks nothing up: the id is echoed with the status "queued", and the other fields keep their
// defaults.
Result<Job> BusClient::Get(const Context&, const Uuid& job_id) {
  Job j;
  j.ID = job_id;
  j.Status = "queued";
  return j;
}

void Slot::UseBus(std::shared_ptr<Client> c) {
  nq::WriterLock l(mu_);
  current_ = std::move(c);
}

// Returns a shared copy, so a caller can finish with its client even if UseBus replaces it
// meanwhile.
std::shared_ptr<Client> Slot::Get() const {
  nq::ReaderLock l(mu_);
  return current_;
}

}  // namespace nq::svcclient
