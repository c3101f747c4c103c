// A stand-in for the Resend API on loopback: every request's body is kept
// and answered 200 with a message id.
#pragma once

#include "http_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nq::e2e {

class FakeMailServer {
 public:
  FakeMailServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeMailServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }

 private:
  void Loop() {
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
      std::string in;
      char buf[8192];
      size_t want = std::string::npos;
      for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
        in.append(buf, static_cast<size_t>(n));
        size_t head = in.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        if (want == std::string::npos) {
          std::string lower = in.substr(0, head);
          for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          size_t cl = lower.find("content-length:");
          want = head + 4 + (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15)));
        }
        if (in.size() >= want) break;
      }
      {
        std::lock_guard lk(mu_);
        size_t head = in.find("\r\n\r\n");
        bodies_.push_back(head == std::string::npos ? std::string() : in.substr(head + 4));
      }
      const std::string body = R"({"id":"4ef9a417-02e9-4d39-ad75-9611e0fcc33c"})";
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

}  // namespace nq::e2e
