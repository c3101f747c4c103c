// The chat-completions clients (OpenAI and the hosted nq service) against
// their fake services.
#include "provider_fixture.h"

#include <gtest/gtest.h>

namespace nq::tavik::testing {
namespace {

class OpenAITest : public ProviderTest {
 protected:
  // Built once per test from Options(), yet tests that edit cfg afterwards expect the next call to
  // follow the edit, so settings must be read per call and not frozen at construction.
  std::shared_ptr<const llm::Provider> p = providers::NewOpenAI(Options());
};

// Compares the whole body as one string, so key order and whitespace count as much as the values.
// The inputs are chosen for their conversions: the unknown role "critic" goes out as "user", and
// an assistant message with empty content but a tool call loses its content key.
TEST_F(OpenAITest, StreamedRequestBodyAndHeaders) {
  fake.Script({Reply::Sse({R"({"choices":[{"delta":{"content":"ok"}}]})", "[DONE]"})});
  llm::ChatRequest r = Req();
  r.messages = {Msg("system", "S"), Msg("critic", "odd role"), Msg("assistant", "")};
  // Arguments that do not parse must still travel unchanged, as an escaped JSON string.
  r.messages[2].tool_calls = {Call("c1", "lookup", "not json", "")};
  llm::Message tool = Msg("tool", "{\"x\":1}");
  tool.tool_call_id = "c1";
  tool.name = "lookup";
  r.messages.push_back(tool);
  // The space after the first comma of the schema is gone in the expected body, so the schema is
  // compacted. "bare" shows the defaults: an empty description is left out, and an empty schema
  // becomes an object with no properties.
  r.tools = {{"lookup", "Looks up", R"({"type":"object", "properties":{"q":{"type":"string"}}})"}, {"bare", "", ""}};
  r.tool_choice = "none";
  r.schema = R"({"type":"object"})";
  r.temperature = 0.5;
  r.top_p = 1;
  r.stop = {"END"};
  ASSERT_EQ(Text(Stream(*p, r)), "ok");
  // Read only after the call has returned. The fake records a request before it writes the first
  // byte of the reply, so the entry is sure to be there.
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer sk-test");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].headers["accept"], "text/event-stream");
  EXPECT_EQ(seen[0].body,
            R"({"model":"m-1","messages":[{"role":"system","content":"S"},{"role":"user","content":"odd role"},)"
            R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup","arguments":"not json"}}]},)"
            R"({"role":"tool","content":"{\"x\":1}","tool_call_id":"c1","name":"lookup"}],"temperature":0.5,"top_p":1,)"
            R"("stop":["END"],"tools":[{"type":"function","function":{"name":"lookup","description":"Looks up","parameters":{"type":"object","properties":{"q":{"type":"string"}}}}},)"
            R"({"type":"function","function":{"name":"bare","parameters":{"type":"object","properties":{}}}}],"tool_choice":"none",)"
            R"("response_format":{"type":"json_schema","json_schema":{"name":"structured_output","schema":{"type":"object"},"strict":true}},)"
            R"("stream":true,"stream_options":{"include_usage":true}})");
}

// One scripted reply serves all four cases, because the fake keeps repeating the last reply of its
// script. A name that is no keyword, such as "lookup", selects that function; a choice without
// tools is dropped.
TEST_F(OpenAITest, ToolChoiceForms) {
  fake.Script({Reply::Json(R"({"choices":[{"message":{"content":"x"}}]})")});
  struct Case {
    std::string choice;
    bool tools;
    std::string want;  // the body's tail from "tool_choice", or "" for none
  } cases[] = {{"", true, R"("tool_choice":"auto"})"},
               {"required", true, R"("tool_choice":"required"})"},
               {"lookup", true, R"("tool_choice":{"type":"function","function":{"name":"lookup"}}})"},
               {"required", false, ""}};
  for (const auto& c : cases) {
    llm::ChatRequest r = Req();
    r.tool_choice = c.choice;
    r.max_tokens = 7;
    if (c.tools) r.tools = {{"lookup", "", ""}};
    ASSERT_EQ(Text(p->Chat(Context::Background(), r)), "x");
    std::string body = fake.Requests().back().body;
    EXPECT_NE(body.find(R"("max_tokens":7)"), std::string::npos);
    if (c.want.empty()) {
      EXPECT_EQ(body.find("tool_choice"), std::string::npos) << body;
    } else {
      ASSERT_NE(body.find("tool_choice"), std::string::npos) << body;
      // Takes everything from the key to the end of the body, so it also pins tool_choice as the
      // last field: each wanted text includes the brace that closes the request.
      EXPECT_EQ(body.substr(body.find("\"tool_choice\"")), c.want);
    }
    // A buffered request must carry neither "stream" nor "stream_options"; this one search covers
    // both.
    EXPECT_EQ(body.find("stream"), std::string::npos);
  }
}

