/*
 * Turns a tenant's hub events into server-sent event frames on a long-lived response. StreamEvents
 * subscribes the caller's tenant, opens the stream and hands both to a Pump. After that the
 * handler has returned: the subscription's ready callback runs Pump::Drain on the publishing
 * thread, and a timer sends the pings.
 */
#include "api/events/events.h"

#include "core/json.h"
#include "core/mutex.h"
#include "core/services.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/bind.h"
#include "http/errors.h"
#include "midware/request_locals.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>

namespace nq::events {

std::string EventFrame(const events::Event& e) {
  std::string data = e.Data ? DumpJson(*e.Data) : "null";
  std::string out;
  // The 16 is the fixed text: 7 for "event: ", 7 for the line break and "data: ", 2 for the
  // closing blank line.
  out.reserve(e.Type.size() + data.size() + 16);
  out.append("event: ").append(e.Type).append("\ndata: ").append(data).append("\n\n");
  return out;
}

namespace {

constexpr auto kPingPeriod = std::chrono::seconds(25);
// Frames that may wait for a slow reader's socket before more are dropped.
constexpr std::size_t kMaxQueued = events::Subscription::kBuffer;

// Moves events from the subscription to the stream, in order, on whichever
// thread published them.
struct Pump {
  nq::Mutex mu;
  std::shared_ptr<http::EventStream> stream GUARDED_BY(mu);
  // Weak because the subscription's ready callback owns the pump; a strong pointer would close a
  // cycle.
  std::weak_ptr<events::Subscription> sub GUARDED_BY(mu);

  void Drain() {
    nq::MutexLock lk(mu);
    auto s = sub.lock();
    if (!s) return;
    while (auto e = s->TryReceive()) stream->TrySend(EventFrame(*e), kMaxQueued);
    if (s->Closed()) stream->Close();
  }
};

Error StreamEvents(http::Ctx& c, const Services& s) {
  events::Hub* hub = s.hub;
  const auto* user = c.Locals(accounts::kUserLocal);
  if (!user || !*user || !(*user)->Edges.Tenant) return http::Fail(401, "not authenticated");
  c.Set("Content-Type", "text/event-stream");
  c.Set("Cache-Control", "no-cache");
  c.Set("Connection", "keep-alive");
  c.Set("X-Accel-Buffering", "no");
  auto [sub, unsubscribe] = hub->Subscribe((*user)->Edges.Tenant->ID);
  auto stream = c.StartEventStream();
  stream->Write(": connected\n\n");
  // A failed first flush comes before OnClose is set, so the subscription must be ended by hand
  // here.
  if (stream->Flush()) {
    unsubscribe();
    return Error();
  }
  stream->OnClose(unsubscribe);
  auto pump = std::make_shared<Pump>();
  {
    nq::MutexLock lk(pump->mu);  // not shared yet; the lock keeps the rule simple
    pump->stream = stream;
    pump->sub = sub;
  }
  sub->OnReady([pump] { pump->Drain(); });
  std::weak_ptr<http::EventStream> weak = stream;
  // The timer holds the stream weakly, so pings alone don't keep it alive.
  stream->Every(kPingPeriod, [weak] {
    if (auto st = weak.lock()) st->TrySend(": ping\n\n", kMaxQueued);
  });
  return Error();
}

}  // namespace

void RegisterEvents(http::Router& api, const Services& s) {
  if (s.hub) api.Get("/events/", http::Bind(StreamEvents, s));
}

}  // namespace nq::events
