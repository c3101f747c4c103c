// The run engine against a scripted provider, an in-memory Persistence and a
// bus that records every event.
#include "tavik/runtime.h"

#include "core/http_client.h"
#include "fake_model.h"
#include "tavik/providers/providers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace nq::tavik::runtime {
namespace {

// Runs the real Runtime with its outside parts replaced: a store in memory, a bus that records
// events, and a provider that plays back prepared turns. A test stores a skill, sets the
// provider's turns, calls Dispatch or Prepare and Start, then waits on the bus and reads the
// stored run. The wait is essential, since runs execute on scheduler workers while the test thread
// goes on. It also suffices, because the final event is expected after the attempt to write the
// final state. The fakes guard their containers with a mutex for the same reason.
class MemoryPersistence : public Persistence {
 public:
  Error CreateRun(const Context&, const Run& r) override {
    std::lock_guard lk(mu_);
    // Fails before anything is stored, so a refused creation leaves RunCount at 0.
    if (fail_create) return NewError("disk full");
    runs_[r.id] = r;
    // Kept apart because UpdateRun overwrites the run, perhaps before the test gets to look at its
    // first status.
    created_status_[r.id] = r.status;
    return Error();
  }
  Error CreateRunStep(const Context&, const RunStep& s) override {
    std::lock_guard lk(mu_);
    steps_.push_back(s);
    return Error();
  }
  Error CreateToolCall(const Context&, const ToolCallRecord& t) override {
    std::lock_guard lk(mu_);
    calls_.push_back(t);
    return Error();
  }
  Result<Run> GetRun(const Context&, const std::string& id) override {
    std::lock_guard lk(mu_);
    if (auto it = runs_.find(id); it != runs_.end()) return it->second;
    // Wrapping keeps the identity of ErrNotFound, so Is() still matches after the runtime has
    // added its own prefix. The text becomes "memory: runtime: not found".
    return Wrap(ErrNotFound(), "memory: ");
  }
  Result<std::vector<RunStep>> ListRunSteps(const Context&, const std::string& id) override {
    std::lock_guard lk(mu_);
    std::vector<RunStep> out;
    // Steps come back in the order they were created, which the tests rely on when they index the
    // list.
    for (const auto& s : steps_) {
      if (s.run_id == id) out.push_back(s);
    }
    return out;
  }
  Result<std::vector<ToolCallRecord>> ListToolCalls(const Context&, const std::string& id) override {
    std::lock_guard lk(mu_);
    std::vector<ToolCallRecord> out;
    for (const auto& c : calls_) {
      if (c.run_id == id) out.push_back(c);
    }
    return out;
  }
  Result<SkillRecord> LookupSkill(const Context&, const std::string& tenant, const std::string& name) override {
    std::lock_guard lk(mu_);
    // The key is tenant and name, without the skill's version, so storing a skill again under the
    // same name replaces it. Several tests use that to change a skill between runs.
    if (auto it = skills_.find(tenant + "/" + name); it != skills_.end()) return it->second;
    return Wrap(ErrNotFound(), "memory: ");
  }
  Result<VerifierRubricRecord> LookupVerifierRubric(const Context&, const std::string& tenant,
                                                    const std::string& name) override {
    std::lock_guard lk(mu_);
    if (auto it = rubrics_.find(tenant + "/" + name); it != rubrics_.end()) return it->second;
    return Wrap(ErrNotFound(), "memory: ");
  }
  Error UpdateRun(const Context&, const Run& r) override {
    std::lock_guard lk(mu_);
    // Lets the change to running through and refuses the later states, so the stored run stays at
    // running.
    if (fail_final && r.status != kRunning) return NewError("disk full");
    runs_[r.id] = r;
    return Error();
  }
  Error UpsertSystemSkill(const Context&, const SkillRecord& s) override {
    std::lock_guard lk(mu_);
    skills_[s.tenant_id + "/" + s.name] = s;
    return Error();
  }
  Error UpsertSystemVerifierRubric(const Context&, const VerifierRubricRecord& r) override {
    std::lock_guard lk(mu_);
    rubrics_[r.tenant_id + "/" + r.name] = r;
    return Error();
  }
  RunStatus CreatedStatus(const std::string& id) {
    std::lock_guard lk(mu_);
    return created_status_[id];
  }
  size_t RunCount() {
    std::lock_guard lk(mu_);
    return runs_.size();
  }

  // Set these before the dispatch they are meant for: the methods read them under mu_, the tests
  // write them without it.
  bool fail_create = false;
  bool fail_final = false;

 private:
  std::mutex mu_;
  std::map<std::string, Run> runs_;
  std::map<std::string, RunStatus> created_status_;
  std::vector<RunStep> steps_;
  std::vector<ToolCallRecord> calls_;
  std::map<std::string, SkillRecord> skills_;
  std::map<std::string, VerifierRubricRecord> rubrics_;
};

// Keeps every published message; a test waits for a run's last event.
class RecordingBus : public sse::Bus {
 public:
  Error Close() override { return Error(); }
  Error Publish(const Context&, std::string_view channel, std::string message) override {
    std::lock_guard lk(mu_);
    // Throws if the message is not JSON, so malformed events do not get recorded.
    auto j = nlohmann::json::parse(message);
    events_[std::string(channel)].push_back(j);
    // Wakes the waiters for each message; they check their own condition again, since the event
    // may belong to another run.
    cv_.notify_all();
    return Error();
  }
  Result<sse::Subscription> Subscribe(const Context&, std::string_view) override { return NewError("unused"); }

