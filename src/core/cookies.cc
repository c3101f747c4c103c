/*
 * Holds both cookie names in one process-wide object behind a reader-writer lock; Init replaces
 * the pair, and the getters read it.
 */
#include "core/cookies.h"

#include "core/mutex.h"

#include <mutex>
#include <shared_mutex>

namespace nq::cookies {
namespace {

struct Names {
  nq::SharedMutex mu;
  std::string session GUARDED_BY(mu) = "sessionid";
  std::string csrf GUARDED_BY(mu) = "csrf_token";
};

Names& names() {
  static Names n;
  return n;
}

}  // namespace

void Init(int port) {
  std::string suffix;
  if (port != 0 && port != 80 && port != 443) suffix = "_" + std::to_string(port);
  auto& n = names();
  nq::WriterLock lock(n.mu);
  n.session = "sessionid" + suffix;
  n.csrf = "csrf_token" + suffix;
}

std::string Session() {
  auto& n = names();
  nq::ReaderLock lock(n.mu);
  // The copy is made while the lock is held, so a later Init cannot change the caller's string.
  return n.session;
}

std::string CSRF() {
  auto& n = names();
  nq::ReaderLock lock(n.mu);
  return n.csrf;
}

}  // namespace nq::cookies
