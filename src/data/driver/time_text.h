// Time arguments in the text forms the drivers send, written without the
// formatting machinery: every time argument of every statement passes here.
#pragma once

#include "core/time.h"

#include <cstddef>

namespace nq::data::driver {

// Room every form below needs.
inline constexpr size_t kTimeTextSize = 40;

// Time::SortableUTC() into `out`; gives its length.
size_t SortableText(const Time& t, char* out);
// t.UTC().RFC3339() into `out`; gives its length.
size_t Rfc3339UtcText(const Time& t, char* out);

}  // namespace nq::data::driver
