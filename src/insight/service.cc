// The insight service core: visibility, list, read, create, update, archive,
// status transitions, linked edges, previews, mentions, audit rows and the
// form backfill.
#include "insight/insight.h"

#include "audit/audit.h"
#include "core/kvlog.h"
#include "core/linelog.h"
#include "core/quoted_text.h"
#include "core/strings.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/consortium.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/insight.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/schema_hooks.h"
#include "graph/tlp.h"
#include "insight/notify.h"
#include "insight/query.h"

#include <algorithm>
#include <set>

namespace nq::insight {

namespace {

constexpr const char* kImpactMessage = "impact must be one of critical, high, medium, low, unknown";
constexpr size_t kBackfillChunk = 500;
// Compared with the end of a chunk by remainder, so it has to stay a multiple of kBackfillChunk;
// at present it is reached after each tenth chunk.
constexpr size_t kBackfillProgressEvery = 5000;
// Counted in code points, not bytes, and without the ellipsis.
constexpr size_t kPreviewLength = 280;

// Carries the name of the refused field through the general Error type. Message gives only the
// text, so a caller that needs the field takes it back with AsValidation.
class ValidationFailure : public ErrorBase {
 public:
  explicit ValidationFailure(ValidationError v) : v_(std::move(v)) {}
  std::string Message() const override { return v_.message; }
  ErrorKind Kind() const override { return ErrorKind::kInvalidInput; }
  const ValidationError& value() const { return v_; }

