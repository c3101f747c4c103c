// The run engine: skill runs created by Dispatch (or Prepare and Start),
// executed on a bounded pool of scheduler workers under a run limit, with
// streamed producer turns, tool calls, verification and retries; every step
// is stored through Persistence and published on the run's event channel.
//
// A dispatched run waits "queued" until a worker takes it; its limit counts
// from there. Cancel reaches a run through its context only.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/mutex.h"
#include "core/scheduler.h"
#include "core/time.h"
#include "tavik/llm.h"
#include "tavik/skill.h"
#include "tavik/sse.h"
#include "tavik/tool.h"
#include "tavik/verifier.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nq::tavik::runtime {

using RunStatus = std::string;
inline const RunStatus kQueued = "queued";
inline const RunStatus kAwaitingApproval = "awaiting_approval";
inline const RunStatus kRunning = "running";
inline const RunStatus kDone = "done";
inline const RunStatus kBlocked = "blocked";
inline const RunStatus kCancelled = "cancelled";

struct Run {
  std::string id;
  std::string tenant_id;
  std::string user_id;
  std::string skill_name;
  std::string skill_version;
  RunStatus status;
  std::string provider;
  std::string input;   // raw JSON
  std::string output;  // raw JSON; empty until done
  std::string error;
  Time created_at;
  std::optional<Time> started_at;
  std::optional<Time> finished_at;
  int64_t latency_ms = 0;
  int64_t prompt_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
  bool usage_estimated = false;
};

struct RunStep {
  std::string id;
  std::string run_id;
  int idx = 0;
  std::string provider;
  std::string resolved_model;
  int64_t prompt_tokens = 0;
  int64_t output_tokens = 0;
  int64_t latency_ms = 0;
  std::string verifier_results;  // raw JSON; left empty
  int retry_index = 0;
  std::string error;
  std::string system_prompt;
  Time created_at;
};

struct ToolCallRecord {
  std::string id;
  std::string run_id;
  int step_idx = 0;
  std::string tool_name;
  std::string input;   // the arguments as the model wrote them
  std::string output;  // empty on error
  std::string error;
  std::optional<int> http_status;
  int64_t latency_ms = 0;
  Time created_at;
};

struct SkillRecord {
  std::string id;
  std::string tenant_id;
  std::string name;
  std::string version;
  std::string body_markdown;
  std::string frontmatter;  // a JSON object
  std::string embedded_hash;
  std::string source;
  Time updated_at;
  std::string updated_by;
};

struct VerifierRubricRecord {
  std::string id;
  std::string tenant_id;
  std::string name;
  std::string body_markdown;
  std::string model_class;
  std::string embedded_hash;
  std::string source;
  Time updated_at;
};

// "runtime: not found": what a Persistence returns (or wraps) for a missing record.
const Error& ErrNotFound();
// "model exhausted tool-turn budget without producing a final answer"
const Error& ErrToolTurnBudget();

class Persistence {
 public:
  virtual ~Persistence() = default;
  virtual Error CreateRun(const Context& ctx, const Run& r) = 0;
  virtual Error CreateRunStep(const Context& ctx, const RunStep& s) = 0;
  virtual Error CreateToolCall(const Context& ctx, const ToolCallRecord& t) = 0;
  virtual Result<Run> GetRun(const Context& ctx, const std::string& run_id) = 0;
  virtual Result<std::vector<RunStep>> ListRunSteps(const Context& ctx, const std::string& run_id) = 0;
  virtual Result<std::vector<ToolCallRecord>> ListToolCalls(const Context& ctx, const std::string& run_id) = 0;
  virtual Result<SkillRecord> LookupSkill(const Context& ctx, const std::string& tenant_id,
                                          const std::string& name) = 0;
  virtual Result<VerifierRubricRecord> LookupVerifierRubric(const Context& ctx, const std::string& tenant_id,
                                                            const std::string& name) = 0;
  virtual Error UpdateRun(const Context& ctx, const Run& r) = 0;
  virtual Error UpsertSystemSkill(const Context& ctx, const SkillRecord& s) = 0;
  virtual Error UpsertSystemVerifierRubric(const Context& ctx, const VerifierRubricRecord& r) = 0;
};

