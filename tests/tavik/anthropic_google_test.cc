// The Anthropic and Gemini clients against their fake services.
#include "provider_fixture.h"

#include <gtest/gtest.h>

namespace nq::tavik::testing {
namespace {

// Drives the Anthropic, Gemini, OpenAI and NQ clients against a scripted fake service. A test
// queues replies with fake.Script, sends a request through Chat or the Stream helper, then
// compares the flattened answer, the recorded deltas or the exact bytes the fake received. A
// single queued reply can serve several requests in a row, so a test scripts again just when it
// wants a different answer. The fixtures share cfg with their requests, and a key cleared there
// counts from the next call on, without building a new client.
class AnthropicTest : public ProviderTest {
 protected:
  std::shared_ptr<const llm::Provider> p = providers::NewAnthropic(Options());
  // The smallest answer that counts as a success, for tests that look at what was sent rather than
  // at what came back.
  const std::string kText = R"({"content":[{"type":"text","text":"ok"}]})";
};

TEST_F(AnthropicTest, ForcedRequestBodyAndHeaders) {
  fake.Script({Reply::Json(kText)});
  llm::ChatRequest r = Req();
  // Covers the rules for each role in one list. The system texts leave the message list and are
  // joined by a blank line, the empty one skipped, giving "A\n\nB". The empty user message stays
  // as a text block without a text field, and the unknown role "critic" is dropped.
  r.messages = {Msg("system", "A"), Msg("system", ""), Msg("user", ""), Msg("system", "B"), Msg("assistant", "thinking"),
                Msg("tool", "result"), Msg("critic", "dropped")};
  // Indexes 4 and 5 are the assistant and tool messages above, so reordering that list breaks
  // these lines. The arguments are parsed and written again, which turns {"q": 1} into {"q":1};
  // the empty arguments of t2 leave "input" out of its block.
  r.messages[4].tool_calls = {Call("t1", "lookup", R"({"q": 1})"), Call("t2", "ping", "")};
  r.messages[5].tool_call_id = "t1";
  r.tools = {{"lookup", "", ""}};
  r.tool_choice = "required";
  // A schema takes over the tool fields: the body carries neither "lookup" nor the "required"
  // choice, just the emit_result tool with this schema and a choice that forces it.
  r.schema = R"({"type":"object"})";
  r.stop = {"X"};
  ASSERT_EQ(Text(p->Chat(Context::Background(), r)), "ok");
  auto seen = fake.Requests().back();
  EXPECT_EQ(seen.target, "/v1/messages");
  EXPECT_EQ(seen.headers["x-api-key"], "sk-test");
  EXPECT_EQ(seen.headers["anthropic-version"], "2023-06-01");
  // The key travels in x-api-key, so no authorization header may appear. The accept header belongs
  // to streamed calls, see StreamedAnswer.
  EXPECT_EQ(seen.headers.count("accept"), 0u);
  EXPECT_EQ(seen.headers.count("authorization"), 0u);
  // Compared as one string, so the order of the fields is part of what is tested. No token limit
  // was set on the request, and 8192 is what the client puts in.
  EXPECT_EQ(seen.body,
            R"({"model":"m-1","max_tokens":8192,"system":"A\n\nB","messages":[{"role":"user","content":[{"type":"text"}]},)"
            R"({"role":"assistant","content":[{"type":"text","text":"thinking"},{"type":"tool_use","id":"t1","name":"lookup","input":{"q":1}},)"
            R"({"type":"tool_use","id":"t2","name":"ping"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"result"}]}],)"
            R"("stop_sequences":["X"],"tools":[{"name":"emit_result","description":"Emit the final structured result for this step. Use this tool exactly once.",)"
            R"("input_schema":{"type":"object"}}],"tool_choice":{"type":"tool","name":"emit_result"}})");
}

TEST_F(AnthropicTest, ToolsAndChoices) {
  fake.Script({Reply::Json(kText)});
  // An empty choice means auto and "required" becomes "any". A word outside the known ones is
  // taken as the name of a tool to force, and that includes "none".
  struct Case {
    std::string choice, want;
  } cases[] = {{"", R"({"type":"auto"})"}, {"auto", R"({"type":"auto"})"}, {"required", R"({"type":"any"})"},
               {"none", R"({"type":"tool","name":"none"})"}};
  for (const auto& c : cases) {
    llm::ChatRequest r = Req();
    r.max_tokens = 1;
    // The empty third field is the parameter schema; the client sends an object schema with no
    // properties in its place.
    r.tools = {{"lookup", "Finds", ""}};
    r.tool_choice = c.choice;
    ASSERT_EQ(Text(p->Chat(Context::Background(), r)), "ok");
    EXPECT_EQ(fake.Requests().back().body,
              R"({"model":"m-1","max_tokens":1,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],)"
              R"("tools":[{"name":"lookup","description":"Finds","input_schema":{"type":"object","properties":{}}}],"tool_choice":)" +
                  c.want + "}");
  }
  // Call arguments that do not parse make Chat fail while it builds the body. rfind with position
  // 0 tests for a prefix, which leaves the parser's own wording open.
  llm::ChatRequest bad = Req();
  bad.messages.push_back(Msg("assistant", ""));
  bad.messages.back().tool_calls = {Call("t", "f", "not json")};
  EXPECT_EQ(p->Chat(Context::Background(), bad).error().Message().rfind("anthropic: marshal request: ", 0), 0u);
}

TEST_F(AnthropicTest, BufferedAnswers) {
  std::string other_tool = R"({"content":[{"type":"text","text":"let me"},{"type":"tool_use","id":"x1","name":"lookup","input":{"a":[1,2]}}]})";
  // `want` is content, number of calls with their id, name and arguments, model, then
  // prompt/completion/total tokens. With a schema, the input of emit_result becomes the content
  // and replaces the text "pre", and it is not counted as a call; the total 7 is 3 + 4. Without a
  // schema the same tool is an ordinary call, and another tool stays a call even under a schema.
  struct Case {
    std::string body;
    bool forced;
    std::string want;
  } cases[] = {
      {R"({"model":"claude-x","content":[{"type":"text","text":"pre"},{"type":"tool_use","id":"e","name":"emit_result","input":{"k":"v"}}],"usage":{"input_tokens":3,"output_tokens":4}})",
       true, R"({"k":"v"}|0 calls|claude-x|3/4/7)"},
      {other_tool, true, R"(let me|1 calls:x1 lookup {"a":[1,2]}|)"},
      {R"({"content":[{"type":"tool_use","id":"e","name":"emit_result","input":{}}]})", false, R"(|1 calls:e emit_result {}|)"},
      {R"({"content":[]})", false, "error: anthropic: empty response"},
      {R"({"error":{"type":"overloaded","message":"busy"}})", false, "error: anthropic error: busy"},
  };
  for (const auto& c : cases) {
    fake.Script({Reply::Json(c.body)});
    llm::ChatRequest r = Req();
    if (c.forced) r.schema = R"({"type":"object"})";
    auto got = p->Chat(Context::Background(), r);
    std::string text = "error: " + (got ? std::string() : got.error().Message());
    if (got) {
      text = got->content + "|" + std::to_string(got->tool_calls.size()) + " calls";
      for (const auto& tc : got->tool_calls) text += ":" + tc.id + " " + tc.function.name + " " + tc.function.arguments;
      // The bar is added even when the answer names no model, hence the trailing "|" in two of the
      // cases. Usage adds its part just when the answer reported it.
      text += "|" + got->model;
      if (got->usage) {
        text += "|" + std::to_string(got->usage->prompt_tokens) + "/" + std::to_string(got->usage->completion_tokens) +
                "/" + std::to_string(got->usage->total_tokens);
      }
    }
    EXPECT_EQ(text, c.want);
  }
  // A failed status quotes the body cut to 500 bytes plus an ellipsis, so 600 letters come back as
  // 500. The status itself stays readable through ProviderError.
  fake.Script({Reply::Json(std::string(600, 'q'), 429)});
  auto got = p->Chat(Context::Background(), Req());
  EXPECT_EQ(got.error().Message(), "anthropic 429: " + std::string(500, 'q') + "\xE2\x80\xA6");
  EXPECT_EQ(got.error().As<llm::ProviderError>()->http_status, 429);
}

TEST_F(AnthropicTest, StreamedAnswer) {
  // Usage arrives in two places: message_start gives 12 input and 1 output tokens, message_delta
  // later gives 9 output tokens. The later count replaces the first, so the total is 12 + 9 = 21
  // and not 22. The ping in between has no effect.
  fake.Script({Reply::Sse({
      R"({"type":"message_start","message":{"model":"claude-s","usage":{"input_tokens":12,"output_tokens":1}}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi "}})",
      R"({"type":"ping"})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu","name":"lookup"}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"2}"}})",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})",
  })});
  auto got = Stream(*p, Req());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->content, "Hi ");
  EXPECT_EQ(got->model, "claude-s");
  ASSERT_EQ(got->tool_calls.size(), 1u);
  EXPECT_EQ(got->tool_calls[0].function.arguments, R"({"q":2})");
  EXPECT_EQ(got->usage->total_tokens, 21);
  // "c:" marks content and "f:" the finish reason. The pieces of the tool input reach the callback
  // as content too, although the final content is just "Hi " and the pieces are joined into the
  // call's arguments.
  EXPECT_EQ(deltas, (std::vector<std::string>{"c:Hi ", "c:{\"q\":", "c:2}", "f:tool_use"}));
  EXPECT_EQ(fake.Requests().back().headers["accept"], "text/event-stream");
  EXPECT_NE(fake.Requests().back().body.find(R"(,"stream":true})"), std::string::npos);
}

