// The toolkit's small packages: provider registry and model classes, the
// skill file format, the run event bus, and the tool and verifier registries.
#include "tavik/llm.h"
#include "tavik/skill.h"
#include "tavik/sse.h"
#include "tavik/tool.h"
#include "tavik/verifier.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace nq::tavik {
namespace {

// Stands in for a real provider where only the name matters: both chat methods ignore their
// arguments and succeed with an empty response, so registry tests need neither a service nor a
// configuration.
class NamedProvider : public llm::Provider {
 public:
  explicit NamedProvider(std::string n) : name_(std::move(n)) {}
  Result<llm::ChatResponse> Chat(const Context&, const llm::ChatRequest&) const override { return llm::ChatResponse{}; }
  std::string Name() const override { return name_; }
  Result<llm::ChatResponse> StreamChat(const Context&, const llm::ChatRequest&, const llm::StreamCallback&) const override {
    return llm::ChatResponse{};
  }

 private:
  std::string name_;
};

// Runs f and returns the text of the std::logic_error it throws, or an empty string when it
// returns normally. Comparing against a non-empty text therefore also proves that f threw. An
// exception of another kind is not caught here and fails the calling test.
std::string Thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "";
}

TEST(ProviderRegistry, TextsAndSortedList) {
  llm::Registry r;
  // The names go in unsorted, so the sorted list expected below cannot come from insertion order.
  for (const char* n : {"openai", "nq", "google", "anthropic"}) r.Register(std::make_shared<NamedProvider>(n));
  // A duplicate name is reported by throwing, whereas a failed lookup returns an Error. The
  // refused call leaves the registry as it was: the list below still has four names.
  EXPECT_EQ(Thrown([&] { r.Register(std::make_shared<NamedProvider>("openai")); }),
            "tavik/llm: provider \"openai\" already registered");
  EXPECT_EQ(r.Get("mistral").error().Message(), "llm: no provider \"mistral\" registered (have: [anthropic google nq openai])");
  std::vector<std::string> names;
  for (const auto& p : r.List()) names.push_back(p->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"anthropic", "google", "nq", "openai"}));
  // An empty registry still prints the brackets, so the message keeps its form when there is
  // nothing to list.
  EXPECT_EQ(llm::Registry().Get("x").error().Message(), "llm: no provider \"x\" registered (have: [])");
}

// The rows fix the order of the checks in Resolve: a null configuration is reported even when the
// class is nonsense, then the class name is checked, and only then the model map. Class names
// match exactly, so "Fast" is unknown while "fast" resolves to m-fast.
TEST(ProviderConfigResolve, Table) {
  // "best" is mapped to an empty model and "vision" is not mapped at all. Both must give the same
  // "no model mapped" error.
  llm::ProviderConfig cfg{.provider = "openai", .model_map = {{"fast", "m-fast"}, {"best", ""}}};
  struct Case {
    const llm::ProviderConfig* cfg;
    std::string cls, want;
  } cases[] = {
      {nullptr, "nonsense", "llm: no provider configured for tenant"},
      {&cfg, "", "llm: unknown model class \"\""},
      {&cfg, "Fast", "llm: unknown model class \"Fast\""},
      {&cfg, "best",
       "llm: provider \"openai\" has no model mapped for class \"best\"; configure one in Settings \xE2\x86\x92 AI Provider"},
      {&cfg, "vision",
       "llm: provider \"openai\" has no model mapped for class \"vision\"; configure one in Settings \xE2\x86\x92 AI Provider"},
      {&cfg, "fast", "m-fast"},
  };
  for (const auto& c : cases) {
    auto got = llm::Resolve(c.cfg, c.cls);
    // Success and failure are folded into one string, so a row can expect either a model id or an
    // error text.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.cls;
  }
}

TEST(ProviderError, TextAndStatus) {
  // With no provider, no status and no cause there is nothing to build a text from, and the fixed
  // fallback is used.
  EXPECT_EQ(llm::ProviderError("openai", "", "", 0, Error()).Message(), "provider error");
  Error wrapped = llm::WrapProviderError("openai", "m", "fast", NewError("boom"));
  // The model and the class are passed in but do not appear in the text; only the provider name is
  // put before the cause.
  EXPECT_EQ(wrapped.Message(), "openai: boom");
  EXPECT_EQ(wrapped.As<llm::ProviderError>()->http_status, 0);
  // The status sits one level down, under "outer: ". WrapProviderError has to look through the
  // chain to find 429, while the plain "boom" above leaves the status at 0.
  Error deep = Wrap(llm::StatusError(429, "openai 429: slow down"), "outer: ");
  Error again = llm::WrapProviderError("openai", "m", "fast", deep);
  EXPECT_EQ(again.As<llm::ProviderError>()->http_status, 429);
  EXPECT_EQ(again.Message(), "openai: outer: openai 429: slow down");
}

