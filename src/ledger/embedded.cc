/*
 * Runs a Server on a thread inside the calling process and hands back a handle that stops it.
 * StartEmbedded prepares the directory, the ports and the server before the thread starts, then
 * returns the handle only once both ports accept a TCP connection. A port that does not come up
 * leads through Stop, so the thread is joined before the error is returned. The handle owns the
 * Server; the thread holds just a raw pointer to it.
 */
#include "ledger/embedded.h"

#include "core/durationtext.h"
#include "core/dirs.h"
#include "ledger/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nq::ledger {
namespace {

// One TCP connect with a time-out; true when it was accepted.
bool Dial(const std::string& host, int port, std::chrono::milliseconds timeout) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return false;
  // Non-blocking, so that connect returns at once and the poll below limits the wait.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      // Writable means only that the attempt has ended; SO_ERROR tells a completed connect from a
      // refused one.
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

EmbeddedServer::EmbeddedServer(std::unique_ptr<Server> srv, std::string grpc_host, int grpc_port,
                               std::string web_host, int web_port)
    : GRPCHost(std::move(grpc_host)), GRPCPort(grpc_port), WebHost(std::move(web_host)), WebPort(web_port),
      srv_(std::move(srv)) {}

EmbeddedServer::~EmbeddedServer() {
  (void)Stop();
  if (serving_.joinable()) serving_.join();
}

Error EmbeddedServer::Stop() {
  Error err;
  std::thread serving;
  {
    MutexLock lk(mu_);
    if (stopped_) return Error();
    stopped_ = true;
    err = srv_->Stop();
    // Moved out under the lock but joined after its release, so mu_ is not held during the join.
    serving = std::move(serving_);
  }
  if (serving.joinable()) serving.join();
  return err;
}

Result<int> FreeTCPPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("listen tcp 127.0.0.1:0: {}", std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // sin_port is still 0, which lets the kernel choose; getsockname then writes the chosen number
  // into sa.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // Built before close, which may overwrite errno.
    Error e = Errorf("listen tcp 127.0.0.1:0: {}", std::strerror(errno));
    ::close(fd);
    return e;
  }
  ::close(fd);
  return static_cast<int>(ntohs(sa.sin_port));
}

Error WaitForTCP(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const std::string addr = host + ":" + std::to_string(port);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The deadline is checked only between attempts, so the wait can overrun by about 300 ms (a 200
  // ms dial and the 100 ms pause).
  while (std::chrono::steady_clock::now() < deadline) {
    if (Dial(host, port, std::chrono::milliseconds(200))) return Error();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Errorf(ErrorKind::kUnavailable, "not reachable at {} within {}", addr,
                DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout)));
}

Result<std::unique_ptr<EmbeddedServer>> StartEmbedded(const std::string& state_dir, const std::string& user,
                                                      const std::string& password) {
  if (Error e = MakeDirs(state_dir, 0700)) return Wrap(e, fmt::format("create state dir {}: ", state_dir));
  auto grpc_port = FreeTCPPort();
  if (!grpc_port.ok()) return Wrap(grpc_port.error(), "pick gRPC port: ");
  Result<int> web_port = FreeTCPPort();
  // The first probe socket is already closed, so the kernel may offer the same number again; up to
  // five more draws look for a different one.
  for (int i = 0; i < 5 && web_port.ok() && *web_port == *grpc_port; ++i) web_port = FreeTCPPort();
  if (!web_port.ok()) return Wrap(web_port.error(), "pick web port: ");
  const std::string host = "127.0.0.1";
  ServerOptions so;
  so.data_dir = state_dir;
  so.address = host;
  so.grpc_port = *grpc_port;
  so.web_port = *web_port;
  so.user = user;
  so.password = password;
  auto srv = std::make_unique<Server>(std::move(so));
  if (Error e = srv->Initialize()) return Wrap(e, "embedded ledger server: initialise: ");
  Server* raw = srv.get();
  auto handle = std::make_unique<EmbeddedServer>(std::move(srv), host, *grpc_port, host, *web_port);
  // srv has been moved into the handle, so the thread uses the raw pointer; it stays valid because
  // the handle's destructor joins before srv_ is destroyed. Serve's error is dropped here, so a
  // failed bind shows up as a time-out below.
  handle->serving_ = std::thread([raw] { (void)raw->Serve(); });
  constexpr std::chrono::seconds kUp(10);
  if (Error e = WaitForTCP(host, *grpc_port, kUp)) {
    (void)handle->Stop();
    return Wrap(e, "embedded ledger server: gRPC interface did not come up: ");
  }
  if (Error e = WaitForTCP(host, *web_port, kUp)) {
    (void)handle->Stop();
    return Wrap(e, "embedded ledger server: REST interface did not come up: ");
  }
  return handle;
}

}  // namespace nq::ledger
