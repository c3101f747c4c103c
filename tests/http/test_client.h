// A small blocking HTTP/1.1 client for the tests, over one TCP connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nq::http::testing {

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool ok = false;  // a complete answer was read

  std::string Header(const std::string& name) const;  // first value, "" when absent
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  explicit Client(uint16_t port);
  // Sends one request and reads its answer on this connection.
  Reply Do(const std::string& method, const std::string& target, const Headers& headers = {},
           const std::string& body = {});
  // Raw bytes on the socket.
  bool WriteRaw(const std::string& data);
  // Reads until `needle` has arrived (or the timeout / end of stream); returns all read.
  std::string ReadUntil(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Whether the server closed the connection (reads end of stream within the timeout).
  bool ServerClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void Close();
  // Half-closes: the server reads end of stream, the client can still read.
  void ShutdownSend();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

// One request on a fresh connection.
Reply Fetch(uint16_t port, const std::string& method, const std::string& target,
            const Headers& headers = {}, const std::string& body = {});

}  // namespace nq::http::testing