// ---- skill files

std::string SkillText(std::string harness, std::string top = "") {
  return "---\nname: triage\ndescription: Sort alerts\n" + top + (harness.empty() ? "" : "harness:\n" + harness) +
         "---\n\nBody text\n";
}

// The rows run from the delimiters through YAML decoding to the harness values. A byte order mark
// or a blank line before the opening delimiter counts as missing frontmatter, while "----" starts
// like a delimiter but does not end its line. A closing delimiter with a trailing space does not
// close. Verifier positions count from zero, so the second entry is reported as verifiers[1].
TEST(SkillParse, LayoutAndErrors) {
  struct Case {
    std::string text, want_error;
  } cases[] = {
      {"\xEF\xBB\xBF---\nname: a\n---\n", "skill: missing YAML frontmatter (first line must be `---`)"},
      {"\n---\nname: a\n---\n", "skill: missing YAML frontmatter (first line must be `---`)"},
      {"--", "skill: missing YAML frontmatter (first line must be `---`)"},
      {"----\nname: a\n---\n", "skill: frontmatter delimiter must be on its own line"},
      {"---", "skill: frontmatter delimiter must be on its own line"},
      {"---\nname: a\ndescription: d\n--- \n", "skill: frontmatter not closed (no `---` after the YAML block)"},
      {"---\n---\nbody", "skill: frontmatter missing required `name`"},
      {"---\nname: [a]\n---\n", "skill: decode frontmatter: yaml: line 1: cannot unmarshal !!seq into string"},
      {"---\nname: a\nallowed-tools: {x: 1}\n---\n",
       "skill: decode frontmatter: yaml: line 2: cannot unmarshal !!map into []string"},
      {"---\nname: a\n---\n", "skill: frontmatter missing required `description`"},
      {SkillText("  model_class: Best\n"),
       "skill: invalid harness.model_class \"Best\" (want one of [fast balanced best vision])"},
      {SkillText("  verifiers:\n    - deterministic: a\n      llm_judge: b\n"),
       "skill: harness.verifiers[0]: verifier must set exactly one of deterministic / llm_judge, not both"},
      {SkillText("  verifiers:\n    - deterministic: a\n    - model_class: fast\n"),
       "skill: harness.verifiers[1]: verifier must set one of deterministic / llm_judge"},
      {SkillText("  verifiers:\n    - llm_judge: r\n      model_class: huge\n"),
       "skill: harness.verifiers[0]: invalid model_class \"huge\""},
      {SkillText("  output_schema:\n    1: x\n"),
       "skill: marshal harness.output_schema: json: unsupported type: map[interface {}]interface {}"},
      {SkillText("  input_schema:\n    true: x\n"),
       "skill: marshal harness.input_schema: json: unsupported type: map[interface {}]interface {}"},
      {SkillText("  max_retries: many\n"), "skill: decode frontmatter: yaml: line 4: cannot unmarshal !!str into int"},
  };
  for (const auto& c : cases) {
    auto got = skill::Parse(c.text);
    // This has to be an ASSERT: the next line reads error(), which is there only when parsing
    // failed.
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.want_error) << c.text;
  }
}

TEST(SkillParse, Names) {
  // Only the first character must be a letter. A trailing hyphen and a doubled hyphen are both
  // accepted.
  for (const char* ok : {"a", "a-", "a--b", "x9"}) EXPECT_TRUE(skill::ValidName(ok)) << ok;
  // The accented letter is two UTF-8 bytes, neither of them in a-z, 0-9 or the hyphen. The empty
  // string fails for want of a first letter.
  for (const char* bad : {"Abc", "9a", "-a", "a_b", "caf\xC3\xA9", ""}) EXPECT_FALSE(skill::ValidName(bad)) << bad;
  // Parse applies the same rule. The description is present, so the name is the only thing left to
  // refuse.
  auto got = skill::Parse("---\nname: Triage\ndescription: d\n---\n");
  EXPECT_EQ(got.error().Message(), "skill: invalid name \"Triage\" (must match [a-z][a-z0-9-]*)");
}

