/*
 * Keeps the wrong-code counts in one process-wide map behind a mutex, so they begin again at zero
 * after a restart; counting a code first sweeps out expired entries.
 */
#include "accounts/mfa_attempts.h"

#include <map>
#include <mutex>
#include <string>

namespace nq::accounts::mfa {
namespace {

struct Entry {
  int wrong = 0;
  Time expires;
};

std::mutex mu;
std::map<std::string, Entry, std::less<>> entries;

void PruneLocked(Time now) {
  for (auto it = entries.begin(); it != entries.end();) {
    it = it->second.expires < now ? entries.erase(it) : std::next(it);
  }
}

}  // namespace

bool CountWrongCode(std::string_view challenge_hash, Time challenge_expire) {
  std::lock_guard lock(mu);
  PruneLocked(Time::Now());
  auto [it, inserted] = entries.try_emplace(std::string(challenge_hash));
  it->second.expires = challenge_expire;
  // With kMaxWrongCodes at 5, calls one to four return false; the fifth erases the entry and
  // returns true.
  if (++it->second.wrong < kMaxWrongCodes) return false;
  entries.erase(it);
  return true;
}

void ForgetChallenge(std::string_view challenge_hash) {
  std::lock_guard lock(mu);
  auto it = entries.find(challenge_hash);
  if (it != entries.end()) entries.erase(it);
}

}  // namespace nq::accounts::mfa