TEST_F(AnthropicTest, StreamEdges) {
  deltas.clear();
  // Counts of zero are treated as no usage at all. The stream also ends without a stop reason,
  // which still yields a finish delta, with an empty reason.
  fake.Script({Reply::Sse({R"({"type":"message_start","message":{"usage":{"input_tokens":0,"output_tokens":0}}})",
                           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})"})});
  auto quiet = Stream(*p, Req());
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->usage);
  EXPECT_EQ(deltas, (std::vector<std::string>{"c:x", "f:"}));
  // An error event after some text fails the whole call; the text received so far is not returned
  // as an answer.
  fake.Script({Reply::Sse({R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})",
                           R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"})});
  EXPECT_EQ(Text(Stream(*p, Req())), "error: anthropic stream error: Overloaded");
  llm::ChatRequest forced = Req();
  forced.schema = R"({"type":"object"})";
  // The streamed form of the emit_result rule: its input pieces become the content, with no tool
  // call left for the caller to unpack.
  fake.Script({Reply::Sse({R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"e","name":"emit_result"}})",
                           R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"k\":1}"}})"})});
  EXPECT_EQ(Text(Stream(*p, forced)), R"({"k":1})");
  // A service may answer a streaming request with plain JSON. The client then reports the whole
  // text as one delta and finishes with "stop". The deltas are cleared first because earlier
  // streams in this test recorded theirs.
  fake.Script({Reply::Json(kText)});
  deltas.clear();
  EXPECT_EQ(Text(Stream(*p, Req())), "ok");
  EXPECT_EQ(deltas, (std::vector<std::string>{"c:ok", "f:stop"}));
  cfg.api_key.clear();
  EXPECT_EQ(Text(p->Chat(Context::Background(), Req())), "error: anthropic: missing API key in ProviderConfig");
}

// ---- Gemini

class GoogleTest : public ProviderTest {
 protected:
  std::shared_ptr<const llm::Provider> p = providers::NewGoogle(Options());
  const std::string kText = R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})";
};

