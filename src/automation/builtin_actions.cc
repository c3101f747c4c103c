// The actions of this build: enrich, share_consortium, link_cluster,
// link_campaign, pull_bytes and submit, each ending in the service it names
// (enrichment, the insight and campaign operations, the sample store with its
// pulls, the sandbox submitters of the enrichment plug-ins), handed in from
// Services.
//
// This function is alone in its file on purpose: a program that links its own
// definition (the end-to-end fixture binary) replaces it as a whole, and with
// it every action below.
#include "automation/builtin_actions.h"
#include "automation/registry.h"

#include "campaign/campaign.h"
#include "consortium/membership.h"
#include "core/quoted_text.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "data/client.h"
#include "data/gen/campaign.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/graph_node.h"
#include "data/gen/node_sample.h"
#include "data/gen/tenant.h"
#include "data/sql/builder.h"
#include "enrichment/service.h"
#include "enrichment/sources.h"
#include "automation/submit.h"
#include "insight/consortium_share.h"
#include "insight/insight.h"
#include "samples/pull.h"
#include "samples/sample_store.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace nq::automation {

namespace {

// "[a b c]"
std::string ListText(const std::vector<std::string>& v) {
  // Elements go in as they are, without quotes or escapes: {"a", "b"} gives "[a b]" and an empty
  // list "[]".
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(' ');
    out += v[i];
  }
  return out + "]";
}

// Accepts exactly one argument that is not empty. No argument, one empty string and two names all
// end in the same invalid-input error, which shows the caller the hint.
Result<std::string> SingleArg(const std::vector<std::string>& args, const char* hint) {
  if (args.size() != 1 || args[0].empty()) return Errorf(ErrorKind::kInvalidInput, "specify a target: {}", hint);
  return args[0];
}

// The consortium named by id or slug in which the tenant holds an active
// membership (joined and not revoked; an invitation or a join request still
// waiting is none).
Result<Uuid> ResolveConsortium(const Context& ctx, const data::Client& db, const std::string& text,
                               const Uuid& tenant) {
  namespace co = data::consortium;
  namespace cm = data::consortiummembership;
  // Text that parses as a UUID is matched as an id only. It is not tried as a slug afterwards,
  // even when no consortium has that id.
  auto id = Uuid::Parse(text);
  // The consortia of that id or slug where the tenant has any membership row;
  // whether one is active is the consortium side's rule.
  auto candidates = db.Consortium()
                        .Query()
                        .Where(id.ok() ? co::ID(*id) : co::Slug.EQ(text))
                        .Where(co::Memberships.HasWith({cm::Tenant.HasWith({data::tenant::ID(tenant)})}))
                        .IDs(ctx);
  if (!candidates.ok()) return Wrap(candidates.error(), "resolving consortium: ");
  // The query above accepts a membership row in whatever state, so each candidate is asked again
  // through CheckMembership. A failed check ends the whole look-up instead of dropping the
  // candidate, because a dropped one would be reported as "no consortium" although the answer is
  // unknown.
  std::vector<Uuid> joined;
  for (const Uuid& c : *candidates) {
    auto member = consortium::CheckMembership(ctx, db, c, tenant);
    if (!member.ok()) return Wrap(member.error(), "resolving consortium: ");
    if (*member) joined.push_back(c);
  }
  // The message does not tell an unknown consortium from one the tenant is merely invited to. Both
  // leave the list empty.
  if (joined.empty()) {
    return Errorf(ErrorKind::kInvalidInput, "no consortium {} that this org is an active member of", Quote(text));
  }
  if (joined.size() > 1) return Errorf("resolving consortium: {} matches more than one consortium", Quote(text));
  return joined.front();
}

namespace gn = data::graphnode;

// properties."name" equal to the text as a JSON string.
gn::Pred NameIs(const std::string& name) {
  // The type check beside the comparison matters. On Postgres ->> turns a JSON number into text,
  // so without it a node whose name is the number 42 would match the text "42". The name goes in
  // through Arg and is not spliced into the SQL; only the column name is.
  return gn::Pred{[name](data::sql::Selector& s) {
    data::sql::Frag f;
    const std::string col = s.C(gn::FieldProperties);
    if (s.dialect() == data::sql::Dialect::Postgres) {
      f.Raw("(" + col + " ->> 'name') = ").Arg(name).Raw(" AND jsonb_typeof(" + col + " -> 'name') = 'string'");
    } else {
      f.Raw("json_extract(" + col + ", '$.name') = ").Arg(name).Raw(" AND json_type(" + col + ", '$.name') = 'text'");
    }
    s.Where(std::move(f));
  }};
}