 private:
  ValidationError v_;
};

// May move from the stored status (an empty one is "draft") to the requested one.
bool MayMove(std::string_view from, std::string_view to) {
  // Staying in place counts as allowed, which lets TransitionStatus treat it as a success. An
  // archived insight has to pass through "draft" to be published again, and a stored status
  // outside the three known ones can move nowhere.
  if (from == "draft" || from == "published") return to == "draft" || to == "published" || to == "archived";
  if (from == "archived") return to == "archived" || to == "draft";
  return false;
}

bool IsHandleStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsHandleChar(char c) { return IsHandleStart(c) || c == '.' || c == '_' || c == '-'; }
// A character before "@" that makes it no mention (a word, an address).
bool BlocksMention(char c) { return IsHandleStart(c) || c == '_' || c == '.' || c == '@'; }

// The insight by id among the tenant's own at an admitted level.
Result<InsightPtr> FindOwn(const Context& ctx, const data::Client& db, const std::vector<std::string>& levels,
                           const Uuid& tenant, const Uuid& id) {
  // All three conditions sit in one query, so an insight that is missing, belongs to another
  // tenant or lies above the admitted levels fails in the same way.
  return db.Insight().Query().Where({ins::ID(id), OwnedBy(tenant), ins::TLP.In(levels)}).Only(ctx);
}

// Code points of a UTF-8 text (an invalid byte counts as one).
std::vector<std::string_view> CodePoints(std::string_view s) {
  // The pieces are views into the argument, which must outlive them.
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits of the first byte give the length: 0xC3 shifted by 5 is 6, so two bytes; 0xE2
    // shifted by 4 is 14, so three. A stray continuation byte such as 0x82 matches none and counts
    // as one. The bytes that follow are not checked.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off at the end of the text falls back to single bytes, so a final 0xE2 0x82
    // counts as two.
    if (i + n > s.size()) n = 1;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

Error Invalid(std::string field, std::string message) {
  return Error(std::make_shared<ValidationFailure>(ValidationError{std::move(field), std::move(message)}));
}

// Gives nothing for an error of another kind, so it also serves as the test for a validation
// failure.
std::optional<ValidationError> AsValidation(const Error& e) {
  if (const auto* v = e.As<ValidationFailure>()) return v->value();
  return std::nullopt;
}

// ordered_json keeps the order of insertion, so the order of the statements here is the order of
// the keys. The label, confidence and properties are left out when empty; the other keys are
// always present.
nlohmann::ordered_json ToJSON(const LinkedEdge& e) {
  nlohmann::ordered_json j = {{"source_edge_id", e.source_edge_id},
                              {"type_name", e.type_name},
                              {"from_source_node", e.from_source_node},
                              {"to_source_node", e.to_source_node}};
  if (!e.semantic_label.empty()) j["semantic_label"] = e.semantic_label;
  if (!e.confidence.empty()) j["confidence"] = e.confidence;
  if (e.properties.is_object() && !e.properties.empty()) j["properties"] = e.properties;
  j["tlp"] = e.tlp;
  return j;
}

std::vector<std::string> AllowedTLPs(std::string_view clearance) { return graph::AllowedTLPs(clearance); }
bool IsValidStatus(std::string_view s) { return s == "draft" || s == "published" || s == "archived"; }
bool IsValidImpact(std::string_view s) {
  return s == "critical" || s == "high" || s == "medium" || s == "low" || s == "unknown";
}
bool IsLadderTLP(std::string_view s) { return graph::IsValidTLP(s); }

// Runs two separate queries over the same conditions: the total covers all matching rows, not the
// page, and a write between the two can make them disagree.
Result<ListResult> List(const Context& ctx, const data::Client& db, const Reader& r, int64_t limit, int64_t offset,
                        const Filter* filter) {
  std::vector<ins::Pred> where = Visible(r);
  where.push_back(ins::Archived(false));
  if (filter) {
    for (auto& p : FilterPredicates(*filter, r.tenant)) where.push_back(std::move(p));
  }
  // The count takes a copy of the conditions; the page query below moves them away, so it has to
  // come second.
  auto total = db.Insight().Query().Where(where).Count(ctx);
  if (!total.ok()) return Wrap(total.error(), "counting insights: ");
  // The id breaks ties between insights created at the same moment. Without it their order could
  // change from one page to the next, repeating some rows and skipping others.
  auto rows = db.Insight()
                  .Query()
                  .Where(std::move(where))
                  .Order(ins::CreatedAt.Desc())
                  .Order(ins::ID.Desc())
                  .Offset(static_cast<int>(offset))
                  .Limit(static_cast<int>(limit))
                  .With(ins::Creator)
                  .With(ins::Tenant)
                  .With(ins::Consortium)
                  .All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "listing insights: ");
  return ListResult{std::move(*rows), *total};
}

// Unlike List, it does not exclude archived rows, so a deleted insight can still be read by its
// id. It also loads the linked nodes, which List leaves out.
Result<InsightPtr> Get(const Context& ctx, const data::Client& db, const Reader& r, const Uuid& id) {
  std::vector<ins::Pred> where = Visible(r);
  where.push_back(ins::ID(id));
  auto got = db.Insight()
                 .Query()
                 .Where(std::move(where))
                 .With(ins::Creator)
                 .With(ins::Tenant)
                 .With(ins::Consortium)
                 .With(ins::Nodes)
                 .Only(ctx);
  if (!got.ok()) return Wrap(got.error(), "getting insight: ");
  return got;
}

// Checks come before the first write, so refused input stores nothing. Of the optional texts, an
// empty tlp becomes "white"; the others are left unset on the new row, apart from the query, which
// is set even when empty.
Result<InsightPtr> Create(const Context& ctx, const data::Client& db, const CreateInput& in) {
  const Texts& t = in.t;
  if (t.title.empty()) return Invalid("title", "title is required");
  if (t.report.empty()) return Invalid("report", "report is required");
  const std::string tlp = t.tlp.empty() ? "white" : t.tlp;
  if (!IsLadderTLP(tlp)) return Invalid("tlp", "tlp must be one of white, green, amber, red");
  if (!t.impact.empty() && !IsValidImpact(t.impact)) return Invalid("impact", kImpactMessage);
  auto c = db.Insight().Create().SetTitle(t.title).SetQuery(t.query).SetReport(t.report).SetTLP(tlp).SetTenantID(
      in.tenant);
  if (!in.creator.IsNil()) c.SetCreatorID(in.creator);
  if (!t.summary.empty()) c.SetSummary(t.summary);
  if (!t.report_type.empty()) c.SetReportType(t.report_type);
  if (!t.confidence_level.empty()) c.SetConfidenceLevel(t.confidence_level);
  if (!t.source.empty()) c.SetSource(t.source);
  if (!t.tags.empty()) c.SetTags(t.tags);
  if (!t.impact.empty()) c.SetImpact(t.impact);
  auto saved = c.Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "creating insight: ");
  const InsightPtr& i = *saved;
  // The row is already saved here. What happens to the audit row and the notifications does not
  // change the result the caller gets.
  WriteAuditLog(ctx, db, "create", in.creator, in.tenant, i->ID);
  insightnotify::FanoutToTenant(ctx, db, {in.tenant, i->ID, in.creator, "created", i->Title});
  NotifyMentions(ctx, db, i->Report, in.tenant, in.creator, i->ID);
  return saved;
}

// An empty text means "keep what is stored", so a field can be replaced this way but not cleared;
// the same holds for an empty tag list.
Result<InsightPtr> Update(const Context& ctx, const data::Client& db, const std::vector<std::string>& levels,
                          const UpdateInput& in) {
  const Texts& t = in.t;
  // The update below goes by id alone, so this lookup is what confines it to the tenant's own
  // insights at an admitted level. Running it before the validation means a caller without access
  // gets the lookup's error, not a hint about the texts.
  auto found = FindOwn(ctx, db, levels, in.tenant, in.id);
  if (!found.ok()) return Wrap(found.error(), "finding insight for update: ");
  // A refused text writes nothing.
  if (!t.tlp.empty() && !IsLadderTLP(t.tlp)) return Invalid("tlp", "tlp must be one of white, green, amber, red");
  if (!t.impact.empty() && !IsValidImpact(t.impact)) return Invalid("impact", kImpactMessage);
  auto u = db.Insight().UpdateOneID(in.id);
  if (!t.title.empty()) u.SetTitle(t.title);
  if (!t.query.empty()) u.SetQuery(t.query);
  if (!t.report.empty()) u.SetReport(t.report);
  if (!t.summary.empty()) u.SetSummary(t.summary);
  if (!t.tlp.empty()) u.SetTLP(t.tlp);
  if (!t.report_type.empty()) u.SetReportType(t.report_type);
  if (!t.confidence_level.empty()) u.SetConfidenceLevel(t.confidence_level);
  if (!t.source.empty()) u.SetSource(t.source);
  if (!t.tags.empty()) u.SetTags(t.tags);
  if (!t.impact.empty()) u.SetImpact(t.impact);
  // An update of no text still saves: updated_at moves.
  u.SetUpdatedAt(Time::Now());
  auto saved = u.Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "updating insight: ");
  const InsightPtr& i = *saved;
  WriteAuditLog(ctx, db, "update", in.actor, in.tenant, i->ID);
  // The creator hears of changes made by somebody else only. The lookup loaded no creator edge,
  // hence the extra query; if that fails, or there is no creator, the notice is skipped and the
  // update still succeeds.
  if (auto creator = CreatorOf(ctx, db, i->ID); creator.ok() && !creator->IsNil() && *creator != in.actor) {
    (void)insightnotify::NotifyOne(ctx, db, {in.tenant, i->ID, in.actor, "updated", i->Title}, *creator);
  }
  // Works on the whole stored report, not on the difference, so mentions already there are gone
  // through again on each update.
  NotifyMentions(ctx, db, i->Report, in.tenant, in.actor, i->ID);
  return saved;
}

