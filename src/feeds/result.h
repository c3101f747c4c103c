// The vocabulary the feed pollers, the poll cycle, the ingest log and the
// routes share: the five feed names, the outcome of one poll and the snapshot
// of a tenant's settings that one poll works on.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace nq::feeds {

inline constexpr const char* kThreatFox = "threatfox";
inline constexpr const char* kURLhaus = "urlhaus";
inline constexpr const char* kMalwareBazaar = "malwarebazaar";
inline constexpr const char* kOTX = "alienvault_otx";
inline constexpr const char* kTAXII = "taxii";
// In poll order.
inline constexpr std::array<std::string_view, 5> kFeedNames = {kThreatFox, kURLhaus, kMalwareBazaar, kOTX, kTAXII};

// The source system of every node the feeds create.
inline constexpr const char* kSourceSystem = "feed_poller";

struct FeedResult {
  std::string feed;
  int64_t ingested = 0;
  int64_t skipped = 0;
  int64_t errors = 0;
  std::string error_message;  // the failure of the poll as a whole
  std::string duration;       // duration text (core/durationtext.h)
};
// Keys in the answer's order; error_message only when set.
nlohmann::ordered_json ResultJSON(const FeedResult& r);

// One tenant's settings with the secrets opened; an empty snapshot (all off,
// nothing set) stands for a tenant without settings.
struct FeedConfig {
  bool feeds_enabled = false;
  bool threatfox_enabled = false, urlhaus_enabled = false, malwarebazaar_enabled = false, otx_enabled = false;
  std::string threatfox_key, urlhaus_key, malwarebazaar_key, otx_key;
  bool taxii_enabled = false;
  std::string taxii_server_url, taxii_collection, taxii_auth_type, taxii_credential;
  std::map<std::string, std::string> last_poll_at;  // feed name to RFC 3339 text
};

}  // namespace nq::feeds
