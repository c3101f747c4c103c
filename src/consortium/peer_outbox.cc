/*
 * Stores outgoing deliveries as database rows and sends them until they are delivered or given up.
 * A row starts as waiting; Send picks the route by its kind, then MarkDelivered or Settle records
 * the outcome, and both touch only rows still waiting. Pass works through the due rows, while
 * DeliverNow and DeliverOne send freshly queued ones at once. A share is first staged as a single
 * row without a recipient, which can be taken back until Dispatch replaces it with one row per
 * recipient.
 */
#include "consortium/peer_outbox.h"

#include "consortium/membership.h"
#include "consortium/remote_invites.h"
#include "consortium/share.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "core/retry_delay.h"
#include "core/scheduler.h"
#include "core/services.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/graph_node.h"
#include "data/gen/peer_delivery.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <map>
#include <set>

namespace nq::consortium {
namespace {
namespace pd = data::peerdelivery;

// Rows Pass reads at a time; a batch of exactly this size makes it look for more.
constexpr int kBatch = 50;

// Time::Add is given nanoseconds, so After(2s) adds 2,000,000,000.
Time After(std::chrono::seconds d) { return Time::Now().Add(std::chrono::nanoseconds(d).count()); }

// Worth another try: the broker, the network or the database failed, or the
// broker refused this installation's credentials (a registration mends that;
// federation::ErrBrokerUnauthorized is of kind unavailable too). Anything else
// (a recipient the broker does not know, a key that cannot be used, bytes
// that are no event) fails the same way again.
bool Transient(const Error& e) { return e.Kind() == ErrorKind::kUnavailable; }

std::string Text(const data::Bytes& b) { return std::string(b.begin(), b.end()); }
data::Bytes BytesOf(const std::string& s) { return data::Bytes(s.begin(), s.end()); }

// Who of a batch's recipients is an active member of the delivery's
// consortium: one read per consortium for the whole batch, of those
// recipients' rows, instead of a test per send. Without a batch (one
// delivery) the single test is asked.
class MemberCheck {
 public:
  MemberCheck() = default;
  explicit MemberCheck(const std::vector<std::shared_ptr<data::PeerDelivery>>& batch) {
    for (const auto& row : batch) {
      // Rows without a recipient, such as staged shares and ledger rows, need no membership test
      // and are left out.
      if (!row->RecipientTenantID.IsNil()) read_[row->ConsortiumID].asked.push_back(row->RecipientTenantID);
    }
  }
  // The first question about a consortium reads all the batch's recipients in it; later ones are
  // answered from that result. The answer is as old as that read, so an instance should not
  // outlive its batch.
  Result<bool> Active(const Context& ctx, const data::Client& db, const Uuid& consortium, const Uuid& tenant) {
    auto it = read_.find(consortium);
    if (it == read_.end()) return CheckMembership(ctx, db, consortium, tenant);
    Members& m = it->second;
    if (!m.read) {
      // Set before the query, so a failed read is not repeated: its error is returned for each
      // later recipient of that consortium in the batch.
      m.read = true;
      auto tenants = ActiveMemberTenants(ctx, db, consortium, &m.asked);
      if (tenants.ok()) {
        m.active.insert(tenants->begin(), tenants->end());
      } else {
        m.err = Wrap(tenants.error(), "checking consortium membership: ");
      }
    }
    if (m.err) return m.err;
    return m.active.count(tenant) > 0;
  }

