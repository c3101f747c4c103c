/*
 * Runs WebAssembly enrichment modules, which do no fetching of their own here: the module
 * describes a request, the host performs it, and the module reads the response. RunWasmEnrichment
 * holds that exchange and works on a module already loaded. The adapter and TestWASMModule both
 * load, run and close around it, so a test takes the same path as a real run. ReportWasmMemory
 * turns the memory figures handed to the adapter's callback into a log line and a Sentry message.
 */
#include "enrichment/wasm_source.h"

#include "core/kvlog.h"
#include "core/sentry.h"
#include "plugin/wasm.h"

namespace nq::enrichment {
namespace {

using nlohmann::json;

// A missing key and a value that is not text both read as "", so a module's malformed field acts
// like an absent one.
std::string TextOf(const json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class WasmEnrichAdapter : public PluginSource {
 public:
  WasmEnrichAdapter(std::string name, std::set<std::string> supports, std::string module, std::string secret,
                    std::string endpoint, const SourceSettings& settings)
      : PluginSource(std::move(name), std::move(supports), std::move(secret), std::move(endpoint), settings),
        module_(std::move(module)) {}

  nq::Result<SourceResult> Enrich(const Context& ctx, const std::string& value, const IOCKind& kind) const override {
    plugin::Options opts;
    // The stop shared through the settings reaches this module as well, so ending plug-in runs
    // covers it.
    opts.stop = settings_.stop;
    const std::string name = name_;
    opts.memory_report = [name](uint64_t size, uint64_t limit) { ReportWasmMemory(name, size, limit); };
    auto p = plugin::LoadWasm(module_, opts, settings_.wasm);
    if (!p.ok()) return Wrap(p.error(), "loading wasm plugin " + Quote(name_) + ": ");
    plugin::GuardedFetcher fetcher = PluginFetcher(secret_, endpoint_, settings_);
    auto r = RunWasmEnrichment(ctx, *p.value(), fetcher, name_, value, kind);
    // The result is returned only after the close, whether the exchange succeeded or failed.
    p.value()->Close();
    return r;
  }

 private:
  const std::string module_;
};

}  // namespace

std::unique_ptr<Adapter> NewWasmEnrichAdapter(std::string name, std::set<std::string> supports, std::string module,
                                              std::string secret, std::string endpoint,
                                              const SourceSettings& settings) {
  return std::make_unique<WasmEnrichAdapter>(std::move(name), std::move(supports), std::move(module),
                                             std::move(secret), std::move(endpoint), settings);
}

// Both calls go to the same loaded module, "request" strictly before "parse". An error in either
// ends the run, while a failed fetch does not. The name serves for error texts and the answer
// only.
nq::Result<SourceResult> RunWasmEnrichment(const Context& ctx, const plugin::Plugin& p,
                                           const plugin::GuardedFetcher& fetcher, const std::string& name,
                                           const std::string& value, const IOCKind& kind) {
  const json in = plugin::EnrichInput{value, kind}.ToMap();
  auto req = p.Invoke(ctx, "request", in);
  if (!req.ok()) return Wrap(req.error(), "plugin " + Quote(name) + " request: ");
  int status = 0;
  std::string body;
  const std::string url = TextOf(req.value(), "url");
  // A module that needs no network leaves the URL out; "parse" is still called, with status 0 and
  // an empty body.
  if (!url.empty()) {
    plugin::HTTPRequest hr;
    hr.url = url;
    hr.method = TextOf(req.value(), "method");
    hr.body = TextOf(req.value(), "body");
    if (auto h = req.value().find("headers"); h != req.value().end() && h->is_object()) {
      // A header whose value is not text is sent with an empty value instead of being dropped.
      for (auto it = h->begin(); it != h->end(); ++it) hr.headers[it.key()] = it->is_string() ? it->get<std::string>() : "";
    }
    // A failed fetch is the module's to read: status 0 and an empty body.
    if (auto got = fetcher.Fetch(hr); got.ok()) {
      status = got.value().status;
      body = std::move(got.value().body);
    }
  }
  // "parse" gets the input of "request" again plus the response, so the module need not remember
  // the indicator between the calls. A 200 with body "x" arrives as {"status": 200, "body": "x"}
  // under "response".
  json parse_in = in;
  parse_in["response"] = json{{"status", status}, {"body", body}};
  auto ans = p.Invoke(ctx, "parse", parse_in);
  if (!ans.ok()) return Wrap(ans.error(), "plugin " + Quote(name) + " parse: ");
  // As on the Lua path: a source that says it failed is never a success.
  // No "$ENDPOINT" is replaced on this path.
  return ReadPluginAnswer(name, "", plugin::EnrichOutputFromMap(ans.value()), fetcher);
}

// Works on module bytes passed in directly, without a database row, a throttle turn or a memory
// report. Errors from the exchange carry the plug-in name "test".
nq::Result<nlohmann::ordered_json> TestWASMModule(const Context& ctx, const std::string& module,
                                                  const std::string& secret, const std::string& value,
                                                  const std::string& kind, const SourceSettings& settings) {
  plugin::Options opts;
  opts.stop = settings.stop;
  auto p = plugin::LoadWasm(module, opts, settings.wasm);
  if (!p.ok()) return p.error();
  // No endpoint is given, and Lan::kNever is passed explicitly where the adapter uses the default.
  plugin::GuardedFetcher fetcher = PluginFetcher(secret, "", settings, Lan::kNever);
  auto r = RunWasmEnrichment(ctx, *p.value(), fetcher, "test", value, kind);
  p.value()->Close();
  if (!r.ok()) return r.error();
  return nlohmann::ordered_json{{"summary", r.value().summary},
                                {"malicious", r.value().malicious},
                                {"data", r.value().data.is_object() ? r.value().data : json()}};
}

void ReportWasmMemory(const std::string& source, uint64_t size, uint64_t limit) {
  // Without a limit there is no percentage, and the division below would be by zero.
  if (limit == 0) return;
  // Integer division rounds down: 51 of 64 MiB is 79 and stays silent, 52 of 64 is 81 and is
  // reported.
  const uint64_t pct = size * 100 / limit;
  if (pct < 80) return;
  const uint64_t used_mib = size >> 20, limit_mib = limit >> 20;
  kvlog::Warn("wasm plugin high memory", {{"plugin", source},
                                          {"pct", std::to_string(pct)},
                                          {"used_mib", std::to_string(used_mib)},
                                          {"limit_mib", std::to_string(limit_mib)}});
  // The log line is a warning at every level, but the Sentry message becomes an error once the
  // limit is reached, at 64 of 64 MiB for instance.
  sentry::CaptureMessage(pct < 100 ? "warning" : "error",
                         "WASM plugin " + Quote(source) + " memory at " + std::to_string(pct) + "% of limit (" +
                             std::to_string(used_mib) + "/" + std::to_string(limit_mib) + " MiB)",
                         {{"lang", "wasm"}, {"plugin", source}, {"memory_pct", std::to_string(pct)}});
}

}  // namespace nq::enrichment
