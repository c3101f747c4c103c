// The MCP server: one JSON-RPC 2.0 message and its caller in, the answer out
// (nothing for a notification). It offers the read-only graph query and seven
// skills as tools, and three prompts. It knows no transport and holds no state.
//
// A skill call dispatches a run and looks at it at once; a run still going is
// handed back as a PendingCall that the transport polls (Poll) every 500 ms
// until it ends or 150 s have passed, so no thread waits on a run.
#pragma once

#include "aiskills/bundle.h"
#include "core/context.h"
#include "core/error.h"
#include "tavik/llm.h"
#include "tavik/runtime.h"
#include "tavik/tool.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::aiskills::mcp {

inline constexpr std::chrono::milliseconds kPollPeriod{500};
inline constexpr std::chrono::seconds kCallTimeout{150};

// The caller of one message.
struct CallContext {
  std::string tenant_id;  // lower-case UUID text
  std::string user_id;
  ToolPrincipal principal;
  std::shared_ptr<const tavik::llm::ProviderConfig> provider;  // null: no usable AI provider
  // Resolves `provider` when a message needs it (a tool call) and it is not
  // set; null: none.
  std::function<std::shared_ptr<const tavik::llm::ProviderConfig>()> resolve_provider;
};

// What the server reaches of the rest of the system.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual Result<std::string> DispatchSkill(const Context& ctx, const std::string& skill, const std::string& tenant_id,
                                            const std::string& user_id, const ToolPrincipal& who,
                                            std::shared_ptr<const tavik::llm::ProviderConfig> provider,
                                            const std::string& input) const = 0;
  virtual Result<tavik::runtime::Run> GetRun(const Context& ctx, const std::string& run_id) const = 0;
  virtual Result<std::string> InvokeReadTool(const Context& ctx, const std::string& tool,
                                             const tavik::tool::RunContext& rc, const std::string& input) const = 0;
  // The declared input schema (JSON text) of each named skill that declares
  // one, looked up together; a skill without one is absent.
  virtual std::map<std::string, std::string> SkillInputSchemas(const Context& ctx, const std::string& tenant_id,
                                                               const std::vector<std::string>& skills) const = 0;
};

// A skill call whose run had not ended at its first look.
struct PendingCall {
  std::string id;              // the request's id, JSON text
  std::string run_id;
  std::string progress_token;  // JSON text; empty: no progress notifications
  std::chrono::steady_clock::time_point deadline;
  int progress = 0;            // notifications sent
};

// The outcome of a message or of one poll: progress notifications to send
// first (streaming only), then either the answer, or a call still pending.
// Neither: a notification, answered with nothing.
struct Outcome {
  std::vector<std::string> progress;
  std::optional<std::string> answer;
  std::optional<PendingCall> pending;
};

class Server {
 public:
  explicit Server(const Dispatcher& d) : d_(d) {}

  // `streaming`: the answer goes out as events, so a skill call with a
  // progress token reports each look at its run.
  Outcome Handle(const Context& ctx, std::string_view message, const CallContext& cc, bool streaming) const;
  // One look at a pending call; `streaming` as for Handle. A cancelled
  // context answers "request cancelled".
  Outcome Poll(const Context& ctx, PendingCall& call, bool streaming) const;

 private:
  const Dispatcher& d_;
};

// The eight tool names in table order; whether one is the read tool.
const std::vector<std::string>& ToolNames();

}  // namespace nq::aiskills::mcp