TEST(SkillParse, ContractFields) {
  // Top-level keys and harness keys are mixed on purpose: allowed-tools and verifiers stand
  // outside the harness, tools_used and a second verifiers list inside it.
  std::string text = SkillText(
      "  version: \"1.2\"\n  owner: soc\n  model_class: fast\n  max_retries: 3\n  provenance_writes: true\n"
      "  tools_used: [web_fetch, graph_read]\n"
      "  output_schema:\n    type: object\n    required: [title]\n    properties:\n      title: {type: string}\n"
      "      n: {minimum: 1.5, maximum: 10, nullable: null, quoted: \"10\"}\n"
      "  verifiers:\n    - deterministic: b\n      model_class: ignored\n    - llm_judge: rubric\n"
      "  sampling:\n    temperature: 0.2\n    top_p: 1\n    stop: [\"END\"]\n    reasoning_parser: none\n",
      "tags: [x]\nallowed-tools: [t1]\nverifiers: [a]\n");
  auto s = skill::Parse(text);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->name, "triage");
  EXPECT_EQ(s->version, "1.2");
  // The blank line after the closing delimiter is dropped, and the final line break is kept.
  EXPECT_EQ(s->body, "Body text\n");
  EXPECT_EQ(s->allowed_tools, std::vector<std::string>{"t1"});
  EXPECT_EQ(s->harness.model_class, "fast");
  EXPECT_EQ(s->harness.max_retries, 3);
  EXPECT_TRUE(s->harness.provenance_writes);
  EXPECT_EQ(s->harness.tools_used, (std::vector<std::string>{"web_fetch", "graph_read"}));
  // The YAML mapping is stored as compact JSON with its keys sorted at each level. Types survive:
  // 1.5 and 10 stay numbers, the quoted "10" stays a string and null stays null.
  EXPECT_EQ(s->harness.output_schema,
            R"({"properties":{"n":{"maximum":10,"minimum":1.5,"nullable":null,"quoted":"10"},"title":{"type":"string"}},"required":["title"],"type":"object"})");
  // Two verifiers come from the harness and one from the top-level list. The harness entries come
  // first, and the plain name "a" is added after them as a deterministic verifier.
  ASSERT_EQ(s->harness.verifiers.size(), 3u);
  // A deterministic verifier drops its model_class without checking it: "ignored" is no valid
  // class, yet the file parses. On an llm_judge entry, an unknown class is an error.
  EXPECT_EQ(s->harness.verifiers[0].kind + ":" + s->harness.verifiers[0].name + ":" + s->harness.verifiers[0].model_class,
            "deterministic:b:");
  EXPECT_EQ(s->harness.verifiers[1].kind + ":" + s->harness.verifiers[1].name, "llm_judge:rubric");
  EXPECT_EQ(s->harness.verifiers[2].kind + ":" + s->harness.verifiers[2].name, "deterministic:a");
  EXPECT_EQ(s->harness.sampling.temperature, 0.2);
  // The file has the integer 1 here, which must be readable as a floating-point value.
  EXPECT_EQ(s->harness.sampling.top_p, 1.0);
  EXPECT_EQ(s->harness.sampling.stop, std::vector<std::string>{"END"});
}

TEST(SkillParse, CrlfAndDefaults) {
  // The opening delimiter may have trailing spaces and be followed by blank lines. Before the
  // body, line breaks, spaces and the tab are all trimmed, but the CRLF inside the body is left as
  // written.
  auto lf = skill::Parse("---   \n\n\nname: a\ndescription: d\n---\n\n  \tHello\r\nWorld\n");
  auto crlf = skill::Parse("---\r\nname: a\r\ndescription: d\r\n---\r\n\r\n  \tHello\r\nWorld\n");
  ASSERT_TRUE(lf) << lf.error().Message();
  ASSERT_TRUE(crlf) << crlf.error().Message();
  EXPECT_EQ(lf->body, "Hello\r\nWorld\n");
  EXPECT_EQ(crlf->body, lf->body);
  // Without a harness block the fields stay at zero, empty and no verifiers. Parse does not choose
  // a model class itself.
  EXPECT_EQ(crlf->harness.max_retries, 0);
  EXPECT_EQ(crlf->harness.model_class, "");
  EXPECT_TRUE(crlf->harness.verifiers.empty());
  // The last line closes even without a line break.
  EXPECT_TRUE(skill::Parse("---\nname: a\ndescription: d\n---"));
}

