// The OpenAI Chat Completions client.
#include "core/json.h"
#include "tavik/providers/chat_completions.h"
#include "tavik/providers/providers.h"

namespace nq::tavik::providers {

namespace openai_client {

namespace cc = chat_completions;

// Chat and StreamChat take the same route: check the key, build the body, post it, reduce the
// reply to a ChatResponse. What a stream gathers lives in a local of StreamChat, so the const
// calls share nothing but o_.
class OpenAI : public llm::Provider {
 public:
  explicit OpenAI(ClientOptions o) : o_(std::move(o)) {
    if (o_.default_base_url.empty()) o_.default_base_url = kOpenAIBaseURL;
  }
  std::string Name() const override { return "openai"; }

  Result<llm::ChatResponse> Chat(const Context& ctx, const llm::ChatRequest& req) const override {
    const llm::ProviderConfig* cfg = ConfigOf(req, o_);
    if (cfg->api_key.empty()) return NewError(ErrorKind::kInvalidInput, "openai: missing API key in ProviderConfig");
    auto body = Build(req, false);
    if (!body) return body.error();
    std::string url = BaseURL(cfg->base_url, o_.default_base_url) + "/v1/chat/completions";
    auto got = PostBuffered(ctx, *o_.http, "openai", std::move(url), Headers(*cfg, false), std::move(*body));
    if (!got) return got.error();
    return Finish(got->body, got->status, got->latency_ms);
  }

  Result<llm::ChatResponse> StreamChat(const Context& ctx, const llm::ChatRequest& req,
                                       const llm::StreamCallback& cb) const override {
    const llm::ProviderConfig* cfg = ConfigOf(req, o_);
    if (cfg->api_key.empty()) return NewError(ErrorKind::kInvalidInput, "openai: missing API key in ProviderConfig");
    auto body = Build(req, true);
    if (!body) return body.error();
    std::string url = BaseURL(cfg->base_url, o_.default_base_url) + "/v1/chat/completions";
    // A bad address is turned away here, before the request is sent, with an error text of its
    // own.
    if (Error e = CheckURL(url)) return Wrap(e, "openai: build request: ");
    cc::StreamState st;
    Exchange ex = Post(ctx, *o_.http, url, Headers(*cfg, true), std::move(*body),
                       [&](std::string_view line) {
                         // A line without a data payload is passed over and leaves st untouched.
                         std::string_view payload;
                         if (!DataPayload(line, payload)) return true;
                         return st.Feed(payload, cb);
                       });
    // The checks go from the outside in: no exchange, an error status, a plain body, then a stream
    // that broke off. Reordering them would let a later check judge a reply that an earlier one
    // has ruled out.
    if (ex.send_error) return Wrap(ex.send_error, "openai: ");
    if (ex.status >= 400) {
      return llm::StatusError(ex.status, fmt::format("openai {}: {}", ex.status, Cut(ex.body, 500)));
    }
    // A server may answer a streaming request with one JSON body. It is parsed as in Chat, and the
    // callback gets the whole text as one delta followed by an empty "stop" delta, so listeners
    // see the shape of a stream.
    if (!ex.event_stream) {
      auto got = Finish(ex.body, ex.status, MillisSince(ex.start));
      if (got && cb && !got->content.empty()) {
        cb(llm::StreamDelta{got->content, ""});
        cb(llm::StreamDelta{"", "stop"});
      }
      return got;
    }
    if (ex.read_error) return Wrap(ex.read_error, "openai: read stream: ");
    // This closing delta goes out before the check for an empty answer, so callers must judge
    // success by the returned Result and not by having seen it.
    if (cb) cb(llm::StreamDelta{"", st.finish_reason});
    llm::ChatResponse r = st.Response(ex);
    if (r.content.empty() && r.tool_calls.empty()) {
      return NewError(ErrorKind::kUnavailable, "openai: empty response (no content, no tool_calls)");
    }
    return r;
  }

 private:
  static net::HeaderList Headers(const llm::ProviderConfig& cfg, bool stream) {
    net::HeaderList h{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + cfg.api_key}};
    if (stream) h.emplace_back("Accept", "text/event-stream");
    return h;
  }

  static Result<std::string> Build(const llm::ChatRequest& req, bool stream) {
    auto head = cc::Head(req, true);
    if (!head) return Wrap(head.error(), "openai: marshal request: ");
    nlohmann::ordered_json& b = *head;
    if (!req.tools.empty()) {
      const std::string& c = req.tool_choice;
      // These three words are modes of the API; other text is taken as a function name. "lookup"
      // becomes {"type":"function","function":{"name":"lookup"}}. Without tools the field is left
      // out.
      if (c.empty() || c == "auto" || c == "none" || c == "required") {
        b["tool_choice"] = c.empty() ? std::string("auto") : c;
      } else {
        nlohmann::ordered_json named;
        named["type"] = "function";
        named["function"]["name"] = c;
        b["tool_choice"] = std::move(named);
      }
    }
    if (!req.schema.empty()) {
      auto rf = cc::ResponseFormat(req.schema);
      if (!rf) return Wrap(rf.error(), "openai: marshal request: ");
      b["response_format"] = std::move(*rf);
    }
    if (stream) {
      b["stream"] = true;
      // Streams carry token usage only on request; without it ProducerTurn in the runtime falls
      // back to estimates.
      b["stream_options"]["include_usage"] = true;
    }
    return DumpJson(b);
  }

  static Result<llm::ChatResponse> Finish(std::string_view body, int status, int64_t latency) {
    auto got = cc::ParseBuffered("openai", body, status, latency);
    if (!got) return got.error();
    // Tool calls without text are a normal answer. Only a reply with neither is an error.
    if (got->resp.content.empty() && got->resp.tool_calls.empty()) {
      return NewError(ErrorKind::kUnavailable, "openai: empty response (no content, no tool_calls)");
    }
    return std::move(got->resp);
  }

  ClientOptions o_;
};

}  // namespace openai_client

std::shared_ptr<const llm::Provider> NewOpenAI(ClientOptions o) {
  return std::make_shared<openai_client::OpenAI>(std::move(o));
}

}  // namespace nq::tavik::providers
