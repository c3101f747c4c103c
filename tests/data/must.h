// The throwing forms of fallible data-layer calls, for tests: a result's value
// (or nothing for an error value), with the error thrown as ErrorException.
#pragma once

#include "core/error.h"
#include "data/errors.h"

#include <utility>

namespace nq {

template <class T>
T Must(Result<T> r) {
  return std::move(r).value();
}

inline void Must(const Error& e) {
  if (e) Throw(e);
}

// A result's value, or the type's zero value (a null record, the nil id) when
// the result is "not found"; other errors are thrown.
template <class T>
T OrZero(Result<T> r) {
  if (!r.ok()) {
    if (data::IsNotFound(r.error())) return T{};
    Throw(r.error());
  }
  return std::move(*r);
}

}  // namespace nq
