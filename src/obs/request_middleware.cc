#include "obs/request_middleware.h"

#include "core/mutex.h"
#include "obs/client_errors.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "core/reqstats.h"
#include "core/durationtext.h"
#include "http/random_id.h"
#include "core/url_mask.h"

#include <chrono>
#include <mutex>
#include <vector>

namespace nq::obs {

http::Handler RequestID() {
  return http::Named("requestid", http::NonBlocking([](http::Ctx& c) -> Error {
    std::string id(c.Get("X-Request-ID"));
    if (id.empty()) id = http::NewRequestUuid().String();
    c.Set("X-Request-ID", id);
    c.Locals(logger::kRequestIDKey, std::move(id));
    return c.Next();
  }));
}

http::Handler RequestStats(bool metrics_on) {
  return http::Named("reqstats", http::NonBlocking([metrics_on](http::Ctx& c) -> Error {
    auto [ctx, stats] = reqstats::Attach(c.RequestContext());
    c.SetRequestContext(std::move(ctx));
    if (!metrics_on) return c.Next();
    auto start = std::chrono::steady_clock::now();
    Error err = c.Next();
    metrics::ObserveRequest(c.Route(), c.Method(), c.StatusCode(), std::chrono::steady_clock::now() - start,
                            stats->Ops(), stats->Total());
    return err;
  }));
}

namespace {

// Admits one line a second and counts the lines it turned away since.
class LineGate {
 public:
  bool Admit(int64_t& left_out) {
    const auto now = std::chrono::steady_clock::now();
    nq::MutexLock lk(mu_);
    if (now < next_) {
      ++suppressed_;
      return false;
    }
    next_ = now + std::chrono::seconds(1);
    left_out = suppressed_;
    suppressed_ = 0;
    return true;
  }

 private:
  nq::Mutex mu_;
  std::chrono::steady_clock::time_point next_ GUARDED_BY(mu_){};
  int64_t suppressed_ GUARDED_BY(mu_) = 0;
};

LineGate& TooManyGate() {
  static auto* g = new LineGate();
  return *g;
}

}  // namespace

http::Handler AccessLog() {
  return http::Named("accesslog", http::NonBlocking([](http::Ctx& c) -> Error {
    auto start = std::chrono::steady_clock::now();
    c.Locals(kAccessLogged, true);
    Error err = c.Next();
    if (err) c.app().HandleError(c, err);
    int status = c.StatusCode();
    // A request whose client went away (or that a shutdown cut short) failed
    // for that reason, not for a fault of ours: its answer is still tried, but
    // its entry is a cancelled request's, not a server error's.
    const bool cancelled =
        (err || status >= 500) && c.RequestContext().Err().Is(Context::Canceled());
    logger::Level level = cancelled       ? logger::Level::kWarn
                          : status >= 500 ? logger::Level::kError
                          : status >= 400 ? logger::Level::kWarn
                                          : logger::Level::kInfo;
    if (!logger::Enabled(level)) return Error();
    // Refused floods (429) are logged at most once a second, with the number left out.
    int64_t left_out = 0;
    if (status == 429 && !TooManyGate().Admit(left_out)) return Error();
    auto latency = std::chrono::steady_clock::now() - start;
    std::vector<logger::Field> fields;
    fields.reserve(12);
    if (const reqstats::DBStats* st = reqstats::FromContext(c.RequestContext())) {
      using std::chrono::duration_cast;
      using std::chrono::milliseconds;
      fields.push_back(logger::Int("db_queries", st->Queries()));
      fields.push_back(logger::Int("db_mutations", st->Mutations()));
      fields.push_back(logger::Int("db_ms", duration_cast<milliseconds>(st->Total()).count()));
      fields.push_back(logger::Int("db_slowest_ms", duration_cast<milliseconds>(st->Slowest()).count()));
    }
    const std::string* id = c.Locals(logger::kRequestIDKey);
    fields.push_back(logger::String("requestid", id ? *id : std::string()));
    fields.push_back(logger::String("latency", DurationText(latency)));
    fields.push_back(logger::Int("status", status));
    fields.push_back(logger::String("method", std::string(c.Method())));
    fields.push_back(logger::String("route", c.Route()));
    fields.push_back(logger::String("url", MaskTokens(c.OriginalURL())));
    fields.push_back(logger::String("ip", c.IP()));
    fields.push_back(logger::String("ua", std::string(c.Get("User-Agent"))));
    if (const FailureNote* note = c.Locals(kFailureNote)) {  // a 5xx: its cause, once
      fields.push_back(logger::String("error", note->cause));
      fields.push_back(logger::String("error_kind", note->kind));
    }
    if (left_out > 0) fields.push_back(logger::Int("suppressed", left_out));
    if (cancelled) fields.push_back(logger::Bool("cancelled", true));
    const char* msg = cancelled       ? "Request cancelled"
                      : status >= 500 ? "Server error"
                      : status >= 400 ? "Client error"
                                      : "Success";
    logger::L().Log(level, msg, std::move(fields));
    return Error();
  }));
}

}  // namespace nq::obs
