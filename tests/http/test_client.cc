/*
 * Sends requests over one loopback TCP connection, either built and parsed through Beast in Do or
 * as raw bytes through WriteRaw and ReadUntil. Both ways share the socket and buf_, which may hold
 * bytes that arrived beyond the answer Do parsed; a later Do or ReadUntil takes those first.
 * Failed writes and reads show in the return values, while a failed connect throws from the
 * constructor. Fetch makes a new Client for a single exchange.
 */
#include "test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>

namespace nq::http::testing {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;

std::string Reply::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

Client::Client(uint16_t port) : sock_(io_) {
  sock_.connect(net::ip::tcp::endpoint(net::ip::address_v4::loopback(), port));
}

Reply Client::Do(const std::string& method, const std::string& target, const Headers& headers,
                 const std::string& body) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.insert(k, v);
  // prepare_payload derives Content-Length from the body, so a POST without a body still states a
  // length of 0. Other requests without a body skip it and keep whatever framing headers the
  // caller passed.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.body() = body;
    req.prepare_payload();
  }
  Reply r;
  boost::system::error_code ec;
  bhttp::write(sock_, req, ec);
  if (ec) return r;
  bhttp::response_parser<bhttp::string_body> p;
  p.body_limit(64u << 20);
  // An answer to HEAD may state the length of a body that is not sent; without skip the read would
  // wait for it.
  p.skip(method == "HEAD");
  bhttp::read(sock_, buf_, p, ec);
  if (ec) return r;
  auto& res = p.get();
  r.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace(std::move(name), std::string(f.value()));
  }
  r.body = res.body();
  r.ok = true;
  return r;
}

bool Client::WriteRaw(const std::string& data) {
  boost::system::error_code ec;
  net::write(sock_, net::buffer(data), ec);
  return !ec;
}

std::string Client::ReadUntil(const std::string& needle, std::chrono::milliseconds timeout) {
  std::string got(static_cast<const char*>(buf_.data().data()), buf_.size());
  buf_.consume(buf_.size());
  auto until = std::chrono::steady_clock::now() + timeout;
  while (got.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{sock_.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char tmp[4096];
    boost::system::error_code ec;
    std::size_t n = sock_.read_some(net::buffer(tmp), ec);
    if (ec) break;
    got.append(tmp, n);
  }
  return got;
}

bool Client::ServerClosed(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{sock_.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[4096];
    boost::system::error_code ec;
    // Data that arrives is dropped and the wait goes on. The deadline was fixed before the loop,
    // so a server that keeps sending cannot prolong it.
    sock_.read_some(net::buffer(tmp), ec);
    if (ec) return true;
  }
}

void Client::Close() {
  boost::system::error_code ec;
  sock_.close(ec);
}

void Client::ShutdownSend() {
  boost::system::error_code ec;
  sock_.shutdown(net::ip::tcp::socket::shutdown_send, ec);
}

Reply Fetch(uint16_t port, const std::string& method, const std::string& target, const Headers& headers,
            const std::string& body) {
  Client c(port);
  return c.Do(method, target, headers, body);
}

}  // namespace nq::http::testing
