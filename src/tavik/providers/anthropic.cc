// The Anthropic Messages client. A request with an output schema is answered
// through one forced tool, emit_result, whose input becomes the content.
#include "core/json.h"
#include "tavik/providers/chat_completions.h"
#include "tavik/providers/providers.h"

#include <boost/json/parse.hpp>

#include <map>

namespace nq::tavik::providers {

namespace anthropic_client {

constexpr char kForcedTool[] = "emit_result";
constexpr char kForcedDescription[] = "Emit the final structured result for this step. Use this tool exactly once.";

using chat_completions::Raw;
using OJ = nlohmann::ordered_json;

class Anthropic : public llm::Provider {
 public:
  explicit Anthropic(ClientOptions o) : o_(std::move(o)) {
    if (o_.default_base_url.empty()) o_.default_base_url = kAnthropicBaseURL;
  }
  std::string Name() const override { return "anthropic"; }

  Result<llm::ChatResponse> Chat(const Context& ctx, const llm::ChatRequest& req) const override {
    const llm::ProviderConfig* cfg = ConfigOf(req, o_);
    if (cfg->api_key.empty()) return NewError(ErrorKind::kInvalidInput, "anthropic: missing API key in ProviderConfig");
    bool forced = false;
    auto body = Build(req, false, forced);
    if (!body) return body.error();
    std::string url = BaseURL(cfg->base_url, o_.default_base_url) + "/v1/messages";
    auto got = PostBuffered(ctx, *o_.http, "anthropic", std::move(url), Headers(*cfg, false), std::move(*body));
    if (!got) return got.error();
    return ParseBuffered(got->body, forced, got->status, got->latency_ms);
  }

  Result<llm::ChatResponse> StreamChat(const Context& ctx, const llm::ChatRequest& req,
                                       const llm::StreamCallback& cb) const override {
    const llm::ProviderConfig* cfg = ConfigOf(req, o_);
    if (cfg->api_key.empty()) return NewError(ErrorKind::kInvalidInput, "anthropic: missing API key in ProviderConfig");
    bool forced = false;
    auto body = Build(req, true, forced);
    if (!body) return body.error();
    std::string url = BaseURL(cfg->base_url, o_.default_base_url) + "/v1/messages";
    if (Error e = CheckURL(url)) return Wrap(e, "anthropic: build request: ");
    Stream st;
    Error failed;
    Exchange ex = Post(ctx, *o_.http, url, Headers(*cfg, true), std::move(*body), [&](std::string_view line) {
      std::string_view payload;
      if (!DataPayload(line, payload) || payload.empty()) return true;
      failed = st.Feed(payload, cb);
      return !failed;
    });
    if (ex.send_error) return Wrap(ex.send_error, "anthropic: ");
    if (ex.status >= 400) {
      return llm::StatusError(ex.status, fmt::format("anthropic {}: {}", ex.status, Cut(ex.body, 500)));
    }
    if (!ex.event_stream) {
      auto got = ParseBuffered(ex.body, forced, ex.status, MillisSince(ex.start));
      if (got && cb && !got->content.empty()) {
        cb(llm::StreamDelta{got->content, ""});
        cb(llm::StreamDelta{"", "stop"});
      }
      return got;
    }
    if (failed) return failed;
    if (ex.read_error) return Wrap(ex.read_error, "anthropic: read stream: ");
    if (cb) cb(llm::StreamDelta{"", st.stop_reason});
    llm::ChatResponse r;
    r.model = st.model;
    r.http_status = ex.status;
    r.latency_ms = MillisSince(ex.start);
    if (st.input > 0 || st.output > 0) {
      r.usage = llm::Usage{st.input, st.output, st.input + st.output};
      r.tokens_per_second = TokensPerSecond(st.output, r.latency_ms);
    }
    std::string structured;
    for (long idx : st.order) {
      const Block& b = st.blocks[idx];
      if (b.type != "tool_use") continue;
      if (forced && b.name == kForcedTool) {
        structured = b.buf;
      } else {
        r.tool_calls.push_back(llm::ToolCall{b.id, "function", {b.name, b.buf}});
      }
    }
    r.content = !structured.empty() ? structured : std::move(st.text);
    if (r.content.empty() && r.tool_calls.empty()) return NewError(ErrorKind::kUnavailable, "anthropic: empty response");
    return r;
  }