TEST(SkillParse, HostileFrontmatterIsRefusedBeforeTheReader) {
  // The five texts below break different limits but must all be refused with this one message.
  const std::string want = "skill: decode frontmatter: document too large, too deep or too many aliases";
  // A single 71,680-byte scalar: no nesting and no aliases, so only the size can cause the
  // refusal.
  std::string big = "---\nname: a\ndescription: d\nx: \"" + std::string(70 * 1024, 'x') + "\"\n---\n";
  // The 40 opening brackets are matched by 40 closing ones, so the text is well formed and only
  // its depth is too much.
  std::string deep = "---\nname: a\ndescription: d\nx: " + std::string(40, '[') + std::string(40, ']') + "\n---\n";
  std::string aliases = "---\nname: a\ndescription: d\nb: &b x\nl: [" ;
  // The loop adds 101 aliases and the closing line one more, 102 in all. Each stands for a single
  // "x", so it is their number that counts here, not what they expand to.
  for (int i = 0; i < 101; ++i) aliases += "*b, ";
  aliases += "*b]\n---\n";
  // Few aliases, but each level doubles what the one before it expands to.
  std::string laughs = "---\nname: a\ndescription: d\nl0: &l0 [x, x]\n";
  // The 39 levels use only 78 aliases, fewer than the 102 above. But l0 holds 2 items, l1 expands
  // to 4 and l39 to 2^40, so counting aliases alone would not stop this text.
  for (int i = 1; i < 40; ++i) {
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*l" + std::to_string(i - 1) + ", *l" +
              std::to_string(i - 1) + "]\n";
  }
  laughs += "---\n";
  std::string block_deep = "---\nname: a\ndescription: d\n";
  // Each key is indented one space more than the one before it, giving 40 levels without a
  // bracket. A depth check that counted only brackets would miss it.
  for (int i = 0; i < 40; ++i) block_deep += std::string(i, ' ') + "k:\n";
  block_deep += "---\n";
  for (const auto& text : {big, deep, aliases, laughs, block_deep}) {
    auto got = skill::Parse(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), want);
  }
  // Twenty levels still parse, so the depth limit must lie somewhere between this text and the 40
  // levels refused above.
  EXPECT_TRUE(skill::Parse("---\nname: a\ndescription: d\nx: " + std::string(20, '[') + std::string(20, ']') + "\n---\n"));
}

// ---- the bus

std::vector<std::string> Drain(sse::Queue& q) {
  // Receive waits on a queue that is open and empty, so this loop ends only for a queue that has
  // been closed. Call it after the subscription has ended.
  std::vector<std::string> out;
  while (auto m = q.Receive()) out.push_back(**m);
  return out;
}

TEST(Bus, OrderDropsAndEnds) {
  auto bus = sse::New();
  Context bg = Context::Background();
  // Publishing to a channel without subscribers is no error, and the message is not kept for later
  // ones: the first thing a receives below is "0", not "early".
  EXPECT_FALSE(bus->Publish(bg, "runs:r1", "early"));
  auto a = bus->Subscribe(bg, "runs:r1");
  auto b = bus->Subscribe(bg, "runs:r1");
  auto idle = bus->Subscribe(bg, "runs:r1");
  ASSERT_TRUE(a && b && idle);
  std::vector<std::string> sent;
  // 300 messages are more than an unread queue holds, so idle overflows while a and b, read in
  // step, receive each one.
  for (int i = 0; i < 300; ++i) {
    sent.push_back(std::to_string(i));
    EXPECT_FALSE(bus->Publish(bg, "runs:r1", sent.back()));
    // a and b read as they go; idle never does.
    EXPECT_EQ(**a->queue->Receive(), sent.back());
    EXPECT_EQ(**b->queue->Receive(), sent.back());
  }
  // A full queue neither blocks Publish nor makes it fail. Of the 300 messages, 256 are waiting
  // and the other 44 were dropped for this subscriber alone.
  EXPECT_EQ(idle->queue->Pending(), 256u);
  idle->unsubscribe();
  // The second call must do nothing; the count of two subscribers below shows that it removed
  // nobody else.
  idle->unsubscribe();
  auto kept = Drain(*idle->queue);
  // Messages queued before the unsubscribe can still be read. The oldest are kept, "0" to "255",
  // and the newest are the ones lost.
  EXPECT_EQ(kept, std::vector<std::string>(sent.begin(), sent.begin() + 256));
  EXPECT_EQ(bus->Subscribers("runs:r1"), 2u);
  EXPECT_FALSE(bus->Close());
  EXPECT_FALSE(bus->Close());
  EXPECT_TRUE(a->queue->Closed() && b->queue->Closed());
  a->unsubscribe();  // after Close: nothing
  // After Close, Publish and Subscribe both report the same error, while a repeated Close or
  // unsubscribe passes silently.
  EXPECT_EQ(bus->Publish(bg, "runs:r1", "late").Message(), "sse: bus closed");
  auto after = bus->Subscribe(bg, "runs:r1");
  EXPECT_EQ(after.error().Message(), "sse: bus closed");
}

