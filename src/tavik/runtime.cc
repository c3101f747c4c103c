/*
 * Runs skills against a model in the background and records how they end. Dispatch stores a run
 * and queues it at once, while Prepare stores one that waits until Start queues it. Worker passes
 * take jobs from queue_ in Drain, and Execute alternates ProducerTurn and RunVerifiers until an
 * answer is accepted or the retries are used up; Finish then stores the end state and publishes
 * the last event. queue_ and cancels_ have a mutex each, and an entry in cancels_ marks a run as
 * queued or executing. That entry must exist before the job is queued, because Drain reads a
 * missing one as a cancel.
 */
#include "tavik/runtime.h"

#include "core/durationtext.h"
#include "core/json.h"
#include "core/uuid.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <stdexcept>

namespace nq::tavik::runtime {

// Sent as the schema of the judge's request. ReadVerdict is more lenient with the reply: it
// accepts missing members.
const char kVerdictSchema[] =
    R"({"type":"object","required":["pass","reason"],"properties":{"pass":{"type":"boolean"},"reason":{"type":"string"}}})";

const Error& ErrNotFound() {
  static const Error e = NewError(ErrorKind::kNotFound, "runtime: not found");
  return e;
}

const Error& ErrToolTurnBudget() {
  static const Error e = NewError("model exhausted tool-turn budget without producing a final answer");
  return e;
}

namespace engine {

const char kFeedbackOpening[] = "Previous attempt failed verification. Address these issues:\n\n";
const char kJudgePrompt[] =
    "Evaluate the following skill output against the rubric. Reply with a JSON object {\"pass\": bool, \"reason\": "
    "string}.\n\nSkill output:\n";

llm::Message Msg(std::string role, std::string content) {
  llm::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Whole milliseconds from a nanosecond difference, cut and not rounded: 1,999,999 gives 1.
int64_t Millis(const Time& from, const Time& to) { return to.Sub(from) / 1000000; }

bool ValidJson(std::string_view s) { return nlohmann::json::accept(s); }

std::string FirstSystemContent(const std::vector<llm::Message>& msgs) {
  for (const auto& m : msgs) {
    if (m.role == "system") return m.content;
  }
  return "";
}

// The judge's verdict: an object whose members are matched without regard to
// case; anything else is malformed.
struct Verdict {
  bool pass = false;
  std::string reason;
};

// No value means a malformed verdict, which RunVerifiers reports as a finding with the raw reply.
// JSON null, a missing "pass" or a null "pass" is well formed but counts as a failure, since pass
// starts out false. A "pass" of "true" in quotes is malformed.
std::optional<Verdict> ReadVerdict(std::string_view content) {
  nlohmann::json j = ParseJsonLimited(content, false);
  if (j.is_discarded()) return std::nullopt;
  if (j.is_null()) return Verdict{};
  if (!j.is_object()) return std::nullopt;
  auto member = [&](std::string_view name) -> const nlohmann::json* {
    // An exact key wins over one that differs in case. Among several inexact ones the first in key
    // order is taken, as this JSON type sorts its keys: "PASS" comes before "Pass".
    if (auto it = j.find(std::string(name)); it != j.end()) return &*it;
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& k = it.key();
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return &*it;
      }
    }
    return nullptr;
  };
  Verdict v;
  if (const auto* p = member("pass"); p && !p->is_null()) {
    if (!p->is_boolean()) return std::nullopt;
    v.pass = p->get<bool>();
  }
  if (const auto* r = member("reason"); r && !r->is_null()) {
    if (!r->is_string()) return std::nullopt;
    v.reason = r->get<std::string>();
  }
  return v;
}

// Here idx numbers the pieces of one model reply, not the attempt: "Hi" as piece 3 gives
// {"content":"Hi","idx":3}.
std::string TokenDeltaPayload(std::string_view content, int idx) {
  std::string out = "{\"content\":";
  AppendJsonStringAsIs(out, content);
  out += ",\"idx\":" + std::to_string(idx) + "}";
  return out;
}

}  // namespace engine

