// Publishing an insight to the hosted service: the frozen snapshot (its text,
// the nodes and edges its query returns at TLP white, the contributor line)
// with its content hash, the first publication, further versions, the
// revocation, and their two records: a row of the publication history and a
// record in the organisation's tenant ledger.
//
// The public slug is unique within an organisation (a unique index on the
// tenant and a non-empty slug): of two publications racing for one slug, the
// loser answers "slug already taken in this org".
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "insight/publishing_client.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::data {
class Client;
}
namespace nq::federation {
class ConsortiumLedger;
}
namespace nq::attribution {
class Key;
}

namespace nq::sharedinsight {

const Error& ErrAlreadyPublished();     // "sharedinsight: insight already published; use Republish"
const Error& ErrSlugRequired();         // "sharedinsight: slug required on first publish"
const Error& ErrSlugInvalid();          // "sharedinsight: slug must match ^[a-z0-9-]+$ (2..60 chars, no leading/trailing dash)"
const Error& ErrTenantNotInvited();     // "sharedinsight: tenant not invited to publish on ferv"
const Error& ErrNotWhite();             // "sharedinsight: only TLP:WHITE insights can be published to ferv"
const Error& ErrNotPublishedStatus();   // "sharedinsight: insight must be status=published before ferv publish"
const Error& ErrSlugTaken();            // "sharedinsight: slug already taken in this org"
const Error& ErrNotYetPublished();      // "sharedinsight: insight has not been published"
const Error& ErrPublishInFlight();      // "sharedinsight: another publish is in flight for this insight"

// What publishing reads and writes through.
struct Deps {
  const data::Client& db;
  const federation::ConsortiumLedger& ledger;
  const sharedinsightsvc::ClientInForce& client;
  const attribution::Key& key;
};

struct Snapshot {
  sharedinsightsvc::PublishRequest payload;
  std::string content_hash;
};

// The snapshot of the tenant's insight for `target` ("ferv": read at TLP white).
Result<Snapshot> Build(const Context& ctx, const Deps& d, std::string_view target, const Uuid& insight,
                       const Uuid& tenant);
// The SHA-256 (64 lower-case hex digits) of the payload's JSON with the
// fields of one publication (slugs, version, hash, time, images, chips) emptied.
std::string HashPayload(const sharedinsightsvc::PublishRequest& p);
// The first of name, value, ip, domain, sha256, url that holds a non-empty
// text; else the node's id.
std::string PrimaryValueOf(const nlohmann::json& properties, std::string_view id);
// The comma-separated pieces, trimmed of blanks, tabs and line ends, empty ones dropped.
std::vector<std::string> SplitCSV(std::string_view text);

struct PublishInput {
  Uuid insight, actor, tenant;
  std::string slug;
  std::string hero_mode;
  std::optional<std::string> hero_png, hero_svg, ast_svg;  // raw bytes
  std::vector<sharedinsightsvc::ChipStep> chip_steps;
};

struct PublishResult {
  std::string job_id, public_url;
  int64_t version = 0;
  std::string content_hash;
  bool same_content = false;
};

Error ValidateSlug(std::string_view slug);
Result<PublishResult> Publish(const Context& ctx, const Deps& d, const PublishInput& in);
Result<PublishResult> Republish(const Context& ctx, const Deps& d, const PublishInput& in);
Error Revoke(const Context& ctx, const Deps& d, const Uuid& insight, const Uuid& actor, const Uuid& tenant,
             std::string_view reason, bool show_reason);

// The tenant-ledger records, keys in alphabetical order.
std::string PublicationRecord(const Uuid& actor, std::string_view content_hash, const Uuid& insight,
                              std::string_view published_at, int64_t version);
std::string RevocationRecord(const Uuid& actor, const Uuid& insight, std::string_view reason,
                             std::string_view revoked_at, int64_t version);

}  // namespace nq::sharedinsight