// Flattens each result, good or bad, to a single string for the table. An error object inside a
// 200 answer counts as a failure, just as a 429 does.
TEST_F(OpenAITest, BufferedAnswersAndTheirErrors) {
  // Longer than the 500 bytes an error message quotes: of 600 only the first 500 are expected,
  // followed by an ellipsis in UTF-8.
  std::string long_body(600, 'e');
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      {Reply::Json(R"({"model":"gpt-x","choices":[{"message":{"content":"hello","tool_calls":[{"id":"t1","type":"function","function":{"name":"f","arguments":"{}"}}]}}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":20}})"),
       "hello|gpt-x|10/5/20|t1:f:{}"},
      {Reply::Json(R"({"choices":[]})"), "error: openai: empty response (no choices)"},
      {Reply::Json(R"({"choices":[{"message":{"content":""}}]})"), "error: openai: empty response (no content, no tool_calls)"},
      {Reply::Json(R"({"error":{"type":"x","message":"quota gone"}})"), "error: openai error: quota gone"},
      {Reply::Json(long_body, 429), "error: openai 429: " + std::string(500, 'e') + "\xE2\x80\xA6"},
      {Reply::Json("{" + std::string(300, 'x')), "error: openai: decode response: "},
  };
  for (const auto& c : cases) {
    fake.Script({c.reply});
    auto got = p->Chat(Context::Background(), Req());
    std::string text;
    if (got) {
      // Reads usage and the first tool call unchecked, so a success case added to the table must
      // supply both. The total of 20 is deliberately not 10 + 5, which shows that the service's
      // own figure is passed on rather than a sum.
      text = got->content + "|" + got->model + "|" + std::to_string(got->usage->prompt_tokens) + "/" +
             std::to_string(got->usage->completion_tokens) + "/" + std::to_string(got->usage->total_tokens) + "|" +
             got->tool_calls[0].id + ":" + got->tool_calls[0].function.name + ":" + got->tool_calls[0].function.arguments;
      EXPECT_EQ(got->http_status, 200);
    } else {
      text = "error: " + got.error().Message();
    }
    // The parser's own wording is not pinned, only the prefix and the quoted body. That quote
    // stops at 200 bytes: the brace plus 199 of the 300 x's, then the ellipsis.
    if (c.want == "error: openai: decode response: ") {
      EXPECT_EQ(text.rfind(c.want, 0), 0u) << text;
      EXPECT_NE(text.find("(body: {" + std::string(199, 'x') + "\xE2\x80\xA6)"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
  }
  // The same refusal through the streaming call, with a null callback. The status must stay
  // reachable as a typed error, also after WrapProviderError, and the key must not show up in the
  // message.
  fake.Script({Reply::Json(long_body, 429)});
  auto got = p->StreamChat(Context::Background(), Req(), nullptr);
  ASSERT_FALSE(got);
  ASSERT_NE(got.error().As<llm::ProviderError>(), nullptr);
  EXPECT_EQ(got.error().As<llm::ProviderError>()->http_status, 429);
  EXPECT_EQ(llm::WrapProviderError("openai", "m", "fast", got.error()).As<llm::ProviderError>()->http_status, 429);
  EXPECT_EQ(got.error().Message().find("sk-test"), std::string::npos);
}

// Fragments are joined by index, but calls are returned in order of first appearance: index 1
// comes first and so lands in slot 0. Its pieces {"y" and :2} join to {"y":2}, and the later empty
// id does not overwrite "b". The blank and unparsable events are skipped, and what follows [DONE]
// is ignored.
TEST_F(OpenAITest, StreamAccumulatesToolCallsOutOfOrder) {
  fake.Script({Reply::Sse({
      R"({"model":"gpt-s","choices":[{"delta":{"content":"Hel"}}]})",
      "",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"second","arguments":"{\"y\""}}]}}]})",
      R"(not json)",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"first","arguments":"{"}}]}}]})",
      R"({"choices":[{"delta":{"content":"lo","tool_calls":[{"index":1,"id":"","function":{"arguments":":2}"}},{"index":0,"function":{"arguments":"}"}}]}}]})",
      R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":20}})",
      "[DONE]",
      R"({"choices":[{"delta":{"content":"after done"}}]})",
  })});
  auto got = Stream(*p, Req());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->content, "Hello");
  EXPECT_EQ(got->model, "gpt-s");
  ASSERT_EQ(got->tool_calls.size(), 2u);
  EXPECT_EQ(got->tool_calls[0].id + " " + got->tool_calls[0].function.name + " " + got->tool_calls[0].function.arguments,
            "b second {\"y\":2}");
  EXPECT_EQ(got->tool_calls[1].id + " " + got->tool_calls[1].function.name + " " + got->tool_calls[1].function.arguments,
            "a first {}");
  ASSERT_TRUE(got->usage);
  EXPECT_EQ(got->usage->total_tokens, 20);
  // Tool call fragments produce no entry here, and the finish reason is reported once, after the
  // content.
  EXPECT_EQ(deltas, (std::vector<std::string>{"c:Hel", "c:lo", "f:tool_calls"}));
}