TEST_F(GoogleTest, RequestBodyAddressAndHeaders) {
  fake.Script({Reply::Json(kText)});
  llm::ChatRequest r = Req("gemini-pro");
  // The system text moves to systemInstruction, the assistant becomes "model", and its empty text
  // adds no part beside the call. A tool result that is a JSON object is sent as that object,
  // surrounding blanks removed; "[1]" and the empty text are no objects, so they are wrapped as
  // {"result":...}.
  r.messages = {Msg("system", "S1"), Msg("user", "q"), Msg("assistant", ""), Msg("tool", "  {\"a\": 1}  "),
                Msg("tool", "[1]"), Msg("tool", "")};
  // The id does not appear in the body at all. Empty arguments are sent as {}, where the Anthropic
  // client leaves the field out.
  r.messages[2].tool_calls = {Call("ignored", "lookup", "")};
  // Since no ids are sent, the name is what ties a tool result to its call.
  for (int i = 3; i < 6; ++i) r.messages[i].name = "lookup";
  r.tools = {{"lookup", "Finds", ""}};
  // As with Anthropic, "none" is read as a tool name: mode ANY with that one name allowed.
  r.tool_choice = "none";
  // Here the schema goes into generationConfig and the declared tools stay in the body, unlike the
  // Anthropic client, where the schema displaces them.
  r.schema = R"({"type":"object"})";
  r.temperature = 0.25;
  r.max_tokens = 100;
  ASSERT_EQ(Text(p->Chat(Context::Background(), r)), "ok");
  auto seen = fake.Requests().back();
  EXPECT_EQ(seen.target, "/v1beta/models/gemini-pro:generateContent");
  EXPECT_EQ(seen.headers["x-goog-api-key"], "sk-test");
  EXPECT_EQ(seen.body,
            R"({"contents":[{"role":"user","parts":[{"text":"q"}]},{"role":"model","parts":[{"functionCall":{"name":"lookup","args":{}}}]},)"
            R"({"role":"user","parts":[{"functionResponse":{"name":"lookup","response":{"a":1}}}]},)"
            R"({"role":"user","parts":[{"functionResponse":{"name":"lookup","response":{"result":"[1]"}}}]},)"
            R"({"role":"user","parts":[{"functionResponse":{"name":"lookup","response":{"result":""}}}]}],)"
            R"("systemInstruction":{"parts":[{"text":"S1"}]},"tools":[{"functionDeclarations":[{"name":"lookup","description":"Finds","parameters":{"type":"object","properties":{}}}]}],)"
            R"("toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["none"]}},)"
            R"("generationConfig":{"temperature":0.25,"maxOutputTokens":100,"responseMimeType":"application/json","responseSchema":{"type":"object"}}})");
  // A request with just a message must not carry empty settings: no tools, toolConfig or
  // generationConfig.
  ASSERT_EQ(Text(p->Chat(Context::Background(), Req())), "ok");
  EXPECT_EQ(fake.Requests().back().body, R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})");
  llm::ChatRequest req = Req();
  req.tools = {{"lookup", "", ""}};
  req.tool_choice = "required";
  ASSERT_EQ(Text(p->Chat(Context::Background(), req)), "ok");
  // The closing braces right after "ANY" matter: they show that "required" sends no list of
  // allowed names.
  EXPECT_NE(fake.Requests().back().body.find(R"("functionCallingConfig":{"mode":"ANY"}})"), std::string::npos);
}