// Finds the one node of a type in the tenant's graph, by id when the text parses as a UUID and by
// its name property otherwise. Type and tenant restrict the id look-up as well, so the id of
// another tenant's node, or of a node of another type, is reported as not found.
Result<Uuid> ResolveNodeOfType(const Context& ctx, const data::Client& db, const std::string& type,
                               const std::string& text, const Uuid& tenant) {
  auto id = Uuid::Parse(text);
  // Two rows are enough to tell a unique match from an ambiguous one, so the query stops there
  // however many nodes share the name.
  auto rows = db.GraphNode()
                  .Query()
                  .Where(gn::TypeName(type))
                  .Where(gn::Org.HasWith({data::tenant::ID(tenant)}))
                  .Where(id.ok() ? gn::ID(*id) : NameIs(text))
                  .Limit(2)
                  .IDs(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "resolving " + type + ": ");
  // Names need not be unique, and picking one of several would link the insight to an arbitrary
  // node. The caller is told to pass the id, which takes the other branch of the look-up.
  if (rows->size() > 1) {
    return Errorf(ErrorKind::kInvalidInput, "{} matches more than one {} \u2014 use its id instead", Quote(text), type);
  }
  if (rows->empty()) return Errorf(ErrorKind::kInvalidInput, "no {} {} in this org", type, Quote(text));
  return rows->front();
}

// Follows the same steps as ResolveNodeOfType, on campaigns: a UUID is taken as an id, other text
// as the exact name, both within the tenant, and a second match is refused.
Result<Uuid> ResolveCampaign(const Context& ctx, const data::Client& db, const std::string& text, const Uuid& tenant) {
  namespace ca = data::campaign;
  auto id = Uuid::Parse(text);
  auto rows = db.Campaign()
                  .Query()
                  .Where(ca::Tenant.HasWith({data::tenant::ID(tenant)}))
                  .Where(id.ok() ? ca::ID(*id) : ca::Name.EQ(text))
                  .Limit(2)
                  .IDs(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "resolving campaign: ");
  if (rows->size() > 1) {
    return Errorf(ErrorKind::kInvalidInput, "{} matches more than one campaign \u2014 use its id instead", Quote(text));
  }
  if (rows->empty()) return Errorf(ErrorKind::kInvalidInput, "no campaign {} in this org", Quote(text));
  return rows->front();
}

// One instance is shared by all the actions. The pointers are borrowed, so the services behind
// them must outlive the registered actions. The enrichment service, the blob store and the HTTP
// client may be null, which the actions that use them check; db is dereferenced unchecked and must
// be set.
struct Deps {
  const data::Client* db = nullptr;
  enrichment::Service* enrichment = nullptr;
  const blobstore::Store* blobs = nullptr;
  const net::HttpClient* http = nullptr;
  samplepull::Endpoints pull_endpoints;
  // Multiplies the waits between submit attempts: 1 keeps them as they are, 0.5 halves them, 0
  // removes them.
  double retry_scale = 1.0;
};

// The kind matters to callers: SubmitAction::Resolve and Runner::RunTracked pass kUnavailable on
// unchanged, while they turn other errors into invalid input.
Error Unavailable(const char* what) { return Errorf(ErrorKind::kUnavailable, "{} is not available", what); }

// Answers the descriptive half of Action from values fixed at construction and leaves Validate and
// Run to the subclasses. The actions below keep no state of a run in their members, so one object
// can serve several threads at once.
class Base : public Action {
 public:
  Base(std::shared_ptr<const Deps> d, std::string name, std::string label, automation::Scope scope, std::string cap,
       std::optional<ArgSpec> arg)
      : d_(std::move(d)),
        name_(std::move(name)),
        label_(std::move(label)),
        scope_(scope),
        cap_(std::move(cap)),
        arg_(std::move(arg)) {}
  std::string Label() const override { return label_; }
  std::string Name() const override { return name_; }
  std::string RequiredCapability() const override { return cap_; }
  automation::Scope Scope() const override { return scope_; }
  std::optional<ArgSpec> Arg() const override { return arg_; }

