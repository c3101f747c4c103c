// A pause that ends early with the context's error when the context ends.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace nq::inventory {

inline Error SleepFor(const Context& ctx, std::chrono::steady_clock::duration d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (true) {
    if (Error e = ctx.Err()) return e;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return Error();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
  }
}

}  // namespace nq::inventory
