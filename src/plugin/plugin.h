// Plug-ins: small programs the server runs on request (enrichment, sample
// submission). A plug-in is loaded from its source and invoked by operation
// name with an object of arguments; it answers an object. Values between the
// host and a plug-in are JSON values (null, booleans, numbers, texts, lists,
// objects).
//
// The Lua host builds a fresh interpreter for every call, so nothing survives
// from one call to the next, and bounds each call: a deadline (20 s unless
// the options say otherwise), cancellation through the caller's context, an
// allocation ceiling, an optional instruction ceiling and the interpreter's stack
// limits. Scripts reach the outside only through the host's fetcher. A stop
// cannot be caught: once a call is stopped, every protected call inside it
// gives the stop on, and no script code runs with the count hook off.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nq::plugin {

using Value = nlohmann::json;  // an object is the args and the answer of a call

class HTTPFetcher;

struct Host {
  // Receives the plug-in's log lines ("plugin: <text>"); none drops them.
  std::function<void(const std::string& line)> logf;
  // Gives scripts `http_fetch`; none: the global is absent.
  const HTTPFetcher* fetch = nullptr;
};

// Ends the runs of every plug-in loaded with it (the server's shutdown): a
// run in progress stops at its next check of its bounds, with
// kStoppedText, and a run started afterwards fails at once.
class RunStop {
 public:
  RunStop() : RunStop(WithCancel(Context::Background())) {}
  void Stop() {
    stopped_.store(true, std::memory_order_release);
    cancel_();
  }
  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Cancelled by Stop: a host service in progress (a fetch) ends with it.
  const Context& context() const { return ctx_; }

 private:
  explicit RunStop(std::pair<Context, std::function<void()>> c) : ctx_(std::move(c.first)), cancel_(std::move(c.second)) {}
  std::atomic<bool> stopped_{false};
  Context ctx_;
  std::function<void()> cancel_;
};

inline constexpr std::string_view kStoppedText = "plugin runs stopped: the server is shutting down";

struct Options {
  std::chrono::milliseconds timeout{0};  // zero or less: 20 s
  const Host* host = nullptr;
  const RunStop* stop = nullptr;  // none: only the context and the limits end a run
  // Lua only: the bytes one call may allocate, and the instructions it may
  // run (zero: no ceiling; the deadline bounds a call's time).
  size_t memory_limit_bytes = size_t{64} << 20;
  uint64_t instruction_limit = 0;
  // WebAssembly only: the memory limit in 64 KiB pages (zero: 1024), and a
  // report of the memory's size and the limit in bytes after every run.
  uint32_t memory_limit_pages = 0;
  std::function<void(uint64_t size_bytes, uint64_t limit_bytes)> memory_report;

  std::chrono::milliseconds Timeout() const {
    return timeout.count() <= 0 ? std::chrono::milliseconds(20000) : timeout;
  }
};

inline constexpr std::string_view kKindEnrichment = "enrichment";

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual void Close() {}
  // Runs the operation `op` with `args` (an object); answers an object.
  virtual Result<Value> Invoke(const Context& ctx, const std::string& op, const Value& args) const = 0;
};

// A Lua plug-in of `source`. Nothing is parsed or run here; an empty source
// fails with "empty plugin source".
Result<std::unique_ptr<Plugin>> LoadLua(std::string source, Options opts);

// Parses `source` as the chunk "plugin" without running it: the parser's
// error, or none. Precompiled chunks are refused.
Error ValidateLua(std::string_view source);

struct EnrichInput {
  std::string value;
  std::string kind;
  Value ToMap() const { return Value{{"value", value}, {"kind", kind}}; }
};

struct SubmitInput {
  std::string value, kind, sha256, filename;
  Value ToMap() const { return Value{{"value", value}, {"kind", kind}, {"sha256", sha256}, {"filename", filename}}; }
};

struct PluginNetworkIndicator {
  std::string value;
  std::string kind;
};

struct EnrichOutput {
  std::string summary;
  bool malicious = false;
  bool suspicious = false;
  Value data;  // an object, or null
  std::string error;
  std::vector<PluginNetworkIndicator> network_indicators;
};

struct SubmitRequest {
  std::string url, method;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> fields;
  std::string file_field, wrap;
};

// Each key is read only when it has the expected type.
EnrichOutput EnrichOutputFromMap(const Value& m);
SubmitRequest SubmitRequestFromMap(const Value& m);

}  // namespace nq::plugin