TEST(Bus, AnEndedContextEndsItsSubscription) {
  scheduler::Scheduler sched;
  // The scheduler is declared before the bus that is given its address, so it is destroyed after
  // the local bus handle.
  auto bus = sse::New(&sched, std::chrono::milliseconds(10));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto sub = bus->Subscribe(ctx, "runs:x");
  // A second subscription under a context that is never cancelled shows that cancel ends only its
  // own.
  auto other = bus->Subscribe(Context::Background(), "runs:y");
  ASSERT_TRUE(sub && other);
  EXPECT_EQ(bus->Channels(), 2u);
  cancel();
  EXPECT_EQ(sub->queue->Receive(), std::nullopt);  // waits for the watcher to close it
  EXPECT_EQ(bus->Subscribers("runs:x"), 0u);
  // A channel disappears with its last subscriber, so the count drops from 2 to 1 and only runs:y
  // remains.
  EXPECT_EQ(bus->Channels(), 1u);
  sched.Stop();
}

TEST(Bus, EventJson) {
  // A step index of 0 and an empty payload are left out of the JSON, so step 0 cannot be told from
  // no step at all.
  EXPECT_EQ(*(sse::Event{sse::kRunStarted, "r", 0, ""}.Marshal()), R"({"kind":"run_started","run_id":"r"})");
  EXPECT_EQ(*(sse::Event{sse::kStepStarted, "r", 1, ""}.Marshal()), R"({"kind":"step_started","run_id":"r","step_idx":1})");
  // The payload is text that already holds JSON. It is inserted as an object, not quoted as a
  // string.
  EXPECT_EQ(*(sse::Event{sse::kTokenDelta, "r", 0, R"({"content":"hi","idx":0})"}.Marshal()),
            R"({"kind":"token_delta","run_id":"r","payload":{"content":"hi","idx":0}})");
  auto bus = sse::New();
  // A payload that is not JSON is found when the event is marshalled, and the error comes back
  // from PublishEvent.
  Error e = sse::PublishEvent(Context::Background(), *bus, sse::Event{sse::kTokenDelta, "r", 0, "{not json"});
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the parser's own wording open.
  EXPECT_EQ(e.Message().rfind("sse: marshal event: ", 0), 0u) << e.Message();
  EXPECT_EQ(sse::RunChannel("abc"), "runs:abc");
}

// ---- tools and verifiers

class FakeTool : public tool::Tool {
 public:
  // The answer of CanInvoke is fixed here, whatever the user or context, so each test decides
  // which tools are permitted.
  FakeTool(std::string n, bool allow) : name_(std::move(n)), allow_(allow) {}
  bool CanInvoke(const Context&, const tool::User&) const override { return allow_; }
  std::string Description() const override { return ""; }
  Result<std::string> Invoke(const Context&, const tool::RunContext&, std::string_view) const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  std::string Schema() const override { return ""; }

 private:
  std::string name_;
  bool allow_;
};