TEST_F(GoogleTest, KeyThenModelAreCheckedBeforeSending) {
  cfg.api_key.clear();
  // Both the key and the model are missing here and the key is the one reported, which fixes the
  // order of the checks. The second request has a key and a model name of blanks, which counts as
  // missing.
  EXPECT_EQ(Text(p->Chat(Context::Background(), Req(""))), "error: google: missing API key in ProviderConfig");
  cfg.api_key = "k";
  EXPECT_EQ(Text(Stream(*p, Req("  "))),
            "error: google: ChatRequest.ModelID is required (Gemini embeds the model in the URL path)");
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(GoogleTest, CallIdsBufferedAndStreamed) {
  const std::string parts = R"([{"text":"a"},{"functionCall":{"name":"f"}},{"functionCall":{"name":"g","args":{"x":1}}}])";
  // The reported total is kept as it is: 9, although 1 + 2 would be 3. The answer names no model,
  // so the requested "gm" is filled in.
  fake.Script({Reply::Json(R"({"candidates":[{"content":{"parts":)" + parts +
                           R"(}}],"usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":2,"totalTokenCount":9}})")});
  auto got = p->Chat(Context::Background(), Req("gm"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->model, "gm");
  EXPECT_EQ(got->usage->total_tokens, 9);
  ASSERT_EQ(got->tool_calls.size(), 2u);
  // Gemini gives no call ids here, so the client makes them up. In a buffered answer they match
  // the positions of the parts, 1 and 2 after the text at 0; in the stream below they count the
  // calls from 0. A call without args gets {}.
  EXPECT_EQ(got->tool_calls[0].id + got->tool_calls[0].function.arguments + got->tool_calls[1].id +
                got->tool_calls[1].function.arguments,
            R"(call_1{}call_2{"x":1})");
  // A "[DONE]" line in the middle does not end the reading: the "b" after it is still part of the
  // answer. The two function calls produce no deltas.
  fake.Script({Reply::Sse({R"({"candidates":[{"content":{"parts":)" + parts + R"(}}]})", "[DONE]",
                           R"({"candidates":[{"content":{"parts":[{"text":"b"}]},"finishReason":"STOP"}]})"})});
  auto streamed = Stream(*p, Req("gm"));
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->content, "ab");
  EXPECT_EQ(streamed->tool_calls[0].id + streamed->tool_calls[1].id, "call_0call_1");
  EXPECT_EQ(deltas, (std::vector<std::string>{"c:a", "c:b", "f:STOP"}));
  EXPECT_EQ(fake.Requests().back().target, "/v1beta/models/gm:streamGenerateContent?alt=sse");
}

TEST_F(GoogleTest, ErrorsAndEmptyAnswers) {
  fake.Script({Reply::Sse({R"({"candidates":[{"content":{"parts":[{"text":"partial"}]}}]})",
                           R"({"error":{"code":429,"message":"quota","status":"RESOURCE_EXHAUSTED"}})"})});
  EXPECT_EQ(Text(Stream(*p, Req())), "error: google stream error: quota");
  // The caller has already seen the partial text when the error arrives, and no finish delta
  // follows it.
  EXPECT_EQ(deltas, std::vector<std::string>{"c:partial"});
  // No candidates and a candidate with empty text are told apart in the message. An error object
  // counts as a failure even when the reply's status does not say so.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"candidates":[]})", "error: google: empty response (no candidates)"},
      {R"({"candidates":[{"content":{"parts":[{"text":""}]}}]})", "error: google: empty response (no text or tool calls)"},
      {R"({"error":{"code":400,"message":"bad key"}})", "error: google error: bad key"},
  };
  for (const auto& c : cases) {
    fake.Script({Reply::Json(c.body)});
    EXPECT_EQ(Text(p->Chat(Context::Background(), Req())), c.want);
  }
  fake.Script({Reply::Json(kText)});
  deltas.clear();
  EXPECT_EQ(Text(Stream(*p, Req())), "ok");
  EXPECT_EQ(deltas, (std::vector<std::string>{"c:ok", "f:stop"}));
}

}  // namespace
}  // namespace nq::tavik::testing

