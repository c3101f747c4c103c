// Insights: an analyst's Markdown report with its query, TLP level, owning
// tenant and at most one consortium it is shared into. Every read applies the
// visibility rule: the caller's own tenant, or a consortium in which the
// caller's tenant is an active member, and a TLP level the caller's clearance
// admits (own insights included). Changes find the insight among the tenant's
// own insights at an admitted level; there is no role or authorship check.
// Every change writes one audit row after it is saved; audit rows and
// notifications that fail are logged and never fail the change.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::data {
class Client;
class Insight;
class GraphNode;
}  // namespace nq::data

namespace nq::insight {

using InsightPtr = std::shared_ptr<data::Insight>;

// The TLP level that never leaves the owning organisation: such an insight
// is not shared into a consortium, nor read there through an older link.
inline constexpr const char* kTLPRed = "red";

// Input the caller can correct: answered 400 with the message alone.
struct ValidationError {
  std::string field;
  std::string message;
};
// A ValidationError as an error of the invalid-input kind; its text is the message.
Error Invalid(std::string field, std::string message);
// The ValidationError inside `e`, when it is one.
std::optional<ValidationError> AsValidation(const Error& e);

// The texts of the create and update bodies.
struct Texts {
  std::string title, query, report, summary, tlp, report_type, confidence_level, source, tags, impact;
};
struct CreateInput {
  Uuid tenant;
  Uuid creator;  // nil: none
  Texts t;
};
struct UpdateInput {
  Uuid tenant;
  Uuid actor;
  Uuid id;
  Texts t;
};

// The list's filter; an empty text sets no condition.
struct Filter {
  std::string tlp, source, form, q;
};

// One graph edge between two nodes of an insight.
struct LinkedEdge {
  std::string source_edge_id, type_name, from_source_node, to_source_node, semantic_label, confidence;
  nlohmann::ordered_json properties;
  std::string tlp;
};
nlohmann::ordered_json ToJSON(const LinkedEdge& e);

// Who reads: the caller's tenant, the consortia where it is active, and the
// levels its clearance admits.
struct Reader {
  Uuid tenant;
  std::vector<Uuid> consortia;
  std::vector<std::string> levels;
};

// The levels a clearance admits: the ladder up to it, exact spelling; any
// other clearance admits white alone.
std::vector<std::string> AllowedTLPs(std::string_view clearance);
bool IsValidStatus(std::string_view s);
bool IsValidImpact(std::string_view s);
bool IsLadderTLP(std::string_view s);

// The page (created_at, then id, both descending) with creator, tenant and
// consortium loaded, and the total.
struct ListResult {
  std::vector<InsightPtr> rows;
  int64_t total = 0;
};
Result<ListResult> List(const Context& ctx, const data::Client& db, const Reader& r, int64_t limit, int64_t offset,
                        const Filter* filter);
// One visible insight with creator, tenant, consortium and nodes loaded; the
// not-found kind when there is none. Archived insights stay readable.
Result<InsightPtr> Get(const Context& ctx, const data::Client& db, const Reader& r, const Uuid& id);
Result<InsightPtr> Create(const Context& ctx, const data::Client& db, const CreateInput& in);
Result<InsightPtr> Update(const Context& ctx, const data::Client& db, const std::vector<std::string>& levels,
                          const UpdateInput& in);
// Archives (the flag only; the status stays).
Error Delete(const Context& ctx, const data::Client& db, const std::vector<std::string>& levels, const Uuid& tenant,
             const Uuid& actor, const Uuid& id);
Result<InsightPtr> TransitionStatus(const Context& ctx, const data::Client& db,
                                    const std::vector<std::string>& levels, std::string_view status,
                                    const Uuid& tenant, const Uuid& actor, const Uuid& id);
// The edges between two nodes of the insight at an admitted level, not archived.
Result<std::vector<LinkedEdge>> LinkedEdges(const Context& ctx, const data::Client& db,
                                            const std::vector<std::string>& levels, const Uuid& id);
// The nodes again, in their order, with their org and consortium loaded (the
// edges the graph's read rule reads).
Result<std::vector<std::shared_ptr<data::GraphNode>>> WithOwners(
    const Context& ctx, const data::Client& db, const std::vector<std::shared_ptr<data::GraphNode>>& nodes);
// The insight's creator (nil when none), in any tenant.
Result<Uuid> CreatorOf(const Context& ctx, const data::Client& db, const Uuid& id);

// The list-row preview: the trimmed summary, else the report without code; cut
// to 280 code points and "…".
std::string Preview(std::string_view summary, std::string_view report);
// The report without fenced blocks and inline code, trimmed.
std::string StripCodeBlocks(std::string_view text);
std::string ClassifyForm(std::string_view report);
// The distinct lower-case @-handles, in order of first appearance.
std::vector<std::string> ParseMentions(std::string_view text);
void NotifyMentions(const Context& ctx, const data::Client& db, std::string_view text, const Uuid& tenant,
                    const Uuid& actor, const Uuid& insight);
void WriteAuditLog(const Context& ctx, const data::Client& db, std::string_view action, const Uuid& actor,
                   const Uuid& tenant, const Uuid& resource);

// Restamps the form of every insight, 500 rows a transaction; the rows changed.
Result<int64_t> BackfillForm(const Context& ctx, const data::Client& db);
// BackfillForm at start-up, its outcome on the start-up log; never fails.
void BackfillFormAtStartUp(const Context& ctx, const data::Client& db);

// ---- node links ----
// Links a node of the insight's own tenant; another tenant's node, or a draft
// one, is a missing node.
Error LinkNode(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor, const Uuid& id,
               const Uuid& node);
Error UnlinkNode(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor, const Uuid& id,
                 const Uuid& node);
// Links each node in order as LinkNode does; the nodes linked, in order.
// `failed` hears each node that was not, with why.
std::vector<Uuid> LinkNodes(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor,
                            const Uuid& id, const std::vector<Uuid>& nodes,
                            const std::function<void(const Uuid&, const Error&)>& failed);
// The visible, admitted, live insights linked to the node.
Result<std::vector<InsightPtr>> ListForNode(const Context& ctx, const data::Client& db, const Reader& r,
                                            const Uuid& node);
// Per id, the visible, admitted, live insights linked to it (one query).
Result<std::map<Uuid, std::vector<InsightPtr>>> ListForNodes(const Context& ctx, const data::Client& db,
                                                             const Reader& r, const std::vector<Uuid>& ids);
struct InsightSummary {
  Uuid id;
  std::string title, summary;
};
// Per node (its canonical text), its own insights then those of the clusters
// it forms, each once. Two queries whatever the number of nodes.
Result<std::vector<std::pair<std::string, std::vector<InsightSummary>>>> BulkNodeInsights(
    const Context& ctx, const data::Client& db, const Reader& r, const std::vector<Uuid>& nodes);

// ---- facets and the activity calendar ----
struct Facets {
  std::map<std::string, int64_t> tlp, form;
  int64_t mine = 0, shared = 0, total = 0;
};
nlohmann::ordered_json ToJSON(const Facets& f);
Result<Facets> ComputeFacets(const Context& ctx, const data::Client& db, const Reader& r, const Filter& f);
struct ActivityBucket {
  std::string date;
  int64_t count = 0;
};
struct ActivityResult {
  std::vector<ActivityBucket> days;
  int64_t max = 0, total = 0;
};
nlohmann::ordered_json ToJSON(const ActivityResult& a);
Result<ActivityResult> Activity(const Context& ctx, const data::Client& db, int days, const Uuid& user);

// ---- fork ----
struct MissingNode {
  std::string source_node_id, type_name, primary, primary_field;
};
struct ForkResult {
  InsightPtr insight;
  std::vector<MissingNode> missing_nodes;
  std::vector<LinkedEdge> missing_edges;
};
// The property that identifies a node and its value.
std::pair<std::string, std::string> PrimaryIdentity(const data::GraphNode& n);
// The read rule of one linked node (the graph's), passed in by the caller.
using NodeReadCheck = Result<bool> (*)(const Context& ctx, const data::Client& db, const data::GraphNode& node,
                                       const Uuid& tenant, std::string_view clearance);
// The graph's read rule over the consortium's membership tests: whether a
// reader of `tenant` with `clearance` may read `node` through the graph routes.
Result<bool> CanReadLinkedNode(const Context& ctx, const data::Client& db, const data::GraphNode& node,
                               const Uuid& tenant, std::string_view clearance);
// Copies a visible, live source into the caller's tenant as a draft. The
// missing nodes are those `can_read` admits for the caller.
Result<ForkResult> Fork(const Context& ctx, const data::Client& db, const std::vector<std::string>& levels,
                        std::string_view clearance, const Uuid& tenant, const Uuid& actor, const Uuid& source,
                        NodeReadCheck can_read);

// ---- Markdown export ----
struct ExportMarkdownResult {
  std::string markdown, filename;
};
// "insight: export denied by publishing policy": the export's refusal, whose
// text goes on with ": " and the policy's reason.
const Error& ErrExportDenied();
// The file of a visible insight at an admitted level, when the caller's own
// organisation's publishing policy lets it export.
Result<ExportMarkdownResult> ExportMarkdown(const Context& ctx, const data::Client& db, bool include_query,
                                            const Uuid& tenant, const std::vector<std::string>& levels,
                                            const Uuid& id);
std::string RenderMarkdown(const data::Insight& i, bool include_query);
// The text as a front-matter value: unchanged, or in double quotes with
// backslash, double quote and line feed escaped when it holds ":", "#", a
// line feed or a double quote.
std::string YamlEscape(std::string_view s);
// The base of the download name: lower-cased, trimmed, separators as one
// hyphen, characters no file name takes dropped.
std::string SlugifyForFile(std::string_view title);

}  // namespace nq::insight