TEST(ToolRegistry, PreflightFollowsTheListOrder) {
  tool::Registry r;
  r.Register(std::make_shared<FakeTool>("alpha", false));
  r.Register(std::make_shared<FakeTool>("Zeta", true));
  EXPECT_EQ(Thrown([&] { r.Register(std::make_shared<FakeTool>("Zeta", true)); }), "tavik/tool: tool \"Zeta\" already registered");
  // Names are sorted by byte value, which puts the capital Z before the lower-case a.
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"Zeta", "alpha"}));
  Context bg = Context::Background();
  tool::User u{"u1", "t1", {}, {}};
  // With no tools asked for there is nothing to refuse, even for a user without roles.
  EXPECT_FALSE(r.PreflightAuthz(bg, {}, u));
  // The check stops at the first failure in the order given: alpha is refused before the unknown
  // name is reached. With the list reversed below, the unknown name is reported instead.
  Error e = r.PreflightAuthz(bg, {"alpha", "missing"}, u);
  EXPECT_EQ(e.Message(), "authz: user \"u1\" (roles []) cannot invoke tool \"alpha\"");
  // A refusal carries its own error type, so callers can recognise it without reading the text.
  ASSERT_NE(e.As<tool::AuthzFailure>(), nullptr);
  EXPECT_EQ(r.PreflightAuthz(bg, {"missing", "alpha"}, u).Message(),
            "tool: no tool \"missing\" registered (have: [Zeta alpha])");
  // Roles are printed in the order the user holds them, not sorted as the tool names are.
  u.roles = {"analyst", "admin"};
  // Zeta is permitted, so the check goes on and reports alpha.
  EXPECT_EQ(r.PreflightAuthz(bg, {"Zeta", "alpha"}, u).Message(),
            "authz: user \"u1\" (roles [analyst admin]) cannot invoke tool \"alpha\"");
}

TEST(Verifiers, BuiltinFindings) {
  verifier::Registry r;
  verifier::RegisterBuiltins(r);
  EXPECT_EQ(r.DeterministicNames(), (std::vector<std::string>{"no_empty_required_fields", "output_matches_schema"}));
  // Registering the builtins twice throws at output_matches_schema, the first name it meets again.
  EXPECT_EQ(Thrown([&] { verifier::RegisterBuiltins(r); }),
            "tavik/verifier: deterministic verifier \"output_matches_schema\" already registered");
  EXPECT_EQ(r.GetDeterministic("x").error().Message(),
            "verifier: no deterministic verifier \"x\" registered (have: [no_empty_required_fields output_matches_schema])");
  // No schema is given, so output_matches_schema accepts any valid JSON, even 12 or a bare string.
  // The other verifier looks at top-level fields only and flags null and "": n, summary and title,
  // in key order. An empty list, blanks and a nested empty string pass, and so does output that is
  // no object or no JSON.
  struct Case {
    std::string fn, output, want;
  } cases[] = {
      {"output_matches_schema", "", R"({"ok":false,"errors":[{"code":"empty_output","reason":"model produced empty output"}]})"},
      {"output_matches_schema", "{}", R"({"ok":true})"},
      {"output_matches_schema", "[]", R"({"ok":true})"},
      {"output_matches_schema", "12", R"({"ok":true})"},
      {"output_matches_schema", "\"t\"", R"({"ok":true})"},
      {"no_empty_required_fields", R"({"title":"","summary":"","n":null,"list":[],"blank":"  ","x":{"y":""}})",
       R"({"ok":false,"errors":[{"code":"empty_field","field":"n","reason":"field \"n\" is empty; populate it with a meaningful value"},{"code":"empty_field","field":"summary","reason":"field \"summary\" is empty; populate it with a meaningful value"},{"code":"empty_field","field":"title","reason":"field \"title\" is empty; populate it with a meaningful value"}]})"},
      {"no_empty_required_fields", R"([""])", R"({"ok":true})"},
      {"no_empty_required_fields", "not json", R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    auto fn = r.GetDeterministic(c.fn);
    ASSERT_TRUE(fn);
    verifier::Input in;
    in.output_json = c.output;
    auto got = (*fn)(Context::Background(), in);
    ASSERT_TRUE(got);
    EXPECT_EQ(verifier::VerdictJson(*got), c.want) << c.fn << " " << c.output;
  }
  // Blanks are not treated as empty output: they go to the JSON parser and come back as
  // invalid_json.
  verifier::Input spaces;
  spaces.output_json = "   ";
  auto got = verifier::OutputMatchesSchema(Context::Background(), spaces);
  ASSERT_EQ(got->errors.size(), 1u);
  EXPECT_EQ(got->errors[0].code, "invalid_json");
  EXPECT_EQ(got->errors[0].reason.rfind("output is not valid JSON: ", 0), 0u);
}

}  // namespace
}  // namespace nq::tavik
