// The client of the hosted publishing service: the snapshot a publication
// sends, the answers, and the interface an implementation offers. The only
// implementation here, NoopClient, sends nothing and answers as the service
// would. The client in force is one ClientInForce of the process
// (Services::publishing), read under its lock for every publish and revoke
// and swapped whole by its setter.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::sharedinsightsvc {

struct ChipStep {
  std::string label, kind;
};

struct SnapshotNode {
  std::string id, type_name, primary_value, tlp;
  // The node's property object in its canonical JSON (CanonicalJSON), written
  // as it is; empty for an empty object, which is left out.
  std::string properties;
};

struct SnapshotEdge {
  std::string from, to, type_name;
  nlohmann::json props;  // never filled by a snapshot
};

struct PublishRequest {
  std::string org_slug, insight_slug;
  int64_t version = 0;
  std::string content_hash, published_at, published_by, title, summary, report_type, confidence_level, tlp, source;
  std::vector<std::string> tags;
  std::string body_markdown;
  std::optional<std::string> hero_png, hero_svg;  // raw bytes
  std::string hero_mode, nqql_raw;
  std::optional<std::string> ast_svg;
  std::vector<ChipStep> chip_breadcrumb;
  std::vector<SnapshotNode> nodes;
  std::vector<SnapshotEdge> edges;
  std::string org_display_name, org_logo_url;
};

struct PublishResponse {
  std::string job_id, public_url;
};

struct RevokeRequest {
  std::string org_slug, insight_slug, reason;
  bool show_reason = false;
};

struct JobStatus {
  std::string job_id, state, detail, url, updated_at;
};

// The request as JSON: keys in their fixed order, those that are left out
// when empty left out, property keys sorted, "<", ">" and "&" escaped,
// numbers in their shortest round-trip form, bytes as base64 (`hero_png`
// null when absent). The content hash is taken over the kHashed form: the
// fields of one publication (slugs, version, hash, time, images, chips)
// written as if empty.
enum class Form { kFull, kHashed };
std::string WriteJSON(const PublishRequest& r, Form form = Form::kFull);

// A stored value in the canonical form: object keys in byte order, strings
// as signed bytes ("<", ">", "&" escaped), numbers in their shortest
// round-trip form (a whole number of at most 2^53 in its digits); a number
// that is not finite, which no stored property holds, as null.
void AppendCanonical(std::string& out, const nlohmann::json& v);
// An object's canonical text, or the empty text for anything but a non-empty object.
std::string CanonicalObject(const nlohmann::json& v);

// "sharedinsightsvc: publish backend not yet wired (Phase 4)": a client that
// cannot reach the service answers it (the routes answer 503).
const Error& ErrBackendNotWired();

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<PublishResponse> Publish(const Context& ctx, const PublishRequest& r) const = 0;
  virtual Error Revoke(const Context& ctx, const RevokeRequest& r) const = 0;
  virtual Result<JobStatus> Status(const Context& ctx, std::string_view job_id) const = 0;
};

// The public address of a published insight: the service's base address,
// "/shared-insights/", the organisation's slug, "/", the insight's and "/".
std::string PublicURL(std::string_view base_url, std::string_view org_slug, std::string_view insight_slug);

// Sends nothing: its job id is "noop-" + org slug + "-" + insight slug, and
// its public address the one above.
class NoopClient final : public Client {
 public:
  explicit NoopClient(std::string base_url) : base_url_(std::move(base_url)) {}
  Result<PublishResponse> Publish(const Context& ctx, const PublishRequest& r) const override;
  Error Revoke(const Context& ctx, const RevokeRequest& r) const override;
  Result<JobStatus> Status(const Context& ctx, std::string_view job_id) const override;

 private:
  std::string base_url_;
};

// The client in force and the service's base address. It starts as a
// NoopClient; Set swaps the client whole, and a caller keeps the one it got.
class ClientInForce {
 public:
  explicit ClientInForce(std::string base_url);
  std::shared_ptr<const Client> Get() const EXCLUDES(mu_);
  void Set(std::shared_ptr<const Client> c) EXCLUDES(mu_);
  const std::string& base_url() const { return base_url_; }

 private:
  const std::string base_url_;
  mutable SharedMutex mu_;
  std::shared_ptr<const Client> client_ GUARDED_BY(mu_);
};

}  // namespace nq::sharedinsightsvc
