/*
 * Talks to the broker's consortium directory: reads the list and posts or withdraws single rows,
 * each through BrokerCall with a freshly asked signer. Fetch stands before Ask and answers from
 * memory while the last attempt is recent. The kept list, the time of the attempt and its error
 * change together under one mutex, which is released while the network call runs. Publishing and
 * withdrawing leave that cache alone, so a caller who wants the change seen at once calls
 * InvalidateCache.
 */
#include "consortium/directory.h"

#include "core/json.h"
#include "core/linelog.h"
#include "federation/instance.h"

#include <nlohmann/json.hpp>

namespace nq::consortium {
namespace {

constexpr std::chrono::seconds kFetchTimeout{10};
constexpr std::chrono::seconds kPublishTimeout{15};

// The kind is the same for each unexpected status; the number and the broker's answer survive only
// in the text.
Error StatusError(const net::Response& r) {
  return Errorf(ErrorKind::kUnavailable, "broker returned status {}: {}", r.status, r.body);
}

// A missing key or a value of another type reads as empty, so one odd field does not cost the
// whole list.
std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<net::Response> BrokerCall(const Context& ctx, const net::HttpClient& http, const brokerauth::Auth& auth,
                                 const std::string& method, const std::string& broker, const std::string& path,
                                 const std::string& body, std::chrono::milliseconds timeout) {
  // The three texts tell the caller which stage failed: building, signing or sending.
  federation::BrokerCall call;
  call.method = method;
  call.path = path;
  call.body = body;
  call.build_text = "build request: ";
  call.sign_text = "auth: ";
  call.send_text = "request: ";
  return federation::BrokerClient(broker, auth, http, timeout).Signed(ctx, std::move(call));
}

BrokerDirectory::BrokerDirectory(const net::HttpClient& http, Signer signer, Clock now)
    : http_(http), signer_(std::move(signer)), now_(std::move(now)) {}

// The lambda holds `identity` by reference, so the identity must outlive this object, as must the
// HTTP client.
BrokerDirectory::BrokerDirectory(const net::HttpClient& http, const federation::InstanceIdentity& identity)
    : BrokerDirectory(http, [&identity] { return identity.BrokerAuth(); }) {}

Result<std::optional<std::vector<BrokerDirectory::Row>>> BrokerDirectory::Ask(const Context& ctx,
                                                                              const std::string& broker) const {
  auto resp = BrokerCall(ctx, http_, signer_(), "GET", broker, "/consortium/directory", "", kFetchTimeout);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return StatusError(*resp);
  // Parsing without exceptions: bad JSON comes back as a discarded value, tested next.
  const nlohmann::json j = nlohmann::json::parse(resp->body, nullptr, false);
  if (j.is_discarded()) return NewError(ErrorKind::kUnavailable, "decode body: the answer is not JSON");
  if (j.is_null()) {
    linelog::Info("[broker] consortium.FetchDirectory: 0 row(s) from {}", broker);
    return std::optional<std::vector<Row>>();
  }
  if (!j.is_array()) return NewError(ErrorKind::kUnavailable, "decode body: the answer is not a list");
  std::vector<Row> rows;
  rows.reserve(j.size());
  for (const auto& e : j) {
    // Stricter than for single fields: one entry that is not an object rejects the whole answer.
    if (!e.is_object()) return NewError(ErrorKind::kUnavailable, "decode body: a row is not an object");
    Row r{Text(e, "id"), Text(e, "origin_tenant_id"), Text(e, "origin_public_url"), Text(e, "name"),
          Text(e, "slug"), Text(e, "description"), Text(e, "visibility"), 0, Text(e, "origin_created_at"),
          Text(e, "refreshed_at")};
    // Only a JSON integer is taken; 3.0 or "3" leaves the count at 0.
    if (auto n = e.find("active_members"); n != e.end() && n->is_number_integer()) r.active_members = n->get<int64_t>();
    rows.push_back(std::move(r));
  }
  linelog::Info("[broker] consortium.FetchDirectory: {} row(s) from {}", rows.size(), broker);
  return std::optional<std::vector<Row>>(std::move(rows));
}

BrokerDirectory::Fetched BrokerDirectory::Fetch(const Context& ctx, std::string_view broker_url) const {
  if (broker_url.empty()) return {};
  {
    MutexLock lk(mu_);
    // With a list held and the last attempt at 12:00:00, a call at 12:00:59 is answered from
    // memory and one at 12:01:00 asks again. After a failed attempt the older list comes back
    // together with that error, so callers must look at the error and not just at the rows.
    if (cached_ && !last_attempt_.IsZero() && now_().Sub(last_attempt_) < kCacheNs) return {*cached_, last_error_};
  }
  auto got = Ask(ctx, std::string(broker_url));  // the cache is not held during the call
  MutexLock lk(mu_);
  // Set for failures too, so a broker that is down is not asked on each call while an older list
  // is held.
  last_attempt_ = now_();
  if (!got.ok()) {
    last_error_ = got.error();
    return {{}, got.error()};
  }
  last_error_ = Error();
  // A JSON null empties the cache, so the next Fetch asks again, while this caller gets an empty
  // list and no error.
  cached_ = *got;
  return {got->value_or(std::vector<Row>{}), Error()};
}

void BrokerDirectory::InvalidateCache() const {
  MutexLock lk(mu_);
  // Only the time is cleared. The list stays, to be returned beside the error if the next attempt
  // fails.
  last_attempt_ = Time();
}

Error BrokerDirectory::Publish(const Context& ctx, std::string_view broker_url, const Entry& e) const {
  // Success without a call: a consortium that is not public, or has no public URL to be reached
  // at, is simply not listed.
  if (broker_url.empty() || e.public_url.empty()) return Error();
  if (e.visibility != "public" && e.visibility != "public_auto_join") return Error();
  const std::string broker(broker_url);
  nlohmann::ordered_json body = {{"id", e.consortium.String()},
                                 {"origin_tenant_id", e.origin_tenant.String()},
                                 {"origin_public_url", e.public_url},
                                 {"name", e.name},
                                 {"slug", e.slug},
                                 {"description", e.description},
                                 {"visibility", e.visibility},
                                 {"active_members", e.active_members},
                                 {"origin_created_at", e.created_at.RFC3339()}};
  auto resp = BrokerCall(ctx, http_, signer_(), "POST", broker, "/consortium/publish", DumpJsonAsIs(body),
                         kPublishTimeout);
  if (!resp.ok()) return resp.error();
  // Publishing accepts 200 and 201; Unpublish accepts 200 alone.
  if (resp->status != 200 && resp->status != 201) return StatusError(*resp);
  linelog::Info("[broker] consortium.Publish: {} ({}) \u2192 {}", e.name, e.consortium.String(), broker);
  return Error();
}

Error BrokerDirectory::Unpublish(const Context& ctx, std::string_view broker_url, const Uuid& consortium) const {
  if (broker_url.empty()) return Error();
  const std::string broker(broker_url);
  auto resp = BrokerCall(ctx, http_, signer_(), "POST", broker, "/consortium/unpublish/" + consortium.String(), "",
                         kPublishTimeout);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return StatusError(*resp);
  linelog::Info("[broker] consortium.Unpublish: {} \u2192 {}", consortium.String(), broker);
  return Error();
}

}  // namespace nq::consortium
