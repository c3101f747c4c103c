// State of one request and its answer, shared by Ctx (on a worker thread) and the
// connection (on its strand, before and after the chain runs, never during).
#pragma once

#include "core/spool.h"
#include "http/app.h"
#include "http/route_table.h"

#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nq::http {

namespace bhttp = boost::beast::http;

class EventStreamImpl;

enum class BodyKind { kString, kStatic, kFile };

struct Ctx::Exchange {
  static inline const std::string kNoRoute;

  App* app = nullptr;
  const RouteTable* routes = nullptr;

  // request
  bhttp::request<bhttp::string_body> req;
  std::string_view method;
  std::string_view target;      // path and query
  std::string_view path;        // without the query
  std::string_view match_path;  // path without trailing slashes
  std::string_view query;
  std::string ip;
  bool tls = false;
  // Set while a large body waits unread (App::AcceptLargeBody): reads it.
  std::function<Error()> receive_body;
  std::optional<Spool> spool;  // the body, when received into a spool
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> queries;
  mutable std::optional<std::vector<std::pair<std::string_view, std::string_view>>> cookies;

  // chain
  RoutePlan plan;
  Params params;
  const std::string* route = &kNoRoute;  // the entry entered last
  nq::Context ctx = nq::Context::Background();

  // response
  int status = 200;
  bhttp::fields res_headers;
  BodyKind body_kind = BodyKind::kString;
  std::string body;
  std::string_view static_body;
  bhttp::file_body::value_type file;
  std::shared_ptr<EventStreamImpl> stream;
  std::chrono::steady_clock::time_point hold_until{};  // the answer waits until then

  // Fills the request views from `req`.
  void Prepare();
};

// Content-Type for a file name by its extension.
std::string_view MimeTypeFor(std::string_view path);

}  // namespace nq::http
