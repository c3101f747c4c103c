// The poll cycle of a tenant's feeds: PollAll (every feed switched on, in the
// fixed order, then the ingest log) and PollOne (one feed on request), and the
// pollers of the five feeds. Every outside request goes through the
// process's client with the caller's context, a time-out of its own and a cap
// on the answer; the tenant-given TAXII address also through the address
// guard. Polls of one tenant take turns, so the existence test before each
// create and the last-poll bookkeeping see one poll at a time.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/striped_mutex.h"
#include "core/time.h"
#include "core/uuid.h"
#include "feeds/ingest.h"
#include "feeds/result.h"

#include <chrono>
#include <string>
#include <vector>

namespace nq {
struct Services;
}

namespace nq::feeds {

inline constexpr size_t kAbuseAnswerCap = size_t{10} << 20;
inline constexpr size_t kOTXAnswerCap = size_t{20} << 20;
inline constexpr size_t kTAXIIPageCap = size_t{50} << 20;
inline constexpr int kURLhausMaxEntries = 500;
inline constexpr int kTAXIIMaxPages = 20;
inline constexpr auto kRequestTimeout = std::chrono::seconds(120);
inline constexpr auto kTAXIIPageTimeout = std::chrono::seconds(30);

// The operator-set base addresses of the fixed services.
struct Endpoints {
  std::string threatfox, urlhaus, malwarebazaar, otx;
};
Endpoints EndpointsOf(const Services& s);

class Poller {
 public:
  // Reads the database, the client, the follow-up queue and the address
  // policy from `s` at each call; `s` outlives the poller.
  explicit Poller(const Services& s);
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  std::vector<FeedResult> PollAll(const Context& ctx, const std::string& trigger, const Uuid& tenant);
  Result<FeedResult> PollOne(const Context& ctx, const std::string& feed, const Uuid& tenant);

  // The pollers; each reports every failure inside its result.
  FeedResult PollThreatFox(const Context& ctx, const std::string& key, const Uuid& tenant);
  FeedResult PollURLhaus(const Context& ctx, const std::string& key, const Uuid& tenant);
  FeedResult PollMalwareBazaar(const Context& ctx, const std::string& key, const Uuid& tenant);
  FeedResult PollOTX(const Context& ctx, const std::string& key, const Time& last_poll, const Uuid& tenant);
  FeedResult PollTAXII(const Context& ctx, const FeedConfig& cfg, const Time& last_poll, const Uuid& tenant);

 private:
  FeedResult Run(const Context& ctx, std::string_view feed, const FeedConfig& cfg, const Uuid& tenant);
  Sink SinkOf() const;

  const Services& s_;
  StripedMutex<64> turns_;  // polls of one tenant
};

// The objects address of a TAXII collection: the root without trailing
// slashes, "/collections/", the id as one escaped segment, "/objects/".
std::string TAXIIObjectsURL(const std::string& root, const std::string& collection);

}  // namespace nq::feeds