 private:
  struct Members {
    std::vector<Uuid> asked;
    bool read = false;
    Error err;
    std::set<Uuid> active;
  };
  std::map<Uuid, Members> read_;
};

// Makes one attempt at a delivery and changes nothing in its row; the caller passes the result to
// Settle or MarkDelivered. The time limit covers the membership test as well as the sending.
Error Send(const Context& ctx, const Federation& fed, const data::PeerDelivery& row, MemberCheck& members) {
  auto [sctx, cancel] = WithTimeout(ctx, kDispatchLimit);
  Error e;
  // An exception becomes an ordinary error, so one bad row cannot end the batch, and the cancel()
  // below is reached either way.
  try {
    const std::string bytes = Text(row.Payload);
    if (row.Kind == kDeliveryLedger) {
      auto decoded = DecodeSignedEvent(bytes);
      // The ledger gets the stored bytes along with the decoded event, so nothing is encoded a
      // second time.
      e = decoded.ok() ? AppendToLedger(sctx, fed, *decoded, bytes) : Wrap(decoded.error(), "decoding event: ");
    } else if (row.Kind == kDeliveryInviteRegistration) {
      e = SendInviteRegistration(sctx, fed, fed.broker, row.SubjectID, bytes);
    } else if (row.Kind == kDeliveryDirectoryPublish || row.Kind == kDeliveryDirectoryUnpublish) {
      if (row.Kind == kDeliveryDirectoryUnpublish) {
        // Withdrawing an entry needs only the consortium's id, so the payload is not read.
        e = fed.directory->Unpublish(sctx, fed.broker, row.ConsortiumID);
      } else if (auto entry = DirectoryEntryOf(bytes); !entry.ok()) {
        e = entry.error();
      } else {
        e = fed.directory->Publish(sctx, fed.broker, *entry);
      }
      // Also after a failure, since a call that ended in an error may still have reached the
      // broker.
      fed.directory->InvalidateCache();
    } else if (row.Kind == kDeliveryShare || row.Kind == kDeliveryMemberApproved || row.Kind == kDeliveryRetraction ||
               row.Kind == kDeliveryKeyRotation || row.Kind == kDeliverySchema) {
      // Nothing goes to an organisation that has left or been removed since
      // the dispatch.
      auto active = members.Active(sctx, *fed.db, row.ConsortiumID, row.RecipientTenantID);
      if (!active.ok()) {
        // A failed test is not a "no": the error is kept as it is, so Transient can judge by its
        // kind whether to try again.
        e = active.error();
      } else if (!*active) {
        e = NewError("the recipient is no longer an active member");
      } else {
        e = SendToMember(sctx, fed, fed.broker, bytes, row.ConsortiumID, row.SenderTenantID, row.RecipientTenantID);
      }
    } else {
      e = NewError("unknown delivery kind \"" + row.Kind + "\"");
    }
  } catch (const std::exception& ex) {
    e = NewError(std::string("delivery threw: ") + ex.what());
  }
  cancel();
  return e;
}

// Marks the rows delivered in one statement. Should it fail they are sent
// again, which the receivers' replay records absorb.
void MarkDelivered(const Context& ctx, const Federation& fed, const std::vector<Uuid>& ids) {
  if (ids.empty()) return;
  // The state condition keeps a row that was settled in the meantime from being turned into a
  // delivered one.
  auto n = fed.db->PeerDelivery()
               .Update()
               .Where({pd::ID.In(ids), pd::DeliveryStateField.EQ(pd::DeliveryStateWaiting)})
               .SetDeliveryState(pd::DeliveryStateDelivered)
               .SetDeliveredAt(Time::Now())
               .Save(ctx);
  if (!n.ok()) logger::L().Error("consortium: marking deliveries delivered failed", {logger::Err(n.error())});
}

// Counts a failure and sets the row's next try, or gives it up after its
// attempts or at once when trying again cannot help (a failed dispatch of a
// staged share too); the update is conditional on the row still waiting.
void Settle(const Context& ctx, const Federation& fed, const data::PeerDelivery& row, const Error& sent) {
  auto up = fed.db->PeerDelivery().Update().Where(
      {pd::ID(row.ID), pd::DeliveryStateField.EQ(pd::DeliveryStateWaiting)});
  // This failure is included: a row with 2 attempts now has 3, is given up if kDeliveryAttempts is
  // 3 or less, and otherwise waits RetryDelay(3).
  const int64_t attempts = row.Attempts + 1;
  const bool give_up = attempts >= kDeliveryAttempts || !Transient(sent);
  if (give_up) {
    // The due time is left alone, as a failed row is no longer read by its due time.
    up.SetDeliveryState(pd::DeliveryStateFailed).SetAttempts(attempts).SetLastError(sent.Message());
  } else {
    up.SetAttempts(attempts).SetLastError(sent.Message()).SetDueAt(After(RetryDelay(attempts)));
  }
  auto n = up.Save(ctx);
  if (!n.ok()) {
    logger::L().Error("consortium: recording a delivery failed",
                      {logger::String("delivery", row.ID.String()), logger::Err(n.error())});
    // The row is still waiting with its old due time, so it will be read again. Pass notices that
    // through `seen`.
    return;
  }
  if (give_up) {
    metrics::CountFollowUpFailure("peer_delivery");
    logger::L().Error("consortium: delivery given up",
                      {logger::String("delivery", row.ID.String()), logger::String("kind", row.Kind),
                       logger::String("recipient", row.RecipientTenantID.String()),
                       logger::Int("attempts", attempts), logger::Err(sent)});
  } else {
    logger::L().Warn("consortium: delivery failed, tried again later",
                     {logger::String("delivery", row.ID.String()), logger::String("kind", row.Kind),
                      logger::Int("attempts", attempts), logger::Err(sent)});
  }
}

}  // namespace

const Error& ErrPendingShareNotFound() {
  static const Error e =
      NewError(ErrorKind::kNotFound, "pending share not found \u2014 already dispatched or invalid id");
  return e;
}

// Stores a share to be sent after `window_` and returns the id by which Cancel can take it back.
// With a caller's `id`, a repeated call returns the row already stored instead of staging a second
// share.
Result<Uuid> PeerOutbox::StageShare(const Context& ctx, const data::Client& db, const Federation& fed,
                                    const Uuid& consortium, const Uuid& sender, const data::GraphNode& node,
                                    const std::optional<Uuid>& id) const {
  if (id) {
    // The row's state is not asked, so an id whose delivery has already failed is returned too and
    // nothing new is staged. The sender is part of the test, so another tenant's row does not
    // count as this one's.
    auto waiting = db.PeerDelivery().Query().Where({pd::ID(*id), pd::SenderTenantID.EQ(sender)}).Exist(ctx);
    if (!waiting.ok()) return Wrap(waiting.error(), "staging share: ");
    if (*waiting) return *id;
  }
  // Signed now, so that every send of this share, however often it is tried,
  // carries the one event the receiver applies once.
  auto event = SignEvent(fed, kShare, SharedNodePayload(node, "active"), consortium, sender, id);
  if (!event.ok()) return Wrap(event.error(), "signing share: ");
  // When signing yields no event, the plain share object is stored instead. Dispatch later tells
  // the two apart by whether the bytes decode as a signed event.
  Result<std::string> bytes = event->has_value() ? EncodeSignedEvent(**event)
                                                 : UnsignedShareObject(node, consortium, sender, "active");
  if (!bytes.ok()) return Wrap(bytes.error(), "encoding share: ");
  auto create = db.PeerDelivery().Create();
  if (id) create.SetID(*id);
  // No recipient is set: a share row without one is what Pass and Cancel take for a staged share.
  auto row = create
                 .SetKind(kDeliveryShare)
                 .SetConsortiumID(consortium)
                 .SetSenderTenantID(sender)
                 .SetSubjectID(node.ID)
                 .SetPayload(BytesOf(*bytes))
                 .SetDueAt(After(window_))
                 .Save(ctx);
  if (!row.ok()) return Wrap(row.error(), "staging share: ");
  return (*row)->ID;
}

Error PeerOutbox::Cancel(const Context& ctx, const data::Client& db, const Uuid& pending, const Uuid& tenant) const {
  // Races with Dispatch, which deletes the same row: whichever deletes first wins and the other
  // finds nothing. The empty recipient in the condition keeps the rows Dispatch made for single
  // members out of reach.
  auto n = db.PeerDelivery()
               .Delete()
               .Where({pd::ID(pending), pd::SenderTenantID.EQ(tenant), pd::RecipientTenantID.EQ(Uuid()),
                       pd::Kind.EQ(kDeliveryShare), pd::DeliveryStateField.EQ(pd::DeliveryStateWaiting)})
               .Exec(ctx);
  if (!n.ok()) return Wrap(n.error(), "taking back staged share: ");
  return *n == 0 ? ErrPendingShareNotFound() : Error();
}

// Sends what is due, batch by batch, and returns how many rows it took up, failed ones included.
// With 120 ordinary rows it reads 50, 50 and 20, and stops because the last batch is short. One
// staged share alone is a short batch too, but its dispatch makes the loop read again and send the
// new rows in the same pass.
Result<int> PeerOutbox::Pass(const Context& ctx, const Federation& fed) const {
  int handled = 0;
  std::set<Uuid> seen;  // a row due again in the same pass could not be settled: the pass ends
  while (!ctx.Done()) {
    auto due = fed.db->PeerDelivery()
                   .Query()
                   .Where({pd::DeliveryStateField.EQ(pd::DeliveryStateWaiting), pd::DueAt.LTE(Time::Now())})
                   .Order(pd::DueAt.Asc())
                   .Order(pd::ID.Asc())
                   .Limit(kBatch)
                   .All(ctx);
    if (!due.ok()) return Wrap(due.error(), "reading due deliveries: ");
    if (due->empty()) break;
    bool dispatched = false, again = false;
    std::vector<Uuid> delivered;  // marked together after the batch
    MemberCheck members(*due);
    for (const auto& row : *due) {
      // Leaves only the batch: what was sent so far still goes to MarkDelivered below.
      if (ctx.Done()) break;
      if (!seen.insert(row->ID).second) {
        again = true;
        continue;
      }
      ++handled;
      // Ledger rows have no recipient either, so the kind must be tested as well.
      if (row->RecipientTenantID.IsNil() && row->Kind == kDeliveryShare) {
        if (Error e = Dispatch(ctx, fed, *row)) {
          logger::L().Warn("consortium: share dispatch failed", {logger::String("delivery", row->ID.String()), logger::Err(e)});
          // A failed dispatch was rolled back, so the staged row is still there to take the
          // failure.
          Settle(ctx, fed, *row, e);
        }
        dispatched = true;
        continue;
      }
      Error sent = Send(ctx, fed, *row, members);
      if (sent) {
        Settle(ctx, fed, *row, sent);
      } else {
        delivered.push_back(row->ID);
      }
    }
    MarkDelivered(ctx, fed, delivered);
    // A dispatch makes new rows due at once; a full batch may have more.
    if (again || (!dispatched && due->size() < static_cast<size_t>(kBatch))) break;
  }
  return handled;
}

// The staged row gives way, in one transaction, to a row per other active
// member and one for the ledger; an undo that came first leaves nothing.
Error PeerOutbox::Dispatch(const Context& ctx, const Federation& fed, const data::PeerDelivery& row) const {
  const std::string bytes = Text(row.Payload);
  auto decoded = DecodeSignedEvent(bytes);  // the plain share object is no signed event
  const bool signed_event = decoded.ok();
  // Without a broker or a relay no member rows are made; a signed share can still go to the
  // ledger.
  const bool relayed = !fed.broker.empty() && fed.relay->Present();
  size_t members = 0;
  // Tells a share undone in time from one that was dispatched to nobody.
  bool taken = false;
  Error err = data::WithTx(*fed.db, ctx, [&](data::Tx& tx) -> Error {
    // The deletion comes first because it claims the row: only the transaction that removed it may
    // create the rows that follow.
    auto n = tx.PeerDelivery()
                 .Delete()
                 .Where({pd::ID(row.ID), pd::DeliveryStateField.EQ(pd::DeliveryStateWaiting)})
                 .Exec(ctx);
    if (!n.ok()) return n.error();
    if (*n == 0) return Error();  // undone meanwhile
    taken = true;
    std::vector<Uuid> recipients;  // nil: the ledger's row
    // The ledger takes signed events only, so a plain share object gets no row for it.
    if (signed_event && fed.ledger->Configured()) recipients.push_back(Uuid());
    if (relayed) {
      // Members are read through the transaction's client, as of the dispatch and not of the
      // staging.
      data::Client txdb = tx.GetClient();
      auto others = OtherActiveMembers(ctx, txdb, row.ConsortiumID, row.SenderTenantID);
      if (!others.ok()) return Wrap(others.error(), "listing members: ");
      members = others->size();
      recipients.insert(recipients.end(), others->begin(), others->end());
    }
    // With nobody to send to, the staged row is simply gone.
    if (recipients.empty()) return Error();
    // A signed share with a configured ledger and 3 other members becomes 4 rows: first the
    // ledger's, then one per member. All carry the same bytes, but each is tried and settled by
    // itself.
    return tx.PeerDelivery()
        .MapCreateBulk(recipients,
                       [&](auto& b, size_t i) {
                         b.SetKind(recipients[i].IsNil() ? kDeliveryLedger : kDeliveryShare)
                             .SetConsortiumID(row.ConsortiumID)
                             .SetSenderTenantID(row.SenderTenantID)
                             .SetRecipientTenantID(recipients[i])
                             .SetSubjectID(row.SubjectID)
                             .SetPayload(row.Payload);
                       })
        .Exec(ctx);
  });
  if (err) return err;
  if (!taken) return Error();
  logger::L().Info("consortium: node share dispatched",
                   {logger::String("node", row.SubjectID.String()), logger::String("consortium", row.ConsortiumID.String()),
                    logger::Bool("signed", signed_event), logger::Int("members", static_cast<int64_t>(members))});
  return Error();
}

void PeerOutbox::Start(const Services& s) {
  // Without a scheduler or a database no worker is added, and queued rows are then sent only by
  // direct calls.
  if (!s.scheduler || !s.db) return;
  scheduler::Worker w;
  w.name = "peer deliveries";
  w.period = std::chrono::seconds(1);
  w.first = std::chrono::seconds(0);
  // The worker keeps this pointer and `this`, so both objects must outlive the scheduler's use of
  // it.
  const Services* services = &s;
  s.scheduler->Add(w, [this, services](const Context& ctx) {
    auto n = Pass(ctx, Federation::Of(*services));
    if (!n.ok()) logger::L().Warn("consortium: delivery pass failed", {logger::Err(n.error())});
  });
}

// Stores one delivery for a known recipient without sending it. The client is a parameter, so a
// caller can pass a transaction's client and have the row commit with its own changes. No due time
// is set, as with the rows Dispatch makes.
Error QueueDelivery(const Context& ctx, const data::Client& db, const char* kind, const Uuid& consortium,
                    const Uuid& sender, const Uuid& recipient, const std::string& payload) {
  auto n = db.PeerDelivery()
               .Create()
               .SetKind(kind)
               .SetConsortiumID(consortium)
               .SetSenderTenantID(sender)
               .SetRecipientTenantID(recipient)
               .SetPayload(BytesOf(payload))
               .Exec(ctx);
  return n ? Wrap(n, "queueing delivery: ") : Error();
}

// The limit cuts the listed rows, newest first, but not the counts: with 25 delivered and a limit
// of 10, `rows` holds 10 and `delivered` is 25. Rows and counts come from separate queries, so a
// delivery finishing in between can make them differ.
Result<DeliveryView> ListDeliveries(const Context& ctx, const data::Client& db, const Uuid& consortium,
                                    const Uuid& sender, int limit) {
  // Returns a fresh query at each use, so the limit and the state filters do not pile up on one
  // object.
  const auto mine = [&] {
    return db.PeerDelivery().Query().Where({pd::ConsortiumID.EQ(consortium), pd::SenderTenantID.EQ(sender)});
  };
  DeliveryView v;
  auto rows = mine().Order(pd::CreatedAt.Desc()).Order(pd::ID.Desc()).Limit(limit).All(ctx);
  if (!rows.ok()) return rows.error();
  v.rows = std::move(*rows);
  for (auto [state, count] : {std::pair{pd::DeliveryStateWaiting, &v.waiting},
                              std::pair{pd::DeliveryStateDelivered, &v.delivered},
                              std::pair{pd::DeliveryStateFailed, &v.failed}}) {
    auto n = mine().Where(pd::DeliveryStateField.EQ(state)).Count(ctx);
    if (!n.ok()) return n.error();
    *count = *n;
  }
  return v;
}

// Stores one row per other active member and returns their ids for DeliverNow. An empty list is no
// error: there is no broker or relay, or no other member.
Result<std::vector<Uuid>> QueueToMembers(const Context& ctx, const Federation& fed, const data::Client& db,
                                         const char* kind, const Uuid& consortium, const Uuid& sender,
                                         const Uuid& subject, const std::string& payload) {
  std::vector<Uuid> ids;
  if (fed.broker.empty() || !fed.relay->Present()) return ids;
  auto members = OtherActiveMembers(ctx, db, consortium, sender);
  if (!members.ok()) return Wrap(members.error(), "listing members: ");
  if (members->empty()) return ids;
  // Chosen here rather than by the database, so the ids are known without reading the rows back;
  // ids[i] belongs to member i.
  for (size_t i = 0; i < members->size(); ++i) ids.push_back(Uuid::New());
  // Due only once a send by the caller has had its time: until then the
  // delivery task leaves the rows to DeliverNow.
  const Time due = After(kDispatchLimit);
  auto n = db.PeerDelivery()
               .MapCreateBulk(*members,
                              [&](auto& b, size_t i) {
                                b.SetID(ids[i])
                                    .SetKind(kind)
                                    .SetConsortiumID(consortium)
                                    .SetSenderTenantID(sender)
                                    .SetRecipientTenantID((*members)[i])
                                    .SetSubjectID(subject)
                                    .SetPayload(BytesOf(payload))
                                    .SetDueAt(due);
                              })
               .Exec(ctx);
  if (n) return Wrap(n, "queueing deliveries: ");
  return ids;
}

// Sends the given rows at once and counts the outcome. Rows no longer waiting are counted on
// neither side: of 5 ids with 4 still waiting and one failing, `sent` is 3 and `skipped` is 1.
RelayCounts DeliverNow(const Context& ctx, const Federation& fed, const std::vector<Uuid>& ids) {
  RelayCounts counts;
  if (ids.empty()) return counts;
  auto rows = fed.db->PeerDelivery()
                  .Query()
                  .Where({pd::ID.In(ids), pd::DeliveryStateField.EQ(pd::DeliveryStateWaiting)})
                  .All(ctx);
  if (!rows.ok()) {
    // The rows are stored: the delivery task sends them once they are due.
    logger::L().Warn("consortium: reading queued deliveries failed", {logger::Err(rows.error())});
    counts.skipped = static_cast<int>(ids.size());
    return counts;
  }
  std::vector<Uuid> delivered;
  MemberCheck members(*rows);
  for (const auto& row : *rows) {
    Error sent = Send(ctx, fed, *row, members);
    if (sent) {
      // Skipped means not sent now: after a passing failure the row stays waiting for a later
      // pass.
      Settle(ctx, fed, *row, sent);
      ++counts.skipped;
    } else {
      delivered.push_back(row->ID);
      ++counts.sent;
    }
  }
  MarkDelivered(ctx, fed, delivered);
  return counts;
}

// Stores first and sends second, so a send cut short leaves a row that Pass picks up. Zero counts
// can mean no database, a failed queueing, nobody to send to or no row still waiting; only the
// failed queueing is logged here.
RelayCounts RelayThroughOutbox(const Context& ctx, const Federation& fed, const char* kind, const Uuid& consortium,
                               const Uuid& sender, const Uuid& subject, const std::string& payload) {
  if (!fed.db) return {};
  auto ids = QueueToMembers(ctx, fed, *fed.db, kind, consortium, sender, subject, payload);
  if (!ids.ok()) {
    logger::L().Warn("consortium: queueing deliveries failed",
                     {logger::String("kind", kind), logger::String("consortium", consortium.String()),
                      logger::Err(ids.error())});
    return {};
  }
  return DeliverNow(ctx, fed, *ids);
}

// For kinds that Send handles without a recipient, such as the directory ones. A row of kind
// kDeliveryShare stored this way would be taken for a staged share. The delayed due time leaves
// the caller room to use DeliverOne first.
Result<Uuid> QueueForSending(const Context& ctx, const data::Client& db, const char* kind, const Uuid& consortium,
                             const Uuid& sender, const Uuid& subject, const std::string& payload) {
  auto row = db.PeerDelivery()
                 .Create()
                 .SetKind(kind)
                 .SetConsortiumID(consortium)
                 .SetSenderTenantID(sender)
                 .SetSubjectID(subject)
                 .SetPayload(BytesOf(payload))
                 .SetDueAt(After(kDispatchLimit))
                 .Save(ctx);
  if (!row.ok()) return Wrap(row.error(), "queueing delivery: ");
  return (*row)->ID;
}

Error DeliverOne(const Context& ctx, const Federation& fed, const Uuid& id) {
  auto row = fed.db->PeerDelivery()
                 .Query()
                 .Where({pd::ID(id), pd::DeliveryStateField.EQ(pd::DeliveryStateWaiting)})
                 .First(ctx);
  if (!row.ok()) {
    // No waiting row with this id counts as success: it was settled already or is gone, and there
    // is nothing left to send.
    if (data::IsNotFound(row.error())) return Error();
    return Wrap(row.error(), "reading queued delivery: ");
  }
  MemberCheck members;
  Error sent = Send(ctx, fed, **row, members);
  if (sent) {
    Settle(ctx, fed, **row, sent);
  } else {
    MarkDelivered(ctx, fed, {id});
  }
  // The caller sees the error of this attempt, though the row may be waiting for another.
  return sent;
}

// The payload of a directory row, read back by DirectoryEntryOf: a key changed in one must change
// in the other. The time is stored as whole nanoseconds, so it comes back exactly.
std::string DirectoryEntryBytes(const federation::DirectoryPublisher::Entry& e) {
  return nlohmann::ordered_json{{"consortium", e.consortium.String()},
                                {"name", e.name},
                                {"slug", e.slug},
                                {"description", e.description},
                                {"visibility", e.visibility},
                                {"public_url", e.public_url},
                                {"active_members", e.active_members},
                                {"origin_tenant", e.origin_tenant.String()},
                                {"created_at", e.created_at.UnixNano()}}
      .dump();
}

// Every key is required: at() throws on a missing one and get() on a wrong type, and both end as
// an error that Send reports for the row.
Result<federation::DirectoryPublisher::Entry> DirectoryEntryOf(const std::string& bytes) {
  try {
    const auto j = nlohmann::json::parse(bytes);
    federation::DirectoryPublisher::Entry e;
    auto consortium = Uuid::Parse(j.at("consortium").get<std::string>());
    auto origin = Uuid::Parse(j.at("origin_tenant").get<std::string>());
    // Parse reports a bad id by its result, not by throwing, so both ids are tested before use.
    if (!consortium.ok() || !origin.ok()) return NewError("directory row: bad id");
    e.consortium = *consortium;
    e.origin_tenant = *origin;
    e.name = j.at("name").get<std::string>();
    e.slug = j.at("slug").get<std::string>();
    e.description = j.at("description").get<std::string>();
    e.visibility = j.at("visibility").get<std::string>();
    e.public_url = j.at("public_url").get<std::string>();
    e.active_members = j.at("active_members").get<int>();
    e.created_at = Time::FromUnixNano(j.at("created_at").get<int64_t>());
    return e;
  } catch (const std::exception& ex) {
    return NewError(std::string("directory row: ") + ex.what());
  }
}

}  // namespace nq::consortium
