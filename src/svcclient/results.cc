/*
 * Applies validation verdicts from the bus to the bounty responses. Each message is decoded,
 * checked against the outbox ids already handled, written to the database with one conditional
 * update, and only then remembered. The returned error separates the outcomes: messages that can't
 * be used are logged and end without an error, while database failures are passed back to the bus.
 */
#include "svcclient/results.h"

#include "core/json.h"
#include "data/gen/bounty_response.h"

#include <mutex>

namespace nq::svcclient {

namespace {
const bus::Logger& Log() {
  static const bus::Logger l;
  return l;
}

// The fields of a result message that the handler uses.
struct BusResultEvent {
  Uuid job_id, submission_id, bounty_id;
  std::string status;
};

// A missing or null field keeps its default, a nil id or an empty status, and it is left to the
// handler to judge that. A field of the wrong type fails the whole message.
Result<BusResultEvent> Decode(std::string_view text) {
  nlohmann::json j = ParseJsonLimited(text, false);
  if (j.is_discarded()) return NewError("invalid JSON");
  if (!j.is_object()) return NewError("result body is not a JSON object");
  BusResultEvent ev;
  for (auto [key, out] : {std::pair{"job_id", &ev.job_id}, std::pair{"submission_id", &ev.submission_id},
                          std::pair{"bounty_id", &ev.bounty_id}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Errorf("{}: not a UUID text", key);
    auto u = Uuid::Parse(it->get<std::string>());
    if (!u.ok()) return Errorf("{}: {}", key, u.error().Message());
    *out = *u;
  }
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return NewError("status: not a string");
    ev.status = it->get<std::string>();
  }
  return ev;
}
}  // namespace

bool ResultHandler::Seen(const std::string& id) {
  nq::MutexLock l(mu_);
  return seen_.count(id) > 0;
}

void ResultHandler::Remember(const std::string& id) {
  nq::MutexLock l(mu_);
  // An id already held must not enter order_ again: when its first copy was evicted, the set would
  // lose the id while the queue still listed it.
  if (!seen_.insert(id).second) return;
  order_.push_back(id);
  // The oldest id makes room for the newest: with remember_ at 3, adding a fourth id forgets the
  // first. The set entry is erased before the pop, because front() refers to the element that the
  // pop destroys.
  if (order_.size() > remember_) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
}

nq::Error ResultHandler::operator()(const Context& ctx, const bus::Message& m) {
  auto ev = Decode(m.payload);
  if (!ev.ok()) {
    Log().Error("bv result subscriber: drop malformed", {{"err", ev.error().Message()}, {"msg_uuid", m.uuid}});
    return nq::Error();
  }
  if (ev->submission_id.IsNil()) {
    Log().Warn("bv result subscriber: nil submission_id", {{"msg_uuid", m.uuid}});
    return nq::Error();
  }
  std::string outbox_id;
  if (auto it = m.metadata.find(std::string(bus::kOutboxIDKey)); it != m.metadata.end()) outbox_id = it->second;
  // A message without an outbox id skips this check and is applied each time it arrives.
  if (!outbox_id.empty() && Seen(outbox_id)) {
    Log().Debug("bv result subscriber: duplicate skipped", {{"msg_uuid", m.uuid}, {"nq_outbox_id", outbox_id}});
    return nq::Error();
  }
  // By predicate, and only for the job the submission is waiting on: a
  // result for a submission that is gone, or of another job, changes nothing
  // and is not offered again (it would hold back every later result).
  namespace br = data::bountyresponse;
  auto n = db_.BountyResponse()
               .Update()
               .Where({br::ID.EQ(ev->submission_id), br::SvcJobID.EQ(ev->job_id)})
               .SetSvcJobStatus(ev->status)
               .Save(ctx);
  // Leaves before Remember, so that a repeated delivery of this message is not taken for a
  // duplicate.
  if (!n.ok()) return Wrap(n.error(), "update BountyResponse " + ev->submission_id.String() + ": ");
  // No row matched both ids. The second query changes nothing and only tells a stale job from a
  // missing submission for the log.
  if (*n == 0) {
    auto exists = db_.BountyResponse().Query().Where(br::ID.EQ(ev->submission_id)).Exist(ctx);
    if (!exists.ok()) return Wrap(exists.error(), "update BountyResponse " + ev->submission_id.String() + ": ");
    if (*exists) {
      Log().Warn("bv result subscriber: stale job_id ignored",
                 {{"submission_id", ev->submission_id.String()}, {"job_id", ev->job_id.String()}, {"msg_uuid", m.uuid}});
    } else {
      Log().Warn("bv result subscriber: no such submission",
                 {{"submission_id", ev->submission_id.String()}, {"msg_uuid", m.uuid}});
    }
  } else {
    Log().Info("bv result applied", {{"submission_id", ev->submission_id.String()}, {"status", ev->status}});
  }
  // Results that matched no row are remembered too, so their repeats are skipped without touching
  // the database.
  if (!outbox_id.empty()) Remember(outbox_id);
  return nq::Error();
}

nq::Error SubscribeResults(const Context& ctx, bus::Bus* b, const data::Client& db) {
  if (!b) return NewError("SubscribeResults: bus is nil");
  // The handler is shared because the callback may be copied: all copies then use the same set of
  // remembered ids, and it lives as long as the last of them.
  auto h = std::make_shared<ResultHandler>(db);
  return b->Subscribe(ctx, std::string(kResultTopic), std::string(kResultGroup),
                      [h](const Context& c, const bus::Message& m) { return (*h)(c, m); });
}

}  // namespace nq::svcclient
