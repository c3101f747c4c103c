// The hosted nq service's client: a chat-completions interface that is always
// asked for an event stream, authenticated with the bearer credential in the
// configuration's extras.
#include "core/json.h"
#include "tavik/providers/chat_completions.h"
#include "tavik/providers/providers.h"

namespace nq::tavik::providers {

namespace nq_client {

namespace cc = chat_completions;

// Client whose two entry points share Do: the service is asked for a stream either way, and Chat
// simply has no callback to pass the pieces to.
class Hosted : public llm::Provider {
 public:
  explicit Hosted(ClientOptions o) : o_(std::move(o)) {}
  std::string Name() const override { return "nq"; }

  Result<llm::ChatResponse> Chat(const Context& ctx, const llm::ChatRequest& req) const override {
    return Do(ctx, req, nullptr);
  }
  Result<llm::ChatResponse> StreamChat(const Context& ctx, const llm::ChatRequest& req,
                                       const llm::StreamCallback& cb) const override {
    // An empty function is turned into null, so Do treats it just like a call from Chat.
    return Do(ctx, req, cb ? &cb : nullptr);
  }

 private:
  Result<llm::ChatResponse> Do(const Context& ctx, const llm::ChatRequest& req, const llm::StreamCallback* cb) const {
    const llm::ProviderConfig* cfg = ConfigOf(req, o_);
    // The iterator is used again for the Authorization header, so the configuration must stay
    // unchanged until then.
    auto it = cfg->extras.find(std::string(llm::kServiceCredential));
    if (it == cfg->extras.end() || it->second.empty()) {
      return Errorf(ErrorKind::kInvalidInput, "nq: missing service credential in ProviderConfig.Extras[{}]",
                    Quote(llm::kServiceCredential));
    }
    auto body = Build(req);
    if (!body) return body.error();
    std::string base = BaseURL(cfg->base_url, o_.default_base_url);
    // Unlike the Gemini client, the constructor fills in no default address, so an empty base is
    // possible and gets its own message.
    if (base.empty()) return NewError(ErrorKind::kInvalidInput, "nq: build request: no service address is configured");
    std::string url = base + "/v1/chat/completions";
    if (Error e = CheckURL(url)) return Wrap(e, "nq: build request: ");
    net::HeaderList headers{{"Content-Type", "application/json"},
                            {"Authorization", "Bearer " + it->second},
                            {"Accept", "text/event-stream"}};
    cc::StreamState st;
    // The reference below may bind to this empty function, so it has to live as long as the
    // exchange. Testing callback then tells whether anyone listens.
    llm::StreamCallback none;
    const llm::StreamCallback& callback = cb ? *cb : none;
    Exchange ex = Post(ctx, *o_.http, url, std::move(headers), std::move(*body), [&](std::string_view line) {
      std::string_view payload;
      // Blank lines and other event fields are skipped without ending the stream.
      if (!DataPayload(line, payload)) return true;
      return st.Feed(payload, callback);
    });
    if (ex.send_error) return Wrap(ex.send_error, "nq: ");
    if (ex.status >= 400) return llm::StatusError(ex.status, fmt::format("nq {}: {}", ex.status, Cut(ex.body, 500)));
    if (!ex.event_stream) {
      // This comes before the decoding, so half a body is reported as a broken read and not as bad
      // JSON.
      if (ex.read_error) return Wrap(ex.read_error, "nq: read body: ");
      auto got = cc::ParseBuffered("nq", ex.body, ex.status, MillisSince(ex.start));
      if (!got) return got.error();
      // A plain answer is replayed in stream form: all the text as one delta, then a closing one
      // with the finish reason.
      if (callback) {
        if (!got->resp.content.empty()) callback(llm::StreamDelta{got->resp.content, ""});
        callback(llm::StreamDelta{"", got->finish_reason});
      }
      if (got->resp.content.empty() && got->resp.tool_calls.empty()) {
        return NewError(ErrorKind::kUnavailable, "nq: empty response (no content or tool calls)");
      }
      return std::move(got->resp);
    }
    if (ex.read_error) return Wrap(ex.read_error, "nq: read stream: ");
    // The closing delta is sent only if the stream gave a finish reason.
    if (callback && !st.finish_reason.empty()) callback(llm::StreamDelta{"", st.finish_reason});
    llm::ChatResponse r = st.Response(ex);
    if (r.content.empty() && r.tool_calls.empty()) {
      return Errorf(ErrorKind::kUnavailable, "nq: empty response (no content or tool calls; finish_reason={})",
                    Quote(st.finish_reason));
    }
    return r;
  }

  static Result<std::string> Build(const llm::ChatRequest& req) {
    auto head = cc::Head(req, false);
    if (!head) return Wrap(head.error(), "nq: marshal request: ");
    nlohmann::ordered_json& b = *head;
    // Tools take precedence: with any tool in the request, the output schema is not sent.
    if (!req.tools.empty()) {
      const std::string& c = req.tool_choice;
      // An empty choice is sent as "auto". A tool name such as "lookup" becomes {"function":
      // {"name": "lookup"}, "type": "function"}.
      if (c.empty() || c == "auto" || c == "required") {
        b["tool_choice"] = c.empty() ? std::string("auto") : c;
      } else {
        nlohmann::ordered_json named;
        named["function"]["name"] = c;
        named["type"] = "function";
        b["tool_choice"] = std::move(named);
      }
    } else if (!req.schema.empty()) {
      auto rf = cc::ResponseFormat(req.schema);
      if (!rf) return Wrap(rf.error(), "nq: marshal request: ");
      b["response_format"] = std::move(*rf);
    }
    b["stream"] = true;
    // Without this option a chat-completions stream normally carries no token counts.
    b["stream_options"]["include_usage"] = true;
    return DumpJson(b);
  }

  ClientOptions o_;
};

}  // namespace nq_client

std::shared_ptr<const llm::Provider> NewNQ(ClientOptions o) { return std::make_shared<nq_client::Hosted>(std::move(o)); }

}  // namespace nq::tavik::providers
