// Field kinds and the in-memory value of one column, with the conversions
// between values, bound arguments and result cells of either database.
#pragma once

#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "data/driver/driver.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace nq::data {

enum class Kind : uint8_t { Uuid, String, Text, Int, Int64, Uint32, Float64, Bool, Time, Enum, Json, Bytes };

// The JSON shapes a json field may hold.
enum class JsonShape : uint8_t { None, Object, Strings, Raw, Objects, StringMap, StringListMap, Labels };

using Bytes = std::vector<uint8_t>;
using Json = nlohmann::json;

// One column's value. Integers of every width are int64; enum, string and
// text are std::string; JSON values of every shape are nlohmann::json.
using Value = std::variant<std::monostate, bool, int64_t, double, std::string, Uuid, Time, Json, Bytes>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// A value where its record holds it, in the alternatives' order of Value:
// texts, JSON and bytes by pointer (never null), the rest by value. Valid
// while the record lives unchanged.
using ValueRef =
    std::variant<std::monostate, bool, int64_t, double, const std::string*, Uuid, Time, const Json*, const Bytes*>;

inline bool IsNull(const ValueRef& v) { return std::holds_alternative<std::monostate>(v); }
ValueRef RefOf(const Value& v);
Value ToValue(const ValueRef& v);

const char* KindName(Kind k);
bool IsNumeric(Kind k);
bool IsStringLike(Kind k);

// Type name of a value as "%T" prints it (Go-style names).
const char* ValueTypeName(const Value& v, Kind k);

// The bound argument for a value of kind `k`.
driver::Cell ToArg(const Value& v, Kind k);

// Converts a result cell to a value of kind `k`; fails for a cell the kind
// cannot take (the caller words the error).
Result<Value> FromCell(const driver::Cell& c, Kind k, JsonShape shape);

// Whether a value is the kind's empty value (empty text, 0, false, an empty or
// null JSON value, an empty byte string, null). UUIDs and times are never empty
// here: callers decide on them.
bool IsEmptyValue(const Value& v);
bool IsEmptyValue(const ValueRef& v);

// The value in a JSON document: the form records are answered in.
nlohmann::ordered_json ValueToJson(const Value& v, Kind k);
nlohmann::ordered_json ValueToJson(const ValueRef& v, Kind k);
// The text of ValueToJson(v, k) as DumpJsonAsIs writes it, appended to `out`
// without building the document.
void AppendValueJson(std::string& out, const Value& v);
void AppendValueJson(std::string& out, const ValueRef& v);

// Go's %v text of a value (times in asctime form, maps as "map[k:v ...]").
std::string GoText(const Value& v, Kind k);

// Reads a label map from JSON: an object of strings, an array of names (each
// with an empty value) or null; anything else fails "labels: cannot unmarshal %s".
Result<Json> ReadLabels(const Json& in, const std::string& raw_text);

}  // namespace nq::data
