/*
 * Answers MCP requests over HTTP and holds those whose skill run is unfinished until a worker can
 * answer them. Register builds the dispatcher over the skill bundle and the server over the
 * dispatcher; Handle gives each request to the server and either answers at once or stores a Call
 * with its open stream. The worker added by Start runs PollPending, which polls the stored calls,
 * writes progress and answers, and removes those that are done or whose client has gone. Requests
 * and worker share the list of calls, guarded by mu_.
 */
#include "api/mcp/mcp_routes.h"

#include "aiskills/keyseal.h"
#include "api/ai/ai_routes.h"
#include "api/caller/request.h"
#include "data/gen/user.h"
#include "http/bind.h"
#include "http/errors.h"

#include <nlohmann/json.hpp>

namespace nq::mcp {

namespace amcp = aiskills::mcp;

// The server's reach into the skill runtime.
class Endpoint::BundleDispatcher : public amcp::Dispatcher {
 public:
  // Keeps a reference, so the bundle must outlive the dispatcher.
  explicit BundleDispatcher(const aiskills::RuntimeBundle& b) : b_(b) {}

  Result<std::string> DispatchSkill(const Context& ctx, const std::string& skill, const std::string& tenant_id,
                                    const std::string& user_id, const aiskills::ToolPrincipal& who,
                                    std::shared_ptr<const tavik::llm::ProviderConfig> provider,
                                    const std::string& input) const override {
    return aiskills::DispatchSkill(ctx, b_, tenant_id, user_id, who, skill, input, std::move(provider));
  }
  Result<tavik::runtime::Run> GetRun(const Context& ctx, const std::string& run_id) const override {
    return b_.persist->GetRun(ctx, run_id);
  }
  Result<std::string> InvokeReadTool(const Context& ctx, const std::string& tool, const tavik::tool::RunContext& rc,
                                     const std::string& input) const override {
    auto t = b_.tools->Get(tool);
    if (!t.ok()) return t.error();
    return (*t)->Invoke(ctx, rc, input);
  }
  std::map<std::string, std::string> SkillInputSchemas(const Context& ctx, const std::string& tenant_id,
                                                       const std::vector<std::string>& skills) const override {
    // The map is a best effort: a failed lookup gives an empty one, and a skill whose frontmatter
    // has no usable harness.input_schema is left out without an error.
    std::map<std::string, std::string> out;
    if (!b_.persist) return out;
    auto found = b_.persist->SkillFrontmatters(ctx, tenant_id, skills);
    if (!found.ok()) return out;
    for (const auto& [name, frontmatter] : *found) {
      // With exceptions switched off, text that is not JSON yields a discarded value, which is no
      // object and is skipped.
      auto fm = nlohmann::json::parse(frontmatter, nullptr, false);
      if (!fm.is_object()) continue;
      auto h = fm.find("harness");
      if (h == fm.end() || !h->is_object()) continue;
      auto schema = h->find("input_schema");
      if (schema == h->end() || schema->is_null()) continue;
      out[name] = schema->dump();
    }
    return out;
  }

