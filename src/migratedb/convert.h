// The values of a SQLite row turned into what the PostgreSQL columns of the
// same schema take: booleans and times as SQLite holds them (integers, words,
// several time texts), JSON and UUID columns read as bytes or text.
#pragma once

#include "core/error.h"
#include "core/time.h"
#include "data/driver/driver.h"
#include "data/value.h"

#include <string_view>

namespace nq::migratedb {

// "", "0", "f", "false", "no" → false; "1", "t", "true", "yes" → true (after
// trimming, any letter case); else "unrecognised boolean %q".
Result<bool> ParseBool(std::string_view text);

// RFC 3339 ("T", then "Z" or an offset with a colon), or the date and time
// with a space between them and then an offset with a colon or nothing (UTC);
// a fraction of a second may follow the seconds (a full stop or comma, digits
// past the ninth dropped). The result is in UTC; else "unrecognised timestamp %q".
Result<Time> ParseSQLiteTime(std::string_view text);

// One cell as SQLite gave it, for a column of `kind`: a null stays null;
// bool from a number (non-zero), a boolean or a text; time from seconds since
// 1970, a time or a text; JSON and UUID bytes become text; everything else
// passes unchanged.
Result<data::driver::Cell> ConvertValue(data::Kind kind, data::driver::Cell value);

}  // namespace nq::migratedb
