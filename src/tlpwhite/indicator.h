// One indicator of the broker's TLP:WHITE feed, the feed's answer, the text the
// broker's notary key signs, and the graph node an indicator becomes. Values
// are taken as they come: nothing here validates or normalises them.
#pragma once

#include "core/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace nq::tlpwhite {

struct BrokerIndicator {
  int64_t tx_id = 0;
  std::string id;
  std::string kind;
  std::string value;
  std::string source;
  std::string tags;
  std::string context;
  std::string signature;  // standard base64 of the 64-byte Ed25519 signature
  std::string created_at;
};

// The indicators of a delta answer ({indicators, count, since_tx}); only the
// indicators are read. A body that is not such an object, or a member of the
// wrong type, is an error.
Result<std::vector<BrokerIndicator>> ParseDeltaResponse(const std::string& body);

// "id|kind|value|source|tags|context", each as it came.
std::string SignedMessage(const BrokerIndicator& in);

struct NodeProps {
  std::string type;  // "nbi" or "hbi"
  nlohmann::json properties;
};

// The node type and properties of an indicator; "unsupported indicator kind
// %q" for a kind outside the table (compared exactly, case included).
Result<NodeProps> BrokerIndicatorToNodeProps(const BrokerIndicator& in);

}  // namespace nq::tlpwhite
