/*
 * Collects forwarded feedback from the broker and stores it as local rows, resuming from a cursor
 * in the platform configuration. Form supplies the steps of a pass (read cursor, fetch, apply,
 * store cursor), Task adds the log lines, and StartFeedbackPoller puts the task on the scheduler.
 * The kind of an ingest error steers the cursor: kInvalidInput lets it pass the item, while other
 * kinds hold it there for a later pass. A new failure path in IngestFeedbackItem must therefore
 * choose its kind with care.
 */
#include "feedback/inbox.h"
#include "feedback/reports.h"

#include "core/cursor_poller.h"
#include "core/durationtext.h"
#include "core/http_client.h"
#include "core/linelog.h"
#include "core/scheduler.h"
#include "core/serve_options.h"
#include "core/settings.h"
#include "data/client.h"
#include "data/gen/feedback.h"
#include "data/gen/platform_config.h"
#include "federation/broker_client.h"
#include "federation/crypto.h"
#include "federation/instance.h"

#include <nlohmann/json.hpp>

namespace nq::feedback {
namespace {

// The kind matters more than the text: it is what Unstorable looks for.
Error EnvelopeError(std::string text) { return NewError(ErrorKind::kInvalidInput, std::move(text)); }

// The text member `key`, empty when absent or null; any other JSON type fails.
Error Member(const nlohmann::json& j, const char* key, std::string& out) {
  // When the member is absent or null, out is not touched and keeps the caller's empty default.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_string()) return EnvelopeError(std::string("json: ") + key + " is not a string");
  out = it->get<std::string>();
  return Error();
}

}  // namespace

Result<Envelope> DecodeEnvelope(std::string_view text) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which must be
  // tested before any other use.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return EnvelopeError("invalid JSON");
  if (!j.is_object()) return EnvelopeError("json: the envelope is not an object");
  Envelope e;
  std::string local_id, submitted_at;
  // The two parsed members go to local texts first; the rest are written straight into the
  // envelope. The first member of a wrong type ends the decoding.
  for (const auto& [key, out] :
       std::initializer_list<std::pair<const char*, std::string*>>{{"local_id", &local_id},
                                                                   {"submitted_at", &submitted_at},
                                                                   {"feedback_type", &e.feedback_type},
                                                                   {"message", &e.message},
                                                                   {"user_agent", &e.user_agent},
                                                                   {"console_logs", &e.console_logs},
                                                                   {"error_log", &e.error_log},
                                                                   {"screenshot", &e.screenshot},
                                                                   {"submitter_username", &e.submitter_username},
                                                                   {"submitter_email", &e.submitter_email}}) {
    if (Error err = Member(j, key, *out)) return err;
  }
  // An absent id or time is accepted and leaves the default value; only one that is present has to
  // parse.
  if (j.contains("local_id")) {
    auto id = Uuid::Parse(local_id);
    if (!id.ok()) return EnvelopeError("local_id: " + id.error().Message());
    e.local_id = *id;
  }
  if (j.contains("submitted_at")) {
    auto at = Time::ParseRFC3339(submitted_at);
    if (!at.ok()) return EnvelopeError("submitted_at: " + at.error().Message());
    e.submitted_at = *at;
  }
  return e;
}

// Builds the first line from what is known of the submitter. With name u and mail m it reads "u
// <m>", with the mail alone "m", and with neither the whole part is left out, its separator
// included.
std::string PrefixForwardedMessage(const Envelope& e) {
  static constexpr const char* kSep = " \u2014 ";
  std::string out = "[forwarded from local install";
  if (!e.submitter_username.empty() || !e.submitter_email.empty()) {
    out += kSep;
    out += e.submitter_username;
    if (!e.submitter_email.empty()) {
      out += e.submitter_username.empty() ? e.submitter_email : " <" + e.submitter_email + ">";
    }
  }
  out += kSep;
  out += "local id " + e.local_id.String() + "]\n\n" + e.message;
  return out;
}

// Undecodable and empty images both give none, so a bad screenshot costs only the image and not
// the report.
std::optional<std::vector<uint8_t>> DecodeScreenshot(std::string_view text) {
  auto raw = DecodeScreenshotText(text);
  if (!raw.ok() || raw->empty()) return std::nullopt;
  return std::move(*raw);
}

// The test of e itself comes first so that success never counts as unstorable.
bool Unstorable(const Error& e) { return e && e.Kind() == ErrorKind::kInvalidInput; }

Poller::Poller(Deps d) : d_(std::move(d)) {}

