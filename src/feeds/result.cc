/*
 * Turns one poll's outcome into an ordered JSON object, where keys keep their order of insertion.
 */
#include "feeds/result.h"

namespace nq::feeds {

nlohmann::ordered_json ResultJSON(const FeedResult& r) {
  nlohmann::ordered_json j{{"feed", r.feed}, {"ingested", r.ingested}, {"skipped", r.skipped}, {"errors", r.errors}};
  if (!r.error_message.empty()) j["error_message"] = r.error_message;
  j["duration"] = r.duration;
  return j;
}

}  // namespace nq::feeds
