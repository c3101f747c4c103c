/*
 * Keeps two tallies of wrong codes under one mutex: a counter per challenge, which expires by wall
 * time, and a queue of times per account, which ages by the steady clock. AccountOpen reads the
 * second, while Count prunes both and then adds to them.
 */
#include "accounts/mfa/mfa_attempts.h"

namespace nq::accounts::mfa {

std::deque<WrongCodes::Clock::time_point>& WrongCodes::RecentLocked(const Uuid& user, Clock::time_point now) {
  auto& hits = accounts_[user];
  while (!hits.empty() && hits.front() < now - kAccountWindow) hits.pop_front();
  return hits;
}

void WrongCodes::PruneLocked(Time wall, Clock::time_point now) {
  for (auto it = challenges_.begin(); it != challenges_.end();) {
    it = it->second.expires < wall ? challenges_.erase(it) : std::next(it);
  }
  for (auto it = accounts_.begin(); it != accounts_.end();) {
    it = it->second.empty() || it->second.back() < now - kAccountWindow ? accounts_.erase(it) : std::next(it);
  }
}

bool WrongCodes::AccountOpen(const Uuid& user) {
  nq::MutexLock lock(mu_);
  // Uses find, so that asking about an account creates no entry for it.
  auto it = accounts_.find(user);
  if (it == accounts_.end()) return true;
  const Clock::time_point now = Now();
  while (!it->second.empty() && it->second.front() < now - kAccountWindow) it->second.pop_front();
  return static_cast<int>(it->second.size()) < kMaxWrongCodesPerAccount;
}

bool WrongCodes::Count(std::string_view challenge_hash, Time challenge_expire, const Uuid& user) {
  nq::MutexLock lock(mu_);
  const Clock::time_point now = Now();
  // Pruning must come before RecentLocked, which may create an empty queue: pruning afterwards
  // would erase it and leave `hits` dangling.
  PruneLocked(Time::Now(), now);
  auto& hits = RecentLocked(user, now);
  // A full queue takes no more times, so further wrong codes do not prolong the block.
  if (static_cast<int>(hits.size()) < kMaxWrongCodesPerAccount) hits.push_back(now);
  auto [it, inserted] = challenges_.try_emplace(std::string(challenge_hash));
  it->second.expires = challenge_expire;
  if (++it->second.wrong < kMaxWrongCodes) return false;
  // The fifth wrong code removes the counter, so a sixth would start again at 1; the caller has to
  // void the challenge when this returns true.
  challenges_.erase(it);
  return true;
}

void WrongCodes::ForgetChallenge(std::string_view challenge_hash) {
  nq::MutexLock lock(mu_);
  auto it = challenges_.find(challenge_hash);
  if (it != challenges_.end()) challenges_.erase(it);
}

}  // namespace nq::accounts::mfa
