// The one delivery path of what this installation sends to its peers: a
// `PeerDelivery` row per delivery, written in the transaction of the change
// that causes it, and one scheduler task that sends what is due.
//
// A staged node share is a row without recipient whose due time is the end
// of its undo window; the undo deletes it while it waits. At its due time the
// task replaces it, in one transaction, with a row per other active member
// (and one for the consortium ledger), each carrying the signed event made
// when the share was asked for. Each of those is sent on its own: a failure
// of the broker or the network is counted and tried again after a back-off
// (1 s, doubling, at most 5 min); after kDeliveryAttempts failures, or at
// once for a failure that another try cannot mend (a recipient the broker
// does not know, one no longer an active member), the row is "failed". Since the rows and
// their due times are stored, the undo window and the sends survive a stop
// or a crash of the process. A send that went out but was not marked is sent
// again with the same event, which the receiver's replay record refuses to
// apply twice.
#pragma once

#include "consortium/writer.h"
#include "core/federation.h"
#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace nq {
struct Services;
}
namespace nq::data {
class Client;
class GraphNode;
class PeerDelivery;
}  // namespace nq::data
namespace nq::scheduler {
class Scheduler;
}

namespace nq::consortium {

inline constexpr std::chrono::seconds kUndoWindow{5};
// The limit of one send, not tied to any request.
inline constexpr std::chrono::seconds kDispatchLimit{30};
// Failed attempts after which a delivery is given up: with the back-off,
// about eight and a half minutes of outage.
inline constexpr int kDeliveryAttempts = 10;

inline constexpr const char* kDeliveryShare = "share";
inline constexpr const char* kDeliveryLedger = "ledger";
inline constexpr const char* kDeliveryMemberApproved = "member_approved";
inline constexpr const char* kDeliveryRetraction = "retraction";
inline constexpr const char* kDeliveryKeyRotation = "key_rotation";
inline constexpr const char* kDeliverySchema = "schema_published";
// To the broker: an invitation's registration, a public consortium's
// directory row and its withdrawal.
inline constexpr const char* kDeliveryInviteRegistration = "invite_registration";
inline constexpr const char* kDeliveryDirectoryPublish = "directory_publish";
inline constexpr const char* kDeliveryDirectoryUnpublish = "directory_unpublish";

// "pending share not found — already dispatched or invalid id"
const Error& ErrPendingShareNotFound();

class PeerOutbox {
 public:
  explicit PeerOutbox(std::chrono::seconds window = kUndoWindow) : window_(window) {}
  PeerOutbox(const PeerOutbox&) = delete;
  PeerOutbox& operator=(const PeerOutbox&) = delete;

  std::chrono::seconds Window() const { return window_; }

  // Signs the share of `node` now (the node as read when the share was asked
  // for travels) and writes it through `db` (a client bound to the caller's
  // transaction, or not), due at the end of the undo window; the row's id is
  // the pending id. With `id`, a share that may be asked for again (an
  // insight's node, for one): the row and the signed event take that id, and
  // a share still waiting under it is left as it is, its id answered.
  Result<Uuid> StageShare(const Context& ctx, const data::Client& db, const Federation& fed, const Uuid& consortium,
                          const Uuid& sender, const data::GraphNode& node,
                          const std::optional<Uuid>& id = std::nullopt) const;
  // Takes a staged share back before its dispatch. A pending id that is not
  // waiting (any more), or one staged for another tenant, is the same
  // ErrPendingShareNotFound.
  Error Cancel(const Context& ctx, const data::Client& db, const Uuid& pending, const Uuid& tenant) const;

  // One pass: handles what is due, oldest due first, until nothing due is
  // left or `ctx` ends; the number of rows handled.
  Result<int> Pass(const Context& ctx, const Federation& fed) const;

  // The delivery task on the process's scheduler (every second); each pass
  // takes what federation gives from `s` afresh.
  void Start(const Services& s);

 private:
  Error Dispatch(const Context& ctx, const Federation& fed, const data::PeerDelivery& row) const;

  const std::chrono::seconds window_;
};

// Writes one delivery of `kind` to `recipient` through `db` (a client bound
// to the caller's transaction, or not), due at once.
Error QueueDelivery(const Context& ctx, const data::Client& db, const char* kind, const Uuid& consortium,
                    const Uuid& sender, const Uuid& recipient, const std::string& payload);

// What goes to every member at once (a retraction, a key rotation, a schema
// publication) goes through the outbox too: a row of `kind` per other active
// member, written through `db` (a client bound to the caller's transaction,
// or not), which the caller then hands to DeliverNow once `db`'s work is
// committed. What DeliverNow cannot send is tried again by the delivery task,
// so an outage delays such a message instead of losing it. The rows are due
// only after kDispatchLimit, leaving them to the caller's send until then.
// Nothing is queued while federation is off (no broker or relay).
Result<std::vector<Uuid>> QueueToMembers(const Context& ctx, const Federation& fed, const data::Client& db,
                                         const char* kind, const Uuid& consortium, const Uuid& sender,
                                         const Uuid& subject, const std::string& payload);
// Sends the waiting rows `ids` now: the number sent, and the number left to
// the delivery task's retries or given up.
RelayCounts DeliverNow(const Context& ctx, const Federation& fed, const std::vector<Uuid>& ids);
// Both, for a change that has no transaction of its own.
RelayCounts RelayThroughOutbox(const Context& ctx, const Federation& fed, const char* kind, const Uuid& consortium,
                               const Uuid& sender, const Uuid& subject, const std::string& payload);

// Writes one delivery of `kind` that the caller sends itself first, with
// DeliverOne once `db`'s work is committed: due only after kDispatchLimit, so
// the delivery task takes it over only if that send did not settle it. Its id.
Result<Uuid> QueueForSending(const Context& ctx, const data::Client& db, const char* kind, const Uuid& consortium,
                             const Uuid& sender, const Uuid& subject, const std::string& payload);
// Sends the waiting delivery `id` now and settles it: delivered, or tried
// again by the delivery task, or given up. The send's error; none when it
// went, or when the row was no longer waiting.
Error DeliverOne(const Context& ctx, const Federation& fed, const Uuid& id);

// A public consortium's directory row as a delivery's bytes, and back.
std::string DirectoryEntryBytes(const federation::DirectoryPublisher::Entry& entry);
Result<federation::DirectoryPublisher::Entry> DirectoryEntryOf(const std::string& bytes);

// A sender's deliveries of one consortium, newest first (at most `limit`),
// with the number in each state: what the consortium page shows.
struct DeliveryView {
  std::vector<std::shared_ptr<data::PeerDelivery>> rows;
  int64_t waiting = 0, delivered = 0, failed = 0;
};
Result<DeliveryView> ListDeliveries(const Context& ctx, const data::Client& db, const Uuid& consortium,
                                    const Uuid& sender, int limit = 100);

}  // namespace nq::consortium
