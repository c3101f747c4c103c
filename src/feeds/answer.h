// What the pollers share inside the package: answers read through a cap, the
// strict reading of their JSON (a listed key of another type makes the whole
// answer undecodable; null reads as empty), URL escapes, and the counting
// ingestion of one mapped record.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/uuid.h"
#include "feeds/ingest.h"
#include "feeds/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::feeds::detail {

using Clock = std::chrono::steady_clock;
std::string Since(Clock::time_point start);

struct Answer {
  int status = 0;
  std::string body;  // at most the cap; what lies beyond is not read
};
Result<Answer> Fetch(const Context& ctx, const net::HttpClient& http, net::Request r, size_t cap);

std::string Base64(std::string_view in);
// Percent-escapes all but the unreserved characters; in a query a blank is "+".
std::string Escape(std::string_view s, bool query);

Error Text(const nlohmann::json& o, const char* key, std::string& out);
Error Texts(const nlohmann::json& o, const char* key, std::vector<std::string>& out);
Error Integer(const nlohmann::json& o, const char* key);
using RecordList = std::optional<std::vector<nlohmann::json>>;
// The objects under `key`; nothing when it is missing or null.
Result<RecordList> Records(const nlohmann::json& o, const char* key);
// The answer as a JSON object, through the depth cap.
Result<nlohmann::json> DecodeObject(const std::string& body);
std::string Join(const std::vector<std::string>& v);

struct Mapped {
  std::string type, label;
  nlohmann::json props;
  std::string family;
};
// Ingests one record, counting it into `r`; a new node with a family joins
// `batch`.
void Ingest(const Context& ctx, const Sink& sink, Mapped m, const std::string& tlp, const Uuid& tenant, FeedResult& r,
            std::vector<IngestedNode>& batch);

}  // namespace nq::feeds::detail
