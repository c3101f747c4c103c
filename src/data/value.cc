/*
 * Converts one column value between its forms: a driver cell becomes a Value in FromCell, a Value
 * becomes a bound argument in ToArg, and a Value is written out as JSON or as Go-style text. Most
 * functions switch on the variant's index, so the case numbers depend on the order of the
 * alternatives in Value, which ValueRef repeats. Adding or moving an alternative means revisiting
 * those switches. The Value overloads for emptiness and JSON go through RefOf, so one switch
 * serves both forms and large texts are not copied on the way.
 */
#include "data/value.h"

#include "core/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace nq::data {

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Uuid: return "uuid";
    case Kind::String: return "string";
    case Kind::Text: return "text";
    case Kind::Int: return "int";
    case Kind::Int64: return "int64";
    case Kind::Uint32: return "uint32";
    case Kind::Float64: return "float64";
    case Kind::Bool: return "bool";
    case Kind::Time: return "time";
    case Kind::Enum: return "enum";
    case Kind::Json: return "json";
    case Kind::Bytes: return "bytes";
  }
  // Each enumerator returns above, so this is reached only by a number cast to Kind that names
  // none of them.
  return "?";
}

bool IsNumeric(Kind k) {
  return k == Kind::Int || k == Kind::Int64 || k == Kind::Uint32 || k == Kind::Float64;
}

bool IsStringLike(Kind k) { return k == Kind::String || k == Kind::Text || k == Kind::Enum; }

const char* ValueTypeName(const Value& v, Kind k) {
  switch (v.index()) {
    case 0: return "<nil>";
    case 1: return "bool";
    case 2:
      // Every integer width is held as int64_t, so the index alone cannot tell them apart and the
      // kind decides. The other alternatives ignore the kind.
      return k == Kind::Int ? "int" : k == Kind::Uint32 ? "uint32" : "int64";
    case 3: return "float64";
    case 4: return "string";
    case 5: return "uuid.UUID";
    case 6: return "time.Time";
    case 7: return "json";
    case 8: return "[]uint8";
  }
  return "?";
}

// Null stays a null cell. UUIDs and JSON are bound as text, which the Uuid and Json cases of
// FromCell parse back.
driver::Cell ToArg(const Value& v, Kind k) {
  switch (v.index()) {
    case 0: return std::monostate{};
    case 1: return std::get<bool>(v);
    case 2: return std::get<int64_t>(v);
    case 3: return std::get<double>(v);
    case 4: return std::get<std::string>(v);
    case 5: return std::get<Uuid>(v).String();
    case 6: return std::get<Time>(v);
    case 7: return nq::DumpJson(std::get<Json>(v));
    case 8: return std::get<Bytes>(v);
  }
  return std::monostate{};
}

namespace {
// One fixed error for a cell whose held type the kind has no branch for. Parse failures return
// other errors, so the two can be told apart.
Error Mismatch() { return NewError("mismatch"); }
}  // namespace