  // The run's events once its final one arrived: "kind" or "kind(step)", deltas
  // shown with their payload.
  std::vector<std::string> WaitEnd(const std::string& run_id) {
    std::unique_lock lk(mu_);
    // Creates an empty list if nothing was published yet. The reference stays valid while the wait
    // releases the lock, because inserting other channels into a std::map does not move existing
    // entries.
    auto& evs = events_[sse::RunChannel(run_id)];
    // Has no time limit, so a run that does not publish a final event keeps the test waiting here.
    cv_.wait(lk, [&] {
      return !evs.empty() && (evs.back()["kind"] == "run_finished" || evs.back()["kind"] == "run_failed");
    });
    return Texts(evs);
  }
  // Blocks until an event of `kind` was published for the run.
  void WaitFor(const std::string& run_id, const std::string& kind) {
    std::unique_lock lk(mu_);
    auto& evs = events_[sse::RunChannel(run_id)];
    cv_.wait(lk, [&] {
      // Looks through the whole history and not just the newest event, so an event published
      // before this call counts too.
      for (const auto& e : evs) {
        if (e["kind"] == kind) return true;
      }
      return false;
    });
  }

 private:
  static std::vector<std::string> Texts(const std::vector<nlohmann::json>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) {
      std::string t = e["kind"];
      // Events of the first attempt come without step_idx and show as the bare kind; from the
      // first retry on they show as "step_started(1)" and so on.
      if (e.contains("step_idx")) t += "(" + std::to_string(e["step_idx"].get<int>()) + ")";
      // dump() writes the keys in sorted order, which is why the expected texts have "content"
      // before "idx".
      if (e.contains("payload")) t += e["payload"].dump();
      out.push_back(t);
    }
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<nlohmann::json>> events_;
};

// One scripted answer to a streaming call. The deltas are what the callback sees, while content
// and calls are what the call returns; the two are independent, so a test may leave the deltas
// empty.
struct Turn {
  std::vector<std::string> deltas;
  std::string content;
  std::vector<llm::ToolCall> calls;
  // Reported by default, so token sums are easy to predict; set it to nullopt to make the engine
  // estimate.
  std::optional<llm::Usage> usage = llm::Usage{10, 5, 15};
  bool wait_for_end = false;  // after the deltas, until the call's context ends
};

// Serves both kinds of model call in the engine: StreamChat plays the turns of the skill itself,
// Chat answers for the LLM judge. The requests of the two are recorded in separate lists.
class ScriptedProvider : public llm::Provider {
 public:
  Result<llm::ChatResponse> Chat(const Context&, const llm::ChatRequest& req) const override {
    std::lock_guard lk(mu_);
    judge_requests.push_back(req);
    llm::ChatResponse r;
    if (!judge_answers.empty()) {
      r.content = judge_answers.front();
      // The last answer is kept and repeats, and with none set the judge gets an empty content.
      if (judge_answers.size() > 1) judge_answers.pop_front();
    }
    return r;
  }
  std::string Name() const override { return "scripted"; }
  Result<llm::ChatResponse> StreamChat(const Context& ctx, const llm::ChatRequest& req,
                                       const llm::StreamCallback& cb) const override {
    // The turn is copied under the lock and played after releasing it, so a turn that waits does
    // not hold up a call from another worker.
    Turn t;
    {
      std::lock_guard lk(mu_);
      requests.push_back(req);
      // Needs at least one turn, as front() on an empty deque is undefined. The last turn is kept,
      // so a single entry answers all retries and tool turns of a run.
      t = turns.front();
      if (turns.size() > 1) turns.pop_front();
    }
    for (const auto& d : t.deltas) {
      if (cb) cb(llm::StreamDelta{d, ""});
    }
    // Stands in for a model that stops sending: it polls the context every 2 ms and returns its
    // error, which is cancellation or deadline depending on what ended it. Without either it would
    // not return.
    if (t.wait_for_end) {
      while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return Wrap(ctx.Err(), "scripted: ");
    }
    llm::ChatResponse r;
    r.content = t.content;
    r.tool_calls = t.calls;
    r.usage = t.usage;
    return r;
  }

  // Mutable because the provider interface is const, while playing a script has to consume turns
  // and record requests.
  mutable std::mutex mu_;
  mutable std::deque<Turn> turns;
  mutable std::vector<llm::ChatRequest> requests;
  mutable std::deque<std::string> judge_answers;
  mutable std::vector<llm::ChatRequest> judge_requests;
};

// Turns a function into a tool. `allow` is a fixed answer to the permission question, whoever
// asks; RoleTool further down overrides CanInvoke to look at the user.
class FnTool : public tool::Tool {
 public:
  using Fn = std::function<Result<std::string>(const Context&, std::string_view)>;
  FnTool(std::string name, Fn fn, bool allow = true) : name_(std::move(name)), fn_(std::move(fn)), allow_(allow) {}
  bool CanInvoke(const Context&, const tool::User&) const override { return allow_; }
  std::string Description() const override { return "does " + name_; }
  Result<std::string> Invoke(const Context& ctx, const tool::RunContext&, std::string_view args) const override {
    return fn_(ctx, args);
  }
  std::string Name() const override { return name_; }
  std::string Schema() const override { return R"({"type":"object"})"; }