 protected:
  // Dereferences without a check, so the client must have been in Services when the actions were
  // registered.
  const data::Client& db() const { return *d_->db; }
  std::shared_ptr<const Deps> d_;

 private:
  std::string name_, label_;
  automation::Scope scope_;
  std::string cap_;
  std::optional<ArgSpec> arg_;
};

// Takes any number of arguments, each the name of an enrichment source. Arg() describes none,
// since an ArgSpec stands for a single argument.
class EnrichAction : public Base {
 public:
  explicit EnrichAction(std::shared_ptr<const Deps> d)
      : Base(std::move(d), "enrich", "Enrich IOCs", Scope::kNode, "can_enrich_ioc", std::nullopt) {}
  Error Validate(const Context& ctx, const Uuid& tenant, const std::vector<std::string>& args) const override {
    // No argument means no restriction to particular sources, so there is nothing to check and the
    // tenant's sources are not loaded.
    if (args.empty()) return Error();
    // The valid names are those available to this tenant, so the same argument can pass for one
    // tenant and be refused for another.
    const auto names = enrichment::AvailableSourceNames(db(), ctx, tenant);
    for (const auto& a : args) {
      if (std::find(names.begin(), names.end(), a) == names.end()) {
        return Errorf(ErrorKind::kInvalidInput, "unknown enrichment source {} (valid: {})", Quote(a), ListText(names));
      }
    }
    return Error();
  }
  // The outcome of each source stays in the enrichment rows; the action
  // itself never fails.
  Error Run(const Context& ctx, const Uuid& tenant, const Uuid& actor, const Subject& subject,
            const std::vector<std::string>& args) const override {
    if (!d_->enrichment) return Unavailable("enrichment");
    // The nodes go over in one call, with the arguments as the source filter. An empty list is
    // passed on as it is.
    d_->enrichment->EnrichNodesFiltered(ctx, subject.NodeIDs, args, tenant, actor);
    return Error();
  }
};

// The three actions on an insight: the subject's node ids play no part.
class SubjectAction : public Base {
 public:
  SubjectAction(std::shared_ptr<const Deps> d, std::string name, std::string label, const char* hint, ArgSpec arg)
      : Base(std::move(d), std::move(name), std::move(label), Scope::kSubject, "", std::move(arg)), hint_(hint) {}
  // Resolves the target only to see that it exists and drops the id. Run gets the text again, not
  // the id found here.
  Error Validate(const Context& ctx, const Uuid& tenant, const std::vector<std::string>& args) const override {
    auto arg = SingleArg(args, hint_);
    if (!arg.ok()) return arg.error();
    auto target = Resolve(ctx, *arg, tenant);
    return target.ok() ? Error() : target.error();
  }
  Error Run(const Context& ctx, const Uuid& tenant, const Uuid& actor, const Subject& subject,
            const std::vector<std::string>& args) const override {
    // The scope alone does not ensure an insight: Runner::RunTracked lets a subject with nodes and
    // no insight through, because it is not empty. Without this check the dereference further down
    // would read an empty optional.
    if (!subject.InsightID) return Errorf(ErrorKind::kInvalidInput, "{} requires an insight subject", Name());
    auto arg = SingleArg(args, hint_);
    if (!arg.ok()) return arg.error();
    // Resolved afresh, because a queued run can start well after it was validated. A membership
    // revoked or a campaign renamed in between is noticed here.
    auto target = Resolve(ctx, *arg, tenant);
    if (!target.ok()) return target.error();
    return Apply(ctx, tenant, actor, *subject.InsightID, *target);
  }

 protected:
  // Turns the argument's text into the id of the target. It runs in both Validate and Run, so an
  // implementation must only look things up and change nothing.
  virtual Result<Uuid> Resolve(const Context& ctx, const std::string& text, const Uuid& tenant) const = 0;
  virtual Error Apply(const Context& ctx, const Uuid& tenant, const Uuid& actor, const Uuid& insight,
                      const Uuid& target) const = 0;

 private:
  // Not a copy: the pointer must stay valid as long as the action does. The subclasses pass string
  // literals, which live as long as the program.
  const char* hint_;
};

