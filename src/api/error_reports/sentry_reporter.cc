/*
 * Wraps the rest of the handler chain so that its failures are captured on a hub cloned for the
 * request, which keeps one request's tags off another's reports, and then passed on unchanged.
 */
#include "core/sentry.h"
#include "api/error_reports/sentry.h"

#include <exception>

namespace nq::sentry {

http::Handler SentryReporter() {
  return http::Named("errorreport", http::NonBlocking([](http::Ctx& c) -> Error {
    if (!sentry::Enabled()) return c.Next();
    sentry::Hub hub = sentry::CloneHub();
    hub.SetTag("path", std::string(c.Path()));
    hub.SetTag("method", std::string(c.Method()));
    Error err;
    try {
      err = c.Next();
    } catch (const ErrorException& e) {
      hub.CaptureError(e.error());
      throw;
    } catch (const std::exception& e) {
      hub.CaptureError(NewError(e.what()));
      throw;
    } catch (...) {
      hub.CaptureError(NewError("panic recovered"));
      throw;
    }
    // An empty Error is success. Of the rest, a 404 goes back unreported while a 503 is captured
    // first.
    if (!err) return err;
    // Refusals answered 4xx (HTTP errors, handler failures, kinds) are the client's, not faults.
    if (const int status = http::StatusOf(err); status >= 400 && status <= 499) return err;
    hub.CaptureError(err);
    return err;
  }));
}

}  // namespace nq::sentry
