// Asset inventories as graph content of one tenant. Every source (a JSON list,
// a Nessus report file, the Nessus REST API, Intune) is reduced to Assets with
// their Products; Import writes one "system" node per host and one
// "software_product" node per distinct product, joined by "runs_software"
// edges. Nodes are found again through their `inventory_key` property, so a
// second import of the same inventory updates systems and reuses products and
// edges. Per-item problems are warnings; only the look-ups fail an import.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace nq::data {
class Client;
}
namespace nq::graph {
class FollowupQueue;
}

namespace nq::inventory {

struct Product {
  std::string Name;
  std::string Vendor;
  std::string Version;
  std::string CPE;          // a CPE 2.3 name when the source knows one
  std::string ProductType;  // "application", "os", "firmware" or empty
};

struct Asset {
  std::string Hostname;
  std::string Domain;
  std::vector<std::string> IPs;  // the first is the main address
  std::string OS;
  std::vector<Product> Products;
  std::vector<std::string> CVEs;
  Time LastSeen;  // zero: the source gives none
};

struct ImportResult {
  int64_t SystemsCreated = 0;
  int64_t SystemsUpdated = 0;
  int64_t ProductsCreated = 0;
  int64_t ProductsReused = 0;
  int64_t EdgesCreated = 0;
  int64_t EdgesExisting = 0;
  std::vector<std::string> Warnings;

  // The answer's form: the six counters, then `warnings` when there are any.
  nlohmann::ordered_json ToJson() const;
};

// The host name (and "." and the domain when there is one), trimmed and
// lower-cased.
std::string SystemKey(const Asset& a);
// "cpe:" and the lower-cased CPE when there is one, else
// "nvp|vendor|name|version", each part trimmed and lower-cased.
std::string ProductKey(const Product& p);
// Trims, drops empty entries and repeats, sorts by bytes.
std::vector<std::string> DedupeSorted(const std::vector<std::string>& in);

struct Target {
  const data::Client* db = nullptr;
  graph::FollowupQueue* followups = nullptr;  // enrichment of new nodes; may be null
  Uuid tenant;
  Uuid user;
};
Result<ImportResult> Import(const Context& ctx, const Target& to, const std::string& source,
                            const std::vector<Asset>& assets);

}  // namespace nq::inventory
