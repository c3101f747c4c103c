// The vulnerability intake from the National Vulnerability Database: CVE
// records from the CVE API 2.0 (modified in a span, or one by id) and from the
// "modified" data feed (gzip JSON), flattened into Records with their
// vulnerable-product criteria. Every body is decoded as it arrives, one
// vulnerability held as JSON at a time. API requests are paced:
// 6 s apart without a key, 0.7 s with one.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/mutex.h"
#include "core/time.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace nq::vulnfeed {

struct CPEMatch {
  std::string Criteria;
  bool Vulnerable = false;
  std::string VersionStartIncluding, VersionStartExcluding, VersionEndIncluding, VersionEndExcluding;
  bool HasRange() const {
    return !VersionStartIncluding.empty() || !VersionStartExcluding.empty() || !VersionEndIncluding.empty() ||
           !VersionEndExcluding.empty();
  }
};

struct Record {
  std::string CVEID;
  std::string Title;
  std::string Description;
  std::string Severity;
  std::string CVSSScore;
  std::string CVSSVector;
  std::string CWE;
  Time Published;
  Time LastModified;
  std::string URL;
  bool KEVListed = false;
  bool ExploitedInWild = false;
  bool RansomwareLinked = false;
  Time KEVDateAdded;
  std::string KEVRequiredAction;
  std::vector<CPEMatch> CPEMatches;

  // The properties of the record's vulnerability node.
  nlohmann::json NodeProperties() const;
};

// NVD's site (detail pages, the key request page).
inline constexpr const char* kNVDSite = "https://nvd.nist.gov";
inline constexpr const char* kAPIPath = "/rest/json/cves/2.0";
inline constexpr const char* kFeedPath = "/feeds/json/cve/2.0/nvdcve-2.0-modified.json.gz";
inline constexpr size_t kMaxNVDBytes = size_t{1} << 30;

class NVDClient {
 public:
  std::string APIKey;
  const net::HttpClient* HTTP = nullptr;
  std::string APIBase;  // the CVE API's address
  std::string FeedURL;  // the modified feed's address
  bool NoRateLimit = false;
  std::chrono::milliseconds PauseOverride{0};
  std::chrono::milliseconds Timeout{300000};

  // Every CVE modified in [since, until) (a zero until: now), window after
  // window of 120 days; on an error, what was gathered comes with it.
  std::pair<std::vector<Record>, Error> FetchModifiedSince(const Context& ctx, Time since, Time until);
  Result<std::vector<Record>> FetchModifiedFeed(const Context& ctx);
  // The CVE with this id; any failure or an unknown id: false.
  std::pair<Record, bool> FetchByID(const Context& ctx, const std::string& id);

 private:
  Error Throttle(const Context& ctx);
  Result<std::vector<Record>> GetAPI(const Context& ctx, const std::vector<std::pair<std::string, std::string>>& params,
                                     int64_t* results_per_page, int64_t* total);

  Mutex mu_;
  std::chrono::steady_clock::time_point last_call_ GUARDED_BY(mu_){};
  bool called_ GUARDED_BY(mu_) = false;
};

// Exposed for tests: the parts of a record.
std::vector<Record> RecordsOf(const nlohmann::json& document);
Record ToRecord(const nlohmann::json& cve);
std::string FirstSentence(std::string_view text, size_t limit);
Time ParseNVDTime(std::string_view s);
std::string NormaliseSeverity(std::string_view s);
// "2024-05-01 10:00:00.5 +0000 UTC"
std::string GoTimeText(const Time& t);

}  // namespace nq::vulnfeed