 private:
  struct Block {
    std::string type, id, name, buf;
  };
  struct Stream {
    std::string model, text, stop_reason;
    int64_t input = 0, output = 0;
    std::map<long, Block> blocks;
    std::vector<long> order;
    JsonLine json;

    Error Feed(std::string_view payload, const llm::StreamCallback& cb) {
      const boost::json::value* parsed = json.Parse(payload);
      if (parsed == nullptr || !parsed->is_object()) return Error();
      const boost::json::value& v = *parsed;
      std::string type = Text(Member(&v, "type"));
      long index = static_cast<long>(Int(Member(&v, "index")));
      if (type == "message_start") {
        const auto* msg = Member(&v, "message");
        if (std::string m = Text(Member(msg, "model")); !m.empty()) model = std::move(m);
        if (const auto* u = Member(msg, "usage"); u && u->is_object()) {
          input = Int(Member(u, "input_tokens"));
          output = Int(Member(u, "output_tokens"));
        }
      } else if (type == "content_block_start") {
        const auto* cb_ = Member(&v, "content_block");
        blocks[index] = Block{Text(Member(cb_, "type")), Text(Member(cb_, "id")), Text(Member(cb_, "name")), ""};
        order.push_back(index);
      } else if (type == "content_block_delta") {
        const auto* d = Member(&v, "delta");
        std::string dt = Text(Member(d, "type"));
        auto it = blocks.find(index);
        if (dt == "text_delta") {
          std::string t = Text(Member(d, "text"));
          text += t;
          if (it != blocks.end()) it->second.buf += t;
          if (cb && !t.empty()) cb(llm::StreamDelta{t, ""});
        } else if (dt == "input_json_delta") {
          std::string piece = Text(Member(d, "partial_json"));
          if (it != blocks.end()) it->second.buf += piece;
          if (cb && !piece.empty()) cb(llm::StreamDelta{piece, ""});
        }
      } else if (type == "message_delta") {
        if (std::string s = Text(Member(Member(&v, "delta"), "stop_reason")); !s.empty()) stop_reason = std::move(s);
        if (const auto* u = Member(&v, "usage"); u && u->is_object()) output = Int(Member(u, "output_tokens"));
      } else if (type == "error") {
        if (const auto* e = Member(&v, "error"); e && e->is_object()) {
          return Errorf(ErrorKind::kUnavailable, "anthropic stream error: {}", Text(Member(e, "message")));
        }
      }
      return Error();
    }
  };

  static net::HeaderList Headers(const llm::ProviderConfig& cfg, bool stream) {
    net::HeaderList h{{"Content-Type", "application/json"}, {"x-api-key", cfg.api_key}, {"anthropic-version", "2023-06-01"}};
    if (stream) h.emplace_back("Accept", "text/event-stream");
    return h;
  }

