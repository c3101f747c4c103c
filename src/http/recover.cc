/*
 * Runs the rest of the chain inside a try block, so it covers what is thrown before Next() returns
 * on this call stack.
 */
#include "http/filters.h"

namespace nq::http {

Handler Recover(std::function<void(std::string_view, const PanicReport&)> log) {
  return NonBlocking([log = std::move(log)](Ctx& c) -> Error {
    Error err;
    std::string text;
    try {
      return c.Next();
    } catch (const ErrorException& e) {
      err = e.error();
      text = err.Message();
    } catch (const std::exception& e) {
      text = e.what();
      err = NewError(text);
    } catch (...) {
      text = "unknown panic";
      err = NewError(text);
    }
    // An empty `log` is allowed; the error is still returned.
    if (log) log("panic recovered", PanicReport{text, std::string(c.Path()), std::string(c.Method()), c.IP()});
    return err;
  });
}

}  // namespace nq::http
