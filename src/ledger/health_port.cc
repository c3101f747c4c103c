/*
 * Answers small HTTP requests from a single thread, one connection at a time. Start binds the
 * listener and launches Loop, which sleeps in poll on the listener and an eventfd; Stop writes to
 * the eventfd to wake it, then joins. Loop owns and closes the listening socket, while the eventfd
 * belongs to Stop.
 */
#include "ledger/health_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace nq::ledger {
namespace {

// Each recv and send is limited to one second, because Loop can neither accept another client nor
// notice Stop while this runs.
void Answer(int fd) {
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string req;
  char buf[1024];
  while (req.size() < 8192 && req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  // Without a line end find returns npos, and min then takes all that was received.
  std::string_view line(req.data(), std::min(req.find("\r\n"), req.size()));
  bool root = line.starts_with("GET / ") || line.starts_with("HEAD / ");
  std::string body = root ? R"({"status":"ok"})" : R"({"error":"not found"})";
  // HEAD gets the same headers as GET but no body: for "/" Content-Length is still 15, the size of
  // the status JSON.
  std::string out = std::string(root ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + (line.starts_with("HEAD ") ? std::string() : body);
  size_t off = 0;
  while (off < out.size()) {
    // MSG_NOSIGNAL turns a client that has hung up into an error return instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

Error HealthPort::Start(const std::string& address, int port) {
  MutexLock lk(mu_);
  if (thread_.joinable()) return Errorf("health port already started");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("health port: socket: {}", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    ::close(fd);
    return Errorf("health port: invalid address {}", address);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    Error e = Errorf("health port: listen {}:{}: {}", address, port, std::strerror(errno));
    ::close(fd);
    return e;
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    ::close(fd);
    return Errorf("health port: eventfd: {}", std::strerror(errno));
  }
  // Both descriptors are passed by value, so Loop never reads the fields guarded by mu_.
  thread_ = std::thread([this, fd, wake = wake_fd_] { Loop(fd, wake); });
  return Error();
}

void HealthPort::Loop(int listen_fd, int wake_fd) {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the listener, so a stop wins over a waiting connection.
    if (fds[1].revents) break;
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        Answer(c);
        ::close(c);
      }
    }
  }
  ::close(listen_fd);
}

void HealthPort::Stop() {
  std::thread t;
  int wake = -1;
  {
    MutexLock lk(mu_);
    // Taking the thread and the descriptor under the lock leaves the object as before Start: a
    // second Stop does nothing, and Start may be called again.
    t = std::move(thread_);
    wake = wake_fd_;
    wake_fd_ = -1;
  }
  if (wake >= 0) {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  if (t.joinable()) t.join();
  // Closed only after the join, since Loop may still be polling it until then.
  if (wake >= 0) ::close(wake);
}

}  // namespace nq::ledger
