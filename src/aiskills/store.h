// The run engine's storage over the data layer: runs, their steps and tool
// calls, and the catalog of skills and rubrics (a tenant's own row shadows the
// system row of the same name for that tenant only).
#pragma once

#include "data/client.h"
#include "data/value.h"
#include "tavik/runtime.h"

#include <map>
#include <string>
#include <vector>

namespace nq::aiskills {

class Adapter : public tavik::runtime::Persistence {
 public:
  explicit Adapter(const data::Client& db) : db_(db) {}

  const data::Client& db() const { return db_; }

  // Records without an id get a fresh one (the engine names its own).
  Error CreateRun(const Context& ctx, const tavik::runtime::Run& r) override;
  Error UpdateRun(const Context& ctx, const tavik::runtime::Run& r) override;
  // Not filtered by tenant: callers compare the answer's tenant_id with theirs.
  Result<tavik::runtime::Run> GetRun(const Context& ctx, const std::string& run_id) override;
  // The same, with the run's staged writes as stored (null when it has none),
  // from the one read of its row.
  Result<tavik::runtime::Run> GetRun(const Context& ctx, const std::string& run_id, data::Json& pending_writes);
  Error CreateRunStep(const Context& ctx, const tavik::runtime::RunStep& s) override;
  Result<std::vector<tavik::runtime::RunStep>> ListRunSteps(const Context& ctx, const std::string& run_id) override;
  Error CreateToolCall(const Context& ctx, const tavik::runtime::ToolCallRecord& t) override;
  Result<std::vector<tavik::runtime::ToolCallRecord>> ListToolCalls(const Context& ctx,
                                                                    const std::string& run_id) override;

  Result<tavik::runtime::SkillRecord> LookupSkill(const Context& ctx, const std::string& tenant_id,
                                                  const std::string& name) override;
  // The frontmatter (JSON text) of each named skill as LookupSkill would find
  // it, the tenant's own row before the system row, in one read; a name with
  // neither is absent.
  Result<std::map<std::string, std::string>> SkillFrontmatters(const Context& ctx, const std::string& tenant_id,
                                                               const std::vector<std::string>& names);
  Result<tavik::runtime::VerifierRubricRecord> LookupVerifierRubric(const Context& ctx, const std::string& tenant_id,
                                                                    const std::string& name) override;
  // A system row is written only when it is missing or its embedded hash differs.
  Error UpsertSystemSkill(const Context& ctx, const tavik::runtime::SkillRecord& s) override;
  Error UpsertSystemVerifierRubric(const Context& ctx, const tavik::runtime::VerifierRubricRecord& r) override;

 private:
  const data::Client& db_;
};

// The status of a run whose process ended before it did, and its error text.
inline constexpr const char* kRunInterrupted = "interrupted";
inline constexpr const char* kRunInterruptedError = "interrupted: the server stopped before the run finished";

// Marks every run still queued or running as interrupted, finished now. Only
// at start-up, with the serve lock held: no process executes them any more
// (a run awaiting approval waits for a member, not for a process, and is
// kept). Answers how many.
Result<int64_t> MarkRunsInterrupted(const Context& ctx, const data::Client& db);

// JSON text as a column stores it: the parsed value when it has `shape`
// ("object", "objects" for an array of objects, or "any" for any JSON value),
// else nothing.
std::optional<nlohmann::json> JsonColumn(std::string_view text, std::string_view shape);
// A stored JSON value read back: compact text, empty for null, {} or [].
std::string JsonText(const nlohmann::json& v);

}  // namespace nq::aiskills
