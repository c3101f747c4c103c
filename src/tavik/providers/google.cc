// The Google Gemini client: the model is part of the address, and an output
// schema goes into the generation settings.
#include "core/json.h"
#include "tavik/providers/chat_completions.h"
#include "tavik/providers/providers.h"

namespace nq::tavik::providers {

namespace google_client {

using chat_completions::Raw;
using OJ = nlohmann::ordered_json;

// Tool output as a JSON value: an object stays as it is, anything else is
// wrapped as {"result": output}.
OJ WrapToolResult(const std::string& output) {
  // Only text that starts like an object is worth parsing. The output 42 becomes {"result": "42"},
  // still a string, and a broken object such as {oops is wrapped the same way.
  size_t b = output.find_first_not_of(" \t\r\n");
  if (b != std::string::npos && output[b] == '{') {
    OJ v = ParseJsonLimited<OJ>(output, false);
    if (!v.is_discarded() && v.is_object()) return v;
  }
  return OJ{{"result", output}};
}

// What ReadParts gathers. A stream uses one instance for all its events, so text and calls grow
// from event to event.
struct Collected {
  std::string text;
  std::vector<llm::ToolCall> calls;
  std::string finish_reason;
};

// The parts of a candidate; call ids count from `first_id` by position among
// the parts (buffered) or among the calls (streamed).
void ReadParts(const OJ& candidate, bool by_position, Collected& out, const llm::StreamCallback* cb) {
  auto content = candidate.find("content");
  if (content == candidate.end() || !content->is_object()) return;
  auto parts = content->find("parts");
  if (parts == content->end() || !parts->is_array()) return;
  for (size_t i = 0; i < parts->size(); ++i) {
    const OJ& p = (*parts)[i];
    if (!p.is_object()) continue;
    if (auto fc = p.find("functionCall"); fc != p.end() && fc->is_object()) {
      // Missing or null arguments become an empty object, so the call's argument text is never
      // empty for want of them.
      std::string args = fc->contains("args") && !(*fc)["args"].is_null() ? DumpJsonAsIs((*fc)["args"]) : "{}";
      // With a text part followed by a call, the buffered id is call_1 and the streamed one
      // call_0. A stream can't use the position, because it starts again at 0 in each event and
      // ids would repeat.
      size_t id = by_position ? i : out.calls.size();
      out.calls.push_back(llm::ToolCall{"call_" + std::to_string(id), "function", {fc->value("name", ""), args}});
      continue;
    }
    std::string t = p.contains("text") && p["text"].is_string() ? p["text"].get<std::string>() : "";
    if (t.empty()) continue;
    out.text += t;
    // The pointer is null for buffered answers, and the function behind it may itself be empty, so
    // both are tested.
    if (cb && *cb) (*cb)(llm::StreamDelta{t, ""});
  }
}

// No usage object gives nullopt rather than zeros, which lets the stream handler keep the counts
// of an earlier event. A count missing inside the object reads as 0.
std::optional<llm::Usage> UsageOf(const OJ& v) {
  auto u = v.find("usageMetadata");
  if (u == v.end() || !u->is_object()) return std::nullopt;
  return llm::Usage{u->value("promptTokenCount", int64_t{0}), u->value("candidatesTokenCount", int64_t{0}),
                    u->value("totalTokenCount", int64_t{0})};
}

// Turns chat requests into Gemini calls. Chat and StreamChat both start with Prepare, which picks
// the configuration and builds the body, and both can end in ParseBuffered. The methods are const
// and keep their working state in locals, so nothing carries over from one call to the next.
class Gemini : public llm::Provider {
 public:
  // Filling in the default here means BaseURL has a fallback address to return when a
  // configuration names none.
  explicit Gemini(ClientOptions o) : o_(std::move(o)) {
    if (o_.default_base_url.empty()) o_.default_base_url = kGoogleBaseURL;
  }
  std::string Name() const override { return "google"; }