std::string RuntimeContextBlock(const Time& now) {
  // The round trip through Unix seconds drops the fraction, so the prompt shows whole seconds.
  Time t = Time::FromUnix(now.Unix());
  return "\n\n---\nRuntime context (not part of the skill body):\n- Current time: " + t.UTC().RFC3339() +
         " (UTC). Resolve every relative time reference against this value.";
}

// Four bytes count as one token, rounded up: 5 bytes give (5 + 3) / 4 = 2. It counts bytes and not
// characters, so text outside ASCII comes out higher.
int64_t EstimateTokens(std::string_view text) {
  return text.empty() ? 0 : static_cast<int64_t>((text.size() + 3) / 4);
}

// Adds a flat 4 per message and 4 per tool call for the framing around the text. A single message
// "hello" counts 2 + 4 = 6.
int64_t EstimateTokens(const std::vector<llm::Message>& messages) {
  int64_t n = 0;
  for (const auto& m : messages) {
    n += EstimateTokens(m.content) + 4;
    for (const auto& tc : m.tool_calls) n += EstimateTokens(tc.function.name) + EstimateTokens(tc.function.arguments) + 4;
  }
  return n;
}

// Valid JSON is returned unchanged, even a bare 42, so readers of the output cannot rely on
// getting an object. Other text is wrapped: hello becomes {"content":"hello"}.
std::string EnsureJSON(std::string_view answer) {
  if (answer.empty()) return R"({"content":""})";
  if (engine::ValidJson(answer)) return std::string(answer);
  std::string out = "{\"content\":";
  AppendJsonStringAsIs(out, answer);
  out += '}';
  return out;
}

// Gives numbered lines such as "1. [date] is missing", without the brackets when the field is
// empty. With no findings it still returns text, because Execute leaves out the feedback message
// when the feedback is empty.
std::string FormatFeedback(const std::vector<verifier::VerifyError>& findings) {
  if (findings.empty()) return "(no specific errors; re-examine the output)";
  std::string out;
  for (size_t i = 0; i < findings.size(); ++i) {
    out += std::to_string(i + 1) + ". ";
    if (!findings[i].field.empty()) out += "[" + findings[i].field + "] ";
    out += findings[i].reason + "\n";
  }
  return out;
}

struct Runtime::Job {
  Run run;
  skill::Skill skill;
  DispatchInput in;
  // The job's own cancellable root, whose cancel function sits in cancels_ from SpawnExecute on.
  Context ctx = Context::Background();
};

// Keeps scheduler passes off a runtime that is being destroyed.
struct Runtime::Life {
  Mutex mu;
  std::condition_variable cv;
  bool alive GUARDED_BY(mu) = true;
  int active GUARDED_BY(mu) = 0;
};

Runtime::Runtime(Options o) {
  // These checks come before a worker is registered, so a throw leaves no callback behind that
  // points at a half-built runtime.
  if (o.providers == nullptr) throw std::logic_error("runtime: Providers is required");
  if (o.tools == nullptr) throw std::logic_error("runtime: Tools is required");
  if (o.verifiers == nullptr) throw std::logic_error("runtime: Verifiers is required");
  if (o.persist == nullptr) throw std::logic_error("runtime: Persist is required");
  if (o.bus == nullptr) throw std::logic_error("runtime: Bus is required");
  if (o.app_name.empty()) throw std::logic_error("runtime: AppName is required");
  if (o.workers == nullptr) throw std::logic_error("runtime: Workers is required");
  providers_ = o.providers;
  tools_ = o.tools;
  verifiers_ = o.verifiers;
  persist_ = o.persist;
  bus_ = o.bus;
  // Zero or a negative number means unset in these settings, so 0 turns gives 8 and not none.
  max_tool_turns_ = o.max_tool_turns > 0 ? o.max_tool_turns : 8;
  default_max_retries_ = o.default_max_retries > 0 ? o.default_max_retries : 2;
  max_run_duration_ = o.max_run_duration > std::chrono::nanoseconds(0) ? o.max_run_duration : std::chrono::seconds(300);
  log_ = o.log ? *o.log : logger::L();
  life_ = std::make_shared<Life>();
  int n = o.worker_count > 0 ? o.worker_count : 4;
  for (int i = 0; i < n; ++i) {
    // Woken by Trigger for each queued run; the period only backs that up.
    scheduler::Worker w{.name = "tavik-run-" + std::to_string(i), .period = std::chrono::hours(1)};
    // The callback holds its own share of Life, so a pass that begins after the runtime is gone
    // can still lock mu, see alive as false and return without touching this.
    auto life = life_;
    handles_.push_back(o.workers->Add(w, [this, life](const Context& pass_ctx) {
      {
        // Testing alive and raising active under one lock leaves no gap: the destructor either
        // sees this pass counted or has already turned it away. The lock is dropped before Drain,
        // which may run for a long time.
        MutexLock lk(life->mu);
        if (!life->alive) return;
        ++life->active;
      }
      Drain(pass_ctx);
      MutexLock lk(life->mu);
      --life->active;
      life->cv.notify_all();
    }));
  }
}