// The kind picks the case, and each case tries the cell types it accepts in turn, since the same
// column may arrive in different types. Null is taken out first for all kinds, so no case below
// handles it and a null integer stays distinct from 0.
Result<Value> FromCell(const driver::Cell& c, Kind k, JsonShape shape) {
  if (std::holds_alternative<std::monostate>(c)) return Value{};
  switch (k) {
    case Kind::Uuid:
      if (auto* s = std::get_if<std::string>(&c)) {
        auto u = Uuid::Parse(*s);
        if (!u.ok()) return u.error();
        return Value{*u};
      }
      if (auto* b = std::get_if<driver::Bytes>(&c)) {
        // Sixteen bytes are taken as the raw UUID. The usual text form has 36 characters, so it
        // cannot be confused with this length and goes to the parser below. The size test also
        // guarantees that the copy exactly fills the array.
        if (b->size() == 16) {
          std::array<uint8_t, 16> a;
          std::copy(b->begin(), b->end(), a.begin());
          return Value{Uuid(a)};
        }
        auto u = Uuid::Parse(std::string(b->begin(), b->end()));
        if (!u.ok()) return u.error();
        return Value{*u};
      }
      return Mismatch();
    case Kind::String:
    case Kind::Text:
    case Kind::Enum:
      // Enum values are not compared with a list of allowed names here; any text is accepted.
      if (auto* s = std::get_if<std::string>(&c)) return Value{*s};
      if (auto* b = std::get_if<driver::Bytes>(&c)) return Value{std::string(b->begin(), b->end())};
      return Mismatch();
    case Kind::Int:
    case Kind::Int64:
    case Kind::Uint32:
      if (auto* i = std::get_if<int64_t>(&c)) return Value{*i};
      // The cast cuts toward zero: 2.9 becomes 2 and -2.9 becomes -2. All three integer kinds
      // produce the same int64 alternative.
      if (auto* d = std::get_if<double>(&c)) return Value{static_cast<int64_t>(*d)};
      if (auto* b = std::get_if<bool>(&c)) return Value{static_cast<int64_t>(*b)};
      return Mismatch();
    case Kind::Float64:
      if (auto* d = std::get_if<double>(&c)) return Value{*d};
      // Converted so that a Float64 column holds the double alternative even when its cell is a
      // whole number; otherwise the index switches would treat it as an integer.
      if (auto* i = std::get_if<int64_t>(&c)) return Value{static_cast<double>(*i)};
      return Mismatch();
    case Kind::Bool:
      if (auto* b = std::get_if<bool>(&c)) return Value{*b};
      // Accepts databases that return booleans as integers. Any non-zero number is true, including
      // -1.
      if (auto* i = std::get_if<int64_t>(&c)) return Value{*i != 0};
      return Mismatch();
    case Kind::Time:
      if (auto* t = std::get_if<Time>(&c)) return Value{*t};
      if (auto* s = std::get_if<std::string>(&c)) {
        auto t = Time::ParseFlexible(*s);
        if (!t.ok()) return t.error();
        return Value{*t};
      }
      return Mismatch();
    case Kind::Json: {
      // Declared outside the branch because s may point to it, and the text is still read after
      // that branch ends.
      std::string from_bytes;
      const std::string* s = std::get_if<std::string>(&c);
      if (!s) {
        auto* b = std::get_if<driver::Bytes>(&c);
        if (!b) return Mismatch();
        from_bytes.assign(b->begin(), b->end());
        s = &from_bytes;
      }
      const std::string& text = *s;
      // Empty text gives a JSON null inside the Value, not a null Value: IsNull is false for it
      // while IsEmptyValue is true. It returns before the label check, so empty label text is
      // accepted too.
      if (text.empty()) return Value{Json()};
      std::optional<Json> plain = ParsePlainObject(text);
      // The general parser runs only when ParsePlainObject gives no result. Its last argument
      // turns exceptions off, so bad text yields a discarded value, which must be tested before
      // anything else uses j.
      Json j = plain ? std::move(*plain) : Json::parse(text, nullptr, false);
      if (j.is_discarded()) return NewError("invalid character in JSON value");
      // Labels is the one shape that is checked and rewritten here: the text ["a","b"] becomes
      // {"a":"","b":""}. Other shapes are returned as parsed.
      if (shape == JsonShape::Labels) {
        auto l = ReadLabels(j, text);
        if (!l.ok()) return l.error();
        return Value{std::move(*l)};
      }
      return Value{std::move(j)};
    }
    case Kind::Bytes:
      if (auto* b = std::get_if<driver::Bytes>(&c)) return Value{Bytes(*b)};
      if (auto* s = std::get_if<std::string>(&c)) return Value{Bytes(s->begin(), s->end())};
      return Mismatch();
  }
  return Mismatch();
}

