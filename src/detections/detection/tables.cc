/*
 * Builds the validation error and holds fixed lookup tables, each a function-local static that is
 * filled on the first call and handed out by const reference.
 */
#include "detections/detection/detection.h"

namespace nq::detection {

Error Invalid(std::string field, std::string message) {
  return Error(std::make_shared<ValidationError>(std::move(field), std::move(message)));
}

const std::set<std::string>& ValidEngines() {
  static const std::set<std::string> k{"yara", "sigma", "snort", "suricata", "custom", "splunk", "elastic"};
  return k;
}

const std::set<std::string>& ValidSeverities() {
  static const std::set<std::string> k{"low", "medium", "high", "critical"};
  return k;
}

// Several field names share one hash type: file_hash_sha256 and process_hash_sha256 both give
// sha256. Keys match exactly, letter case included.
const std::map<std::string, std::string>& SplunkHashFields() {
  static const std::map<std::string, std::string> k{
      {"sha256", "sha256"}, {"file_hash_sha256", "sha256"}, {"process_hash_sha256", "sha256"},
      {"sha1", "sha1"},     {"file_hash_sha1", "sha1"},     {"md5", "md5"},
      {"file_hash_md5", "md5"}, {"sha512", "sha512"}};
  return k;
}

}  // namespace nq::detection
