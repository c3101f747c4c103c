#pragma once

#include "midware/request_locals.h"

namespace nq::routes {
using accounts::kUserLocal;
}  // namespace nq::routes