// The result has the same index as v; null has no case and falls to the last return. Texts, JSON
// and bytes point into v, so calling this on a temporary and keeping the result leaves a dangling
// pointer.
ValueRef RefOf(const Value& v) {
  switch (v.index()) {
    case 1: return std::get<bool>(v);
    case 2: return std::get<int64_t>(v);
    case 3: return std::get<double>(v);
    case 4: return &std::get<std::string>(v);
    case 5: return std::get<Uuid>(v);
    case 6: return std::get<Time>(v);
    case 7: return &std::get<Json>(v);
    case 8: return &std::get<Bytes>(v);
  }
  return std::monostate{};
}

// Copies what the pointers refer to, so the result no longer depends on the record. The pointers
// are followed without a test, relying on ValueRef never holding a null one.
Value ToValue(const ValueRef& v) {
  switch (v.index()) {
    case 1: return std::get<bool>(v);
    case 2: return std::get<int64_t>(v);
    case 3: return std::get<double>(v);
    case 4: return *std::get<const std::string*>(v);
    case 5: return std::get<Uuid>(v);
    case 6: return std::get<Time>(v);
    case 7: return *std::get<const Json*>(v);
    case 8: return *std::get<const Bytes*>(v);
  }
  return std::monostate{};
}

bool IsEmptyValue(const Value& v) { return IsEmptyValue(RefOf(v)); }

bool IsEmptyValue(const ValueRef& v) {
  switch (v.index()) {
    case 0: return true;
    case 1: return !std::get<bool>(v);
    case 2: return std::get<int64_t>(v) == 0;
    // Negative zero compares equal to 0 and counts as empty; NaN does not.
    case 3: return std::get<double>(v) == 0;
    case 4: return std::get<const std::string*>(v)->empty();
    case 5: return false;
    case 6: return false;
    case 7: {
      const Json& j = *std::get<const Json*>(v);
      // Only null and containers without members are empty. A JSON 0, false or "" is a present
      // value and gives false, unlike the same value held directly in a column.
      return j.is_null() || ((j.is_object() || j.is_array()) && j.empty());
    }
    case 8: return std::get<const Bytes*>(v)->empty();
  }
  return true;
}

namespace {

// Each three bytes become four characters, and a shorter tail is padded with '='. The single byte
// 77 gives indexes 19 and 16, so the result is "TQ==".
std::string Base64(const Bytes& b) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < b.size(); i += 3) {
    uint32_t n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    // n has at most 24 bits, so this shift leaves a value of at most 63 and needs no mask.
    out += tbl[n >> 18];
    out += tbl[(n >> 12) & 63];
    out += tbl[(n >> 6) & 63];
    out += tbl[n & 63];
  }
  // The loop stops at a multiple of three, leaving zero, one or two bytes. With none left, neither
  // branch runs and no padding is added.
  if (i + 1 == b.size()) {
    uint32_t n = b[i] << 16;
    out += tbl[n >> 18];
    out += tbl[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == b.size()) {
    uint32_t n = (b[i] << 16) | (b[i + 1] << 8);
    out += tbl[n >> 18];
    out += tbl[(n >> 12) & 63];
    out += tbl[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string GoNumber(const Json& j) {
  if (j.is_number_integer()) return std::to_string(j.get<int64_t>());
  if (j.is_number_unsigned()) return std::to_string(j.get<uint64_t>());
  double d = j.get<double>();
  // Whole numbers below 1e21 are written in full, without an exponent or decimal point: 3.0 gives
  // "3" and 1e20 gives 21 digits. The rest take the shortest form that reads back the same, such
  // as "2.5".
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21) return fmt::format("{:.0f}", d);
  return fmt::format("{}", d);
}

// Appends to out recursively, so nested values share one buffer. {"a":1,"b":[true,null]} gives
// map[a:1 b:[true <nil>]]. Strings are written without quotes or escapes, so the text cannot be
// parsed back: ["a b"] and ["a","b"] look alike.
void GoJsonText(const Json& j, std::string& out) {
  switch (j.type()) {
    case Json::value_t::null: out += "<nil>"; break;
    case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
    case Json::value_t::string: out += j.get<std::string>(); break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: out += GoNumber(j); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ' ';
        first = false;
        GoJsonText(e, out);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += "map[";
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {  // std::map: ascending keys
        if (!first) out += ' ';
        first = false;
        out += it.key();
        out += ':';
        GoJsonText(it.value(), out);
      }
      out += ']';
      break;
    }
    default: out += j.dump(); break;
  }
}

}  // namespace