 private:
  std::string name_;
  Fn fn_;
  bool allow_;
};

llm::ToolCall Call(std::string id, std::string name, std::string args) {
  return llm::ToolCall{std::move(id), "function", {std::move(name), std::move(args)}};
}

// Owns all that a Runtime points to. A test creates its Runtime as a local variable, so it is gone
// before these members are destroyed. The leading colons in ::testing are needed, as a plain
// "testing" would find nq::tavik::testing first.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    providers.Register(provider);
    verifier::RegisterBuiltins(verifiers);
    verifiers.RegisterDeterministic("always_fail", [](const Context&, const verifier::Input&) -> Result<verifier::Outcome> {
      // Two issues, one with a field and one without, to show both forms in the feedback:
      // "[summary] too short" and plain "no sources".
      return verifier::Outcome{false, {{"bad", "summary", "too short"}, {"bad", "", "no sources"}}};
    });
    tools.Register(std::make_shared<FnTool>("echo", [](const Context&, std::string_view a) {
      return Result<std::string>(std::string(a));
    }));
    tools.Register(std::make_shared<FnTool>("broken", [](const Context&, std::string_view) {
      return Result<std::string>(NewError("backend down"));
    }));
    // The false at the end makes CanInvoke refuse, so a skill that lists this tool cannot be
    // dispatched.
    tools.Register(std::make_shared<FnTool>("forbidden", [](const Context&, std::string_view) {
      return Result<std::string>(std::string("{}"));
    }, false));
    // Ends just with its context, which lets a test show that the run's limit reaches into a tool
    // call.
    tools.Register(std::make_shared<FnTool>("slow", [](const Context& ctx, std::string_view) {
      while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return Result<std::string>(Wrap(ctx.Err(), "slow: "));
    }));
    cfg->provider = "scripted";
    // Maps a skill's model class to a model id. A skill that names no class gets "balanced", hence
    // m-balanced in PlainRun.
    cfg->model_map = {{"balanced", "m-balanced"}, {"fast", "m-fast"}, {"best", "m-best"}};
  }

  // Holds plain pointers to the fixture's members. Tests take a copy and change single fields
  // before they build the Runtime.
  Options Opts() {
    Options o;
    o.providers = &providers;
    o.tools = &tools;
    o.verifiers = &verifiers;
    o.persist = &persist;
    o.bus = &bus;
    o.app_name = "nqdb";
    o.workers = &sched;
    o.worker_count = 2;
    return o;
  }

  void AddSkill(const std::string& name, const std::string& frontmatter, const std::string& body = "You triage.",
                const std::string& version = "") {
    SkillRecord r;
    r.tenant_id = "t1";
    r.name = name;
    r.version = version;
    r.frontmatter = frontmatter;
    r.body_markdown = body;
    r.source = "builtin";
    // An Error is true when something failed, so success is asserted with FALSE. A failed
    // assertion leaves just this helper, not the calling test.
    ASSERT_FALSE(persist.UpsertSystemSkill(Context::Background(), r));
  }

  DispatchInput In(const std::string& skill, const std::string& input = R"({"q":1})") {
    DispatchInput in;
    in.tenant_id = "t1";
    // The tenant must be the one AddSkill stores under, or the lookup fails. The role matters to
    // StartChecksToolsAgainWithoutRoles.
    in.user = tool::User{"u1", "t1", {"analyst"}, {}};
    in.skill_name = skill;
    in.input = input;
    // Shares the fixture's cfg instead of copying it, so a test changes cfg between runs, after
    // the earlier one has ended.
    in.provider_config = cfg;
    return in;
  }

  // Dereferences the result directly, so the id must belong to a stored run.
  runtime::Run Stored(const std::string& id) { return *persist.GetRun(Context::Background(), id); }

  scheduler::Scheduler sched;
  llm::Registry providers;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  tool::Registry tools;
  verifier::Registry verifiers;
  MemoryPersistence persist;
  RecordingBus bus;
  std::shared_ptr<llm::ProviderConfig> cfg = std::make_shared<llm::ProviderConfig>();
};

