// The CISA Known Exploited Vulnerabilities catalog: downloaded once per
// request, decoded as it arrives, and applied as marks to CVE records.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/time.h"
#include "vulns/nvd.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace nq::vulnfeed {

struct KEVEntry {
  std::string CVEID, VendorProject, Product, Name;
  Time DateAdded;
  std::string RequiredAction;
  Time DueDate;
  bool RansomwareLinked = false;
};

inline constexpr const char* kKEVPath = "/sites/default/files/feeds/known_exploited_vulnerabilities.json";
inline constexpr size_t kMaxKEVBytes = size_t{64} << 20;

struct KEVCatalog {
  std::map<std::string, KEVEntry> entries;
  std::string version;
};

struct KEVClient {
  const net::HttpClient* HTTP = nullptr;
  std::string URL;  // the catalog's address
  std::chrono::milliseconds Timeout{120000};

  Result<KEVCatalog> Fetch(const Context& ctx) const;
};

// Marks the records the catalog lists; never clears a mark.
void Apply(std::vector<Record>& records, const std::map<std::string, KEVEntry>& entries);
// Midnight UTC of a year-month-day date; anything else the zero time.
Time ParseKEVDate(std::string_view s);
// The catalog document's entries and version.
KEVCatalog ReadCatalog(const nlohmann::json& doc);

}  // namespace nq::vulnfeed