namespace {

// The document with its object members in the source's (sorted) order, as a
// dump and re-parse would give it, without the text in between.
nlohmann::ordered_json OrderedCopy(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: {
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      // The ordered object type derives from this vector. Appending through the base skips its own
      // insertion, which searches all earlier keys each time and would make large objects
      // quadratic. This is correct only because the source map's keys are already unique.
      auto& members = static_cast<std::vector<std::pair<const std::string, nlohmann::ordered_json>>&>(
          out.get_ref<nlohmann::ordered_json::object_t&>());
      members.reserve(j.size());
      for (const auto& [k, x] : j.items()) members.emplace_back(k, OrderedCopy(x));
      return out;
    }
    case Json::value_t::array: {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      auto& items = out.get_ref<nlohmann::ordered_json::array_t&>();
      items.reserve(j.size());
      for (const auto& x : j) items.push_back(OrderedCopy(x));
      return out;
    }
    case Json::value_t::string: return j.get_ref<const std::string&>();
    case Json::value_t::boolean: return j.get<bool>();
    case Json::value_t::number_integer: {
      // A re-parse reads a non-negative integer as unsigned.
      const auto n = j.get<int64_t>();
      if (n >= 0) return static_cast<uint64_t>(n);
      return n;
    }
    case Json::value_t::number_unsigned: return j.get<uint64_t>();
    case Json::value_t::number_float: {
      const double d = j.get<double>();
      if (!std::isfinite(d)) return nullptr;  // written as null
      return d;
    }
    case Json::value_t::null:
    case Json::value_t::discarded: return nullptr;
    case Json::value_t::binary: break;
  }
  // Only binary nodes get here. JSON has no literal for them, so they take the dump and re-parse
  // that the other types avoid.
  return nlohmann::ordered_json::parse(j.dump());
}

}  // namespace

namespace {

// What DumpJsonAsIs(OrderedCopy(j)) writes.
void AppendJsonValue(std::string& out, const Json& j) {
  // The longest 64-bit integers, signed or unsigned, take 20 characters, so to_chars cannot run
  // out of room and its error code is not tested. It writes no terminator, hence the appends by
  // pointer range.
  char num[32];
  switch (j.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, x] : j.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonStringAsIs(out, k);
        out.push_back(':');
        AppendJsonValue(out, x);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& x : j) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonValue(out, x);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string: AppendJsonStringAsIs(out, j.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: {
      auto r = std::to_chars(num, num + sizeof num, j.get<int64_t>());
      out.append(num, r.ptr);
      return;
    }
    case Json::value_t::number_unsigned: {
      auto r = std::to_chars(num, num + sizeof num, j.get<uint64_t>());
      out.append(num, r.ptr);
      return;
    }
    // Floats go through the copy so that number formatting and the rule that turns NaN and
    // infinity into null stay in one place.
    case Json::value_t::number_float:
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary: AppendJsonAsIs(out, OrderedCopy(j)); return;
  }
}

}  // namespace

void AppendValueJson(std::string& out, const Value& v) { AppendValueJson(out, RefOf(v)); }

// Must give the same text as ValueToJson, so a change to how one writes a type has to be made in
// the other as well.
void AppendValueJson(std::string& out, const ValueRef& v) {
  switch (v.index()) {
    case 0: out += "null"; return;
    case 1: out += std::get<bool>(v) ? "true" : "false"; return;
    case 2: {
      char num[32];
      auto r = std::to_chars(num, num + sizeof num, std::get<int64_t>(v));
      out.append(num, r.ptr);
      return;
    }
    case 4: AppendJsonStringAsIs(out, *std::get<const std::string*>(v)); return;
    // UUID and time texts need no escaping.
    case 5:
      out.push_back('"');
      std::get<Uuid>(v).AppendTo(out);
      out.push_back('"');
      return;
    case 6:
      out.push_back('"');
      std::get<Time>(v).AppendRFC3339(out);
      out.push_back('"');
      return;
    case 7: AppendJsonValue(out, *std::get<const Json*>(v)); return;
    // Doubles and bytes arrive here and are built as small documents first, which reuses the float
    // format and the Base64 step.
    default: AppendJsonAsIs(out, ValueToJson(v, Kind::String)); return;
  }
}