TEST_F(Engine, NewChecksItsInputsAndAppliesDefaults) {
  struct Case {
    std::function<void(Options&)> change;
    std::string want;
  } cases[] = {
      {[](Options& o) { o.providers = nullptr; o.bus = nullptr; }, "runtime: Providers is required"},
      {[](Options& o) { o.tools = nullptr; }, "runtime: Tools is required"},
      {[](Options& o) { o.verifiers = nullptr; }, "runtime: Verifiers is required"},
      {[](Options& o) { o.persist = nullptr; }, "runtime: Persist is required"},
      {[](Options& o) { o.bus = nullptr; }, "runtime: Bus is required"},
      {[](Options& o) { o.app_name.clear(); }, "runtime: AppName is required"},
  };
  for (const auto& c : cases) {
    Options o = Opts();
    c.change(o);
    try {
      Runtime rt(o);
      ADD_FAILURE() << "no panic for " << c.want;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
  Options o = Opts();
  // Zero turns and negative retries stand for "use the default", 8 and 2. The duration was left
  // alone and is five minutes.
  o.max_tool_turns = 0;
  o.default_max_retries = -1;
  Runtime rt(o);
  EXPECT_EQ(rt.max_tool_turns(), 8);
  EXPECT_EQ(rt.default_max_retries(), 2);
  EXPECT_EQ(rt.max_run_duration(), std::chrono::seconds(300));
}

TEST_F(Engine, PlainRun) {
  AddSkill("plain", R"({"name":"other","description":"d"})", "Body.");
  // The empty delta in the middle is not published and takes no index, so "lo" follows "hel" with
  // idx 1.
  provider->turns = {Turn{{"hel", "", "lo"}, "hello"}};
  Runtime rt(Opts());
  auto id = rt.Dispatch(Context::Background(), In("plain"));
  ASSERT_TRUE(id) << id.error().Message();
  // Asks for the status at creation, since a worker may have moved the run on by now.
  EXPECT_EQ(persist.CreatedStatus(*id), kQueued);
  EXPECT_EQ(bus.WaitEnd(*id), (std::vector<std::string>{"run_started", "step_started",
                                                         R"(token_delta{"content":"hel","idx":0})",
                                                         R"(token_delta{"content":"lo","idx":1})", "step_finished",
                                                         "run_finished"}));
  runtime::Run r = Stored(*id);
  EXPECT_EQ(r.status, kDone);
  EXPECT_EQ(r.skill_name, "plain");  // the record's name wins over the front matter's
  // Plain text is not JSON, so the stored output wraps it in an object.
  EXPECT_EQ(r.output, R"({"content":"hello"})");
  EXPECT_EQ(r.prompt_tokens, 10);
  EXPECT_EQ(r.total_tokens, 15);
  EXPECT_FALSE(r.usage_estimated);
  auto steps = *persist.ListRunSteps(Context::Background(), *id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].idx, 0);
  EXPECT_EQ(steps[0].resolved_model, "m-balanced");
  // The system prompt: the body, then the runtime-context block.
  const std::string& sys = provider->requests[0].messages[0].content;
  EXPECT_EQ(steps[0].system_prompt, sys);
  const std::string head = "Body.\n\n---\nRuntime context (not part of the skill body):\n- Current time: ";
  ASSERT_EQ(sys.rfind(head, 0), 0u) << sys;
  // The stamp has a fixed length: 10 characters of date, a T, 8 of time and a Z make 20.
  std::string stamp = sys.substr(head.size(), 20);
  EXPECT_TRUE(Time::ParseRFC3339(stamp)) << stamp;
  EXPECT_EQ(stamp.back(), 'Z');
  EXPECT_EQ(sys.substr(head.size() + 20), " (UTC). Resolve every relative time reference against this value.");
  EXPECT_EQ(provider->requests[0].messages[1].content, R"({"q":1})");
  // A finished run is no longer known to Cancel.
  EXPECT_FALSE(rt.Cancel(*id));
}

TEST_F(Engine, RetriedRunCarriesFeedbackAndStepIndexes) {
  // One retry means two attempts, and the verifier rejects both. The single turn below answers
  // both of them.
  AddSkill("retry", R"({"description":"d","harness":{"max_retries":1,"verifiers":[{"deterministic":"always_fail"}]}})");
  provider->turns = {Turn{{}, "{\"summary\":\"\"}"}};
  Runtime rt(Opts());
  auto id = rt.Dispatch(Context::Background(), In("retry"));
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(bus.WaitEnd(*id), (std::vector<std::string>{"run_started", "step_started", "step_finished",
                                                         "verifier_failed", "retry_started(1)", "step_started(1)",
                                                         "step_finished(1)", "verifier_failed(1)", "run_failed"}));
  runtime::Run r = Stored(*id);
  EXPECT_EQ(r.status, kBlocked);
  EXPECT_EQ(r.error, "verifier rejected output after 2 attempts");
  // Usage is summed over the attempts: 2 * 10 prompt tokens.
  EXPECT_EQ(r.prompt_tokens, 20);
  auto steps = *persist.ListRunSteps(Context::Background(), *id);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].idx, 1);
  EXPECT_EQ(steps[1].retry_index, 1);
  ASSERT_EQ(provider->requests.size(), 2u);
  const auto& second = provider->requests[1].messages;
  // System prompt, input and feedback. The rejected answer itself is not sent back to the model.
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[2].role, "user");
  EXPECT_EQ(second[2].content,
            "Previous attempt failed verification. Address these issues:\n\n1. [summary] too short\n2. no sources\n");
}

TEST_F(Engine, DefaultRetriesGiveThreeAttempts) {
  // Uses the short form, a list of names at the top level, and sets no max_retries, so the default
  // of 2 retries gives 3 attempts.
  AddSkill("retry", R"({"description":"d","verifiers":["always_fail"]})");
  provider->turns = {Turn{{}, "x"}};
  Runtime rt(Opts());
  auto id = rt.Dispatch(Context::Background(), In("retry"));
  ASSERT_TRUE(id);
  bus.WaitEnd(*id);
  EXPECT_EQ(Stored(*id).error, "verifier rejected output after 3 attempts");
}

