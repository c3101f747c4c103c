// The six model tools: fetch_url reads the web through a guarded client,
// run_nqql_query reads the tenant's graph with the starting user's rights
// (never above amber), and four writers propose graph changes through a
// GraphWriter that commits or stages them. An argument the model can correct
// comes back as an ordinary result {error, hint, ok: false}; any returned
// error ends the run.
#pragma once

#include "core/address_guard.h"
#include "core/http_client.h"
#include "data/client.h"
#include "tavik/tool.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace nq::aiskills {

struct WriteOutcome {
  bool committed = false;
  std::string id;  // empty when staged
  std::string detail;
};

// An error in the writer's arguments that the model can correct.
class ValidationError : public ErrorBase {
 public:
  explicit ValidationError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  Error Unwrap() const override { return err_; }
  ErrorKind Kind() const override { return ErrorKind::kInvalidInput; }

 private:
  Error err_;
};
Error Invalid(std::string text);
bool IsValidationError(const Error& e);

class GraphWriter {
 public:
  virtual ~GraphWriter() = default;
  virtual Result<WriteOutcome> CreateCluster(const Context& ctx, const tavik::tool::RunContext& rc,
                                             const std::string& name, const std::string& kind,
                                             const std::string& description, const std::string& tlp) const = 0;
  virtual Result<WriteOutcome> LinkNodes(const Context& ctx, const tavik::tool::RunContext& rc,
                                         const std::string& from_id, const std::string& to_id,
                                         const std::string& edge_type, const std::string& confidence) const = 0;
  virtual Result<WriteOutcome> ProposeIndicator(const Context& ctx, const tavik::tool::RunContext& rc,
                                                const std::string& type, const std::string& value,
                                                const std::string& context, const std::string& confidence,
                                                const std::string& tlp) const = 0;
  virtual Result<WriteOutcome> UpdateNode(const Context& ctx, const tavik::tool::RunContext& rc,
                                          const std::string& node_id, const std::string& tlp,
                                          const nlohmann::json& properties) const = 0;
};

// fetch_url's limits.
inline constexpr size_t kFetchBodyCap = size_t{5} << 20;
inline constexpr size_t kFetchTextCap = 81920;
inline constexpr int kFetchMaxRequests = 5;

// HTML reduced to text for the model: scripts and styles gone, line breaks
// at block ends, tags removed, eight entities replaced in one pass, blanks
// folded.
std::string HtmlToText(std::string_view html);
bool LooksLikeHTML(std::string_view text);

struct ToolDeps {
  const data::Client* db = nullptr;
  // What fetch_url may dial; every address of every hop is checked.
  net::AddressPolicy outbound;
  const GraphWriter* writer = nullptr;  // the writing tools are registered only with one
};

// Registers fetch_url, run_nqql_query and, with a writer, the four writing tools.
void RegisterTools(tavik::tool::Registry& r, const ToolDeps& d);

}  // namespace nq::aiskills