// Keeps the row and sets its archived flag, which List filters on. That flag is separate from the
// status "archived" set by TransitionStatus. The lookup ignores the flag, so deleting twice
// succeeds twice and leaves two audit rows.
Error Delete(const Context& ctx, const data::Client& db, const std::vector<std::string>& levels, const Uuid& tenant,
             const Uuid& actor, const Uuid& id) {
  auto found = FindOwn(ctx, db, levels, tenant, id);
  if (!found.ok()) return Wrap(found.error(), "finding insight for delete: ");
  if (Error e = db.Insight().UpdateOneID(id).SetArchived(true).Exec(ctx)) return Wrap(e, "archiving insight: ");
  WriteAuditLog(ctx, db, "delete", actor, tenant, id);
  return Error();
}

Result<InsightPtr> TransitionStatus(const Context& ctx, const data::Client& db,
                                    const std::vector<std::string>& levels, std::string_view status,
                                    const Uuid& tenant, const Uuid& actor, const Uuid& id) {
  if (!IsValidStatus(status)) return Invalid("status", "status must be draft, published, or archived");
  auto found = FindOwn(ctx, db, levels, tenant, id);
  if (!found.ok()) return Wrap(found.error(), "finding insight: ");
  // A row stored without a status is treated as a draft, both for the rule below and in the
  // messages.
  const std::string current = (*found)->InsightStatus.empty() ? "draft" : (*found)->InsightStatus;
  if (!MayMove(current, status)) {
    return Invalid("status", "cannot transition from " + current + " to " + std::string(status));
  }
  // Nothing to change: no write, audit row or notification. A row with an empty status that is
  // asked to become "draft" ends here too and keeps its empty status.
  if (current == status) return found;
  auto saved = db.Insight().UpdateOneID(id).SetInsightStatus(std::string(status)).Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "update status: ");
  WriteAuditLog(ctx, db, "status_" + std::string(status), actor, tenant, id);
  insightnotify::FanoutToTenant(ctx, db, {tenant, id, actor, "status_changed", quoted::Change(current, status)});
  return saved;
}