  Result<llm::ChatResponse> Chat(const Context& ctx, const llm::ChatRequest& req) const override {
    const llm::ProviderConfig* cfg = nullptr;
    // Prepare also sets cfg, which is still null before this call and is needed below for the
    // address and the headers.
    auto body = Prepare(req, cfg);
    if (!body) return body.error();
    std::string url = fmt::format("{}/v1beta/models/{}:generateContent", BaseURL(cfg->base_url, o_.default_base_url),
                                  req.model_id);
    auto got = PostBuffered(ctx, *o_.http, "google", std::move(url), Headers(*cfg, false), std::move(*body));
    if (!got) return got.error();
    return ParseBuffered(got->body, req.model_id, got->status, got->latency_ms);
  }

  Result<llm::ChatResponse> StreamChat(const Context& ctx, const llm::ChatRequest& req,
                                       const llm::StreamCallback& cb) const override {
    const llm::ProviderConfig* cfg = nullptr;
    auto body = Prepare(req, cfg);
    if (!body) return body.error();
    std::string url = fmt::format("{}/v1beta/models/{}:streamGenerateContent?alt=sse",
                                  BaseURL(cfg->base_url, o_.default_base_url), req.model_id);
    // Post does not check the address itself, unlike PostBuffered, so it is done here with the
    // same error prefix.
    if (Error e = CheckURL(url)) return Wrap(e, "google: build request: ");
    Collected col;
    std::optional<llm::Usage> usage;
    Error failed;
    Exchange ex = Post(ctx, *o_.http, url, Headers(*cfg, true), std::move(*body), [&](std::string_view line) {
      std::string_view payload;
      // Returning true skips the line and keeps reading. Blank lines, other event fields and
      // payloads that are not JSON objects are all passed over this way.
      if (!DataPayload(line, payload) || payload.empty() || payload == "[DONE]") return true;
      OJ v = ParseJsonLimited<OJ>(payload, false);
      if (v.is_discarded() || !v.is_object()) return true;
      if (auto e = v.find("error"); e != v.end() && e->is_object()) {
        // Returning false makes Post end without an error of its own, so the message has to be
        // kept in failed and looked at after the exchange.
        failed = Errorf(ErrorKind::kUnavailable, "google stream error: {}", e->value("message", ""));
        return false;
      }
      // The latest counts replace earlier ones; they are not added up.
      if (auto u = UsageOf(v)) usage = u;
      if (auto c = v.find("candidates"); c != v.end() && c->is_array() && !c->empty() && (*c)[0].is_object()) {
        ReadParts((*c)[0], false, col, &cb);
        // An event without a finish reason must not wipe one that came before.
        if (std::string fr = (*c)[0].value("finishReason", ""); !fr.empty()) col.finish_reason = fr;
      }
      return true;
    });
    if (ex.send_error) return Wrap(ex.send_error, "google: ");
    // The status is tested before read_error, so an error answer whose body broke off is still
    // reported with its status and whatever text arrived.
    if (ex.status >= 400) {
      return llm::StatusError(ex.status, fmt::format("google {}: {}", ex.status, Cut(ex.body, 500)));
    }
    if (!ex.event_stream) {
      auto got = ParseBuffered(ex.body, req.model_id, ex.status, MillisSince(ex.start));
      if (got && cb && !got->content.empty()) {
        cb(llm::StreamDelta{got->content, ""});
        cb(llm::StreamDelta{"", "stop"});
      }
      return got;
    }
    if (failed) return failed;
    if (ex.read_error) return Wrap(ex.read_error, "google: read stream: ");
    // The closing delta goes out before the test for an empty answer, so a callback can receive it
    // and the call still return an error.
    if (cb) cb(llm::StreamDelta{"", col.finish_reason});
    llm::ChatResponse r;
    r.model = req.model_id;
    r.content = std::move(col.text);
    r.tool_calls = std::move(col.calls);
    r.http_status = ex.status;
    r.latency_ms = MillisSince(ex.start);
    r.usage = usage;
    if (usage) r.tokens_per_second = TokensPerSecond(usage->completion_tokens, r.latency_ms);
    // A finish reason or token counts alone do not make an answer.
    if (r.content.empty() && r.tool_calls.empty()) {
      return NewError(ErrorKind::kUnavailable, "google: empty response (no text or tool calls)");
    }
    return r;
  }

