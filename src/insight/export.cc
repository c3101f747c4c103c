// The Markdown file of an insight: front matter, the report and, when asked
// for, the query in a fenced block. Whether the caller's organisation may
// export at all is its own publishing policy, whoever owns the insight.
#include "insight/insight.h"

#include "consortium/membership.h"
#include "core/strings.h"
#include "data/client.h"
#include "data/driver/casefold.h"
#include "data/gen/insight.h"
#include "data/gen/tenant.h"
#include "insight/query.h"
#include "insight/share_requests.h"

namespace nq::insight {

namespace {

// RFC 3339 with whole seconds.
std::string Seconds(const Time& t) { return Time::FromUnix(t.Unix(), 0, t.Offset()).RFC3339(); }

// Writes the value exactly as given. Free text has to pass through YamlEscape first, or a line
// feed in it would end the entry and start another.
void Line(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out += ": ";
  out.append(value);
  out += '\n';
}

}  // namespace

const Error& ErrExportDenied() {
  static const Error e = NewError(ErrorKind::kForbidden, "insight: export denied by publishing policy");
  return e;
}

std::string YamlEscape(std::string_view s) {
  // A backslash alone does not cause quoting, since it is literal in an unquoted YAML value: a\b
  // stays as it is, while a\b: c becomes "a\\b: c".
  if (s.find_first_of(":#\n\"") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Works in three passes: replace or drop characters, collapse runs of hyphens, cut hyphens at both
// ends. "Q3: Report / Draft?" is folded to lower case, becomes "q3--report---draft-" and ends as
// "q3-report-draft".
std::string SlugifyForFile(std::string_view title) {
  // Letters of every script lower-cased (simple folding, one character to one).
  const std::string lowered = data::driver::FoldCase(title);
  const std::string trimmed(strings::Trim(lowered));
  std::string out;
  // Goes byte by byte, which is sound for UTF-8: the bytes of a multi-byte character are all above
  // the ASCII range, match no case and pass through unchanged.
  for (char c : trimmed) {
    switch (c) {
      case ' ': case '/': case '\\': case ':': case '*': case '?': case '\t': case '\n': out += '-'; break;
      // These vanish without leaving a hyphen, so a|b gives ab, whereas a/b gives a-b.
      case '"': case '<': case '>': case '|': break;
      default: out += c;
    }
  }
  std::string collapsed;
  for (char c : out) {
    // Hyphens typed in the title collapse as well, not just those put in above.
    if (c == '-' && !collapsed.empty() && collapsed.back() == '-') continue;
    collapsed += c;
  }
  const size_t b = collapsed.find_first_not_of('-');
  // An empty title, or one made of separators only, gives an empty slug; ExportMarkdown then names
  // the file insight.md.
  if (b == std::string::npos) return {};
  return collapsed.substr(b, collapsed.find_last_not_of('-') - b + 1);
}

// The title line is written even when the title is empty; the other front-matter entries are left
// out when their field is empty or their time is zero.
std::string RenderMarkdown(const data::Insight& i, bool include_query) {
  std::string out = "---\n";
  Line(out, "title", YamlEscape(i.Title));
  if (!i.TLP.empty()) Line(out, "tlp", i.TLP);
  if (!i.InsightStatus.empty()) Line(out, "status", i.InsightStatus);
  if (!i.Summary.empty()) Line(out, "summary", YamlEscape(i.Summary));
  if (!i.ReportType.empty()) Line(out, "report_type", YamlEscape(i.ReportType));
  if (!i.ConfidenceLevel.empty()) Line(out, "confidence", YamlEscape(i.ConfidenceLevel));
  if (!i.CreatedAt.IsZero()) Line(out, "created_at", Seconds(i.CreatedAt));
  if (!i.PublishedAt.IsZero()) Line(out, "published_at", Seconds(i.PublishedAt));
  out += "---\n\n";
  out.append(strings::Trim(i.Report));
  out += '\n';
  if (include_query && !i.Query.empty()) {
    out += "\n## Query\n\n```nqql\n";
    out += i.Query;
    // The closing fence must start its own line to end the block, so a line feed is added only
    // when the query lacks one.
    if (i.Query.back() != '\n') out += '\n';
    out += "```";
  }
  return out;
}

// Looks the insight up under the visibility rule before it reads the policy, so an insight the
// caller cannot see gives the lookup's error whatever the policy says.
Result<ExportMarkdownResult> ExportMarkdown(const Context& ctx, const data::Client& db, bool include_query,
                                            const Uuid& tenant, const std::vector<std::string>& levels,
                                            const Uuid& id) {
  auto consortia = consortium::ActiveConsortiumIDs(ctx, db, tenant);
  if (!consortia.ok()) return Wrap(consortia.error(), "list caller consortia: ");
  const Reader r{tenant, std::move(*consortia), levels};
  std::vector<ins::Pred> where = Visible(r);
  where.push_back(ins::ID(id));
  auto got = db.Insight().Query().Where(std::move(where)).With(ins::Tenant).Only(ctx);
  if (!got.ok()) return got.error();
  auto caller = db.Tenant().Get(ctx, tenant);
  if (!caller.ok()) return Wrap(caller.error(), "load caller tenant: ");
  const std::string& policy = (*caller)->PublishingPolicy;
  // Only this exact value lets the export through; an empty or unknown policy is refused, so a new
  // policy value denies export until it is handled here.
  if (policy != "auto_approve") {
    std::string reason;
    if (policy == "disabled") {
      reason = sharedinsight::kPolicyDisabledReason;
    } else if (policy != "requires_approval") {
      // Reached for any value outside the three known ones, including an empty policy.
      reason = sharedinsight::kPolicyNotConfiguredReason;
    }
    return WrapWithText(ErrExportDenied(), ErrExportDenied().Message() + ": " + reason);
  }
  ExportMarkdownResult out;
  out.markdown = RenderMarkdown(**got, include_query);
  const std::string slug = SlugifyForFile((*got)->Title);
  out.filename = slug.empty() ? "insight.md" : slug + ".md";
  return out;
}

}  // namespace nq::insight
