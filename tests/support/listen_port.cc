#include "support/listen_port.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>

namespace nq::testsupport {
namespace {

// The kernel hands out ports of ip_local_port_range to every socket that connects
// or binds port 0, so a port of that range that was free a moment ago may be any
// client's local port by the time a server binds it. Servers under test listen on
// ports below that range, which nothing takes unasked.
std::pair<int, int> ListenPortRange() {
  int ephemeral_low = 32768;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  if (in >> low >> high && low > 0) ephemeral_low = low;
  if (ephemeral_low > 12000) return {std::max(10000, ephemeral_low - 12000), ephemeral_low - 1};
  return {ephemeral_low / 2, ephemeral_low - 1};  // an odd machine: the lower half of what is left
}

bool CanListen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // as the server binds
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Test processes run in parallel: a port is claimed by creating a marker file
// first, so two tests never start servers on the same port (one would talk to the
// other's). A claim lapses after the longest a test process may run (the test
// command's time-out), so sustained runs do not use the range up.
uint16_t ClaimListenPort() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "nqdb-e2e-ports";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const auto lapsed = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  const auto [low, high] = ListenPortRange();
  std::random_device rd;
  std::mt19937 rng(rd() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> pick(low, high);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const auto port = static_cast<uint16_t>(pick(rng));
    const fs::path marker = dir / std::to_string(port);
    if (fs::exists(marker, ec) && fs::last_write_time(marker, ec) < lapsed) fs::remove(marker, ec);
    int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0) continue;
    ::close(fd);
    if (CanListen(port)) return port;
  }
  std::fprintf(stderr, "ClaimListenPort: no free port in %d-%d\n", low, high);
  std::abort();
}

}  // namespace nq::testsupport
