// The two schema hooks: the observed-time hook of graph nodes and the form
// classifier of insights. Each runs innermost in its entity's builders.
#pragma once

#include "data/entity.h"

#include <string_view>

namespace nq::data {

Hook ObservedTimeHook();
Hook ClassifyFormHook();

// The report without fenced code blocks and then inline code spans, trimmed
// of white space at both ends (an unclosed fence stays).
std::string StripInsightCode(std::string_view report);
// "long" for a report of more than 300 code points outside code, else "short".
std::string ClassifyInsightForm(std::string_view report);

// Parses an observed time: RFC 3339 (with or without a fraction), a date and
// clock time with "T" or a blank and no zone (UTC), or a date alone.
Result<Time> ParseObservedTimestamp(std::string_view s);

}  // namespace nq::data
