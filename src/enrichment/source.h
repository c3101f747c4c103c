// What every enrichment source is reached through, and what it answers. The
// run (run.h) picks sources by the indicator kind of a node, calls them one
// after another and merges their answers into the node.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nq::enrichment {

// "ip", "domain", "url", "hash", "cve" or "technique"; empty: nothing to enrich.
using IOCKind = std::string;

struct NetworkIndicator {
  std::string value;
  std::string kind;
};

// One source's answer. Its JSON form has source, summary, malicious,
// suspicious and data (null when absent), never the network indicators.
struct SourceResult {
  std::string source;
  std::string summary;
  bool malicious = false;
  bool suspicious = false;
  nlohmann::json data;  // an object, or null
  std::vector<NetworkIndicator> network_indicators;

  nlohmann::ordered_json ToJson() const {
    return {{"source", source}, {"summary", summary}, {"malicious", malicious}, {"suspicious", suspicious},
            {"data", data.is_object() ? data : nlohmann::json()}};
  }
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  // On success a result, never none.
  virtual nq::Result<SourceResult> Enrich(const Context& ctx, const std::string& value, const IOCKind& kind) const = 0;
  virtual std::string Name() const = 0;
  virtual bool Supports(const IOCKind& kind) const = 0;
};

}  // namespace nq::enrichment
