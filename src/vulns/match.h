// Which of a tenant's software products the CVE records affect: every product
// is compared with the vulnerable-product criteria (CPE 2.3 names with
// optional version bounds), the strongest match of each product and CVE is
// kept, and each becomes an "affected_by" edge to the CVE's vulnerability
// node. New exposures are told to every user of the tenant in one notice.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "inventory/inventory.h"
#include "vulns/ingest.h"
#include "vulns/nvd.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace nq::vulnmatch {

using inventory::Product;
using vulnfeed::Record;

inline constexpr int64_t kMaxProducts = 50000;

struct Match {
  std::string CVEID, Basis, Confidence, Criteria;
};

struct Result {
  int64_t ProductsIndexed = 0, RecordsChecked = 0, MatchesFound = 0, EdgesCreated = 0, EdgesExisting = 0,
          VulnsCreated = 0, Notified = 0;
  bool Truncated = false;
  std::vector<std::string> Warnings;
  nlohmann::ordered_json ToJson() const;
};

nq::Result<Result> Run(const Context& ctx, const std::vector<Record>& records, const vulnfeed::Writer& w);

// The best match of the product over the record's vulnerable criteria.
std::pair<Match, bool> MatchProduct(const Product& p, const Record& r);

struct CPE23 {
  std::string part, vendor, product, version;
};
// Lower-cased, trimmed; "cpe:2.3:" and more than five fields.
std::pair<CPE23, bool> ParseCPE23(std::string_view text);
int CompareVersions(std::string_view a, std::string_view b);
bool VersionInRange(std::string_view v, std::string_view start_incl, std::string_view start_excl,
                    std::string_view end_incl, std::string_view end_excl);

}  // namespace nq::vulnmatch