  static Result<std::string> Build(const llm::ChatRequest& req, bool stream, bool& forced) {
    auto fail = [](const Error& e) { return Wrap(e, "anthropic: marshal request: "); };
    std::string system;
    OJ messages = OJ::array();
    for (const auto& m : req.messages) {
      if (m.role == "system") {
        if (m.content.empty()) continue;
        if (!system.empty()) system += "\n\n";
        system += m.content;
      } else if (m.role == "user") {
        OJ block;
        block["type"] = "text";
        if (!m.content.empty()) block["text"] = m.content;
        messages.push_back(OJ{{"role", "user"}, {"content", OJ::array({block})}});
      } else if (m.role == "assistant") {
        OJ blocks = OJ::array();
        if (!m.content.empty()) blocks.push_back(OJ{{"type", "text"}, {"text", m.content}});
        for (const auto& tc : m.tool_calls) {
          OJ b;
          b["type"] = "tool_use";
          if (!tc.id.empty()) b["id"] = tc.id;
          if (!tc.function.name.empty()) b["name"] = tc.function.name;
          if (!tc.function.arguments.empty()) {
            auto input = Raw(tc.function.arguments);
            if (!input) return fail(input.error());
            b["input"] = std::move(*input);
          }
          blocks.push_back(std::move(b));
        }
        messages.push_back(OJ{{"role", "assistant"}, {"content", std::move(blocks)}});
      } else if (m.role == "tool") {
        OJ b;
        b["type"] = "tool_result";
        if (!m.tool_call_id.empty()) b["tool_use_id"] = m.tool_call_id;
        if (!m.content.empty()) b["content"] = m.content;
        messages.push_back(OJ{{"role", "user"}, {"content", OJ::array({b})}});
      }
    }
    OJ b;
    b["model"] = req.model_id;
    b["max_tokens"] = req.max_tokens > 0 ? req.max_tokens : 8192;
    if (!system.empty()) b["system"] = system;
    b["messages"] = std::move(messages);
    if (req.temperature) b["temperature"] = *req.temperature;
    if (req.top_p) b["top_p"] = *req.top_p;
    if (!req.stop.empty()) b["stop_sequences"] = req.stop;
    forced = !req.schema.empty();
    if (forced) {
      auto schema = Raw(req.schema);
      if (!schema) return fail(schema.error());
      OJ t;
      t["name"] = kForcedTool;
      t["description"] = kForcedDescription;
      t["input_schema"] = std::move(*schema);
      b["tools"] = OJ::array({t});
      b["tool_choice"] = OJ{{"type", "tool"}, {"name", kForcedTool}};
    } else if (!req.tools.empty()) {
      OJ tools = OJ::array();
      for (const auto& td : req.tools) {
        auto schema = Raw(td.schema.empty() ? R"({"type":"object","properties":{}})" : td.schema);
        if (!schema) return fail(schema.error());
        OJ t;
        t["name"] = td.name;
        if (!td.description.empty()) t["description"] = td.description;
        t["input_schema"] = std::move(*schema);
        tools.push_back(std::move(t));
      }
      b["tools"] = std::move(tools);
      const std::string& c = req.tool_choice;
      if (c.empty() || c == "auto") {
        b["tool_choice"] = OJ{{"type", "auto"}};
      } else if (c == "required") {
        b["tool_choice"] = OJ{{"type", "any"}};
      } else {
        b["tool_choice"] = OJ{{"type", "tool"}, {"name", c}};
      }
    }
    if (stream) b["stream"] = true;
    return DumpJson(b);
  }

  static Result<llm::ChatResponse> ParseBuffered(std::string_view body, bool forced, int status, int64_t latency) {
    OJ v;
    try {
      v = ParseJsonLimited<OJ>(body);
    } catch (const nlohmann::json::exception& e) {
      return Errorf(ErrorKind::kUnavailable, "anthropic: decode response: {} (body: {})", e.what(), Cut(body, 200));
    }
    if (!v.is_object()) {
      return Errorf(ErrorKind::kUnavailable, "anthropic: decode response: {} (body: {})",
                    "cannot unmarshal into the answer", Cut(body, 200));
    }
    if (auto e = v.find("error"); e != v.end() && e->is_object()) {
      std::string msg = e->contains("message") && (*e)["message"].is_string() ? (*e)["message"].get<std::string>() : "";
      return llm::StatusError(status, "anthropic error: " + msg);
    }
    llm::ChatResponse r;
    if (auto m = v.find("model"); m != v.end() && m->is_string()) r.model = *m;
    r.http_status = status;
    r.latency_ms = latency;
    if (auto u = v.find("usage"); u != v.end() && u->is_object()) {
      int64_t in = u->value("input_tokens", int64_t{0}), out = u->value("output_tokens", int64_t{0});
      r.usage = llm::Usage{in, out, in + out};
      r.tokens_per_second = TokensPerSecond(out, latency);
    }
    std::string text, structured;
    if (auto c = v.find("content"); c != v.end() && c->is_array()) {
      for (const auto& b : *c) {
        if (!b.is_object()) continue;
        std::string type = b.value("type", "");
        if (type == "text") {
          text += b.value("text", "");
        } else if (type == "tool_use") {
          std::string name = b.value("name", "");
          std::string input = b.contains("input") ? DumpJsonAsIs(b["input"]) : "";
          if (forced && name == kForcedTool) {
            structured = input;
          } else {
            r.tool_calls.push_back(llm::ToolCall{b.value("id", ""), "function", {name, input}});
          }
        }
      }
    }
    r.content = !structured.empty() ? structured : text;
    if (r.content.empty() && r.tool_calls.empty()) return NewError(ErrorKind::kUnavailable, "anthropic: empty response");
    return r;
  }

  ClientOptions o_;
};

}  // namespace anthropic_client

std::shared_ptr<const llm::Provider> NewAnthropic(ClientOptions o) {
  return std::make_shared<anthropic_client::Anthropic>(std::move(o));
}

}  // namespace nq::tavik::providers