class ShareConsortiumAction : public SubjectAction {
 public:
  explicit ShareConsortiumAction(std::shared_ptr<const Deps> d)
      : SubjectAction(std::move(d), "share_consortium", "Share with consortium",
                      "auto.share_consortium.<slug> { \u2026 }", {"consortium", "Consortium", true}) {}

 protected:
  Result<Uuid> Resolve(const Context& ctx, const std::string& text, const Uuid& tenant) const override {
    return ResolveConsortium(ctx, db(), text, tenant);
  }
  Error Apply(const Context& ctx, const Uuid& tenant, const Uuid& actor, const Uuid& insight,
              const Uuid& target) const override {
    return insight::ShareToConsortium(ctx, db(), tenant, actor, insight, target);
  }
};

class LinkClusterAction : public SubjectAction {
 public:
  explicit LinkClusterAction(std::shared_ptr<const Deps> d)
      : SubjectAction(std::move(d), "link_cluster", "Link to cluster", "auto.link_cluster.<name> { \u2026 }",
                      {"cluster", "Cluster", true}) {}

 protected:
  Result<Uuid> Resolve(const Context& ctx, const std::string& text, const Uuid& tenant) const override {
    return ResolveNodeOfType(ctx, db(), "cluster", text, tenant);
  }
  Error Apply(const Context& ctx, const Uuid& tenant, const Uuid& actor, const Uuid& insight,
              const Uuid& target) const override {
    return insight::LinkNode(ctx, db(), tenant, actor, insight, target);
  }
};

class LinkCampaignAction : public SubjectAction {
 public:
  explicit LinkCampaignAction(std::shared_ptr<const Deps> d)
      : SubjectAction(std::move(d), "link_campaign", "Link to campaign", "auto.link_campaign.<name> { \u2026 }",
                      {"campaign", "Campaign", true}) {}

 protected:
  Result<Uuid> Resolve(const Context& ctx, const std::string& text, const Uuid& tenant) const override {
    return ResolveCampaign(ctx, db(), text, tenant);
  }
  Error Apply(const Context& ctx, const Uuid& tenant, const Uuid& actor, const Uuid& insight,
              const Uuid& target) const override {
    // The target comes before the insight here, the other way round than in the two actions above.
    // Both are a Uuid, so the compiler would accept them swapped.
    return campaign::LinkInsight(ctx, db(), tenant, actor, target, insight);
  }
};

// Expects a name already passed through samplepull::Normalize. Null for other names lets the
// caller fall back to the source name itself.
const char* PullDisplayName(const std::string& source) {
  if (source == "malwarebazaar") return "MalwareBazaar";
  if (source == "triage") return "Hatching Triage";
  return nullptr;
}

