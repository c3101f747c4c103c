// Tenable Nessus scan results as inventory assets: the version 2 report file
// (`.nessus` XML) and the REST API of a Nessus server (the read API, and the
// export API that produces the report file). The host-name, time and
// software-list rules are shared by both.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/spool.h"
#include "core/time.h"
#include "inventory/inventory.h"

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nq::nessus {

using inventory::Asset;
using inventory::Product;

// The longest text the reader keeps (a host property, a cve, a software
// listing), and the deepest nesting of elements it reads through.
inline constexpr size_t kMaxValueBytes = size_t{1} << 20;
inline constexpr size_t kMaxDepth = 64;

// One asset per ReportHost of every Report, in document order. The report is
// read as a stream, keeping only what the assets take. An unreadable
// document, a kept text longer than kMaxValueBytes or elements nested deeper
// than kMaxDepth fail: "decoding .nessus export: <why>". DTDs and entities
// other than XML's own are never expanded.
Result<std::vector<Asset>> Parse(std::string_view report);
Result<std::vector<Asset>> Parse(const Spool& report);

// The product a CPE (2.3 formatted string or URI binding) names, and whether
// the text was usable.
std::pair<Product, bool> ProductFromCPE(std::string_view cpe);

// Host name and domain from "host-fqdn", else "netbios-name" with "nb-domain"
// (lower-cased), else the fallback name untouched.
std::pair<std::string, std::string> SplitHost(const std::map<std::string, std::string>& props,
                                              const std::string& fallback);
// Seconds since the epoch when `timestamp` starts with a positive integer,
// else `date` in one of Nessus's two text layouts, else the zero time.
Time ParseNessusTime(std::string_view timestamp, std::string_view date);
// The software in the output of plug-in 20811 (Windows) or 22869 (Unix).
std::vector<Product> ParseEnumeratedSoftware(std::string_view plugin_id, std::string_view output);

// A client for one pull; the keys live only here.
struct Client {
  std::string BaseURL;
  std::string AccessKey;
  std::string SecretKey;
  bool InsecureSkipVerify = false;
  const net::HttpClient* HTTP = nullptr;
  net::AddressGuard Guard;  // the operator's address policy
  std::chrono::milliseconds Timeout{120000};
  std::chrono::milliseconds PollPause{2000};
};
Client New(std::string base_url, std::string access_key, std::string secret_key, bool insecure);

struct ScanAssets {
  std::vector<Asset> assets;
  std::vector<std::string> warnings;
};
// The read API: the scan, each host and each finding of interest.
Result<ScanAssets> FetchScan(const Context& ctx, const Client& c, int64_t scan_id);

// The export download's cap.
inline constexpr size_t kMaxExportBytes = size_t{256} << 20;
// The export API: requests a .nessus export, waits for it (150 polls) and
// downloads it into a spool.
Result<Spool> ExportScan(const Context& ctx, const Client& c, int64_t scan_id);

}  // namespace nq::nessus
