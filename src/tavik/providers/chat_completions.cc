#include "tavik/providers/chat_completions.h"

#include "core/json.h"

#include <boost/json/parse.hpp>

namespace nq::tavik::providers::chat_completions {

nlohmann::ordered_json Messages(const std::vector<llm::Message>& msgs, bool known_roles_only) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : msgs) {
    nlohmann::ordered_json w;
    bool known = m.role == "system" || m.role == "user" || m.role == "assistant" || m.role == "tool";
    w["role"] = known_roles_only && !known ? std::string("user") : m.role;
    if (!m.content.empty()) w["content"] = m.content;
    if (!m.tool_calls.empty()) {
      auto& calls = w["tool_calls"] = nlohmann::ordered_json::array();
      for (const auto& tc : m.tool_calls) {
        nlohmann::ordered_json c;
        c["id"] = tc.id;
        c["type"] = "function";
        c["function"]["name"] = tc.function.name;
        c["function"]["arguments"] = tc.function.arguments;
        calls.push_back(std::move(c));
      }
    }
    if (!m.tool_call_id.empty()) w["tool_call_id"] = m.tool_call_id;
    if (!m.name.empty()) w["name"] = m.name;
    out.push_back(std::move(w));
  }
  return out;
}

Result<nlohmann::ordered_json> Raw(const std::string& text) {
  try {
    return ParseJsonLimited<nlohmann::ordered_json>(text);
  } catch (const nlohmann::json::exception& e) {
    return Errorf(ErrorKind::kInvalidInput, "json: error calling MarshalJSON for type json.RawMessage: {}", e.what());
  }
}

Result<nlohmann::ordered_json> Tools(const std::vector<llm::ToolDef>& tools) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& t : tools) {
    auto params = Raw(t.schema.empty() ? R"({"type":"object","properties":{}})" : t.schema);
    if (!params) return params.error();
    nlohmann::ordered_json w;
    w["type"] = "function";
    w["function"]["name"] = t.name;
    if (!t.description.empty()) w["function"]["description"] = t.description;
    w["function"]["parameters"] = std::move(*params);
    out.push_back(std::move(w));
  }
  return out;
}

Result<nlohmann::ordered_json> Head(const llm::ChatRequest& req, bool known_roles_only) {
  nlohmann::ordered_json b;
  b["model"] = req.model_id;
  b["messages"] = Messages(req.messages, known_roles_only);
  if (req.max_tokens != 0) b["max_tokens"] = req.max_tokens;
  if (req.temperature) b["temperature"] = *req.temperature;
  if (req.top_p) b["top_p"] = *req.top_p;
  if (!req.stop.empty()) b["stop"] = req.stop;
  if (!req.tools.empty()) {
    auto tools = Tools(req.tools);
    if (!tools) return tools.error();
    b["tools"] = std::move(*tools);
  }
  return b;
}

Result<nlohmann::ordered_json> ResponseFormat(const std::string& schema) {
  auto s = Raw(schema);
  if (!s) return s.error();
  nlohmann::ordered_json rf;
  rf["type"] = "json_schema";
  rf["json_schema"]["name"] = "structured_output";
  rf["json_schema"]["schema"] = std::move(*s);
  rf["json_schema"]["strict"] = true;
  return rf;
}

namespace {

std::optional<llm::Usage> UsageOf(const boost::json::value* u) {
  if (u == nullptr || !u->is_object()) return std::nullopt;
  return llm::Usage{Int(Member(u, "prompt_tokens")), Int(Member(u, "completion_tokens")),
                    Int(Member(u, "total_tokens"))};
}

const boost::json::value* FirstChoice(const boost::json::value& v) {
  const auto* choices = Member(&v, "choices");
  if (choices == nullptr || !choices->is_array() || choices->get_array().empty()) return nullptr;
  return &choices->get_array()[0];
}

}  // namespace

bool StreamState::Feed(std::string_view payload, const llm::StreamCallback& cb) {
  if (payload.empty()) return true;
  if (payload == "[DONE]") return false;
  const Chunk* ch = reader_.Read(payload);
  if (ch == nullptr) return true;
  if (ch->usage) usage = ch->usage;
  if (!ch->model.empty()) model = ch->model;
  if (!ch->content.empty()) {
    content.append(ch->content);
    if (cb) cb(llm::StreamDelta{ch->content, ""});
  }
  for (const auto& tp : ch->tool_pieces) {
    Acc* acc = nullptr;
    for (auto& a : accs_) {
      if (a.index == tp.index) acc = &a;
    }
    if (acc == nullptr) {
      accs_.push_back(Acc{tp.index, "", "", ""});
      acc = &accs_.back();
    }
    if (!tp.id.empty()) acc->id = tp.id;
    if (!tp.name.empty()) acc->name = tp.name;
    acc->args.append(tp.arguments);
  }
  if (!ch->finish_reason.empty()) finish_reason = ch->finish_reason;
  return true;
}

std::vector<llm::ToolCall> StreamState::ToolCalls() const {
  std::vector<llm::ToolCall> out;
  for (const auto& a : accs_) out.push_back(llm::ToolCall{a.id, "function", {a.name, a.args}});
  return out;
}

llm::ChatResponse StreamState::Response(const Exchange& ex) {
  llm::ChatResponse r;
  r.content = std::move(content);
  r.model = model;
  r.http_status = ex.status;
  r.latency_ms = MillisSince(ex.start);
  r.tool_calls = ToolCalls();
  r.usage = usage;
  if (r.usage) r.tokens_per_second = TokensPerSecond(r.usage->completion_tokens, r.latency_ms);
  return r;
}

Result<Buffered> ParseBuffered(std::string_view who, std::string_view body, int status, int64_t latency_ms) {
  boost::json::value v;
  std::string why;
  if (!ParseJson(body, v, &why)) {
    return Errorf(ErrorKind::kUnavailable, "{}: decode response: {} (body: {})", who, why, Cut(body, 200));
  }
  if (const auto* e = Member(&v, "error"); e && e->is_object()) {
    return llm::StatusError(status, fmt::format("{} error: {}", who, Text(Member(e, "message"))));
  }
  const auto* choice = FirstChoice(v);
  if (choice == nullptr) return Errorf(ErrorKind::kUnavailable, "{}: empty response (no choices)", who);
  Buffered out;
  auto& r = out.resp;
  r.model = Text(Member(&v, "model"));
  r.http_status = status;
  r.latency_ms = latency_ms;
  r.usage = UsageOf(Member(&v, "usage"));
  if (r.usage) r.tokens_per_second = TokensPerSecond(r.usage->completion_tokens, latency_ms);
  const auto* msg = Member(choice, "message");
  r.content = Text(Member(msg, "content"));
  if (const auto* calls = Member(msg, "tool_calls"); calls && calls->is_array()) {
    for (const auto& tc : calls->get_array()) {
      const auto* fn = Member(&tc, "function");
      r.tool_calls.push_back(llm::ToolCall{Text(Member(&tc, "id")), "function",
                                           {Text(Member(fn, "name")), Text(Member(fn, "arguments"))}});
    }
  }
  out.finish_reason = Text(Member(choice, "finish_reason"));
  return out;
}

}  // namespace nq::tavik::providers::chat_completions
