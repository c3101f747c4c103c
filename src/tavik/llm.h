// The toolkit's only seam to language models: the records that pass through a
// provider, a tenant's provider settings, the provider interface, the error
// that wraps a failed call, and the registry the host fills at start-up.
//
// ProviderConfig has no JSON or text form on purpose: it carries the API key
// in the clear, which must never reach a log, an error, an event or a record.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::tavik::llm {

using Role = std::string;       // "system", "user", "assistant", "tool"
using ModelClass = std::string;  // "fast", "balanced", "best", "vision"

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // one JSON object, exactly as the model wrote it
};

struct ToolCall {
  std::string id;
  std::string type;  // "function"
  ToolCallFunction function;
};

struct Message {
  Role role;
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::string tool_call_id;
  std::string name;
  std::vector<std::string> images;  // carried, never sent
};

struct ToolDef {
  std::string name;
  std::string description;
  std::string schema;  // raw JSON; empty: none
};

struct ProviderConfig {
  std::string provider;
  std::string api_key;
  std::string base_url;
  std::map<ModelClass, std::string> model_map;
  std::map<std::string, std::string> extras;
};

// The extras key under which the hosted nq provider finds its bearer credential.
inline constexpr std::string_view kServiceCredential = "service_credential";

struct ChatRequest {
  std::vector<Message> messages;
  std::string model_id;
  std::string schema;  // raw JSON; empty: free text
  std::vector<ToolDef> tools;
  std::string tool_choice;
  int64_t max_tokens = 0;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::vector<std::string> stop;
  bool disable_thinking = false;
  const ProviderConfig* config = nullptr;  // not owned
};

struct Usage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
};

struct ChatResponse {
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::string model;
  int http_status = 0;
  int64_t latency_ms = 0;
  std::optional<Usage> usage;
  double tokens_per_second = 0;
};

struct StreamDelta {
  std::string content;
  std::string finish_reason;
};

using StreamCallback = std::function<void(const StreamDelta&)>;

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<ChatResponse> Chat(const Context& ctx, const ChatRequest& req) const = 0;
  virtual std::string Name() const = 0;
  // `on_delta` may be empty.
  virtual Result<ChatResponse> StreamChat(const Context& ctx, const ChatRequest& req,
                                          const StreamCallback& on_delta) const = 0;
};

// A failed provider call with what is known about it. Unwrap gives the cause.
class ProviderError : public ErrorBase {
 public:
  ProviderError(std::string provider, std::string model_id, ModelClass cls, int http_status, Error err)
      : provider(std::move(provider)),
        model_id(std::move(model_id)),
        model_class(std::move(cls)),
        http_status(http_status),
        err(std::move(err)) {}
  std::string Message() const override;
  Error Unwrap() const override { return err; }
  ErrorKind Kind() const override { return ErrorKind::kNone; }

  std::string provider;
  std::string model_id;
  ModelClass model_class;
  int http_status = 0;
  Error err;
};

// A ProviderError over `cause`; the status is that of the first ProviderError
// in the cause's chain, else 0.
Error WrapProviderError(std::string provider, std::string model_id, ModelClass cls, Error cause);
// A provider's own failure with the HTTP status of its answer.
Error StatusError(int http_status, std::string text);

bool ValidClass(std::string_view cls);
const std::vector<ModelClass>& ValidClasses();

// The model id for `cls` under `cfg` (which may be null).
Result<std::string> Resolve(const ProviderConfig* cfg, std::string_view cls);

class Registry {
 public:
  // Throws std::logic_error for a name already present (a wiring fault).
  void Register(std::shared_ptr<const Provider> p) EXCLUDES(mu_);
  Result<std::shared_ptr<const Provider>> Get(std::string_view name) const EXCLUDES(mu_);
  // Every provider, by name in byte order.
  std::vector<std::shared_ptr<const Provider>> List() const EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  std::map<std::string, std::shared_ptr<const Provider>, std::less<>> providers_ GUARDED_BY(mu_);
};

// "[a b c]": a list as the toolkit's messages print it.
std::string ListText(const std::vector<std::string>& items);

}  // namespace nq::tavik::llm
