// POST /mcp: the MCP server on the HTTP API, answered as one JSON document or
// as server-sent events (when the client accepts text/event-stream). A skill
// call whose run is still going keeps its answer open without a thread: the
// endpoint's one poll worker looks at every such run every 500 ms and writes
// progress and the outcome as they come.
#pragma once

#include "aiskills/mcp.h"
#include "core/mutex.h"
#include "core/scheduler.h"
#include "core/services.h"
#include "http/app.h"

#include <list>
#include <memory>

namespace nq::mcp {

class Endpoint {
 public:
  Endpoint() = default;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Registers POST /mcp when the services carry the skill runtime.
  void Register(http::Router& api, const Services& s);
  // POST /mcp.
  Error Handle(http::Ctx& c);
  // Adds the poll worker of pending skill calls.
  void Start(scheduler::Scheduler& workers);
  // One pass over the pending calls (the poll worker's).
  void PollPending(const Context& ctx) EXCLUDES(mu_);
  // Skill calls waiting for their run.
  size_t Pending() const EXCLUDES(mu_);

 private:
  class BundleDispatcher;
  struct Call {
    aiskills::mcp::PendingCall call;
    std::shared_ptr<http::EventStream> stream;
    bool events = false;  // server-sent events, else one JSON document
  };
  void Add(std::shared_ptr<Call> call) EXCLUDES(mu_);

  const Services* services_ = nullptr;
  std::unique_ptr<BundleDispatcher> dispatcher_;
  std::unique_ptr<aiskills::mcp::Server> server_;
  std::shared_ptr<scheduler::Scheduler::Handle> worker_;
  mutable Mutex mu_;
  std::list<std::shared_ptr<Call>> calls_ GUARDED_BY(mu_);
};

}  // namespace nq::mcp