TEST_F(Engine, ToolTurnsAndTheirBudget) {
  AddSkill("tools", R"({"description":"d","harness":{"tools_used":["echo"],"max_retries":2,"verifiers":[{"deterministic":"always_fail"}]}})");
  // The one turn repeats, so the model asks for the tool again each time and does not reach an
  // answer.
  provider->turns = {Turn{{}, "", {Call("c1", "echo", R"({"a":1})")}}};
  Options o = Opts();
  Runtime rt(o);
  auto id = rt.Dispatch(Context::Background(), In("tools"));
  ASSERT_TRUE(id);
  auto evs = bus.WaitEnd(*id);
  // One call for each of the 8 turns allowed by default. The budget is spent after the eighth, so
  // no ninth request goes out.
  EXPECT_EQ(std::count(evs.begin(), evs.end(), "tool_call"), 8);
  EXPECT_EQ(evs[evs.size() - 2], "step_finished");
  runtime::Run r = Stored(*id);
  EXPECT_EQ(r.status, kBlocked);
  EXPECT_EQ(r.error, "after 8 tool turns: model exhausted tool-turn budget without producing a final answer");
  // The skill allows two retries, but running out of tool turns ends the run at once: an attempt
  // without an answer gives the verifier nothing to judge.
  EXPECT_EQ(persist.ListRunSteps(Context::Background(), *id)->size(), 1u);  // no retry
  ASSERT_EQ(provider->requests.size(), 8u);
  // The second request is the first that contains a tool result, as its last message, tied to the
  // call by id and name.
  const auto& req = provider->requests[1];
  ASSERT_EQ(req.tools.size(), 1u);
  EXPECT_EQ(req.tools[0].description, "does echo");
  const auto& tool_msg = req.messages.back();
  EXPECT_EQ(tool_msg.role + "|" + tool_msg.content + "|" + tool_msg.tool_call_id + "|" + tool_msg.name,
            R"(tool|{"a":1}|c1|echo)");
  auto calls = *persist.ListToolCalls(Context::Background(), *id);
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0].output, R"({"a":1})");
}

TEST_F(Engine, ToolFailuresEndTheRun) {
  AddSkill("tools", R"({"description":"d","harness":{"tools_used":["broken","echo"]}})");
  provider->turns = {Turn{{}, "", {Call("c1", "broken", "{}")}}};
  Runtime rt(Opts());
  auto id = rt.Dispatch(Context::Background(), In("tools"));
  ASSERT_TRUE(id);
  // No step_finished and no second request: a failing tool is not reported to the model but ends
  // the run.
  EXPECT_EQ(bus.WaitEnd(*id), (std::vector<std::string>{"run_started", "step_started", "tool_call", "tool_result",
                                                         "run_failed"}));
  EXPECT_EQ(Stored(*id).error, "tool \"broken\": backend down");
  auto calls = *persist.ListToolCalls(Context::Background(), *id);
  ASSERT_EQ(calls.size(), 1u);
  // The record keeps the tool's own message; the "tool ..." prefix is added for the run's error.
  EXPECT_EQ(calls[0].error, "backend down");
  EXPECT_EQ(calls[0].output, "");

  // Safe to replace here because WaitEnd has seen the end of the first run. The error for an
  // unknown tool lists the whole registry in sorted order, not just the tools of this skill.
  provider->turns = {Turn{{}, "", {Call("c2", "nope", "{}")}}};
  auto id2 = rt.Dispatch(Context::Background(), In("tools"));
  ASSERT_TRUE(id2);
  bus.WaitEnd(*id2);
  EXPECT_EQ(Stored(*id2).error, "tool \"nope\": tool: no tool \"nope\" registered (have: [broken echo forbidden slow])");
}

TEST_F(Engine, TokensAreEstimatedWithoutUsage) {
  const std::string block = RuntimeContextBlock(Time::Now());
  // Fills the body up so that body and context block together are 400 bytes, whatever the block's
  // length, which makes the estimate below predictable.
  AddSkill("est", R"({"description":"d"})", std::string(400 - block.size(), 'b'));
  provider->turns = {Turn{{}, "123456789", {}, std::nullopt}};
  Runtime rt(Opts());
  auto id = rt.Dispatch(Context::Background(), In("est", "0123456789"));
  ASSERT_TRUE(id);
  bus.WaitEnd(*id);
  runtime::Run r = Stored(*id);
  // Four bytes count as one token, rounded up, plus 4 for each message. The system prompt is 400 /
  // 4 + 4 = 104, the ten bytes of input are 3 + 4 = 7, together 111. The nine bytes of the answer
  // give 3, so the total is 114.
  EXPECT_EQ(r.prompt_tokens, 111);
  EXPECT_EQ(r.output_tokens, 3);
  EXPECT_EQ(r.total_tokens, 114);
  EXPECT_TRUE(r.usage_estimated);
  // Digits alone are valid JSON, a number, so the answer is not wrapped.
  EXPECT_EQ(r.output, R"(123456789)");
}

TEST_F(Engine, AnswersMadeJson) {
  struct Case {
    // An answer that is already JSON is stored byte for byte, blanks included, and an empty one is
    // wrapped. Under an output schema a blank answer is an error instead, since wrapping it would
    // hide that the model gave nothing.
    std::string fm, answer, status, output_or_error;
  } cases[] = {
      {R"({"description":"d"})", " {\"a\": 1} ", kDone, " {\"a\": 1} "},
      {R"({"description":"d"})", "", kDone, R"({"content":""})"},
      {R"({"description":"d","harness":{"output_schema":{"type":"object"}}})", "   ", kBlocked,
       "skill \"s\" produced an empty final output under an output schema"},
  };
  Runtime rt(Opts());
  for (const auto& c : cases) {
    AddSkill("s", c.fm);
    provider->turns = {Turn{{}, c.answer}};
    auto id = rt.Dispatch(Context::Background(), In("s"));
    ASSERT_TRUE(id);
    bus.WaitEnd(*id);
    runtime::Run r = Stored(*id);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.status == kDone ? r.output : r.error, c.output_or_error);
  }
  EXPECT_EQ(provider->requests.back().schema, R"({"type":"object"})");
}