class PullBytesAction : public Base {
 public:
  explicit PullBytesAction(std::shared_ptr<const Deps> d)
      : Base(std::move(d), "pull_bytes", "Pull sample bytes", Scope::kNode, "", std::nullopt) {}
  // Checks from the general to the particular: first the tenant's storage switch, then each named
  // source, and last, when none is named, that at least one source is configured.
  Error Validate(const Context& ctx, const Uuid& tenant, const std::vector<std::string>& args) const override {
    auto t = db().Tenant().Get(ctx, tenant);
    // A failed tenant look-up is answered like a switch that is off, so an error here never lets
    // the pull go ahead.
    if (!t.ok() || !(*t)->SampleStorageEnabled) {
      return NewError(ErrorKind::kInvalidInput,
                      "sample storage is off for this tenant \u2014 enable it under Integrations \u2192 Samples first");
    }
    for (const auto& a : args) {
      // An empty result from Normalize marks a name it does not know. The messages about unknown
      // names quote the caller's own spelling, not the normalized one.
      const std::string source = samplepull::Normalize(a);
      if (source.empty()) {
        return Errorf(ErrorKind::kInvalidInput, "unknown pull source {} (valid: [malwarebazaar triage])", Quote(a));
      }
      if (!samplepull::SourceConfigured(ctx, db(), source, tenant)) {
        const char* shown = PullDisplayName(source);
        return Errorf(ErrorKind::kInvalidInput, "{} has no API key configured \u2014 add it under Integrations first",
                      shown ? shown : source);
      }
    }
    if (args.empty() && samplepull::ConfiguredSources(ctx, db(), tenant).empty()) {
      return NewError(ErrorKind::kInvalidInput,
                      "no sample sources are configured \u2014 add a MalwareBazaar or Hatching Triage API key under "
                      "Integrations, or name a source: auto.pull_bytes.<source> { \u2026 }");
    }
    return Error();
  }
  Error Run(const Context& ctx, const Uuid& tenant, const Uuid& actor, const Subject& subject,
            const std::vector<std::string>& args) const override {
    if (!d_->blobs || !d_->http) return Unavailable("the sample store");
    std::vector<std::string> sources;
    for (const auto& a : args) {
      std::string s = samplepull::Normalize(a);
      // Compares the normalized names, so a source given twice, even in two spellings that
      // normalize alike, is asked once. The order in which the caller named the sources is kept.
      if (!s.empty() && std::find(sources.begin(), sources.end(), s) == sources.end()) sources.push_back(s);
    }
    // Without named sources the pull uses whatever the tenant has configured at this moment,
    // sorted so that the order is the same from run to run.
    if (sources.empty()) {
      sources = samplepull::ConfiguredSources(ctx, db(), tenant);
      std::sort(sources.begin(), sources.end());
    }
    const samplepull::Deps deps{db(), *d_->blobs, *d_->http, d_->pull_endpoints};
    Error last;
    // A node that fails does not stop the ones after it. With three nodes of which only the first
    // fails, the other two are still pulled and the first one's error is returned; when several
    // fail, the last error wins.
    for (const auto& node : subject.NodeIDs) {
      auto got = samplepull::PullBest(ctx, deps, sources, tenant, actor, node);
      if (!got.ok()) last = got.error();
    }
    return last;
  }
};

// Sends the first stored sample of each node to one sandbox provider, named by the single
// argument. Validate and Run both go through the private Resolve, so they accept the same
// providers.
class SubmitAction : public Base {
 public:
  explicit SubmitAction(std::shared_ptr<const Deps> d)
      : Base(std::move(d), "submit", "Submit samples to sandbox", Scope::kNode, "can_submit_samples", std::nullopt) {}
  Error Validate(const Context& ctx, const Uuid& tenant, const std::vector<std::string>& args) const override {
    auto s = Resolve(ctx, tenant, args);
    return s.ok() ? Error() : s.error();
  }
  Error Run(const Context& ctx, const Uuid& tenant, const Uuid&, const Subject& subject,
            const std::vector<std::string>& args) const override {
    // This must come before the settings are read below: Resolve fails when there is no enrichment
    // service, which is what makes the unchecked use of d_->enrichment valid.
    auto s = Resolve(ctx, tenant, args);
    if (!s.ok()) return s.error();
    if (!d_->blobs) return Unavailable("the sample store");
    const samplestore::Where where{db(), *d_->blobs};
    const auto& settings = d_->enrichment->options().sources;
    Error last;
    for (const auto& node : subject.NodeIDs) {
      auto samples = samplestore::ListForNode(ctx, db(), tenant, node);
      // A failed listing and an empty one give the same message. Either way the loop moves on to
      // the next node and keeps the error for the end.
      if (!samples.ok() || samples->empty()) {
        last = Errorf("node {} has no stored sample to submit", node.String());
        continue;
      }
      // Opened once, outside the retry loop, so that repeated attempts send the same bytes without
      // reading the store again.
      auto opened = samplestore::OpenRaw(ctx, where, tenant, samples->front()->ID);
      if (!opened.ok()) {
        last = opened.error();
        continue;
      }
      const plugin::SubmitInput in{"", "hash", opened->sha256, opened->filename};
      // The lambda reduces the provider's answer to its HTTP status, which is all the retry
      // decision needs. It may capture by reference because SubmitWithRetry calls it before
      // returning.
      Error e = SubmitWithRetry(ctx, d_->retry_scale, [&]() -> Result<int> {
        auto answer = SubmitViaPlugin(ctx, *s, opened->filename, opened->sha256, opened->bytes, in,
                                                  settings);
        if (!answer.ok()) return answer.error();
        return answer->status;
      });
      // Puts the provider's name in front, so a status error reads "<name> submit returned HTTP
      // 404".
      if (e) last = Wrap(e, s->name + " ");
    }
    return last;
  }