// The stream ends cleanly without [DONE], which still counts as success. The closing delta comes
// with an empty reason, and the speed stays 0 because there are no token counts.
TEST_F(OpenAITest, StreamWithoutUsageOrFinishReason) {
  fake.Script({Reply::Sse({R"({"choices":[{"delta":{"content":"x"}}]})"})});
  auto got = Stream(*p, Req());
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->usage);
  EXPECT_EQ(got->tokens_per_second, 0);
  EXPECT_EQ(deltas, (std::vector<std::string>{"c:x", "f:"}));
}

// A service may ignore the stream flag and answer with plain JSON. The whole text then arrives as
// one delta, and "stop" is reported although the reply names no reason.
TEST_F(OpenAITest, PlainJsonAnswerToAStream) {
  fake.Script({Reply::Json(R"({"choices":[{"message":{"content":"whole"}}]})")});
  ASSERT_EQ(Text(Stream(*p, Req())), "whole");
  EXPECT_EQ(deltas, (std::vector<std::string>{"c:whole", "f:stop"}));
}

TEST_F(OpenAITest, DeltasArriveBeforeTheRestIsSent) {
  auto gate = std::make_shared<Gate>();
  Reply r = Reply::Sse({R"({"choices":[{"delta":{"content":"first"}}]})", R"({"choices":[{"delta":{"content":" rest"}}]})"});
  // Sse makes one piece per line, so this holds back the second event. Only the callback for the
  // first opens the gate; a client that buffered the stream would leave the fake waiting until it
  // gives up after about 20 s and drops the connection.
  r.pieces[1].gate = gate;
  fake.Script({r});
  bool opened_by_callback = false;
  auto got = p->StreamChat(Context::Background(), Req(), [&](const llm::StreamDelta& d) {
    if (d.content == "first") {
      opened_by_callback = true;
      gate->Open();
    }
  });
  EXPECT_TRUE(opened_by_callback);
  EXPECT_EQ(Text(got), "first rest");
}

// The stalled reply never ends by itself, so only the cancel made inside the callback can finish
// the call. The error must still match Canceled beneath the provider's prefix.
TEST_F(OpenAITest, CancelMidStream) {
  Reply r = Reply::Sse({R"({"choices":[{"delta":{"content":"part"}}]})"});
  r.end = Reply::End::kStall;
  fake.Script({r});
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto got = p->StreamChat(ctx, Req(), [&, c = cancel](const llm::StreamDelta&) { c(); });
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(Context::Canceled())) << got.error().Message();
  EXPECT_EQ(got.error().Message().rfind("openai: read stream: ", 0), 0u) << got.error().Message();
}

// Text received before a break does not turn into a partial success. The overlong reply is one 9
// MiB line without a newline and ends cleanly, so its failure has to come from the client's
// reading of the line, not from the connection.
TEST_F(OpenAITest, BrokenAndOverlongStreams) {
  Reply broken = Reply::Sse({R"({"choices":[{"delta":{"content":"part"}}]})"});
  broken.end = Reply::End::kBreak;
  Reply overlong;
  overlong.content_type = "text/event-stream";
  overlong.pieces.push_back({"data: " + std::string(9 << 20, 'x'), nullptr});
  for (const auto& r : {broken, overlong}) {
    fake.Script({r});
    auto got = p->StreamChat(Context::Background(), Req(), nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().rfind("openai: read stream: ", 0), 0u) << got.error().Message();
  }
}

// Walks through the failures in the order a call can meet them: key, request body, URL,
// connection. Each step repairs the previous setting so that the next check is reached.
TEST_F(OpenAITest, NothingIsSentWithoutAKey) {
  cfg.api_key.clear();
  EXPECT_EQ(p->Chat(Context::Background(), Req()).error().Message(), "openai: missing API key in ProviderConfig");
  EXPECT_EQ(Stream(*p, Req()).error().Message(), "openai: missing API key in ProviderConfig");
  EXPECT_TRUE(fake.Requests().empty());
  cfg.api_key = "k";
  llm::ChatRequest bad = Req();
  bad.schema = "{not json";
  EXPECT_EQ(p->Chat(Context::Background(), bad).error().Message().rfind("openai: marshal request: ", 0), 0u);
  cfg.base_url = "ftp//nowhere";
  EXPECT_EQ(p->Chat(Context::Background(), Req()).error().Message().rfind("openai: build request: ", 0), 0u);
  // Relies on nothing listening on port 1 of the loopback address, so the URL is valid but
  // connecting fails.
  cfg.base_url = "http://127.0.0.1:1";
  EXPECT_EQ(p->Chat(Context::Background(), Req()).error().Message().rfind("openai: Post \"http://127.0.0.1:1/v1/chat/completions\": ", 0), 0u);
}

