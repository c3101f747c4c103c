#include "ledger/trusted_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nq::ledger {

std::string TrustedStatePath(const std::string& dir, const std::string& server_id, const std::string& database) {
  return (dir.empty() ? std::string(".") : dir) + "/.ledger-trust-" + server_id + "-" + database + ".json";
}

Result<Trusted> LoadTrusted(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return Trusted{};
    return Errorf("read trusted state {}: {}", path, std::strerror(errno));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  Trusted t;
  if (j.is_discarded() || !j.is_object() || !j.contains("tx") || !j["tx"].is_number_unsigned() ||
      !j.contains("root") || !j["root"].is_string()) {
    return Errorf("trusted state {} is malformed", path);
  }
  t.tx = j["tx"].get<uint64_t>();
  std::string hex = j["root"].get<std::string>();
  if (hex.size() != 64) return Errorf("trusted state {} is malformed", path);
  for (size_t i = 0; i < 32; ++i) {
    unsigned v = 0;
    if (std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) return Errorf("trusted state {} is malformed", path);
    t.root[i] = static_cast<uint8_t>(v);
  }
  if (HashHex(t.root) != hex) return Errorf("trusted state {} is malformed", path);
  return t;
}

Error SaveTrusted(const std::string& path, const Trusted& t) {
  nlohmann::json j = {{"tx", t.tx}, {"root", HashHex(t.root)}};
  std::string text = j.dump() + "\n";
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("write trusted state {}: {}", tmp, std::strerror(errno));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = errno;
  ::close(fd);
  if (!ok) return Errorf("write trusted state {}: {}", tmp, std::strerror(err));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Errorf("write trusted state {}: {}", path, std::strerror(errno));
  return Error();
}

}  // namespace nq::ledger
