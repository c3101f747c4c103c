// The value of a set-up step of a benchmark, or its error on standard error
// and the end of the run.
#pragma once

#include "core/error.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace nq::consortium {

template <class T>
T Must(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

}  // namespace nq::consortium
