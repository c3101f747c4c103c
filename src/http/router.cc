/*
 * Turns calls on a router into entries of the App's one ordered table, so the order of the calls
 * is the order handlers run in.
 */
#include "http/app.h"
#include "http/app_impl.h"

namespace nq::http {

std::string Router::Join(std::string_view path) const { return JoinPattern(prefix_, path); }

Router& Router::Use(Handler h) {
  app_->impl().routes.AddMiddleware(Join(""), std::move(h));
  return *this;
}

Router& Router::Use(std::string_view path, Handler h) {
  app_->impl().routes.AddMiddleware(Join(path), std::move(h));
  return *this;
}

Router& Router::Use(std::string_view path, std::initializer_list<Handler> hs) {
  // Copied, since the elements of an initializer_list are const.
  for (const Handler& h : hs) app_->impl().routes.AddMiddleware(Join(path), h);
  return *this;
}

Router& Router::Add(std::string_view method, std::string_view path, std::vector<Handler> hs) {
  std::string pattern = Join(path);
  // One entry per handler under the same pattern: a second one runs only when the first passes the
  // request on.
  for (Handler& h : hs) app_->impl().routes.AddRoute(std::string(method), pattern, std::move(h));
  return *this;
}

Router Router::MakeGroup(std::string_view prefix, std::vector<Handler> hs) {
  std::string full = Join(prefix);
  for (Handler& h : hs) app_->impl().routes.AddMiddleware(full, std::move(h));
  // The middleware above got the prefix as joined; the group keeps "/api/" as "/api", and the root
  // as "".
  full = NormalizePattern(full);
  return Router(app_, full == "/" ? std::string() : full);
}

}  // namespace nq::http