// Finds the edges whose two ends are both nodes of the insight. The levels limit the edges only;
// whether the reader may see the insight itself is not asked here, so the caller has to settle
// that first.
Result<std::vector<LinkedEdge>> LinkedEdges(const Context& ctx, const data::Client& db,
                                            const std::vector<std::string>& levels, const Uuid& id) {
  auto ids = db.Insight().Query().Where(ins::ID(id)).Query(ins::Nodes).IDs(ctx);
  if (!ids.ok()) return Wrap(ids.error(), "loading insight node ids: ");
  std::vector<LinkedEdge> out;
  // Fewer than two nodes leave no pair to connect, so the answer is an empty list without a second
  // query.
  if (ids->size() < 2) return out;
  namespace ge = data::graphedge;
  // With nodes A, B and C linked, an edge from A to B is found, while one from A to D is not.
  // Archived edges and those above the admitted levels are left out. Both ends are loaded because
  // their ids go into the result.
  auto edges = db.GraphEdge()
                   .Query()
                   .Where({ge::TLP.In(levels), ge::Archived(false), ge::FromNode.HasWith({data::graphnode::ID.In(*ids)}),
                           ge::ToNode.HasWith({data::graphnode::ID.In(*ids)})})
                   .With(ge::FromNode)
                   .With(ge::ToNode)
                   .All(ctx);
  if (!edges.ok()) return Wrap(edges.error(), "loading internal edges: ");
  for (const auto& e : *edges) {
    if (!e->Edges.FromNode || !e->Edges.ToNode) continue;
    LinkedEdge l;
    l.source_edge_id = e->ID.String();
    l.type_name = e->TypeName;
    l.from_source_node = e->Edges.FromNode->ID.String();
    l.to_source_node = e->Edges.ToNode->ID.String();
    l.semantic_label = e->SemanticLabel;
    l.confidence = e->Confidence;
    if (e->Properties.is_object()) l.properties = nlohmann::ordered_json(e->Properties);
    l.tlp = e->TLP;
    out.push_back(std::move(l));
  }
  return out;
}