 private:
  // Fails before anything is sent. On success cfg points either into the request or at this
  // object's default, so it must not outlive them.
  Result<std::string> Prepare(const llm::ChatRequest& req, const llm::ProviderConfig*& cfg) const {
    cfg = ConfigOf(req, o_);
    if (cfg->api_key.empty()) return NewError(ErrorKind::kInvalidInput, "google: missing API key in ProviderConfig");
    // The search finds nothing both for an empty id and for one made only of white space, so one
    // test refuses both.
    if (req.model_id.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
      return NewError(ErrorKind::kInvalidInput,
                      "google: ChatRequest.ModelID is required (Gemini embeds the model in the URL path)");
    }
    return Build(req);
  }

  static net::HeaderList Headers(const llm::ProviderConfig& cfg, bool stream) {
    net::HeaderList h{{"Content-Type", "application/json"}, {"x-goog-api-key", cfg.api_key}};
    if (stream) h.emplace_back("Accept", "text/event-stream");
    return h;
  }

  // Maps the messages onto Gemini's layout. System messages leave the conversation and are joined
  // into one instruction, so "A" and "B" become "A", a blank line, "B". The assistant's turns are
  // sent under the role "model". Arguments or schemas that Raw can't turn into JSON end the build
  // with an error.
  static Result<std::string> Build(const llm::ChatRequest& req) {
    auto fail = [](const Error& e) { return Wrap(e, "google: marshal request: "); };
    std::string system;
    OJ contents = OJ::array();
    for (const auto& m : req.messages) {
      if (m.role == "system") {
        if (m.content.empty()) continue;
        if (!system.empty()) system += "\n\n";
        system += m.content;
      } else if (m.role == "user") {
        OJ part = OJ::object();
        if (!m.content.empty()) part["text"] = m.content;
        contents.push_back(OJ{{"role", "user"}, {"parts", OJ::array({part})}});
      } else if (m.role == "assistant") {
        OJ parts = OJ::array();
        if (!m.content.empty()) parts.push_back(OJ{{"text", m.content}});
        for (const auto& tc : m.tool_calls) {
          OJ call;
          call["name"] = tc.function.name;
          // The arguments are held as text but sent as a JSON value; empty text stands for a call
          // without arguments.
          auto args = Raw(tc.function.arguments.empty() ? "{}" : tc.function.arguments);
          if (!args) return fail(args.error());
          call["args"] = std::move(*args);
          parts.push_back(OJ{{"functionCall", std::move(call)}});
        }
        contents.push_back(OJ{{"role", "model"}, {"parts", std::move(parts)}});
      } else if (m.role == "tool") {
        // Tool results go back as a user turn, and WrapToolResult makes sure the response is an
        // object.
        OJ resp;
        resp["name"] = m.name;
        resp["response"] = WrapToolResult(m.content);
        contents.push_back(OJ{{"role", "user"}, {"parts", OJ::array({OJ{{"functionResponse", std::move(resp)}}})}});
      }
    }
    OJ b;
    b["contents"] = std::move(contents);
    if (!system.empty()) b["systemInstruction"] = OJ{{"parts", OJ::array({OJ{{"text", system}}})}};
    if (!req.tools.empty()) {
      OJ decls = OJ::array();
      for (const auto& td : req.tools) {
        // A tool without a schema is declared as taking an object with no properties.
        auto params = Raw(td.schema.empty() ? R"({"type":"object","properties":{}})" : td.schema);
        if (!params) return fail(params.error());
        OJ d;
        d["name"] = td.name;
        if (!td.description.empty()) d["description"] = td.description;
        d["parameters"] = std::move(*params);
        decls.push_back(std::move(d));
      }
      b["tools"] = OJ::array({OJ{{"functionDeclarations", std::move(decls)}}});
      // Empty or "auto" leaves the choice to the model, and "required" forces some call. A tool
      // name such as "lookup" gives mode ANY with "lookup" as the only allowed function.
      const std::string& c = req.tool_choice;
      OJ fcc;
      if (c.empty() || c == "auto") {
        fcc["mode"] = "AUTO";
      } else if (c == "required") {
        fcc["mode"] = "ANY";
      } else {
        fcc["mode"] = "ANY";
        fcc["allowedFunctionNames"] = OJ::array({c});
      }
      b["toolConfig"] = OJ{{"functionCallingConfig", std::move(fcc)}};
    }
    OJ gen = OJ::object();
    // The test is for presence, not value, so a temperature of 0 is still sent. For max_tokens, 0
    // means no limit is sent.
    if (req.temperature) gen["temperature"] = *req.temperature;
    if (req.top_p) gen["topP"] = *req.top_p;
    if (!req.stop.empty()) gen["stopSequences"] = req.stop;
    if (req.max_tokens > 0) gen["maxOutputTokens"] = req.max_tokens;
    if (!req.schema.empty()) {
      auto schema = Raw(req.schema);
      if (!schema) return fail(schema.error());
      gen["responseMimeType"] = "application/json";
      gen["responseSchema"] = std::move(*schema);
    }
    // The settings are left out altogether when the request sets none of them.
    if (!gen.empty()) b["generationConfig"] = std::move(gen);
    return DumpJson(b);
  }

