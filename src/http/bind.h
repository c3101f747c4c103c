// Routes are handler functions; a handler that needs the process services (or
// another value fixed at registration) takes it after the request, and Bind
// makes the route of it:
//   Error CreateKey(http::Ctx& c, const Services& s);
//   group.Post("/api-keys/", http::Bind(CreateKey, s));
#pragma once

#include "http/app.h"

namespace nq::http {

template <class... A>
Handler Bind(Error (*fn)(Ctx&, const A&...), A... args) {
  return [fn, args...](Ctx& c) { return fn(c, args...); };
}

}  // namespace nq::http