 private:
  Result<ResolvedSubmitter> Resolve(const Context& ctx, const Uuid& tenant,
                                                const std::vector<std::string>& args) const {
    if (args.size() != 1) {
      return NewError(ErrorKind::kInvalidInput, "specify a provider: auto.submit.<provider> { \u2026 }");
    }
    if (!d_->enrichment) return Unavailable("enrichment");
    auto r = ResolveSubmitter(ctx, db(), args[0], tenant, d_->enrichment->options().sources);
    // An unknown or unusable provider is the caller's to correct and becomes invalid input. An
    // unavailable service keeps its kind, so that it is not blamed on the argument.
    if (!r.ok() && r.error().Kind() != ErrorKind::kUnavailable) return WithKind(ErrorKind::kInvalidInput, r.error());
    return r;
  }
};

}  // namespace

Error WaitOrDone(const Context& ctx, std::chrono::nanoseconds d) {
  // Wakes every 20 ms at most to notice the end of the context.
  const auto until = std::chrono::steady_clock::now() + d;
  // The context is looked at before the clock, so a context that has already ended gives its error
  // even for a wait of zero. A wait of 50 ms sleeps in steps of at most 20, 20 and 10 ms.
  while (!ctx.Done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return Error();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
  }
  return ctx.Err();
}

Error SubmitWithRetry(const Context& ctx, double scale, const std::function<Result<int>()>& attempt) {
  Error last;
  auto wait = std::chrono::duration<double>(2.0);
  for (int i = 0; i < kSubmitAttempts; ++i) {
    // The first attempt starts without a wait. At scale 1 the five attempts have 2 + 4 + 8 + 16 =
    // 30 s of waiting between them, besides the time the attempts take.
    if (i > 0) {
      // The scale is applied to the sleep only, not to the stored wait, so doubling and the 30 s
      // cap work on unscaled seconds. A context that ends while waiting returns its own error, not
      // the last HTTP status.
      if (Error e = WaitOrDone(ctx, std::chrono::duration_cast<std::chrono::nanoseconds>(wait * scale))) return e;
      // With five attempts the cap is not felt: it first applies after the 16 s wait, when 32
      // would become 30, and no attempt follows. It would count if kSubmitAttempts grew.
      wait = std::min(wait * 2, std::chrono::duration<double>(30.0));
    }
    auto status = attempt();
    // An error means there was no status to judge, so it is handed back at once and not retried.
    if (!status.ok()) return status.error();
    if (*status >= 200 && *status <= 299) return Error();
    last = Errorf(ErrorKind::kUnavailable, "submit returned HTTP {}", *status);
    // A 404 returns here after one attempt, while 429 or 503 goes round again. After the fifth
    // such answer the loop ends and the last status is reported.
    if (*status != 429 && *status < 500) return last;
  }
  return last;
}

void RegisterBuiltinActions(Registry& r, const Services& s) {
  // Filled in completely before the first action is built, since the actions hold it as const and
  // share it.
  auto d = std::make_shared<Deps>();
  d->db = s.db;
  d->enrichment = s.enrichment;
  d->blobs = s.blobs;
  d->http = s.http;
  // Without options the pull endpoints keep their defaults and the retry scale stays 1.
  if (s.options) {
    d->pull_endpoints = {s.options->malwarebazaar_url, s.options->triage_url};
    const std::string& f = s.options->test_hooks.submit_retry_scale;
    if (!f.empty()) {
      char* end = nullptr;
      const double v = std::strtod(f.c_str(), &end);
      // Only text that is a number to its last character and not negative is taken: "0.5" sets the
      // scale, while "0.5x", "-1" and "nan" leave it at 1 without an error.
      if (end && *end == '\0' && v >= 0) d->retry_scale = v;
    }
  }
  // Register throws on a name it already has, so calling this function twice on one registry fails
  // here.
  r.Register(std::make_shared<EnrichAction>(d));
  r.Register(std::make_shared<ShareConsortiumAction>(d));
  r.Register(std::make_shared<LinkClusterAction>(d));
  r.Register(std::make_shared<LinkCampaignAction>(d));
  r.Register(std::make_shared<PullBytesAction>(d));
  r.Register(std::make_shared<SubmitAction>(d));
}

}  // namespace nq::automation