TEST_F(Engine, JudgeVerdicts) {
  VerifierRubricRecord rubric{"", "t1", "clarity", "Judge clearly.", "fast", "", "", {}};
  ASSERT_FALSE(persist.UpsertSystemVerifierRubric(Context::Background(), rubric));
  AddSkill("judged", R"({"description":"d","harness":{"max_retries":1,"verifiers":[{"llm_judge":"clarity"}]}})");
  provider->turns = {Turn{{}, "answer"}};
  // The first verdict says pass but sits in a code fence, which makes it malformed and costs an
  // attempt. The second is accepted: the key may be in capitals and an extra field is ignored.
  provider->judge_answers = {"```json\n{\"pass\": true}\n```", R"({"PASS": true, "extra": 1})"};
  Runtime rt(Opts());
  auto id = rt.Dispatch(Context::Background(), In("judged"));
  ASSERT_TRUE(id);
  auto evs = bus.WaitEnd(*id);
  EXPECT_EQ(evs.back(), "run_finished");
  EXPECT_EQ(std::count(evs.begin(), evs.end(), "retry_started(1)"), 1);
  ASSERT_EQ(provider->judge_requests.size(), 2u);
  const auto& jr = provider->judge_requests[0];
  EXPECT_EQ(jr.model_id, "m-fast");  // the rubric's class
  EXPECT_EQ(jr.max_tokens, 4096);
  EXPECT_EQ(jr.schema, kVerdictSchema);
  EXPECT_EQ(std::string(kVerdictSchema).size(), 114u);
  EXPECT_EQ(jr.messages[0].content, "Judge clearly.");
  EXPECT_EQ(jr.messages[1].content,
            "Evaluate the following skill output against the rubric. Reply with a JSON object {\"pass\": bool, "
            "\"reason\": string}.\n\nSkill output:\nanswer");
  // The malformed reply is quoted as it came, fence included, so the model sees what the judge
  // said.
  EXPECT_EQ(provider->requests[1].messages[2].content,
            "Previous attempt failed verification. Address these issues:\n\n1. llm-judge returned malformed verdict: "
            "```json\n{\"pass\": true}\n```\n");

  provider->judge_answers = {R"({"pass": false, "reason": "vague"})"};
  // A rubric that cannot be looked up is a failure of the run itself and not a rejected answer, so
  // the error names the lookup instead of the attempts.
  AddSkill("judged", R"({"description":"d","harness":{"max_retries":1,"verifiers":[{"llm_judge":"missing"}]}})");
  auto id2 = rt.Dispatch(Context::Background(), In("judged"));
  ASSERT_TRUE(id2);
  bus.WaitEnd(*id2);
  EXPECT_EQ(Stored(*id2).error, "verifier: verifier \"missing\": lookup rubric: memory: runtime: not found");
}

TEST_F(Engine, CancelWhileStreaming) {
  AddSkill("s", R"({"description":"d"})");
  provider->turns = {Turn{{"first"}, "", {}, std::nullopt, true}};
  Runtime rt(Opts());
  auto id = rt.Dispatch(Context::Background(), In("s"));
  ASSERT_TRUE(id);
  // Waits until the stream has begun, so that Cancel meets a call in progress and not a run still
  // in the queue.
  bus.WaitFor(*id, "token_delta");
  EXPECT_TRUE(rt.Cancel(*id));
  // The first call used up the cancellation, so a second one reports nothing to cancel.
  EXPECT_FALSE(rt.Cancel(*id));
  EXPECT_EQ(bus.WaitEnd(*id).back(), "run_failed");
  runtime::Run r = Stored(*id);
  EXPECT_EQ(r.status, kCancelled);
  // The name stands twice because the engine adds the provider's name and the fake puts its own in
  // front as well.
  EXPECT_EQ(r.error, "provider chat: scripted: scripted: context canceled");
  ASSERT_TRUE(r.finished_at.has_value());
}

TEST_F(Engine, RunLimitDuringASlowTool) {
  AddSkill("s", R"({"description":"d","harness":{"tools_used":["slow"]}})");
  provider->turns = {Turn{{}, "", {Call("c1", "slow", "{}")}}};
  Options o = Opts();
  o.max_run_duration = std::chrono::milliseconds(50);
  Runtime rt(o);
  auto id = rt.Dispatch(Context::Background(), In("s"));
  ASSERT_TRUE(id);
  EXPECT_EQ(bus.WaitEnd(*id).back(), "run_failed");
  runtime::Run r = Stored(*id);
  // Running out of time counts as blocked; the cancelled status is for runs ended through Cancel.
  EXPECT_EQ(r.status, kBlocked);
  EXPECT_EQ(r.error, "tool \"slow\": slow: context deadline exceeded");
}

TEST_F(Engine, CreationFailuresStoreNothing) {
  AddSkill("guarded", R"({"description":"d","harness":{"tools_used":["echo","forbidden"]}})");
  AddSkill("broken", R"({"description":"","harness":{}})");
  Runtime rt(Opts());
  Context bg = Context::Background();
  auto a = rt.Dispatch(bg, In("guarded"));
  // Permission is checked for the tools the skill lists, before the model has asked for one.
  // "echo" would pass, so the refusal names "forbidden".
  EXPECT_EQ(a.error().Message(), "authz: user \"u1\" (roles [analyst]) cannot invoke tool \"forbidden\"");
  auto b = rt.Dispatch(bg, In("nothing"));
  EXPECT_EQ(b.error().Message(), "runtime: lookup skill \"nothing\": memory: runtime: not found");
  EXPECT_TRUE(b.error().Is(ErrNotFound()));
  auto c = rt.Dispatch(bg, In("broken"));
  // A description that is present but empty is treated like a missing one.
  EXPECT_EQ(c.error().Message(), "runtime: hydrate skill \"broken\": skill: frontmatter missing required `description`");
  DispatchInput no_cfg = In("guarded");
  no_cfg.provider_config = nullptr;
  EXPECT_EQ(rt.Dispatch(bg, no_cfg).error().Message(), "runtime: DispatchInput.ProviderConfig is required");
  // Turned on last, with a skill that is otherwise valid, so that the store is what refuses it.
  persist.fail_create = true;
  AddSkill("ok", R"({"description":"d"})");
  EXPECT_EQ(rt.Dispatch(bg, In("ok")).error().Message(), "runtime: create run: disk full");
  EXPECT_EQ(persist.RunCount(), 0u);
  EXPECT_FALSE(rt.Cancel("never-dispatched"));
}