  // Reads a whole answer, for Chat and for a streamed call that was answered with plain JSON.
  // Parser exceptions are caught here and returned as errors that quote up to 200 bytes of the
  // body.
  static Result<llm::ChatResponse> ParseBuffered(std::string_view body, const std::string& model, int status,
                                                 int64_t latency) {
    OJ v;
    try {
      v = ParseJsonLimited<OJ>(body);
    } catch (const nlohmann::json::exception& e) {
      return Errorf(ErrorKind::kUnavailable, "google: decode response: {} (body: {})", e.what(), Cut(body, 200));
    }
    // Valid JSON such as [] or 3 gets this far; the lookups below need an object.
    if (!v.is_object()) {
      return Errorf(ErrorKind::kUnavailable, "google: decode response: cannot unmarshal into the answer (body: {})",
                    Cut(body, 200));
    }
    // Callers have already dealt with statuses of 400 and up, so this catches an error object sent
    // under a lower status.
    if (auto e = v.find("error"); e != v.end() && e->is_object()) {
      return llm::StatusError(status, "google error: " + e->value("message", ""));
    }
    auto c = v.find("candidates");
    if (c == v.end() || !c->is_array() || c->empty()) {
      return NewError(ErrorKind::kUnavailable, "google: empty response (no candidates)");
    }
    llm::ChatResponse r;
    r.model = model;
    r.http_status = status;
    r.latency_ms = latency;
    r.usage = UsageOf(v);
    if (r.usage) r.tokens_per_second = TokensPerSecond(r.usage->completion_tokens, latency);
    Collected col;
    // Only the first candidate is read. If it is not an object, nothing is collected and the
    // empty-response error below follows.
    if ((*c)[0].is_object()) ReadParts((*c)[0], true, col, nullptr);
    r.content = std::move(col.text);
    r.tool_calls = std::move(col.calls);
    if (r.content.empty() && r.tool_calls.empty()) {
      return NewError(ErrorKind::kUnavailable, "google: empty response (no text or tool calls)");
    }
    return r;
  }

  ClientOptions o_;
};

}  // namespace google_client

std::shared_ptr<const llm::Provider> NewGoogle(ClientOptions o) {
  return std::make_shared<google_client::Gemini>(std::move(o));
}

}  // namespace nq::tavik::providers