nlohmann::ordered_json ValueToJson(const Value& v, Kind k) { return ValueToJson(RefOf(v), k); }

nlohmann::ordered_json ValueToJson(const ValueRef& v, Kind k) {
  switch (v.index()) {
    case 0: return nullptr;
    case 1: return std::get<bool>(v);
    case 2: return std::get<int64_t>(v);
    case 3: return std::get<double>(v);
    case 4: return *std::get<const std::string*>(v);
    case 5: return std::get<Uuid>(v).String();
    case 6: return std::get<Time>(v).RFC3339();
    // The result type keeps members in insertion order, so the sorted source is copied node by
    // node.
    case 7: return OrderedCopy(*std::get<const Json*>(v));
    case 8: return Base64(*std::get<const Bytes*>(v));
  }
  return nullptr;
}

std::string GoText(const Value& v, Kind k) {
  switch (v.index()) {
    // A null prints as the zero value of its kind, as an unset Go field would: "0" for numbers,
    // "map[]" for JSON and an empty string for text kinds.
    case 0:
      if (k == Kind::Json) return "map[]";
      if (k == Kind::Time) return Time().Asctime();
      if (k == Kind::Uuid) return Uuid().String();
      if (IsNumeric(k)) return "0";
      if (k == Kind::Bool) return "false";
      if (k == Kind::Bytes) return "[]";
      return "";
    case 1: return std::get<bool>(v) ? "true" : "false";
    case 2: return std::to_string(std::get<int64_t>(v));
    case 3: return GoNumber(Json(std::get<double>(v)));
    case 4: return std::get<std::string>(v);
    case 5: return std::get<Uuid>(v).String();
    case 6: return std::get<Time>(v).Asctime();
    case 7: {
      const Json& j = std::get<Json>(v);
      // A JSON null at the top prints like an empty map, whereas one nested inside prints "<nil>"
      // through GoJsonText.
      if (j.is_null()) return "map[]";
      std::string out;
      GoJsonText(j, out);
      return out;
    }
    case 8: {
      std::string out = "[";
      const Bytes& b = std::get<Bytes>(v);
      // Bytes print as decimal numbers, so {1, 255} gives "[1 255]". An empty string of bytes
      // gives "[]", the same as null.
      for (size_t i = 0; i < b.size(); ++i) {
        if (i) out += ' ';
        out += std::to_string(b[i]);
      }
      return out + "]";
    }
  }
  return "";
}

// raw_text must be the text that in was parsed from: it appears in the error and decides the null
// case. One member that is not a string rejects the whole input. An empty object passes unchanged,
// and an empty array becomes an empty object.
Result<Json> ReadLabels(const Json& in, const std::string& raw_text) {
  if (in.is_object()) {
    bool all_strings = true;
    for (const auto& [k, v] : in.items()) {
      if (!v.is_string()) {
        all_strings = false;
        break;
      }
    }
    if (all_strings) return in;
  }
  if (in.is_array()) {
    bool all_strings = true;
    for (const auto& v : in)
      if (!v.is_string()) all_strings = false;
    if (all_strings) {
      Json out = Json::object();
      // Assigning by key merges repeated names, so ["a","a"] gives a single label.
      for (const auto& v : in) out[v.get<std::string>()] = "";
      return out;
    }
  }
  if (in.is_null() && raw_text == "null") return Json();
  return Errorf("labels: cannot unmarshal {}", raw_text);
}

}  // namespace nq::data