// Cancels the known runs first, then closes the door to new passes and waits for the active ones.
// Without the cancels the wait could last as long as the runs' time limit.
Runtime::~Runtime() {
  std::vector<std::function<void()>> cancels;
  {
    MutexLock lk(cancels_mu_);
    // Copied, so that the calls below run without cancels_mu_, which the workers need in order to
    // finish their runs. The entries stay in the map.
    for (auto& [_, c] : cancels_) cancels.push_back(c);
  }
  for (auto& c : cancels) c();
  MutexLock lk(life_->mu);
  life_->alive = false;
  // The wait gives up mu while it sleeps, which lets ending passes lower active and wake it.
  life_->cv.wait(lk.native(), [&]() REQUIRES(life_->mu) { return life_->active == 0; });
}

// Rebuilds the text of a skill file from a stored record and sends it through skill::Parse, so
// stored skills meet the parser's rules too.
Result<skill::Skill> Runtime::HydrateSkill(const SkillRecord& rec) const {
  nlohmann::ordered_json fm = nlohmann::ordered_json::object();
  if (!rec.frontmatter.empty()) {
    nlohmann::ordered_json j;
    try {
      j = ParseJsonLimited<nlohmann::ordered_json>(rec.frontmatter);
    } catch (const nlohmann::json::exception& e) {
      return Errorf("decode frontmatter JSON: {}", e.what());
    }
    // A JSON null counts as no front matter. Arrays, strings and numbers are refused, since
    // members are set on the value below.
    if (!(j.is_object() || j.is_null())) return NewError("decode frontmatter JSON: the front matter is not an object");
    if (j.is_object()) fm = std::move(j);
  }
  // The record's name and version override what the stored front matter says.
  fm["name"] = rec.name;
  if (!rec.version.empty()) {
    // Other harness settings are kept: {"max_retries":3} with version "2" becomes
    // {"max_retries":3,"version":"2"}. A harness that is not an object is replaced.
    nlohmann::ordered_json h = fm.contains("harness") && fm["harness"].is_object() ? fm["harness"]
                                                                                   : nlohmann::ordered_json::object();
    h["version"] = rec.version;
    fm["harness"] = std::move(h);
  }
  // JSON is YAML: the object's JSON text is the front matter.
  std::string text = "---\n" + DumpJsonAsIs(fm) + "\n---\n" + rec.body_markdown;
  auto sk = skill::Parse(text);
  if (!sk) return sk.error();
  // The source is not part of the rebuilt text, so it is carried over by hand.
  sk->source = rec.source;
  return sk;
}

// Shared by Dispatch and Prepare, which differ in the starting status. The run is stored last, so
// a missing skill, a parse error or a refused authorization leaves no run behind.
Result<Runtime::Created> Runtime::CreateRun(const Context& ctx, const DispatchInput& in, const RunStatus& status) {
  if (!in.provider_config) return NewError(ErrorKind::kInvalidInput, "runtime: DispatchInput.ProviderConfig is required");
  auto rec = persist_->LookupSkill(ctx, in.tenant_id, in.skill_name);
  if (!rec) return Wrap(rec.error(), fmt::format("runtime: lookup skill {}: ", Quote(in.skill_name)));
  auto sk = HydrateSkill(*rec);
  if (!sk) return Wrap(sk.error(), fmt::format("runtime: hydrate skill {}: ", Quote(in.skill_name)));
  if (Error e = tools_->PreflightAuthz(ctx, sk->harness.tools_used, in.user)) return e;
  Run r;
  r.id = Uuid::New().String();
  r.tenant_id = in.tenant_id;
  r.user_id = in.user.id;
  r.skill_name = sk->name;
  r.skill_version = sk->version;
  r.status = status;
  // Just the provider's name goes into the run, not its configuration, which is why Start has to
  // be given one again.
  r.provider = in.provider_config->provider;
  r.input = in.input;
  r.created_at = Time::Now().UTC();
  if (Error e = persist_->CreateRun(ctx, r)) return Wrap(e, "runtime: create run: ");
  return Created{std::move(r), std::move(*sk)};
}

