/*
 * Pushes submitted rules to a GitHub repository as files, waits for the check runs on the
 * resulting commit and stores a condensed verdict on the submission. Submit marks the row queued
 * and adds a run to an in-memory list; the scheduled Pass then takes each run through Commit and
 * Look until it ends. Finalize turns the check runs into the summary that is stored and handed to
 * the completion callback. The list is guarded by one mutex, the settings by a reader-writer lock,
 * and pushes to one branch by a lock of its own. Start must run before the first Submit, because
 * it marks every queued or running row as interrupted.
 */
#include "bounty/yara_ci.h"

#include "core/form.h"
#include "core/http_client.h"
#include "core/linelog.h"
#include "core/scheduler.h"
#include "data/client.h"
#include "data/gen/bounty_response.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

namespace nq::yaraci {
namespace {

namespace br = data::bountyresponse;
using Clock = std::chrono::steady_clock;

// 4 MiB, the most that is accepted of one answer's body.
constexpr size_t kMaxAnswerBytes = size_t{4} << 20;
constexpr size_t kErrorBodyBytes = 2048;
constexpr std::chrono::seconds kDefaultWait{5};
// Retries after the first try, so PutFile writes at most four times.
constexpr int kConflictRetries = 3;

// Escapes each segment separately and keeps the slashes, since escaping the whole path would turn
// its separators into data. For "a/b" the loop escapes "a", adds the slash, then escapes "b"; a
// trailing slash is kept.
std::string EscapePath(std::string_view path) {
  std::string out;
  size_t at = 0;
  while (true) {
    const size_t slash = path.find('/', at);
    out += url::PathEscape(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    out += '/';
    at = slash + 1;
  }
  return out;
}

// A field that is missing, null or of another type reads as empty, so one odd field does not throw
// or spoil the whole answer. Int does the same with 0.
std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t Int(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Everything in "output" is optional. Without that object the texts stay empty, and Finalize asks
// for no annotations unless their count is above 0.
CheckRun RunOf(const nlohmann::json& j) {
  CheckRun r;
  r.id = Int(j, "id");
  r.name = Text(j, "name");
  r.status = Text(j, "status");
  r.conclusion = Text(j, "conclusion");
  r.html_url = Text(j, "html_url");
  r.details_url = Text(j, "details_url");
  r.started_at = Text(j, "started_at");
  r.completed_at = Text(j, "completed_at");
  if (auto o = j.find("output"); o != j.end() && o->is_object()) {
    r.output_title = Text(*o, "title");
    r.output_summary = Text(*o, "summary");
    r.output_text = Text(*o, "text");
    r.annotations_count = Int(*o, "annotations_count");
  }
  return r;
}

Annotation AnnotationOf(const nlohmann::json& j) {
  return {Text(j, "path"),  Int(j, "start_line"), Int(j, "end_line"),    Text(j, "annotation_level"),
          Text(j, "title"), Text(j, "message"),   Text(j, "raw_details"), Text(j, "blob_href")};
}

std::string StdBase64(std::string_view in) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes
  // at the end. Five bytes need 8 + 1 = 9; the resize then cuts the result to the 8 that were
  // returned.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The conclusions that make a summary a failure. Finalize asks only about completed runs, as an
// unfinished one has no verdict yet.
bool IsFailure(std::string_view conclusion) {
  return conclusion == "failure" || conclusion == "action_required" || conclusion == "timed_out";
}

}  // namespace

// Null when the error is not a rate limit. The pointer leads into the error, so the error must
// outlive its use.
const RateLimited* AsRateLimited(const Error& e) { return e.As<RateLimited>(); }

nlohmann::json Summary::ToJson() const {
  nlohmann::json j = {{"overall_status", overall_status}, {"commit_sha", commit_sha}, {"commit_url", commit_url}};
  if (completed_at) j["completed_at"] = *completed_at;
  // No check runs at all is written as null, not as an empty list. In the same way, the completion
  // time and a check's annotations are left out when there are none.
  if (!checks) {
    j["checks"] = nullptr;
    return j;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : *checks) {
    nlohmann::json one = {{"name", c.name},         {"status", c.status},   {"conclusion", c.conclusion},
                          {"title", c.title},       {"summary", c.summary}, {"html_url", c.html_url}};
    if (!c.annotations.empty()) {
      nlohmann::json as = nlohmann::json::array();
      for (const auto& a : c.annotations) {
        as.push_back({{"path", a.path},
                      {"start_line", a.start_line},
                      {"end_line", a.end_line},
                      {"annotation_level", a.annotation_level},
                      {"title", a.title},
                      {"message", a.message},
                      {"raw_details", a.raw_details},
                      {"blob_href", a.blob_href}});
      }
      one["annotations"] = std::move(as);
    }
    list.push_back(std::move(one));
  }
  j["checks"] = std::move(list);
  return j;
}

// ---- the HTTP client ----

struct HTTPClient::Answer {
  int status = 0;
  std::string body;
};

// Trailing slashes are stripped from both bases because the paths appended later begin with one.
// The HTTP client is kept by pointer and must outlive this object.
HTTPClient::HTTPClient(const net::HttpClient& http, Settings s, std::string api_base, std::string web_base)
    : http_(&http), s_(std::move(s)), api_(std::move(api_base)), web_(std::move(web_base)) {
  if (s_.branch.empty()) s_.branch = "main";
  while (!api_.empty() && api_.back() == '/') api_.pop_back();
  while (!web_.empty() && web_.back() == '/') web_.pop_back();
}

std::string HTTPClient::Repo() const { return api_ + "/repos/" + s_.owner + "/" + s_.repo; }

// Sends one request and turns any status above 299 into an error, apart from the 404 that FileSHA
// needs. The op name is more than a label: it starts the error text, and the callers match on that
// prefix, so both must change together.
Result<HTTPClient::Answer> HTTPClient::Call(const Context& ctx, const char* op, const std::string& method,
                                            const std::string& url, std::string body) const {
  net::Request r;
  r.method = method;
  r.url = url;
  r.headers = {{"Authorization", "Bearer " + s_.token},
               {"Accept", "application/vnd.github+json"},
               {"X-GitHub-Api-Version", "2022-11-28"},
               {"User-Agent", "nqdb-yaraci/1"}};
  if (!body.empty()) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
  }
  r.timeout = std::chrono::seconds(30);
  r.max_response_bytes = kMaxAnswerBytes;
  auto resp = http_->Do(ctx, r);
  if (!resp.ok()) return resp.error();
  Answer a{resp->status, std::move(resp->body)};
  // For this look-up a 404 is a normal result: the file does not exist yet.
  if (a.status == 404 && std::string_view(op) == "getFileSHA") return a;
  if (a.status > 299) {
    std::string head = a.body.substr(0, kErrorBodyBytes);
    // An answer that echoes the credential must not carry it into a stored text.
    if (!s_.token.empty()) {
      for (size_t at; (at = head.find(s_.token)) != std::string::npos;) head.replace(at, s_.token.size(), "[redacted]");
    }
    std::string text = fmt::format("yaraci {}: http {}: {}", op, a.status, head);
    // GitHub reports rate limits with either status, so both become RateLimited and carry the time
    // to wait.
    if (a.status == 403 || a.status == 429) {
      std::chrono::seconds wait = kDefaultWait;
      const std::string after = resp->Header("Retry-After");
      // Only a plain number of at most six digits is taken, which keeps stoll from throwing and
      // the wait below 1,000,000 seconds. The header's date form, or no header, leaves the default
      // of 5 seconds.
      if (!after.empty() && std::all_of(after.begin(), after.end(), ::isdigit) && after.size() < 7) {
        wait = std::chrono::seconds(std::stoll(after));
      }
      return Error(std::make_shared<RateLimited>(std::move(text), wait));
    }
    return NewError(ErrorKind::kUnavailable, std::move(text));
  }
  return a;
}

// An empty result means that the file is not on the branch; a failed look-up is an error. PutFile
// relies on the difference to choose between creating and replacing.
Result<std::string> HTTPClient::FileSHA(const Context& ctx, const std::string& path, const std::string& branch) const {
  auto a = Call(ctx, "getFileSHA", "GET", Repo() + "/contents/" + EscapePath(path) + "?ref=" + url::QueryEscape(branch),
                "");
  if (!a.ok()) return a.error();
  if (a->status == 404) return std::string();
  nlohmann::json j = nlohmann::json::parse(a->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return NewError("yaraci getFileSHA: undecodable answer");
  return Text(j, "sha");
}

Result<std::string> HTTPClient::PutFile(const Context& ctx, const std::string& path, const std::string& branch_in,
                                        const std::string& message, const std::string& content) const {
  const std::string branch = branch_in.empty() ? s_.branch : branch_in;
  // The sha is read anew on each try, since a conflict means the one just used is out of date.
  // Tries 0 to 2 may go round again after a 409; on try 3 the conflict is returned to the caller.
  for (int attempt = 0;; ++attempt) {
    auto sha = FileSHA(ctx, path, branch);
    if (!sha.ok()) {
      if (AsRateLimited(sha.error())) return sha.error();
      return Wrap(sha.error(), "yaraci: looking up prior file sha: ");
    }
    nlohmann::json body = {{"message", message}, {"content", StdBase64(content)}, {"branch", branch}};
    // GitHub wants the current sha to replace an existing file. Leaving it out asks for a new
    // file.
    if (!sha->empty()) body["sha"] = *sha;
    auto a = Call(ctx, "PutFile", "PUT", Repo() + "/contents/" + EscapePath(path), body.dump());
    if (!a.ok()) {
      // The file changed between the look-up and the write: again with its
      // new sha, a few times.
      if (attempt < kConflictRetries && a.error().Message().rfind("yaraci PutFile: http 409:", 0) == 0) continue;
      // An error that already names the operation goes back as it is; only others, such as a
      // failed connection, get a prefix.
      if (AsRateLimited(a.error()) || a.error().Message().rfind("yaraci PutFile:", 0) == 0) return a.error();
      return Wrap(a.error(), "yaraci: putting file: ");
    }
    nlohmann::json j = nlohmann::json::parse(a->body, nullptr, false);
    if (j.is_discarded()) return NewError("yaraci: decoding put response: invalid JSON");
    std::string commit;
    if (auto c = j.find("commit"); c != j.end() && c->is_object()) commit = Text(*c, "sha");
    // Without the commit's sha there is nothing to look up check runs for, so an accepted write
    // that does not name one still counts as failed.
    if (commit.empty()) return NewError("yaraci: put response missing commit sha");
    return commit;
  }
}

Result<std::vector<CheckRun>> HTTPClient::CheckRuns(const Context& ctx, const std::string& sha) const {
  auto a = Call(ctx, "CheckRuns", "GET", Repo() + "/commits/" + EscapePath(sha) + "/check-runs?per_page=100", "");
  if (!a.ok()) {
    if (a.error().Message().rfind("yaraci CheckRuns:", 0) == 0) return a.error();
    return Wrap(a.error(), "yaraci: listing check runs: ");
  }
  nlohmann::json j = nlohmann::json::parse(a->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return NewError("yaraci: decoding check runs: invalid JSON");
  std::vector<CheckRun> out;
  // An answer without the list gives no runs instead of an error. To Look this is the same as
  // checks that have not started, and it asks again later.
  if (auto list = j.find("check_runs"); list != j.end() && list->is_array()) {
    for (const auto& r : *list) {
      if (r.is_object()) out.push_back(RunOf(r));
    }
  }
  return out;
}

Result<std::vector<Annotation>> HTTPClient::Annotations(const Context& ctx, int64_t check_run) const {
  auto a = Call(ctx, "Annotations", "GET", Repo() + "/check-runs/" + std::to_string(check_run) + "/annotations?per_page=100",
                "");
  if (!a.ok()) {
    if (a.error().Message().rfind("yaraci Annotations:", 0) == 0) return a.error();
    return Wrap(a.error(), "yaraci: fetching annotations: ");
  }
  nlohmann::json j = nlohmann::json::parse(a->body, nullptr, false);
  // This endpoint answers with a bare array, unlike the check runs, which come wrapped in an
  // object.
  if (j.is_discarded() || !j.is_array()) return NewError("yaraci: decoding annotations: invalid JSON");
  std::vector<Annotation> out;
  for (const auto& x : j) {
    if (x.is_object()) out.push_back(AnnotationOf(x));
  }
  return out;
}

// Names the branch being written to. The runner uses it as the key of the branch lock, so clients
// with equal settings share one lock.
std::string HTTPClient::Target() const { return s_.owner + "/" + s_.repo + "@" + s_.branch; }

std::string HTTPClient::CommitURL(const std::string& sha) const {
  if (sha.empty()) return "";
  return web_ + "/" + s_.owner + "/" + s_.repo + "/commit/" + sha;
}

// ---- condensing ----

PollSettings PollSettings::Normalised() const {
  PollSettings out = *this;
  const PollSettings d;
  if (out.interval.count() <= 0) out.interval = d.interval;
  if (out.limit.count() <= 0) out.limit = d.limit;
  if (out.required.empty()) out.required = d.required;
  return out;
}

// Compares by exact name and looks only at whether a check has completed, not at how it went. A
// required check that has not appeared yet counts as unfinished.
bool RequiredCompleted(const std::vector<CheckRun>& runs, const std::vector<std::string>& required) {
  std::set<std::string, std::less<>> done;
  for (const auto& r : runs) {
    if (r.status == "completed") done.insert(r.name);
  }
  return std::all_of(required.begin(), required.end(), [&](const std::string& n) { return done.contains(n); });
}

// The runs are taken by value, so sorting leaves the caller's list alone. The order by name keeps
// stored summaries comparable, and runs of the same name stay in the order received.
Summary Finalize(const Context& ctx, const std::string& sha, std::vector<CheckRun> runs, const Client& client) {
  std::stable_sort(runs.begin(), runs.end(), [](const CheckRun& a, const CheckRun& b) { return a.name < b.name; });
  Summary s;
  s.commit_sha = sha;
  s.commit_url = client.CommitURL(sha);
  size_t completed = 0, failed = 0;
  std::optional<Time> latest;
  std::string latest_text;
  if (!runs.empty()) s.checks.emplace();
  for (const auto& r : runs) {
    CheckResult c{r.name, r.status, r.conclusion, r.output_title, r.output_summary, r.html_url, {}};
    if (r.annotations_count > 0) {
      // Annotations are extra detail: if fetching them fails, the check is kept without them and
      // the verdict does not change.
      if (auto as = client.Annotations(ctx, r.id); as.ok()) c.annotations = std::move(*as);
    }
    s.checks->push_back(std::move(c));
    if (r.status != "completed") continue;
    ++completed;
    if (IsFailure(r.conclusion)) ++failed;
    // Keeps the latest completion time by comparing parsed times, as texts with different offsets
    // would not sort correctly. A time that cannot be parsed is passed over.
    if (auto t = Time::ParseRFC3339(r.completed_at); t.ok() && (!latest || latest->Sub(*t) < 0)) {
      latest = *t;
      latest_text = t->UTC().RFC3339();
    }
  }
  // A verdict needs at least one run and all of them completed. Two successes and one "timed_out"
  // give failure; two successes and one still in progress give pending, with no completion time.
  if (runs.empty() || completed < runs.size()) {
    s.overall_status = "pending";
  } else {
    s.overall_status = failed > 0 ? "failure" : "success";
    if (latest) s.completed_at = latest_text;
  }
  return s;
}

// ---- the runner ----

struct Runner::Run {
  Uuid id;
  std::string path, rule;
  std::shared_ptr<const Client> client;
  Completion done;
  Clock::time_point queued;
  Clock::time_point retry_at;  // of a commit the host asked to wait for
  bool running = false;
  std::string sha;
  Clock::time_point started, next_look;
  std::vector<CheckRun> last;
};

Runner::Runner(const data::Client& db, const net::HttpClient* http, std::string api_base, std::string web_base,
               Options o)
    : db_(db), http_(http), api_(std::move(api_base)), web_(std::move(web_base)), o_(std::move(o)) {
  o_.poll = o_.poll.Normalised();
  if (api_.empty()) api_ = std::string(kDefaultAPIBase);
  if (web_.empty()) web_ = std::string(kDefaultWebBase);
}

Runner::~Runner() = default;

// Replaces the settings as a whole. Runs already queued hold their own client and finish with the
// settings they were submitted under.
void Runner::Configure(Settings s) {
  if (s.branch.empty()) s.branch = "main";
  WriterLock l(settings_mu_);
  settings_ = std::move(s);
}

std::shared_ptr<const Client> Runner::FromFlags() const {
  Settings s;
  {
    ReaderLock l(settings_mu_);
    s = settings_;
  }
  if (!s.Configured() || !http_) return nullptr;
  return std::make_shared<HTTPClient>(*http_, std::move(s), api_, web_);
}

// Runs live only in memory, so a row still queued or running from an earlier process has nobody
// left to finish it and is closed as an error. If that update fails, the worker is not started.
Error Runner::Start(scheduler::Scheduler& sched) {
  const Context ctx = Context::Background();
  auto n = db_.BountyResponse()
               .Update()
               .Where(br::CiStatus.In({"queued", "running"}))
               .SetCiStatus("error")
               .SetCiSummary(nlohmann::json{{"overall_status", "error"}, {"error", "interrupted by restart"}})
               .SetCiPolledAt(Time::Now().UTC())
               .Save(ctx);
  if (!n.ok()) return Wrap(n.error(), "yaraci: ending interrupted runs: ");
  worker_ = sched.Add({.name = "yara-ci", .period = o_.poll.interval}, [this](const Context& c) { Pass(c); });
  return Error();
}

size_t Runner::InProgress() const {
  MutexLock l(mu_);
  return runs_.size();
}

Error Runner::MarkStatus(const Context& ctx, const Uuid& id, const std::string& status, const std::string& sha,
                         const std::string& path) {
  // An empty sha or path leaves its column untouched, so marking a row queued does not wipe the
  // values of an earlier run.
  auto u = db_.BountyResponse().UpdateOneID(id).SetCiStatus(status);
  if (!sha.empty()) u.SetCiCommitSha(sha);
  if (!path.empty()) u.SetCiPath(path);
  auto r = u.Save(ctx);
  return r.ok() ? Error() : r.error();
}

Error Runner::PersistRaw(const Context& ctx, const Uuid& id, const std::string& status, const nlohmann::json& summary) {
  auto r = db_.BountyResponse()
               .UpdateOneID(id)
               .SetCiStatus(status)
               .SetCiSummary(summary)
               .SetCiPolledAt(Time::Now().UTC())
               .Save(ctx);
  return r.ok() ? Error() : r.error();
}

void Runner::MarkError(const Context& ctx, const Uuid& id, const std::string& text) {
  (void)PersistRaw(ctx, id, "error", nlohmann::json{{"overall_status", "error"}, {"error", text}});
}

// Does nothing without a client, which is how FromFlags reports that CI is not configured. The
// callback runs only after checks have been watched to an end, not when queueing or committing
// fails.
void Runner::Submit(const Context& ctx, std::shared_ptr<const Client> client, const Uuid& submission,
                    const std::string& rule, Completion done) {
  if (!client) return;
  // The row is marked before the run joins the list. The other way round, a pass could already
  // have set it to running and this write would put it back to queued.
  if (Error e = MarkStatus(ctx, submission, "queued", "", "")) {
    linelog::Warn("yaraci: marking submission {} queued failed: {}", submission.String(), e.Message());
    return;
  }
  auto run = std::make_shared<Run>();
  run->id = submission;
  run->path = "submissions/" + submission.String() + ".yar";
  run->rule = rule;
  run->client = std::move(client);
  run->done = std::move(done);
  run->queued = run->retry_at = Clock::now();
  {
    MutexLock l(mu_);
    // With a limit of 2 and two runs in the list, a third is turned away and its row gets the
    // error below. A pointer still set after this block means that the run was not taken.
    if (runs_.size() < o_.max_runs) {
      runs_.push_back(std::move(run));
      run = nullptr;
    }
  }
  if (run) MarkError(ctx, submission, "too many CI runs in progress");
  // Wakes the worker so that a new run need not wait a full period. The handle is empty until
  // Start has run.
  if (auto* w = static_cast<scheduler::Scheduler::Handle*>(worker_.get()); w && !run) w->Trigger();
}

// The reference is used after this function has released its own lock. Holding each mutex through
// a pointer keeps its address fixed while the map grows.
Mutex& Runner::BranchLock(const std::string& key) {
  MutexLock l(locks_mu_);
  auto& m = branch_locks_[key];
  if (!m) m = std::make_unique<Mutex>();
  return *m;
}

void Runner::Commit(const Context& ctx, Run& run) {
  const auto now = Clock::now();
  if (now < run.retry_at) return;
  Result<std::string> sha = NewError("not committed");
  {
    // Each write adds a commit to the branch, so two at once would conflict. Holding the lock
    // through the whole PutFile also covers its sha look-up.
    MutexLock l(BranchLock(run.client->Target()));
    sha = run.client->PutFile(ctx, run.path, run.client->Branch(), "nqx: submission " + run.id.String(), run.rule);
  }
  if (!sha.ok()) {
    // A rate limit postpones the commit only if the wait ends within the limit counted from
    // queueing. With a limit of 10 minutes, a run asked at 9:50 to wait 5 seconds tries again;
    // asked to wait 15 seconds, it ends with an error.
    if (const auto* wait = AsRateLimited(sha.error()); wait && Clock::now() + wait->Wait() < run.queued + o_.poll.limit) {
      run.retry_at = Clock::now() + wait->Wait();
      return;
    }
    MarkError(ctx, run.id, sha.error().Message());
    run.done = nullptr;
    run.running = false;
    run.sha.clear();
    run.retry_at = Clock::time_point::max();  // ended
    return;
  }
  if (Error e = MarkStatus(ctx, run.id, "running", *sha, run.path)) {
    run.retry_at = Clock::time_point::max();
    return;
  }
  run.running = true;
  run.sha = *sha;
  // The time limit for the checks starts at the commit, so time spent in the queue does not count
  // against it. The first look is due at once, in the same pass.
  run.started = run.next_look = Clock::now();
}

// Returns true once the run is finished and its result handed on. At the deadline it asks no more
// and concludes from the last list received.
bool Runner::Look(const Context& ctx, Run& run) {
  const auto now = Clock::now();
  bool late = now >= run.started + o_.poll.limit;
  if (!late && now < run.next_look) return false;
  bool ended = late;
  if (!late) {
    auto list = run.client->CheckRuns(ctx, run.sha);
    if (list.ok()) {
      run.last = std::move(*list);
      ended = RequiredCompleted(run.last, o_.poll.required);
    }
    // Half an interval, because the time is counted from the end of the request. A full one would
    // still be ahead at the next pass, and every second look would be skipped. A rate limit's own
    // wait takes precedence.
    const auto wait = !list.ok() && AsRateLimited(list.error())
                          ? std::chrono::duration_cast<Clock::duration>(AsRateLimited(list.error())->Wait())
                          : std::chrono::duration_cast<Clock::duration>(o_.poll.interval / 2);
    run.next_look = Clock::now() + wait;
    // The request itself takes time, so the deadline is tested again after it; otherwise the run
    // would hold on until a later pass.
    if (!ended && Clock::now() >= run.started + o_.poll.limit) {
      ended = true;
      late = true;
    }
  }
  if (!ended) return false;
  Summary s = Finalize(ctx, run.sha, run.last, *run.client);
  // When time runs out, unfinished or absent checks become an error, while a complete set keeps
  // its success or failure.
  if (late && s.overall_status == "pending") s.overall_status = "error";
  (void)PersistRaw(ctx, run.id, s.overall_status, s.ToJson());
  if (run.done) run.done(ctx, s, run.id);
  return true;
}

void Runner::Pass(const Context& ctx) {
  // Works on a copy of the list, so Submit is not blocked during network calls. The fields of a
  // run are changed here without the lock, which relies on passes not overlapping.
  std::vector<std::shared_ptr<Run>> runs;
  {
    MutexLock l(mu_);
    runs = runs_;
  }
  std::vector<Run*> ended;
  for (const auto& r : runs) {
    if (ctx.Done()) return;
    if (!r->running && r->retry_at != Clock::time_point::max()) Commit(ctx, *r);
    // Tested after Commit, so a run that has just failed there is removed in this same pass.
    if (r->retry_at == Clock::time_point::max()) {
      ended.push_back(r.get());
      continue;
    }
    if (r->running && Look(ctx, *r)) ended.push_back(r.get());
  }
  if (ended.empty()) return;
  MutexLock l(mu_);
  // Matches by address and not by position, since Submit may have added runs in the meantime. The
  // copy above keeps the ended runs alive until this is done.
  std::erase_if(runs_, [&](const std::shared_ptr<Run>& r) {
    return std::find(ended.begin(), ended.end(), r.get()) != ended.end();
  });
}

}  // namespace nq::yaraci