Result<std::vector<BrokerFeedbackItem>> Poller::FetchFeedbackBatch(const Context& ctx, int64_t cursor,
                                                                   int limit) const {
  const brokerauth::Auth auth = d_.identity ? d_.identity->BrokerAuth() : brokerauth::Auth{};
  // Unlike ForwardToBroker, which quietly succeeds without a key or tenant, collecting reports
  // this as an error, so the pass fails and is logged.
  if (!auth.key || auth.tenant_id.empty()) return NewError("identity not initialised");
  std::string base = d_.broker_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  federation::BrokerCall call;
  call.path = "/feedback?since=" + std::to_string(cursor) + "&limit=" + std::to_string(limit);
  call.build_text = "";
  auto resp = federation::BrokerClient(base, auth, *d_.http, kFeedbackFetchTimeout).Signed(ctx, std::move(call));
  if (!resp.ok()) return resp.error();
  // An unavailable broker gives an empty batch: the pass ends without a warning and the cursor
  // stays where it is.
  if (resp->status == 503) return std::vector<BrokerFeedbackItem>{};
  if (resp->status != 200) {
    return Errorf(ErrorKind::kUnavailable, "broker /feedback returned {}: {}", resp->status,
                  std::string_view(resp->body).substr(0, 512));
  }
  const nlohmann::json j = nlohmann::json::parse(resp->body, nullptr, false);
  if (j.is_discarded()) return NewError(ErrorKind::kUnavailable, "invalid JSON in the /feedback answer");
  if (!j.is_object()) return NewError(ErrorKind::kUnavailable, "decode /feedback answer: not an object");
  std::vector<BrokerFeedbackItem> out;
  auto items = j.find("items");
  // A missing or null list means there is nothing new; any other type that is not a list is an
  // error.
  if (items == j.end() || items->is_null()) return out;
  if (!items->is_array()) return NewError(ErrorKind::kUnavailable, "decode /feedback answer: items is not a list");
  try {
    for (const auto& it : *items) {
      BrokerFeedbackItem item;
      // A missing id throws, as does a text member of the wrong type below. The catch turns either
      // into a failure of the whole batch, so no item of it is stored and the cursor does not
      // move.
      item.id = it.at("id").get<int64_t>();
      auto text = [&it](const char* key) {
        auto m = it.find(key);
        return m == it.end() || m->is_null() ? std::string() : m->get<std::string>();
      };
      item.sender_tenant_id = text("sender_tenant_id");
      item.sender_public_url = text("sender_public_url");
      item.payload = text("payload");
      item.created_at = text("created_at");
      out.push_back(std::move(item));
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return Errorf(ErrorKind::kUnavailable, "decode /feedback answer: {}", e.what());
  }
}

// Decodes the payload, rejects a blank message and saves one row. The first two failures carry
// kInvalidInput, because the same bytes would fail again on each pass; a failed save carries
// kInternal.
Error Poller::IngestFeedbackItem(const Context& ctx, const BrokerFeedbackItem& item) const {
  auto env = DecodeEnvelope(item.payload);
  if (!env.ok()) return WithKind(ErrorKind::kInvalidInput, Wrap(env.error(), "decode envelope: "));
  const std::string_view blank = " \t\n\v\f\r";
  // The check looks at the sender's own text; once the prefix is added the message could no longer
  // be blank.
  if (env->message.find_first_not_of(blank) == std::string::npos) return EnvelopeError("envelope missing message");
  auto create = d_.db->Feedback()
                    .Create()
                    .SetFeedbackType(env->feedback_type)
                    .SetMessage(PrefixForwardedMessage(*env))
                    .SetStatus("open")
                    .SetSourceTenantID(item.sender_tenant_id)
                    .SetSourcePublicURL(item.sender_public_url);
  if (!env->user_agent.empty()) create.SetUserAgent(env->user_agent);
  if (!env->console_logs.empty()) create.SetConsoleLogs(env->console_logs);
  if (!env->error_log.empty()) create.SetErrorLog(env->error_log);
  if (!env->screenshot.empty()) {
    if (auto shot = DecodeScreenshot(env->screenshot)) create.SetScreenshot(*shot);
  }
  // The store's own error kind is replaced below. If it were kept, a kInvalidInput from the store
  // would make the item look unstorable, and the cursor would pass it.
  auto saved = create.Save(ctx);
  // Whatever the store answers, the item may be stored by a later pass.
  if (!saved.ok()) return WithKind(ErrorKind::kInternal, Wrap(saved.error(), "save feedback: "));
  return Error();
}

// Assembles the steps of one pass. They capture this poller by bare pointer, so it must outlive
// the returned object.
poller::CursorPoller<BrokerFeedbackItem> Poller::Form() const {
  poller::CursorPoller<BrokerFeedbackItem> p;
  // A database failure ends the batch: the item and those after it wait for
  // the next pass.
  p.hold_back = poller::HoldBack::kStop;
  // Shared by two steps: read_cursor fills in the record's id and store uses it to pick the row,
  // so read_cursor has to run first.
  auto cfg_id = std::make_shared<decltype(data::PlatformConfig::ID)>();
  p.read_cursor = [this, cfg_id](const Context& ctx) -> Result<int64_t> {
    auto cfg = d_.platform_config(ctx);
    if (!cfg.ok()) return Wrap(cfg.error(), "load platform config: ");
    *cfg_id = (*cfg)->ID;
    return (*cfg)->FeedbackInboxCursor;
  };
  p.fetch = [this](const Context& ctx, int64_t cursor) -> Result<std::vector<BrokerFeedbackItem>> {
    auto batch = FetchFeedbackBatch(ctx, cursor, kFeedbackBatchLimit);
    if (!batch.ok()) return Wrap(batch.error(), "fetch batch: ");
    return batch;
  };
  p.position = [](const BrokerFeedbackItem& item) { return item.id; };
  // With the cursor at 10 and items 11, 12 and 13, a blank message in 12 is passed over and the
  // cursor reaches 13. If saving 12 fails instead, the cursor stops at 11, and 12 and 13 are
  // fetched again.
  p.apply = [this](const Context& ctx, const BrokerFeedbackItem& item) -> Result<poller::Outcome> {
    Error e = IngestFeedbackItem(ctx, item);
    if (!e) return poller::Outcome::kApplied;
    linelog::Warn("[feedback-poller] ingest item id={}: {}", item.id, e.Message());
    return Unstorable(e) ? poller::Outcome::kPassedOver : poller::Outcome::kHeld;
  };
  p.store = [this, cfg_id](const Context& ctx, const poller::Progress& at) -> Error {
    // An empty batch, or one held at its first item, leaves nothing to write.
    if (at.to <= at.from) return Error();
    // Only the cursor is written, and only upwards: an administrator's edit of
    // other settings at the same time stays.
    auto n = d_.db->PlatformConfig()
                 .Update()
                 .Where({data::platformconfig::ID(*cfg_id), data::platformconfig::FeedbackInboxCursor.LT(at.to)})
                 .SetFeedbackInboxCursor(at.to)
                 .Save(ctx);
    // Only an error counts as failure. An update that matched no row is accepted, as when the
    // stored cursor already stands at or above at.to.
    if (!n.ok()) return Wrap(n.error(), "advance cursor: ");
    return Error();
  };
  return p;
}

poller::PollTask<poller::Progress> Poller::Task() const {
  poller::PollTask<poller::Progress> task;
  // Form is called anew for each pass, so no record id is carried over from an earlier one.
  task.pass = [this](const Context& ctx) { return poller::RunPass(ctx, Form()); };
  task.failed = [](const Error& e) { linelog::Warn("[feedback-poller] {}", e.Message()); };
  task.done = [](const poller::Progress& p) {
    // Idle passes stay silent. The row count can be lower than the cursor's step suggests, since
    // items passed over move the cursor without being stored.
    if (p.to > p.from)
      linelog::Info("[-] feedback poller: ingested {} row(s) (cursor {} -> {})", p.applied, p.from, p.to);
  };
  return task;
}

// Runs the same task as the scheduler does, so a failure ends up in the log and is not returned to
// the caller.
void Poller::PollFeedbackInbox(const Context& ctx) const { poller::RunTask(ctx, Task()); }

void StartFeedbackPoller(const Services& s) {
  // The identity is not among the required services; without one the poller still starts and each
  // pass reports the missing identity.
  if (!s.settings || !s.options || !s.scheduler || !s.db || !s.http || !s.platform_config) return;
  if (s.settings->deployment == "local" || s.settings->broker_url.empty()) return;
  if (s.options->feedback_poll_interval <= 0) return;
  const std::chrono::seconds interval(s.options->feedback_poll_interval);
  linelog::Info("[-] feedback poller: starting (interval {})", DurationText(interval));
  // Task captures only a bare pointer to the poller, so it is created under shared ownership that
  // the scheduled pass can take over; a local object would be gone once this function returns.
  auto inbox =
      std::make_shared<const Poller>(Poller::Deps{s.db, s.http, s.identity, s.platform_config, s.settings->broker_url});
  auto task = inbox->Task();
  task.worker = {.name = "feedback inbox poller",
                 .period = interval,
                 .first = kFeedbackFirstPoll,
                 .deadline = kFeedbackPassDeadline};
  // The task's steps hold the poller.
  task.pass = [inbox, pass = std::move(task.pass)](const Context& ctx) { return pass(ctx); };
  poller::AddPollTask(*s.scheduler, std::move(task));
}

}  // namespace nq::feedback