Result<std::string> Runtime::Dispatch(const Context& ctx, const DispatchInput& in) {
  auto c = CreateRun(ctx, in, kQueued);
  if (!c) return c.error();
  // Taken before the run is moved into the job below.
  std::string id = c->run.id;
  (void)SpawnExecute(std::move(c->run), std::move(c->skill), in);
  return id;
}

// Nothing is queued and no cancel is registered, so Cancel returns false for this run until Start
// has claimed it.
Result<std::string> Runtime::Prepare(const Context& ctx, const DispatchInput& in) {
  auto c = CreateRun(ctx, in, kAwaitingApproval);
  if (!c) return c.error();
  return c->run.id;
}

Error Runtime::Start(const Context& ctx, const std::string& run_id, std::shared_ptr<const llm::ProviderConfig> cfg) {
  if (!cfg) return NewError(ErrorKind::kInvalidInput, "runtime: Start requires a ProviderConfig");
  auto run = persist_->GetRun(ctx, run_id);
  if (!run) return Wrap(run.error(), fmt::format("runtime: load run {}: ", Quote(run_id)));
  if (run->status != kAwaitingApproval) {
    return Errorf(ErrorKind::kConflict, "runtime: run {} is {}, not awaiting_approval", Quote(run_id), Quote(run->status));
  }
  // The skill is looked up afresh, so the run uses the record as it stands now, and its tool list
  // goes through PreflightAuthz again.
  auto rec = persist_->LookupSkill(ctx, run->tenant_id, run->skill_name);
  if (!rec) return Wrap(rec.error(), fmt::format("runtime: lookup skill {}: ", Quote(run->skill_name)));
  auto sk = HydrateSkill(*rec);
  if (!sk) return Wrap(sk.error(), fmt::format("runtime: hydrate skill {}: ", Quote(run->skill_name)));
  DispatchInput in;
  in.tenant_id = run->tenant_id;
  in.user.id = run->user_id;
  in.user.tenant_id = run->tenant_id;
  in.skill_name = run->skill_name;
  in.input = run->input;
  in.provider_config = std::move(cfg);
  if (Error e = tools_->PreflightAuthz(ctx, sk->harness.tools_used, in.user)) return e;
  // Two overlapping Starts both see "awaiting_approval"; the first one claims the run.
  if (!SpawnExecute(std::move(*run), std::move(*sk), std::move(in))) {
    return Errorf(ErrorKind::kConflict, "runtime: run {} is already starting", Quote(run_id));
  }
  return Error();
}

// True means a live run was found and told to stop, not that it has ended. Taking the entry out
// makes a second call return false, and tells Drain that a job still in the queue was cancelled.
bool Runtime::Cancel(const std::string& run_id) {
  std::function<void()> cancel;
  {
    MutexLock lk(cancels_mu_);
    auto it = cancels_.find(run_id);
    if (it == cancels_.end()) return false;
    cancel = std::move(it->second);
    cancels_.erase(it);
  }
  // Called with the lock released, because ending a run takes cancels_mu_ again.
  cancel();
  return true;
}

bool Runtime::SpawnExecute(Run run, skill::Skill sk, DispatchInput in) {
  auto job = std::make_shared<Job>();
  job->run = std::move(run);
  job->skill = std::move(sk);
  job->in = std::move(in);
  // A root of its own: the run outlives the request that made it.
  auto [ctx, cancel] = WithCancel(Context::Background());
  job->ctx = ctx;
  {
    MutexLock lk(cancels_mu_);
    // The insert is the claim on the run: a second caller with the same id finds the key taken and
    // queues nothing. It must come before the push, or a quick worker could find no entry and
    // treat the run as cancelled.
    if (!cancels_.emplace(job->run.id, cancel).second) return false;
  }
  {
    MutexLock lk(queue_mu_);
    queue_.push_back(job);
  }
  // Wakes the whole set of workers; those that find the queue empty return at once.
  for (const auto& h : handles_) {
    if (h) h->Trigger();
  }
  return true;
}