TEST_F(Engine, PrepareThenStart) {
  AddSkill("s", R"({"description":"d","harness":{"tools_used":["echo"]}})", "Body", "2.0");
  provider->turns = {Turn{{}, "fine"}};
  Runtime rt(Opts());
  Context bg = Context::Background();
  auto id = rt.Prepare(bg, In("s"));
  ASSERT_TRUE(id);
  runtime::Run r = Stored(*id);
  EXPECT_EQ(r.status, kAwaitingApproval);
  EXPECT_EQ(r.skill_version, "2.0");
  // A prepared run is stored but not active, so there is nothing for Cancel to stop.
  EXPECT_FALSE(rt.Cancel(*id));
  // The failed starts must leave the run as it was, or the valid Start after them would be
  // refused.
  EXPECT_EQ(rt.Start(bg, *id, nullptr).Message(), "runtime: Start requires a ProviderConfig");
  EXPECT_EQ(rt.Start(bg, "nope", cfg).Message(), "runtime: load run \"nope\": memory: runtime: not found");
  ASSERT_FALSE(rt.Start(bg, *id, cfg));
  bus.WaitEnd(*id);
  EXPECT_EQ(Stored(*id).status, kDone);
  // A run leaves awaiting_approval for good once started, so a second Start cannot repeat it.
  EXPECT_EQ(rt.Start(bg, *id, cfg).Message(), "runtime: run \"" + *id + "\" is \"done\", not awaiting_approval");

  auto queued = rt.Dispatch(bg, In("s"));
  ASSERT_TRUE(queued);
  bus.WaitEnd(*queued);
}

TEST_F(Engine, RunsWaitQueuedForAWorkerAndTheirLimitCountsFromTheirStart) {
  AddSkill("s", R"({"description":"d"})");
  // The first turn is meant for run a and the second for run b. They are handed out in the order
  // of the calls, so b is dispatched after a has published its first delta.
  provider->turns = {Turn{{"a"}, "", {}, std::nullopt, true}, Turn{{}, "b"}};
  Options o = Opts();
  o.worker_count = 1;
  o.max_run_duration = std::chrono::milliseconds(200);
  Runtime rt(o);
  auto a = rt.Dispatch(Context::Background(), In("s"));
  ASSERT_TRUE(a);
  bus.WaitFor(*a, "token_delta");
  auto b = rt.Dispatch(Context::Background(), In("s"));
  ASSERT_TRUE(b);
  EXPECT_EQ(Stored(*b).status, kQueued);  // the only worker runs a
  // Nothing cancels a; its 200 ms limit ends it and frees the worker.
  EXPECT_EQ(bus.WaitEnd(*a).back(), "run_failed");
  EXPECT_EQ(Stored(*a).status, kBlocked);
  EXPECT_EQ(Stored(*a).error, "provider chat: scripted: scripted: context deadline exceeded");
  // b spent most of a's 200 ms in the queue and still finishes, because its own limit begins when
  // a worker takes it.
  EXPECT_EQ(bus.WaitEnd(*b).back(), "run_finished");
  EXPECT_EQ(Stored(*b).output, R"({"content":"b"})");
}

TEST_F(Engine, OverlappingStartsRunOnce) {
  AddSkill("s", R"({"description":"d"})");
  // The turn holds the run open, so the second Start cannot find it already finished.
  provider->turns = {Turn{{"x"}, "", {}, std::nullopt, true}};
  Runtime rt(Opts());
  auto id = rt.Prepare(Context::Background(), In("s"));
  ASSERT_TRUE(id);
  ASSERT_FALSE(rt.Start(Context::Background(), *id, cfg));
  Error again = rt.Start(Context::Background(), *id, cfg);
  // Refused either way: claimed, or already marked running.
  EXPECT_TRUE(again.Message() == "runtime: run \"" + *id + "\" is already starting" ||
              again.Message() == "runtime: run \"" + *id + "\" is \"running\", not awaiting_approval")
      << again.Message();
  bus.WaitFor(*id, "token_delta");
  EXPECT_TRUE(rt.Cancel(*id));
  bus.WaitEnd(*id);
  // One request to the provider shows that the run was executed once.
  EXPECT_EQ(provider->requests.size(), 1u);
}