 private:
  const aiskills::RuntimeBundle& b_;
};

namespace {

// The blank line ends the event. The message must hold no line break, as the text after one would
// lack the data prefix.
std::string Event(const std::string& message) { return "event: message\ndata: " + message + "\n\n"; }

// Frames a slow reader may leave unwritten before the call gives up on it.
constexpr std::size_t kMaxQueued = 64;

Error ServeMCP(http::Ctx& c, Endpoint* const& endpoint) { return endpoint->Handle(c); }

}  // namespace

void Endpoint::Register(http::Router& api, const Services& s) {
  if (!s.skills || !s.db) return;
  services_ = &s;
  // The server is built on *dispatcher_, so the dispatcher comes first. The route is added last,
  // when all that Handle dereferences is set.
  dispatcher_ = std::make_unique<BundleDispatcher>(*s.skills);
  server_ = std::make_unique<amcp::Server>(*dispatcher_);
  api.Post("/mcp", http::Bind(ServeMCP, this));
}

Error Endpoint::Handle(http::Ctx& c) {
  auto caller = api::CallerAndTenant(c);
  if (!caller) return http::Fail(401, "not authenticated");
  const Services& s = *services_;
  const Uuid tenant = caller->tenant->ID;
  const Context& ctx = c.RequestContext();
  amcp::CallContext cc;
  cc.tenant_id = tenant.String();
  cc.user_id = caller->user->ID.String();
  cc.principal = ai::CallerPrincipal(c, *caller->user, tenant);
  // Read (and the key opened) only for a tool call.
  cc.resolve_provider = [&s, &ctx, tenant]() -> std::shared_ptr<const tavik::llm::ProviderConfig> {
    auto cfg = aiskills::ResolveProviderConfig(ctx, *s.db, *s.skills->sealer, s.skills->nq_credential, tenant);
    // A configuration that cannot be resolved becomes a null provider; the reason is not passed
    // on.
    if (!cfg.ok()) return nullptr;
    return std::make_shared<const tavik::llm::ProviderConfig>(std::move(*cfg));
  };

  const bool events = c.Get("Accept").find("text/event-stream") != std::string_view::npos;
  amcp::Outcome o = server_->Handle(ctx, c.Body(), cc, events);
  if (!events) {
    if (!o.answer && !o.pending) return c.SendStatus(202);
    if (o.answer) {
      c.Set("Content-Type", "application/json");
      c.Status(200);
      return c.SendString(std::move(*o.answer));
    }
    // The answer follows once the run ends; the document is sent as it is written.
    auto stream = c.StartEventStream();
    c.Set("Content-Type", "application/json");
    Add(std::make_shared<Call>(Call{std::move(*o.pending), std::move(stream), false}));
    return Error();
  }
  c.Set("Cache-Control", "no-cache");
  c.Set("Connection", "keep-alive");
  std::string events_now;
  for (const auto& p : o.progress) events_now += Event(p);
  if (!o.pending) {
    // Everything is known: the whole stream in one answer.
    if (o.answer) events_now += Event(*o.answer);
    c.Set("Content-Type", "text/event-stream");
    c.Status(200);
    return c.SendString(std::move(events_now));
  }
  auto stream = c.StartEventStream();
  stream->Write(events_now);
  if (!events_now.empty() && stream->Flush()) return Error();  // the client has gone: nothing to poll for
  Add(std::make_shared<Call>(Call{std::move(*o.pending), std::move(stream), true}));
  return Error();
}

void Endpoint::Add(std::shared_ptr<Call> call) {
  MutexLock lk(mu_);
  calls_.push_back(std::move(call));
}

size_t Endpoint::Pending() const {
  MutexLock lk(mu_);
  return calls_.size();
}

void Endpoint::Start(scheduler::Scheduler& workers) {
  scheduler::Worker w;
  w.name = "mcp skill calls";
  w.period = amcp::kPollPeriod;
  worker_ = workers.Add(w, [this](const Context& ctx) { PollPending(ctx); });
}

void Endpoint::PollPending(const Context& ctx) {
  std::vector<std::shared_ptr<Call>> calls;
  {
    MutexLock lk(mu_);
    // The shared pointers are copied under the lock and polled outside it, so a slow poll does not
    // hold up Add, and each Call stays alive for this pass. A Call's own fields are changed
    // without the lock, so two passes must not overlap.
    calls.assign(calls_.begin(), calls_.end());
  }
  std::vector<Call*> finished;
  for (const auto& call : calls) {
    // A client that has gone (or stopped reading) ends the wait; the run goes on.
    if (call->stream->Closed()) {
      finished.push_back(call.get());
      continue;
    }
    amcp::Outcome o = server_->Poll(ctx, call->call, call->events);
    bool ok = true;
    if (call->events) {
      // After the first frame that cannot be queued ok stays false and the rest are not sent; the
      // call is then closed below.
      for (const auto& p : o.progress) ok = ok && call->stream->TrySend(Event(p), kMaxQueued);
      if (ok && o.answer) ok = call->stream->TrySend(Event(*o.answer), kMaxQueued);
    } else if (o.answer) {
      // A plain JSON client gets the one document, so progress is not sent to it.
      call->stream->Write(*o.answer);
      ok = !call->stream->Flush();
    }
    // Waits on only if the run is unfinished and the client still takes data; the new pending
    // state replaces the old for the next poll.
    if (o.pending && ok) {
      call->call = std::move(*o.pending);
      continue;
    }
    call->stream->Close();
    finished.push_back(call.get());
  }
  if (finished.empty()) return;
  MutexLock lk(mu_);
  // Removal goes by address, so calls added since the copy was made stay in the list.
  calls_.remove_if([&](const std::shared_ptr<Call>& c) {
    return std::find(finished.begin(), finished.end(), c.get()) != finished.end();
  });
}

}  // namespace nq::mcp
