// A scripted model service on a loopback port, for the provider tests: each
// request takes the next reply of the script (the last one repeats) and is
// recorded with its headers and body. A reply is written as chunks, each
// optionally held back until the test opens a gate, and may end cleanly,
// break off mid-stream, or stall until the client leaves.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nq::tavik::testing {

// Opened once by the test; a writer waiting on it goes on then.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False when the wait gave up (the server is stopping, or 20 s passed).
  bool Wait(const std::atomic<bool>& stop) {
    std::unique_lock lk(mu_);
    for (int i = 0; i < 400 && !open_ && !stop; ++i) cv_.wait_for(lk, std::chrono::milliseconds(50));
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Piece {
  std::string data;
  std::shared_ptr<Gate> gate;  // written only once this is open
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string extra_headers;  // further "Name: value\r\n" lines of the answer
  std::vector<Piece> pieces;
  enum class End { kClean, kBreak, kStall } end = End::kClean;

  static Reply Json(std::string body, int status = 200) {
    Reply r;
    r.status = status;
    r.pieces.push_back({std::move(body), nullptr});
    return r;
  }
  // Each line becomes "data: <line>\n\n", one chunk each.
  static Reply Sse(const std::vector<std::string>& data_lines) {
    Reply r;
    r.content_type = "text/event-stream";
    for (const auto& l : data_lines) r.pieces.push_back({"data: " + l + "\n\n", nullptr});
    return r;
  }
};

struct Seen {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class FakeModel {
 public:
  FakeModel() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { Accept(); });
  }
  ~FakeModel() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lk(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }

  void Script(std::vector<Reply> replies) {
    std::lock_guard lk(mu_);
    script_.assign(replies.begin(), replies.end());
  }
  std::vector<Seen> Requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Whether a stalled reply saw its client leave.
  bool ClientLeft() const { return client_left_; }

 private:
  void Accept() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, c] { Serve(c); ::close(c); });
    }
  }

  static bool SendAll(int c, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  static std::string Lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  void Serve(int c) {
    std::string in;
    char buf[65536];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    Seen seen;
    std::string head = in.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    seen.method = first.substr(0, sp1);
    seen.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string v = h.substr(colon + 1);
        v.erase(0, v.find_first_not_of(' '));
        seen.headers[Lower(h.substr(0, colon))] = v;
      }
      pos = e + 2;
    }
    size_t want = seen.headers.count("content-length") ? std::stoul(seen.headers["content-length"]) : 0;
    std::string body = in.substr(head_end + 4);
    while (body.size() < want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      body.append(buf, static_cast<size_t>(n));
    }
    seen.body = body;
    Reply reply;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(seen);
      if (!script_.empty()) {
        reply = script_.front();
        if (script_.size() > 1) script_.pop_front();
      } else {
        reply = Reply::Json(R"({"error":{"message":"no script"}})", 500);
      }
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.content_type +
                      "\r\n" + reply.extra_headers + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    if (!SendAll(c, out)) return;
    for (const auto& p : reply.pieces) {
      if (p.gate && !p.gate->Wait(stop_)) return;
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", p.data.size());
      if (p.data.empty()) continue;
      if (!SendAll(c, std::string(size) + p.data + "\r\n")) return;
    }
    if (reply.end == Reply::End::kBreak) return;  // closes without the last chunk
    if (reply.end == Reply::End::kStall) {
      while (!stop_) {
        pollfd pfd{c, POLLIN, 0};
        if (::poll(&pfd, 1, 50) > 0) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) {
            client_left_ = true;
            return;
          }
        }
      }
      return;
    }
    SendAll(c, "0\r\n\r\n");
    // Let the client read the end before the connection goes.
    pollfd pfd{c, POLLIN, 0};
    ::poll(&pfd, 1, 1000);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> client_left_{false};
  std::thread accept_;
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;
  std::deque<Reply> script_;
  std::vector<Seen> seen_;
};

}  // namespace nq::tavik::testing