namespace nq::tavik::testing {
namespace {

TEST(ProviderHelpers, CutsSpeedAndAddresses) {
  EXPECT_EQ(providers::Cut("abc", 3), "abc");
  // The limit counts the kept bytes; the three bytes of the ellipsis come on top, and a text of
  // exactly the limit is left alone.
  EXPECT_EQ(providers::Cut("abcd", 3), "abc\xE2\x80\xA6");
  // Rounded to one decimal: 5 tokens in 3000 ms are 1.67 and give 1.7, 1 token in 16000 ms is
  // 0.0625 and gives 0.1. At 9 ms the result is 0, at 10 ms the rate is computed, 10 * 1000 / 10 =
  // 1000.
  struct Speed {
    int64_t tokens, ms;
    double want;
  } speeds[] = {{0, 1000, 0}, {10, 9, 0}, {10, 10, 1000}, {5, 3000, 1.7}, {1, 1500, 0.7}, {1, 16000, 0.1}};
  for (const auto& s : speeds) EXPECT_DOUBLE_EQ(providers::TokensPerSecond(s.tokens, s.ms), s.want) << s.tokens << "/" << s.ms;
  EXPECT_EQ(providers::BaseURL("http://h:1///", "x"), "http://h:1");
  EXPECT_EQ(providers::BaseURL("", "http://default"), "http://default");
}

}  // namespace
}  // namespace nq::tavik::testing

namespace nq::tavik::testing {
namespace {

TEST_F(ProviderTest, EveryClientEndsAStalledStreamWithItsContext) {
  struct Case {
    std::shared_ptr<const llm::Provider> p;
    std::string first_line;
  } cases[] = {
      {providers::NewAnthropic(Options()), R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})"},
      {providers::NewOpenAI(Options()), R"({"choices":[{"delta":{"content":"a"}}]})"},
      {providers::NewGoogle(Options()), R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})"},
      {providers::NewNQ(Options()), R"({"choices":[{"delta":{"content":"a"}}]})"},
  };
  for (const auto& c : cases) {
    Reply stalled = Reply::Sse({c.first_line});
    // The stream stays open after its first line, so it is the cancelled context that has to end
    // the call.
    stalled.end = Reply::End::kStall;
    fake.Script({stalled});
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelling from the callback makes sure the first delta has arrived and the client is
    // reading the stream. The named capture is needed because a structured binding cannot be
    // captured directly in C++17; inside the lambda, c is the cancel function and not the case.
    auto got = c.p->StreamChat(ctx, Req(), [c = cancel](const llm::StreamDelta&) { c(); });
    ASSERT_FALSE(got) << c.p->Name();
    EXPECT_TRUE(got.error().Is(Context::Canceled())) << got.error().Message();
    EXPECT_EQ(got.error().Message().rfind(c.p->Name() + ": read stream: ", 0), 0u) << got.error().Message();
  }
}

}  // namespace
}  // namespace nq::tavik::testing