// Loads the same nodes again with their organisation and consortium, then puts them back in the
// order of the input. If the input is B, A and the database answers A, B, the result is B, A. A
// node that is no longer found is dropped, so the result can be shorter than the input.
Result<std::vector<std::shared_ptr<data::GraphNode>>> WithOwners(
    const Context& ctx, const data::Client& db, const std::vector<std::shared_ptr<data::GraphNode>>& nodes) {
  if (nodes.empty()) return std::vector<std::shared_ptr<data::GraphNode>>{};
  std::vector<Uuid> ids;
  for (const auto& n : nodes) ids.push_back(n->ID);
  auto loaded = db.GraphNode()
                    .Query()
                    .Where(data::graphnode::ID.In(ids))
                    .With(data::graphnode::Org)
                    .With(data::graphnode::Consortium)
                    .All(ctx);
  if (!loaded.ok()) return loaded.error();
  std::map<Uuid, std::shared_ptr<data::GraphNode>> by_id;
  for (auto& n : *loaded) by_id[n->ID] = n;
  std::vector<std::shared_ptr<data::GraphNode>> out;
  for (const auto& n : nodes) {
    if (auto it = by_id.find(n->ID); it != by_id.end()) out.push_back(it->second);
  }
  return out;
}

// A nil id means that the insight has no creator; an insight that cannot be loaded is an error
// instead.
Result<Uuid> CreatorOf(const Context& ctx, const data::Client& db, const Uuid& id) {
  auto got = db.Insight().Query().Where(ins::ID(id)).With(ins::Creator).Only(ctx);
  if (!got.ok()) return got.error();
  return (*got)->Edges.Creator ? (*got)->Edges.Creator->ID : Uuid();
}

std::string StripCodeBlocks(std::string_view text) { return data::StripInsightCode(text); }
std::string ClassifyForm(std::string_view report) { return data::ClassifyInsightForm(report); }

// A summary of nothing but blanks counts as missing, and the report without its code takes its
// place. A text of exactly 280 code points comes back whole; one of 281 is cut to the first 280,
// trimmed and given the ellipsis.
std::string Preview(std::string_view summary, std::string_view report) {
  std::string text(strings::Trim(summary));
  if (text.empty()) text = StripCodeBlocks(report);
  auto cps = CodePoints(text);
  if (cps.size() <= kPreviewLength) return text;
  std::string cut;
  // Joining whole code points keeps the cut from splitting a multi-byte character.
  for (size_t i = 0; i < kPreviewLength; ++i) cut.append(cps[i]);
  std::string out(strings::Trim(cut));
  out.append(quoted::kEllipsis);
  return out;
}

std::vector<std::string> ParseMentions(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t consumed = 0;  // the end of the last match: its characters prefix no other
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '@') continue;
    // The consumed test matters for a dash, which may end a handle but does not block a mention by
    // itself: "@ab-@cd" gives only "ab-", while "-@cd" gives "cd".
    if (i > 0 && (i - 1 < consumed || BlocksMention(text[i - 1]))) continue;
    size_t j = i + 1;
    if (j >= text.size() || !IsHandleStart(text[j])) continue;
    // The first character must be a letter or digit; the loop then takes handle characters up to
    // 40 in all, so a longer run is cut to its first 40.
    ++j;
    while (j < text.size() && j - (i + 1) < 40 && IsHandleChar(text[j])) ++j;
    // A handle needs at least two characters; "@a" is no mention.
    if (j - (i + 1) < 2) continue;
    std::string handle = strings::Lower(text.substr(i + 1, j - i - 1));
    consumed = j;
    // The loop's own increment then resumes at the first character after the handle.
    i = j - 1;
    if (seen.insert(handle).second) out.push_back(std::move(handle));
  }
  return out;
}

// Handles are looked up within the tenant only, so a name that belongs to another organisation
// notifies nobody. A failed lookup ends quietly, since callers save the insight beforehand.
void NotifyMentions(const Context& ctx, const data::Client& db, std::string_view text, const Uuid& tenant,
                    const Uuid& actor, const Uuid& insight) {
  auto handles = ParseMentions(text);
  if (handles.empty()) return;
  auto users = db.User()
                   .Query()
                   .Where({data::user::Tenant.HasWith({data::tenant::ID(tenant)}), data::user::Username.In(handles)})
                   .All(ctx);
  if (!users.ok()) return;
  for (const auto& u : *users) {
    (void)insightnotify::NotifyOne(ctx, db, {tenant, insight, actor, "mentioned", "@" + u->Username}, u->ID);
  }
}