struct DispatchInput {
  std::string tenant_id;
  tool::User user;
  std::string skill_name;
  std::string input;  // raw JSON, handed to the model unchanged
  std::shared_ptr<const llm::ProviderConfig> provider_config;  // required
};

struct Options {
  llm::Registry* providers = nullptr;
  tool::Registry* tools = nullptr;
  verifier::Registry* verifiers = nullptr;
  Persistence* persist = nullptr;
  sse::Bus* bus = nullptr;
  std::string app_name;
  int max_tool_turns = 0;         // <= 0: 8
  int default_max_retries = 0;    // <= 0: 2
  std::chrono::nanoseconds max_run_duration{0};  // <= 0: 300 s
  // The workers that execute runs: `worker_count` of them are added to it.
  scheduler::Scheduler* workers = nullptr;
  int worker_count = 0;  // <= 0: 4
  std::optional<logger::Logger> log;  // the process logger when absent
};

// The system prompt's closing block, stamped with `now`.
std::string RuntimeContextBlock(const Time& now);
int64_t EstimateTokens(std::string_view text);
int64_t EstimateTokens(const std::vector<llm::Message>& messages);
// The answer as stored: valid JSON unchanged, anything else as {"content":..}.
std::string EnsureJSON(std::string_view answer);
std::string FormatFeedback(const std::vector<verifier::VerifyError>& findings);
// The JSON schema sent with every judge request.
extern const char kVerdictSchema[];

class Runtime {
 public:
  // Throws std::logic_error naming the first missing required input.
  explicit Runtime(Options o);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Result<std::string> Dispatch(const Context& ctx, const DispatchInput& in);
  Result<std::string> Prepare(const Context& ctx, const DispatchInput& in);
  Error Start(const Context& ctx, const std::string& run_id, std::shared_ptr<const llm::ProviderConfig> cfg);
  bool Cancel(const std::string& run_id) EXCLUDES(cancels_mu_);

  int max_tool_turns() const { return max_tool_turns_; }
  int default_max_retries() const { return default_max_retries_; }
  std::chrono::nanoseconds max_run_duration() const { return max_run_duration_; }

 private:
  struct Job;
  struct Created {
    Run run;
    skill::Skill skill;
  };
  Result<Created> CreateRun(const Context& ctx, const DispatchInput& in, const RunStatus& status);
  Result<skill::Skill> HydrateSkill(const SkillRecord& rec) const;
  // False when the run is already executing here.
  bool SpawnExecute(Run run, skill::Skill sk, DispatchInput in) EXCLUDES(cancels_mu_, queue_mu_);
  void Drain(const Context& pass_ctx) EXCLUDES(queue_mu_);
  void Execute(const Context& ctx, Run& run, const skill::Skill& sk, const DispatchInput& in);
  Result<std::string> ProducerTurn(const Context& ctx, Run& run, const skill::Skill& sk, const llm::Provider& p,
                                   const std::string& model, std::vector<llm::Message> messages, int idx,
                                   const DispatchInput& in);
  Result<std::string> InvokeTool(const Context& ctx, const std::string& run_id, int idx, const tool::RunContext& rc,
                                 const llm::ToolCall& call);
  Result<verifier::Outcome> RunVerifiers(const Context& ctx, const Run& run, const skill::Skill& sk,
                                         const std::string& answer, const DispatchInput& in);
  void Finish(const Context& ctx, Run& run);
  void Emit(const Context& ctx, const sse::EventKind& kind, const std::string& run_id, int idx = 0,
            std::string payload = {});

  llm::Registry* providers_;
  tool::Registry* tools_;
  verifier::Registry* verifiers_;
  Persistence* persist_;
  sse::Bus* bus_;
  int max_tool_turns_;
  int default_max_retries_;
  std::chrono::nanoseconds max_run_duration_;
  logger::Logger log_;

  Mutex cancels_mu_;
  std::map<std::string, std::function<void()>> cancels_ GUARDED_BY(cancels_mu_);

  Mutex queue_mu_;
  std::deque<std::shared_ptr<Job>> queue_ GUARDED_BY(queue_mu_);
  std::vector<std::shared_ptr<scheduler::Scheduler::Handle>> handles_;
  struct Life;
  std::shared_ptr<Life> life_;
};

}  // namespace nq::tavik::runtime