// One pass takes jobs until the queue is empty, so a single wake-up can serve several runs.
void Runtime::Drain(const Context& pass_ctx) {
  for (;;) {
    // A stopping host takes no further run: what is queued stays queued, as
    // after a restart.
    if (pass_ctx.Done()) return;
    std::shared_ptr<Job> job;
    {
      MutexLock lk(queue_mu_);
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // The run ends with the worker's pass too (the host stopping), not only
    // by its own cancel: a model that never answers cannot hold the stop.
    auto [run_ctx, end_run] = WithCancel(pass_ctx);
    {
      MutexLock lk(cancels_mu_);
      auto it = cancels_.find(job->run.id);
      // Both tests are needed: Cancel removes the entry, while the destructor calls the cancel and
      // leaves the entry in place. The job still goes through Execute with its dead context, so
      // that an end state is stored.
      if (it == cancels_.end() || job->ctx.Done()) {
        end_run();  // cancelled while queued
      } else {
        // run_ctx descends from the worker's pass and not from job->ctx, so the stored cancel
        // alone would not reach it. The new function calls both.
        it->second = [cancel = std::move(it->second), end_run] {
          cancel();
          end_run();
        };
      }
    }
    // The limit counts from here, when a worker has taken the run.
    auto [ctx, release] = WithTimeout(run_ctx, max_run_duration_);
    Execute(ctx, job->run, job->skill, job->in);
    {
      MutexLock lk(cancels_mu_);
      // Finish has normally removed the entry by now; erasing a missing key does nothing.
      cancels_.erase(job->run.id);
    }
    release();
    end_run();
  }
}

void Runtime::Emit(const Context& ctx, const sse::EventKind& kind, const std::string& run_id, int idx,
                   std::string payload) {
  (void)sse::PublishEvent(ctx, *bus_, sse::Event{kind, run_id, idx, std::move(payload)});
}

namespace engine {

// Gives the run an end status, which Finish then leaves alone. Only cancellation is set apart; a
// passed deadline and other errors both end as blocked, with the error's message kept.
void Fail(Run& run, const Error& e) {
  if (e.Is(Context::DeadlineExceeded())) {
    run.status = kBlocked;
  } else if (e.Is(Context::Canceled())) {
    run.status = kCancelled;
  } else {
    run.status = kBlocked;
  }
  run.error = e.Message();
}

}  // namespace engine

// Takes one run from start to end state. Errors become a status and a text on the run, and the
// paths lead to Finish, which stores them.
void Runtime::Execute(const Context& ctx, Run& run, const skill::Skill& sk, const DispatchInput& in) {
  try {
    run.started_at = Time::Now().UTC();
    run.status = kRunning;
    if (Error e = persist_->UpdateRun(ctx, run)) {
      engine::Fail(run, Wrap(e, "mark running: "));
      Finish(ctx, run);
      return;
    }
    Emit(ctx, sse::kRunStarted, run.id);
    // The lambda lets a failing step leave with a return and still reach the Finish call at the
    // end.
    [&] {
      auto provider = providers_->Get(in.provider_config->provider);
      if (!provider) return engine::Fail(run, provider.error());
      std::string cls = sk.harness.model_class.empty() ? "balanced" : sk.harness.model_class;
      auto model = llm::Resolve(in.provider_config.get(), cls);
      if (!model) return engine::Fail(run, model.error());
      // Counts the attempts after the first: with 2, i runs 0, 1, 2, which makes three attempts.
      int retries = sk.harness.max_retries > 0 ? sk.harness.max_retries : default_max_retries_;
      // Built once before the loop, so the retries see the same current time as the first attempt.
      std::string system = sk.body + RuntimeContextBlock(Time::Now());
      std::vector<llm::Message> base{engine::Msg("system", system), engine::Msg("user", in.input)};
      std::string feedback, answer;
      for (int i = 0; i <= retries; ++i) {
        if (i > 0) Emit(ctx, sse::kRetryStarted, run.id, i);
        // A retry starts again from the system and user messages. The rejected answer is not shown
        // to the model, just the findings from the latest attempt.
        std::vector<llm::Message> msgs = base;
        if (!feedback.empty()) msgs.push_back(engine::Msg("user", engine::kFeedbackOpening + feedback));
        auto got = ProducerTurn(ctx, run, sk, **provider, *model, std::move(msgs), i, in);
        if (!got) return engine::Fail(run, got.error());
        auto verdict = RunVerifiers(ctx, run, sk, *got, in);
        if (!verdict) return engine::Fail(run, Wrap(verdict.error(), "verifier: "));
        if (verdict->ok) {
          answer = std::move(*got);
          break;
        }
        Emit(ctx, sse::kVerifierFailed, run.id, i);
        // Leaving here on the last attempt means the loop ends normally by break alone, so answer
        // holds an accepted text below it.
        if (i == retries) return engine::Fail(run, Errorf("verifier rejected output after {} attempts", i + 1));
        feedback = FormatFeedback(verdict->errors);
      }
      // Must come before EnsureJSON, which would wrap a blank answer into valid JSON and hide that
      // nothing was produced. Without a schema a blank answer is accepted.
      if (!sk.harness.output_schema.empty() && answer.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
        return engine::Fail(run, Errorf("skill {} produced an empty final output under an output schema", Quote(sk.name)));
      }
      run.output = EnsureJSON(answer);
      run.status = kDone;
    }();
  } catch (const std::exception&) {
    // A fault that did not come back as an error: the run still ends and says so.
    if (run.status == kRunning || run.status == kQueued) {
      // A status already set by Fail or by success is left as it is.
      run.status = kBlocked;
      run.error = "runtime: run task failed unexpectedly";
    }
  }
  Finish(ctx, run);
}

// Settles a run that still has no end status by asking the context why it stopped, and keeps an
// error text that is already there.
void Runtime::Finish(const Context& ctx, Run& run) {
  if (run.status == kRunning || run.status == kQueued || run.status == kAwaitingApproval) {
    Error why = ctx.Err();
    if (why.Is(Context::DeadlineExceeded())) {
      run.status = kBlocked;
      if (run.error.empty()) {
        run.error = fmt::format("runtime: run exceeded max duration ({}) and was force-failed",
                                DurationText(max_run_duration_));
      }
    } else if (why.Is(Context::Canceled())) {
      run.status = kCancelled;
      if (run.error.empty()) run.error = "cancelled by user";
    } else {
      run.status = kBlocked;
      if (run.error.empty()) run.error = "runtime: run task exited without an end status";
    }
  }
  if (!run.finished_at) {
    // A run that never started gets a finish time but no latency.
    run.finished_at = Time::Now().UTC();
    if (run.started_at) run.latency_ms = engine::Millis(*run.started_at, *run.finished_at);
  }
  // ctx may have expired or been cancelled, which is often why the run is ending. The final write
  // and the last event need a context that is still live.
  Context bg = Context::Background();
  // A failed write is logged and the end event still goes out, so listeners are not left waiting.
  if (Error e = persist_->UpdateRun(bg, run)) {
    log_.Error("tavik/runtime: persist final run state failed",
               {logger::String("run_id", run.id), logger::String("status", run.status), logger::Err(e)});
  }
  // Ended before anyone hears of it: a cancel that follows the end event finds
  // no run to cancel.
  {
    MutexLock lk(cancels_mu_);
    cancels_.erase(run.id);
  }
  // Cancelled runs are announced as failed too; the stored status tells them apart.
  Emit(bg, run.status == kDone ? sse::kRunFinished : sse::kRunFailed, run.id);
}

// Makes one attempt: calls the model, runs the tools it asks for, adds the results to its own copy
// of messages and calls again until a reply has no tool calls. However many calls that takes, the
// attempt is stored as one step.
Result<std::string> Runtime::ProducerTurn(const Context& ctx, Run& run, const skill::Skill& sk, const llm::Provider& p,
                                          const std::string& model, std::vector<llm::Message> messages, int idx,
                                          const DispatchInput& in) {
  Emit(ctx, sse::kStepStarted, run.id, idx);
  std::vector<llm::ToolDef> defs;
  for (const auto& name : sk.harness.tools_used) {
    auto t = tools_->Get(name);
    if (!t) return t.error();
    defs.push_back({(*t)->Name(), (*t)->Description(), (*t)->Schema()});
  }
  tool::RunContext rc{run.id, sk.name, sk.version, in.tenant_id, in.user.id, p.Name(), model};
  Time start = Time::Now();
  int64_t prompt = 0, output = 0;
  std::string cls = sk.harness.model_class.empty() ? "balanced" : sk.harness.model_class;
  std::optional<std::string> answer;
  // The budget counts model calls. With 8, tools asked for in the eighth reply still run, but the
  // model does not see their results.
  for (int turn = 0; turn < max_tool_turns_; ++turn) {
    llm::ChatRequest req;
    req.messages = messages;
    req.model_id = model;
    req.schema = sk.harness.output_schema;
    req.tools = defs;
    req.config = in.provider_config.get();
    req.temperature = sk.harness.sampling.temperature;
    req.top_p = sk.harness.sampling.top_p;
    req.stop = sk.harness.sampling.stop;
    // Starts again at 0 for each model call, so piece numbers repeat within an attempt that uses
    // tools.
    int piece = 0;
    auto resp = p.StreamChat(ctx, req, [&](const llm::StreamDelta& d) {
      if (d.content.empty()) return;
      Emit(ctx, sse::kTokenDelta, run.id, idx, engine::TokenDeltaPayload(d.content, piece));
      ++piece;
    });
    if (!resp) return Wrap(llm::WrapProviderError(p.Name(), model, cls, resp.error()), "provider chat: ");
    if (resp->usage) {
      prompt += resp->usage->prompt_tokens;
      output += resp->usage->completion_tokens;
    } else {
      // Estimated before the reply is appended, so it covers just what was sent. One such turn
      // marks the whole run as estimated.
      prompt += EstimateTokens(messages);
      output += EstimateTokens(resp->content);
      run.usage_estimated = true;
    }
    // The assistant message with its tool calls must precede the tool messages, which refer back
    // to it through tool_call_id.
    messages.push_back(engine::Msg("assistant", resp->content));
    messages.back().tool_calls = resp->tool_calls;
    if (resp->tool_calls.empty()) {
      answer = resp->content;
      break;
    }
    for (const auto& call : resp->tool_calls) {
      auto result = InvokeTool(ctx, run.id, idx, rc, call);
      // A tool's error is not handed to the model; it ends the attempt, and Execute ends the run.
      if (!result) return Wrap(result.error(), fmt::format("tool {}: ", Quote(call.function.name)));
      llm::Message tm = engine::Msg("tool", *result);
      tm.tool_call_id = call.id;
      tm.name = call.function.name;
      messages.push_back(std::move(tm));
    }
  }
  // The run adds up its attempts, while the step below holds this attempt's numbers.
  run.prompt_tokens += prompt;
  run.output_tokens += output;
  run.total_tokens = run.prompt_tokens + run.output_tokens;
  RunStep step;
  step.id = Uuid::New().String();
  step.run_id = run.id;
  step.idx = idx;
  step.retry_index = idx;
  step.provider = p.Name();
  step.resolved_model = model;
  step.prompt_tokens = prompt;
  step.output_tokens = output;
  Time now = Time::Now();
  step.latency_ms = engine::Millis(start, now);
  step.system_prompt = engine::FirstSystemContent(messages);
  step.created_at = now.UTC();
  if (Error e = persist_->CreateRunStep(ctx, step)) return Wrap(e, "persist step: ");
  Emit(ctx, sse::kStepFinished, run.id, idx);
  // Checked after the step is stored, so an attempt that used up its turns still leaves a record
  // of its tokens.
  if (!answer) return WrapWithText(ErrToolTurnBudget(), fmt::format("after {} tool turns: {}", max_tool_turns_,
                                                                     ErrToolTurnBudget().Message()));
  return *answer;
}

// An unknown tool returns before an event or a record is made. Once invoked, a tool gets a record
// whether it succeeds or fails, and its result goes back unchanged.
Result<std::string> Runtime::InvokeTool(const Context& ctx, const std::string& run_id, int idx,
                                        const tool::RunContext& rc, const llm::ToolCall& call) {
  auto t = tools_->Get(call.function.name);
  if (!t) return t.error();
  Emit(ctx, sse::kToolCall, run_id, idx);
  Time start = Time::Now();
  auto result = (*t)->Invoke(ctx, rc, call.function.arguments);
  Time now = Time::Now();
  ToolCallRecord rec;
  rec.id = Uuid::New().String();
  rec.run_id = run_id;
  rec.step_idx = idx;
  rec.tool_name = call.function.name;
  rec.input = call.function.arguments;
  rec.latency_ms = engine::Millis(start, now);
  rec.created_at = now.UTC();
  if (result) {
    rec.output = *result;
  } else {
    rec.error = result.error().Message();
  }
  (void)persist_->CreateToolCall(ctx, rec);
  // Sent even if the record could not be stored, as that failure does not stop the run.
  Emit(ctx, sse::kToolResult, run_id, idx);
  return result;
}

// An error return means the check could not be carried out and ends the run; ok = false means the
// answer was rejected and may be retried. The loop goes on after a rejection, so the feedback
// gathers the findings of several verifiers.
Result<verifier::Outcome> Runtime::RunVerifiers(const Context& ctx, const Run& run, const skill::Skill& sk,
                                                const std::string& answer, const DispatchInput& in) {
  verifier::Outcome out{true, {}};
  if (sk.harness.verifiers.empty()) return out;
  verifier::Input vin{sk.name, sk.version, in.tenant_id, run.id, run.input, answer};
  for (const auto& ref : sk.harness.verifiers) {
    if (ref.kind == "deterministic") {
      auto fn = verifiers_->GetDeterministic(ref.name);
      if (!fn) return fn.error();
      auto got = (*fn)(ctx, vin);
      if (!got) return Wrap(got.error(), fmt::format("verifier {}: ", Quote(ref.name)));
      if (!got->ok) {
        out.ok = false;
        for (auto& f : got->errors) out.errors.push_back(std::move(f));
      }
    } else if (ref.kind == "llm_judge") {
      std::string q = Quote(ref.name);
      auto rubric = persist_->LookupVerifierRubric(ctx, in.tenant_id, ref.name);
      if (!rubric) return Wrap(rubric.error(), fmt::format("verifier {}: lookup rubric: ", q));
      // The skill's own choice of model class comes before the rubric's, and "balanced" is the
      // last resort.
      std::string cls = !ref.model_class.empty()        ? ref.model_class
                        : !rubric->model_class.empty() ? rubric->model_class
                                                       : "balanced";
      auto model = llm::Resolve(in.provider_config.get(), cls);
      if (!model) return Wrap(model.error(), fmt::format("verifier {}: ", q));
      auto provider = providers_->Get(in.provider_config->provider);
      if (!provider) return Wrap(provider.error(), fmt::format("verifier {}: ", q));
      llm::ChatRequest req;
      // The rubric goes in as the system message, and the answer is appended to the judge's
      // instructions in the user message.
      req.messages = {engine::Msg("system", rubric->body_markdown), engine::Msg("user", engine::kJudgePrompt + answer)};
      req.model_id = *model;
      req.schema = kVerdictSchema;
      req.max_tokens = 4096;
      req.config = in.provider_config.get();
      auto resp = (*provider)->Chat(ctx, req);
      if (!resp) return Wrap(resp.error(), fmt::format("verifier {}: judge chat: ", q));
      auto v = engine::ReadVerdict(resp->content);
      // An unreadable verdict counts against the answer and does not end the run, so it costs a
      // retry.
      if (!v) {
        out.ok = false;
        out.errors.push_back({ref.name, "", "llm-judge returned malformed verdict: " + resp->content});
      } else if (!v->pass) {
        out.ok = false;
        out.errors.push_back({ref.name, "", v->reason});
      }
    }
  }
  return out;
}

}  // namespace nq::tavik::runtime