// A failure is logged and not returned, because the change it records has already been stored and
// should not be reported as failed.
void WriteAuditLog(const Context& ctx, const data::Client& db, std::string_view action, const Uuid& actor,
                   const Uuid& tenant, const Uuid& resource) {
  auto row = audit::WriteAuditLog(ctx, db, action, "insight", "{}", resource, actor, tenant);
  if (!row.ok()) {
    kvlog::Error("insight: audit log write failed", {{"action", std::string(action)},
                                                     {"resource_type", "insight"},
                                                     {"resource_id", resource.String()},
                                                     {"err", row.error().Message()}});
  }
}

// Recomputes the form of each listed insight and returns how many rows changed. The ids are listed
// once, so later insights are not covered. With 1200 rows the chunks are 0 to 499, 500 to 999 and
// 1000 to 1199, each in its own transaction. An error stops the run but keeps the chunks already
// committed; a new run passes over rows that already match.
Result<int64_t> BackfillForm(const Context& ctx, const data::Client& db) {
  auto ids = db.Insight().Query().Order(ins::ID.Asc()).IDs(ctx);
  if (!ids.ok()) return Wrap(ids.error(), "listing insight rows: ");
  const size_t total = ids->size();
  int64_t stamped = 0;
  for (size_t at = 0; at < total; at += kBackfillChunk) {
    const size_t end = std::min(total, at + kBackfillChunk);
    std::vector<Uuid> chunk(ids->begin() + static_cast<ptrdiff_t>(at), ids->begin() + static_cast<ptrdiff_t>(end));
    auto begun = db.BeginTx(ctx);
    if (!begun.ok()) return Wrap(begun.error(), "opening backfill transaction: ");
    std::shared_ptr<data::Tx> tx = *begun;
    data::Client c = tx->GetClient();
    // Once the transaction is open, failures before the commit return through this helper, so the
    // chunk's partial writes are undone.
    auto fail = [&](Error e) -> Error {
      (void)tx->Rollback();
      return e;
    };
    // Read through the transaction's client, as are the writes; rows deleted since the listing
    // simply do not come back.
    auto rows = c.Insight().Query().Where(ins::ID.In(chunk)).All(ctx);
    if (!rows.ok()) return fail(Wrap(rows.error(), "loading insight chunk: "));
    int64_t changed = 0;
    for (const auto& i : *rows) {
      const std::string form = ClassifyForm(i->Report);
      if (form == i->Form) continue;
      if (Error e = c.Insight().UpdateOneID(i->ID).SetForm(form).Exec(ctx)) {
        return fail(Wrap(e, "stamping form on insight " + i->ID.String() + ": "));
      }
      ++changed;
    }
    // The chunk's count joins the total only after the commit, so rows of a failed chunk are not
    // counted.
    if (Error e = tx->Commit()) return Wrap(e, "committing backfill chunk: ");
    stamped += changed;
    // The last chunk reports no progress: 12000 rows log at 5000 and 10000, but 10000 rows log
    // only at 5000.
    if (end < total && end % kBackfillProgressEvery == 0) {
      linelog::Info("[-] insight form backfill: {}/{} rows processed", end, total);
    }
  }
  return stamped;
}

// A failed backfill is only a warning and does not stop the start-up; a run that changed nothing
// logs no summary.
void BackfillFormAtStartUp(const Context& ctx, const data::Client& db) {
  if (auto stamped = BackfillForm(ctx, db); !stamped.ok()) {
    linelog::Warn("[!] insight form backfill: {}", stamped.error().Message());
  } else if (*stamped > 0) {
    linelog::Info("[-] insight form backfill: stamped {} Insight rows", *stamped);
  }
}

}  // namespace nq::insight