// ---- the hosted nq service

class HostedTest : public ProviderTest {
 protected:
  std::shared_ptr<const llm::Provider> p = providers::NewNQ(Options());
};

TEST_F(HostedTest, CredentialComesFromTheExtras) {
  cfg.extras.clear();
  auto got = p->Chat(Context::Background(), Req());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("service_credential"), std::string::npos);
  EXPECT_NE(got.error().Message().find("credential"), std::string::npos);
  EXPECT_TRUE(fake.Requests().empty());
}

// Even the buffered Chat call is sent as a stream here. Unlike the OpenAI client, this one keeps
// the role "critic", takes the choice "none" as a function name, and leaves the schema out when
// tools are present.
TEST_F(HostedTest, ChatStreamsToo) {
  fake.Script({Reply::Sse({R"({"model":"nq-1","choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":20}})"})});
  llm::ChatRequest r = Req();
  r.messages.push_back(Msg("critic", "kept"));
  r.tools = {{"lookup", "", ""}};
  r.tool_choice = "none";
  r.schema = R"({"type":"object"})";
  auto got = p->Chat(Context::Background(), r);
  ASSERT_EQ(Text(got), "ok");
  EXPECT_EQ(got->usage->total_tokens, 20);
  auto seen = fake.Requests().back();
  EXPECT_EQ(seen.headers["authorization"], "Bearer svc-cred");
  EXPECT_EQ(seen.headers["accept"], "text/event-stream");
  EXPECT_EQ(seen.body,
            R"({"model":"m-1","messages":[{"role":"user","content":"hi"},{"role":"critic","content":"kept"}],)"
            R"("tools":[{"type":"function","function":{"name":"lookup","parameters":{"type":"object","properties":{}}}}],)"
            R"("tool_choice":{"function":{"name":"none"},"type":"function"},"stream":true,"stream_options":{"include_usage":true}})");
  // Without tools the same schema does go out as response_format. The single scripted reply
  // repeats for this second call.
  llm::ChatRequest schema_only = Req();
  schema_only.schema = R"({"type":"object"})";
  (void)p->Chat(Context::Background(), schema_only);
  EXPECT_NE(fake.Requests().back().body.find(R"("response_format":{"type":"json_schema")"), std::string::npos);
}

TEST_F(HostedTest, FinishReasonsAndEmptyAnswers) {
  fake.Script({Reply::Sse({R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})"})});
  ASSERT_EQ(Text(Stream(*p, Req())), "a");
  EXPECT_EQ(deltas, (std::vector<std::string>{"c:a", "f:stop"}));
  deltas.clear();
  // With no finish reason in the stream no closing delta is sent, where the OpenAI client reports
  // an empty one.
  fake.Script({Reply::Sse({R"({"choices":[{"delta":{"content":"a"}}]})", "[DONE]", "garbage"})});
  ASSERT_EQ(Text(Stream(*p, Req())), "a");
  EXPECT_EQ(deltas, (std::vector<std::string>{"c:a"}));
  fake.Script({Reply::Sse({R"({"choices":[{"delta":{},"finish_reason":"length"}]})"})});
  EXPECT_EQ(Text(Stream(*p, Req())), "error: nq: empty response (no content or tool calls; finish_reason=\"length\")");
  deltas.clear();
  // An empty reason in a plain JSON answer is passed on as it is, not replaced by "stop".
  fake.Script({Reply::Json(R"({"choices":[{"message":{"content":"plain"},"finish_reason":""}]})")});
  ASSERT_EQ(Text(Stream(*p, Req())), "plain");
  EXPECT_EQ(deltas, (std::vector<std::string>{"c:plain", "f:"}));
  deltas.clear();
  // The finish delta is delivered before the empty answer is turned into an error, and this
  // message, unlike the streamed one, does not quote the reason.
  fake.Script({Reply::Json(R"({"choices":[{"message":{"content":""},"finish_reason":"length"}]})")});
  EXPECT_EQ(Text(Stream(*p, Req())), "error: nq: empty response (no content or tool calls)");
  EXPECT_EQ(deltas, (std::vector<std::string>{"f:length"}));
  fake.Script({Reply::Json(std::string(9000, 'z'), 503)});
  EXPECT_EQ(Text(p->Chat(Context::Background(), Req())), "error: nq 503: " + std::string(500, 'z') + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace nq::tavik::testing