TEST_F(Engine, StartChecksToolsAgainWithoutRoles) {
  auto picky = std::make_shared<FnTool>("picky", [](const Context&, std::string_view) { return Result<std::string>(std::string("{}")); });
  class RoleTool : public FnTool {
   public:
    using FnTool::FnTool;
    // Lets in a user with at least one role, so the answer depends on what the runtime knows about
    // the user at that moment.
    bool CanInvoke(const Context&, const tool::User& u) const override { return !u.roles.empty(); }
  };
  tools.Register(std::make_shared<RoleTool>("needs_role", [](const Context&, std::string_view) {
    return Result<std::string>(std::string("{}"));
  }));
  AddSkill("s", R"({"description":"d","harness":{"tools_used":["needs_role"]}})");
  Runtime rt(Opts());
  auto id = rt.Prepare(Context::Background(), In("s"));
  ASSERT_TRUE(id) << id.error().Message();
  // Prepare had the caller's roles and passed. Start works from the stored run, which gives it the
  // user's id but no roles, so the same tool is now refused.
  EXPECT_EQ(rt.Start(Context::Background(), *id, cfg).Message(),
            "authz: user \"u1\" (roles []) cannot invoke tool \"needs_role\"");
  // The refusal comes before the status changes, so the run can still be started later.
  EXPECT_EQ(Stored(*id).status, kAwaitingApproval);
}

TEST_F(Engine, ExecutionFailuresBeforeTheFirstAttempt) {
  // "vision" is missing from the fixture's model_map. The run has begun by the time this shows, so
  // it fails with events and a stored error, but without a step.
  AddSkill("s", R"({"description":"d","harness":{"model_class":"vision"}})");
  Runtime rt(Opts());
  auto id = rt.Dispatch(Context::Background(), In("s"));
  ASSERT_TRUE(id);
  EXPECT_EQ(bus.WaitEnd(*id), (std::vector<std::string>{"run_started", "run_failed"}));
  EXPECT_EQ(Stored(*id).error,
            "llm: provider \"scripted\" has no model mapped for class \"vision\"; configure one in Settings \xE2\x86\x92 AI Provider");
  cfg->provider = "ghost";
  // Stored again without the model class, so that the unknown provider is what fails this time.
  AddSkill("s", R"({"description":"d"})");
  auto id2 = rt.Dispatch(Context::Background(), In("s"));
  ASSERT_TRUE(id2);
  bus.WaitEnd(*id2);
  EXPECT_EQ(Stored(*id2).error, "llm: no provider \"ghost\" registered (have: [scripted])");
}

TEST_F(Engine, FinalWriteFailureStillAnnouncesTheEnd) {
  AddSkill("s", R"({"description":"d"})");
  provider->turns = {Turn{{}, "ok"}};
  persist.fail_final = true;
  Runtime rt(Opts());
  auto id = rt.Dispatch(Context::Background(), In("s"));
  ASSERT_TRUE(id);
  // Watchers of the bus learn the end even when the store refuses it; otherwise they would wait
  // for a run that is already over.
  EXPECT_EQ(bus.WaitEnd(*id).back(), "run_finished");
  EXPECT_EQ(Stored(*id).status, kRunning);  // what the failed write left
}

TEST_F(Engine, CancelEndsARealStreamingRequest) {
  testing::FakeModel fake;
  testing::Reply stalled = testing::Reply::Sse({R"({"choices":[{"delta":{"content":"first"}}]})"});
  stalled.end = testing::Reply::End::kStall;
  fake.Script({stalled});
  // Declared before the Runtime, so it outlives it: the provider keeps just a pointer to this
  // client.
  net::HttpClient http;
  providers::ClientOptions po;
  po.http = &http;
  providers.Register(providers::NewOpenAI(po));
  cfg->provider = "openai";
  cfg->api_key = "sk-secret";
  cfg->base_url = fake.Base();
  AddSkill("s", R"({"description":"d"})");
  Runtime rt(Opts());
  auto id = rt.Dispatch(Context::Background(), In("s"));
  ASSERT_TRUE(id);
  // The delta has come through the HTTP client, so the request is open and waiting for more when
  // Cancel is called.
  bus.WaitFor(*id, "token_delta");
  EXPECT_TRUE(rt.Cancel(*id));
  EXPECT_EQ(bus.WaitEnd(*id).back(), "run_failed");
  runtime::Run r = Stored(*id);
  EXPECT_EQ(r.status, kCancelled);
  EXPECT_EQ(r.error.rfind("provider chat: openai: openai: read stream: ", 0), 0u) << r.error;
  EXPECT_NE(r.error.find("context canceled"), std::string::npos) << r.error;
  // The error is stored and shown to users, so the key must not appear in it.
  EXPECT_EQ(r.error.find("sk-secret"), std::string::npos);
}

TEST(EngineHelpers, FeedbackAndJson) {
  // With no issues to list, the model still gets a sentence to act on instead of an empty list.
  EXPECT_EQ(FormatFeedback({}), "(no specific errors; re-examine the output)");
  EXPECT_EQ(EnsureJSON("hello"), R"({"content":"hello"})");
  EXPECT_EQ(EnsureJSON(""), R"({"content":""})");
  EXPECT_EQ(std::string(R"({"content":""})").size(), 14u);
  EXPECT_EQ(EstimateTokens(""), 0);
  // Rounded up: five bytes are more than one token of four, so they count as 2.
  EXPECT_EQ(EstimateTokens("abcde"), 2);
  std::vector<llm::Message> msgs(1);
  msgs[0].tool_calls = {Call("i", "abcd", "abcdefgh")};
  // Two fixed fours, for the message and for its call, plus 1 for the four bytes of the name and 2
  // for the eight bytes of arguments, 11 in all. The empty content and the call's id add nothing.
  EXPECT_EQ(EstimateTokens(msgs), 4 + 1 + 2 + 4);
}

}  // namespace
}  // namespace nq::tavik::runtime
