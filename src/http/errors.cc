#include "http/app.h"

#include <boost/beast/http/status.hpp>

namespace nq::http {

Error NewHttpError(int status, std::string message) {
  return Error(std::make_shared<HttpError>(status, std::move(message)));
}

int StatusOf(const Error& e) {
  if (const auto* h = e.As<HttpError>()) return h->Status();
  return 500;
}

std::string_view StatusText(int status) {
  auto s = boost::beast::http::int_to_status(static_cast<unsigned>(status));
  if (s == boost::beast::http::status::unknown) return {};
  return boost::beast::http::obsolete_reason(s);
}

}  // namespace nq::http
