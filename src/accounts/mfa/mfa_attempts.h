// Wrong second-factor codes at sign-in, counted per open challenge and per
// account. A challenge that reached kMaxWrongCodes is void. An account that
// gave kMaxWrongCodesPerAccount wrong codes within kAccountWindow may try no
// code at all, whatever challenge it brings, until the oldest of them leaves
// the window: a new password step does not buy new guesses. The counts live in
// this process only; idle entries go when the next wrong code is counted.
#pragma once

#include "core/mutex.h"
#include "core/time.h"
#include "core/uuid.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nq::accounts::mfa {

inline constexpr int kMaxWrongCodes = 5;
inline constexpr int kMaxWrongCodesPerAccount = 10;
inline constexpr std::chrono::minutes kAccountWindow{15};

class WrongCodes {
 public:
  using Clock = std::chrono::steady_clock;
  // `now` replaces the clock in tests.
  explicit WrongCodes(std::function<Clock::time_point()> now = {}) : now_(std::move(now)) {}

  // Whether the account may try a code now (counts nothing).
  bool AccountOpen(const Uuid& user);
  // Counts one wrong code for the challenge and for its account; true when
  // the challenge has now reached its limit.
  bool Count(std::string_view challenge_hash, Time challenge_expire, const Uuid& user);
  void ForgetChallenge(std::string_view challenge_hash);

 private:
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }
  // Drops the account's codes older than the window; the ones left.
  std::deque<Clock::time_point>& RecentLocked(const Uuid& user, Clock::time_point now) REQUIRES(mu_);
  void PruneLocked(Time wall, Clock::time_point now) REQUIRES(mu_);

  struct Challenge {
    int wrong = 0;
    Time expires;
  };
  const std::function<Clock::time_point()> now_;
  nq::Mutex mu_;
  std::map<std::string, Challenge, std::less<>> challenges_ GUARDED_BY(mu_);
  std::unordered_map<Uuid, std::deque<Clock::time_point>> accounts_ GUARDED_BY(mu_);  // oldest first
};

}  // namespace nq::accounts::mfa
