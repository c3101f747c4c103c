// Detections: a rule that fired in a SIEM, an EDR product or a rule engine,
// with the indicators it matched, stored as a graph node of type "detection"
// with "detects" edges to its indicators and to their clusters. The fixed
// tables of the engines, the watch-query severities and the Splunk hash
// fields live here too.
#pragma once

#include "core/error.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace nq::detection {

// One matched indicator: "hbi" (a file hash, with its hash_type) or "nbi"
// (a network indicator, with its indicator_type).
struct MatchInput {
  std::string type;
  std::string hash_type;
  std::string indicator_type;
  std::string value;
  bool operator==(const MatchInput&) const = default;
};

// A detection in its normalised form: the generic import body and what every
// connector's normalizer makes.
struct ImportInput {
  std::string rule_name;
  std::string engine;
  std::string content;
  std::vector<MatchInput> matches;
  std::string source_system;
  std::string matched_at;
  bool operator==(const ImportInput&) const = default;
};

struct ImportResult {
  std::string detection_node_id;
  int64_t matched_nodes = 0;
  int64_t created_nodes = 0;
  int64_t edges_created = 0;
};

// Input the detection services refuse; the text is the message alone and the
// field names the key at fault (matches[2].value).
class ValidationError : public ErrorBase {
 public:
  ValidationError(std::string field, std::string message) : Field(std::move(field)), Msg(std::move(message)) {}
  std::string Message() const override { return Msg; }
  const char* TypeName() const override { return "*detection.ValidationError"; }
  ErrorKind Kind() const override { return ErrorKind::kInvalidInput; }
  std::string Field;
  std::string Msg;
};
Error Invalid(std::string field, std::string message);

// The accepted engines, lower case: yara, sigma, snort, suricata, custom,
// splunk, elastic.
const std::set<std::string>& ValidEngines();
// The watch-query severities: low, medium, high, critical.
const std::set<std::string>& ValidSeverities();
// Splunk result fields that hold a hash, with the hash type.
const std::map<std::string, std::string>& SplunkHashFields();

}  // namespace nq::detection
