// Strict decoding of request bodies. A JSON body that names a member the target
// does not declare is refused with an UnknownFieldError naming it (a lenient
// decoder would silently drop it), and content after the JSON value is refused.
//
// A target record declares its JSON keys once, beside its type:
//   struct CreateReq { std::string name; std::optional<int> limit; };
//   NQ_BODY_FIELDS(CreateReq, name, limit)
// or, for keys that differ from member names, by hand:
//   inline const nq::reqbody::Fields<T>& BodyFields(const T*) { static const auto f =
//     nq::reqbody::Fields<T>().Add("display_name", &T::display_name); return f; }
// Members decode strictly: a JSON value of the wrong type is an error, null leaves
// a plain member untouched and empties an optional, vector or map. Nested records
// with BodyFields decode strictly too; nlohmann::json members take any value.
//
// A field may carry its rules, checked after decoding in the order the fields
// are declared, each failure with its own text (a FieldError):
//   NQ_BODY(CreateReq,
//     NQ_FIELD(name, Required("name is required"), MaxLength(200, "name is too long"))
//     NQ_FIELD(expires_at, Invalid("expires_at must be RFC3339"), Future("expires_at is in the past")))
// Members of type Time and Uuid (plain or optional) decode from texts (RFC 3339
// of years 1 to 9999 in UTC, canonical UUID; "" or null leave an optional
// empty); Invalid gives the text for a value of the field that does not decode.
//
// Bodies that are not JSON go to the form binder: URL-encoded and multipart
// forms fill declared fields by their exact key (other form fields are
// ignored) and pass the same rules; any other type is refused.
//
// Every error here is of kind invalid input. Handlers answer any error with
// 400 {"error": Message(err)}: `return http::BadRequest(err);`.
#pragma once

#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nq {
class Spool;
}  // namespace nq

namespace nq::reqbody {

using Json = nlohmann::ordered_json;  // keeps members in the order sent

class UnknownFieldError : public ErrorBase {
 public:
  explicit UnknownFieldError(std::string field) : field_(std::move(field)) {}
  // The refused member's name as the client sent it.
  const std::string& Field() const { return field_; }
  std::string Message() const override;
  const char* TypeName() const override { return "*reqbody.UnknownFieldError"; }
  ErrorKind Kind() const override { return ErrorKind::kInvalidInput; }

 private:
  std::string field_;
};

// A declared rule of field `Field()` failed, or its value did not decode;
// the text is the rule's.
class FieldError : public ErrorBase {
 public:
  FieldError(std::string field, std::string text, Error cause = Error())
      : field_(std::move(field)), text_(std::move(text)), cause_(std::move(cause)) {}
  const std::string& Field() const { return field_; }
  std::string Message() const override { return text_; }
  Error Unwrap() const override { return cause_; }
  const char* TypeName() const override { return "*reqbody.FieldError"; }
  ErrorKind Kind() const override { return ErrorKind::kInvalidInput; }

 private:
  std::string field_;
  std::string text_;
  Error cause_;
};

// "request body is required"
const Error& ErrMissingBody();
// "unexpected trailing content after the JSON body"
const Error& ErrTrailingContent();

// The text a handler shows the client: an UnknownFieldError's or a
// FieldError's own text, else "invalid request body".
std::string Message(const Error& err);

// Whether a Content-Type names a form the binder reads (URL-encoded or multipart).
bool IsFormContentType(std::string_view content_type);
// The fields of a URL-encoded or multipart body as (name, value), in order;
// an error for a malformed body or another content type.
Result<std::vector<std::pair<std::string, std::string>>> ParseForm(std::string_view content_type,
                                                                   std::string_view body);

// One part of a multipart/form-data body: its field name, its own
// Content-Type header (empty when it has none), whether it names a file, and
// its bytes.
struct FormPart {
  std::string name;
  std::string content_type;
  bool is_file = false;
  std::string value;
};
// The parts of a multipart/form-data body, in order; an error for a malformed
// body or another content type.
Result<std::vector<FormPart>> ParseMultipartParts(std::string_view content_type, std::string_view body);

// A part of a multipart/form-data body by its place in the body: its value is
// the `size` bytes from `offset`, not copied.
struct FormPartAt {
  std::string name;
  std::string filename;  // as the part's Content-Disposition gives it
  std::string content_type;
  bool is_file = false;
  std::size_t offset = 0;
  std::size_t size = 0;
};
// The parts of a spooled multipart/form-data body, in order, read `chunk`
// bytes at a time (the same parts and errors as ParseMultipartParts).
Result<std::vector<FormPartAt>> ScanMultipartParts(std::string_view content_type, const Spool& body,
                                                   std::size_t chunk = std::size_t{64} << 10);

// Rules a declared field may carry. Each names the text of its failure.
namespace rules {
// The value is not empty (text, list, map, optional).
struct Required { std::string text; };
// A text (or every text of a list) is one of `values`; empty passes.
struct OneOf { std::vector<std::string> values; std::string text; };
enum class Kind { kUuid, kRFC3339, kEmail, kUrl };
// A text has the format; empty passes.
struct Format { Kind kind; std::string text; };
// A text's length in characters (UTF-8 code points), or a list's size, is at most `max`.
struct MaxLength { std::size_t max; std::string text; };
// At least `min` (empty passes; combine with Required).
struct MinLength { std::size_t min; std::string text; };
// A number lies in [min, max]; an empty optional passes.
struct Range { double min, max; std::string text; };
// A time lies after now; an empty optional passes.
struct Future { std::string text; };
// The text for a value of the field that does not decode (wrong type, bad format).
struct Invalid { std::string text; };
}  // namespace rules

// Whether a Content-Type names JSON (empty counts as JSON).
bool IsJsonContentType(std::string_view content_type);

// Parses exactly one JSON value followed by nothing but white space. A text
// or member name holding U+0000 is refused: no database column can keep it.
Result<Json> ParseSingleValue(std::string_view body);

template <class T>
class Fields;

namespace detail {

template <class T>
concept HasBodyFields = requires(const T* p) { BodyFields(p); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

Error TypeMismatch(const Json& j, std::string_view key, std::string_view want);
Error BadFormat(std::string_view key, std::string_view want, std::string_view value);
bool IsEmail(std::string_view s);
bool IsUrl(std::string_view s);
std::size_t CodePoints(std::string_view s);

template <class M>
struct Base { using type = M; };
template <class M>
struct Base<std::optional<M>> { using type = M; };

template <class M>
bool IsEmpty(const M& v) {
  if constexpr (IsOptional<M>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<M, std::string> || IsVector<M>::value || IsStringMap<M>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<M, Time>) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<M, Uuid>) {
    return v.IsNil();
  } else {
    return false;
  }
}

// Calls fn on each text the value holds (a text, an optional text, a list of texts).
template <class M, class F>
void EachText(const M& v, F&& fn) {
  if constexpr (IsOptional<M>::value) {
    if (v) EachText(*v, fn);
  } else if constexpr (std::is_same_v<M, std::string>) {
    fn(v);
  } else if constexpr (IsVector<M>::value) {
    for (const auto& e : v) EachText(e, fn);
  }
}

template <class M>
std::optional<std::string> CheckRule(const M& v, const rules::Required& r) {
  if (IsEmpty(v)) return r.text;
  return std::nullopt;
}
template <class M>
std::optional<std::string> CheckRule(const M& v, const rules::OneOf& r) {
  bool ok = true;
  EachText(v, [&](const std::string& t) {
    if (!t.empty() && std::find(r.values.begin(), r.values.end(), t) == r.values.end()) ok = false;
  });
  if (!ok) return r.text;
  return std::nullopt;
}
bool HasFormat(std::string_view s, rules::Kind kind);
template <class M>
std::optional<std::string> CheckRule(const M& v, const rules::Format& r) {
  bool ok = true;
  EachText(v, [&](const std::string& t) {
    if (!t.empty() && !HasFormat(t, r.kind)) ok = false;
  });
  if (!ok) return r.text;
  return std::nullopt;
}
template <class M>
std::size_t Length(const M& v) {
  if constexpr (IsOptional<M>::value) {
    return v ? Length(*v) : 0;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return CodePoints(v);
  } else if constexpr (IsVector<M>::value || IsStringMap<M>::value) {
    return v.size();
  } else {
    static_assert(sizeof(M) == 0, "length rules apply to texts, lists and maps");
  }
}
template <class M>
std::optional<std::string> CheckRule(const M& v, const rules::MaxLength& r) {
  if (Length(v) > r.max) return r.text;
  return std::nullopt;
}
template <class M>
std::optional<std::string> CheckRule(const M& v, const rules::MinLength& r) {
  std::size_t n = Length(v);
  if (n > 0 && n < r.min) return r.text;
  return std::nullopt;
}
template <class M>
std::optional<std::string> CheckRule(const M& v, const rules::Range& r) {
  if constexpr (IsOptional<M>::value) {
    if (!v) return std::nullopt;
    return CheckRule(*v, r);
  } else {
    static_assert(std::is_arithmetic_v<M>, "range rules apply to numbers");
    const double d = static_cast<double>(v);
    if (d < r.min || d > r.max) return r.text;
    return std::nullopt;
  }
}
template <class M>
std::optional<std::string> CheckRule(const M& v, const rules::Future& r) {
  if constexpr (IsOptional<M>::value) {
    if (!v) return std::nullopt;
    return CheckRule(*v, r);
  } else {
    static_assert(std::is_same_v<M, Time>, "future rules apply to times");
    if (!(Time::Now() < v)) return r.text;
    return std::nullopt;
  }
}

// A form value as the JSON value that the member's type decodes from.
template <class M>
Result<Json> FormJson(const std::vector<std::string>& vals, std::string_view key) {
  using B = typename Base<M>::type;
  const std::string& first = vals.front();
  if constexpr (std::is_same_v<B, std::string> || std::is_same_v<B, Time> || std::is_same_v<B, Uuid>) {
    return Json(first);
  } else if constexpr (std::is_same_v<B, bool>) {
    if (first == "true" || first == "1" || first == "on") return Json(true);
    if (first == "false" || first == "0" || first == "off" || first.empty()) return Json(false);
    return BadFormat(key, "bool", first);
  } else if constexpr (std::is_integral_v<B>) {
    if (first.empty()) return Json(0);
    try {
      std::size_t used = 0;
      long long v = std::stoll(first, &used);
      if (used != first.size()) return BadFormat(key, "integer", first);
      return Json(v);
    } catch (const std::exception&) {
      return BadFormat(key, "integer", first);
    }
  } else if constexpr (std::is_floating_point_v<B>) {
    if (first.empty()) return Json(0.0);
    try {
      std::size_t used = 0;
      double v = std::stod(first, &used);
      if (used != first.size()) return BadFormat(key, "number", first);
      return Json(v);
    } catch (const std::exception&) {
      return BadFormat(key, "number", first);
    }
  } else if constexpr (IsVector<B>::value) {
    Json a = Json::array();
    for (const auto& v : vals) a.push_back(v);
    return a;
  } else {
    return Errorf(ErrorKind::kInvalidInput, "form field {} cannot be bound", key);
  }
}

bool KeyMatches(std::string_view declared, std::string_view sent, bool exact);

}  // namespace detail

// Fills `out` from `j`; `key` names the member for error texts.
template <class M>
Error DecodeValue(const Json& j, M& out, std::string_view key);

// The JSON keys a record declares, each with the member it fills and its rules.
template <class T>
class Fields {
 public:
  template <class M, class... R>
  Fields& Add(std::string key, M T::*member, R... rules) {
    Entry e;
    e.key = key;
    e.set = [member, key](T& t, const Json& v) { return DecodeValue(v, t.*member, key); };
    e.set_form = [member, key](T& t, const std::vector<std::string>& vals) -> Error {
      Result<Json> j = detail::FormJson<M>(vals, key);
      if (!j.ok()) return j.error();
      return DecodeValue(*j, t.*member, key);
    };
    (AddRule(e, member, std::move(rules)), ...);
    entries_.push_back(std::move(e));
    return *this;
  }

  // Fills `t` from the members of object `j`, refusing undeclared ones, then
  // checks the rules.
  Error Decode(const Json& j, T& t) const {
    std::vector<Error> failed(entries_.size());
    for (const auto& [name, value] : j.items()) {
      std::size_t i = Find(name, true);
      if (i == npos) i = Find(name, false);
      if (i == npos) return Error(std::make_shared<UnknownFieldError>(name));
      if (Error err = entries_[i].set(t, value)) {
        if (!entries_[i].invalid) return err;
        failed[i] = err;  // reported in declaration order by Check
      }
    }
    return Check(t, failed);
  }

  // Fills `t` from form fields by their exact declared key (others ignored),
  // then checks the rules.
  Error DecodeForm(const std::vector<std::pair<std::string, std::string>>& form, T& t) const {
    std::vector<Error> failed(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      std::vector<std::string> vals;
      for (const auto& [k, v] : form) {
        if (k == entries_[i].key) vals.push_back(v);
      }
      if (vals.empty()) continue;
      if (Error err = entries_[i].set_form(t, vals)) {
        if (!entries_[i].invalid) return err;
        failed[i] = err;
      }
    }
    return Check(t, failed);
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  struct Entry {
    std::string key;
    std::function<Error(T&, const Json&)> set;
    std::function<Error(T&, const std::vector<std::string>&)> set_form;
    std::optional<std::string> invalid;
    std::vector<std::function<std::optional<std::string>(const T&)>> checks;
  };

  template <class M, class R>
  static void AddRule(Entry& e, M T::*member, R rule) {
    if constexpr (std::is_same_v<R, rules::Invalid>) {
      e.invalid = std::move(rule.text);
    } else {
      e.checks.push_back([member, rule = std::move(rule)](const T& t) { return detail::CheckRule(t.*member, rule); });
    }
  }

  Error Check(const T& t, const std::vector<Error>& failed) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (failed[i]) return Error(std::make_shared<FieldError>(e.key, *e.invalid, failed[i]));
      for (const auto& check : e.checks) {
        if (auto text = check(t)) return Error(std::make_shared<FieldError>(e.key, std::move(*text)));
      }
    }
    return Error();
  }

  std::size_t Find(std::string_view name, bool exact) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (detail::KeyMatches(entries_[i].key, name, exact)) return i;
    }
    return npos;
  }
  std::vector<Entry> entries_;
};

template <class M>
Error DecodeValue(const Json& j, M& out, std::string_view key) {
  if constexpr (detail::IsOptional<M>::value) {
    if (j.is_null()) {
      out.reset();
      return Error();
    }
    if constexpr (std::is_same_v<typename M::value_type, Time> || std::is_same_v<typename M::value_type, Uuid>) {
      if (j.is_string() && j.template get_ref<const std::string&>().empty()) {
        out.reset();
        return Error();
      }
    }
    typename M::value_type v{};
    if (out) v = *out;
    if (Error e = DecodeValue(j, v, key)) return e;
    out = std::move(v);
    return Error();
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    out = nlohmann::json(j);
    return Error();
  } else if constexpr (std::is_same_v<M, Json>) {
    out = j;
    return Error();
  } else if (j.is_null()) {
    if constexpr (detail::IsVector<M>::value || detail::IsStringMap<M>::value) out.clear();
    return Error();
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!j.is_boolean()) return detail::TypeMismatch(j, key, "bool");
    out = j.template get<bool>();
    return Error();
  } else if constexpr (std::is_integral_v<M>) {
    if (j.is_number_unsigned()) {
      auto v = j.template get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<M>::max())) return detail::TypeMismatch(j, key, "integer");
      out = static_cast<M>(v);
      return Error();
    }
    if (!j.is_number_integer()) return detail::TypeMismatch(j, key, "integer");
    auto v = j.template get<std::int64_t>();
    if constexpr (std::is_unsigned_v<M>) {
      if (v < 0) return detail::TypeMismatch(j, key, "unsigned integer");
    }
    if (v < static_cast<std::int64_t>(std::numeric_limits<M>::min()) ||
        (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<M>::max()))) {
      return detail::TypeMismatch(j, key, "integer");
    }
    out = static_cast<M>(v);
    return Error();
  } else if constexpr (std::is_floating_point_v<M>) {
    if (!j.is_number()) return detail::TypeMismatch(j, key, "number");
    out = j.template get<M>();
    return Error();
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (!j.is_string()) return detail::TypeMismatch(j, key, "string");
    out = j.template get<std::string>();
    return Error();
  } else if constexpr (std::is_same_v<M, Time>) {
    if (!j.is_string()) return detail::TypeMismatch(j, key, "RFC 3339 time");
    auto t = Time::ParseRFC3339(j.template get_ref<const std::string&>());
    if (!t.ok() || !InStorableRange(*t)) {
      return detail::BadFormat(key, "RFC 3339 time", j.template get_ref<const std::string&>());
    }
    out = *t;
    return Error();
  } else if constexpr (std::is_same_v<M, Uuid>) {
    if (!j.is_string()) return detail::TypeMismatch(j, key, "UUID");
    auto id = Uuid::Parse(j.template get_ref<const std::string&>());
    if (!id.ok()) return detail::BadFormat(key, "UUID", j.template get_ref<const std::string&>());
    out = *id;
    return Error();
  } else if constexpr (detail::IsVector<M>::value) {
    if (!j.is_array()) return detail::TypeMismatch(j, key, "array");
    M v;
    v.reserve(j.size());
    for (const auto& e : j) {
      typename M::value_type item{};
      if (Error err = DecodeValue(e, item, key)) return err;
      v.push_back(std::move(item));
    }
    out = std::move(v);
    return Error();
  } else if constexpr (detail::IsStringMap<M>::value) {
    if (!j.is_object()) return detail::TypeMismatch(j, key, "object");
    M v;
    for (const auto& [k, e] : j.items()) {
      typename M::mapped_type item{};
      if (Error err = DecodeValue(e, item, k)) return err;
      v[k] = std::move(item);
    }
    out = std::move(v);
    return Error();
  } else if constexpr (detail::HasBodyFields<M>) {
    if (!j.is_object()) return detail::TypeMismatch(j, key, "object");
    return BodyFields(static_cast<const M*>(nullptr)).Decode(j, out);
  } else {
    // Types with their own nlohmann conversion (UUIDs, times, enums).
    try {
      nlohmann::json(j).get_to(out);
    } catch (const std::exception& e) {
      return WrapWithText(NewError(ErrorKind::kInvalidInput, e.what()),
                          fmt::format("json: cannot decode field {}: {}", key, e.what()));
    }
    return Error();
  }
}

// Fills `target` from a body with the given Content-Type. `required`: an empty
// (or all white space) body is ErrMissingBody; otherwise it is no error and
// leaves the target untouched. Bodies that are not JSON go to the form binder.
template <class T>
Error DecodeBody(std::string_view content_type, std::string_view body, T& target, bool required) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return required ? ErrMissingBody() : Error();
  }
  if (!IsJsonContentType(content_type)) {
    if constexpr (detail::HasBodyFields<T>) {
      if (IsFormContentType(content_type)) {
        auto form = ParseForm(content_type, body);
        if (!form.ok()) return form.error();
        return BodyFields(static_cast<const T*>(nullptr)).DecodeForm(*form, target);
      }
    }
    return Errorf(ErrorKind::kInvalidInput, "unsupported body type {}", Quote(content_type));
  }
  Result<Json> j = ParseSingleValue(body);
  if (!j.ok()) return j.error();
  return DecodeValue(*j, target, "");
}

// Parse and ParseOptional take any request with Get(header) and Body() (an
// http::Ctx): `Parse` needs a body, `ParseOptional` leaves the target untouched
// without one.
template <class Req, class T>
Error Parse(const Req& req, T& target) {
  return DecodeBody(req.Get("Content-Type"), req.Body(), target, true);
}
template <class Req, class T>
Error ParseOptional(const Req& req, T& target) {
  return DecodeBody(req.Get("Content-Type"), req.Body(), target, false);
}

}  // namespace nq::reqbody

#define NQ_BODY_FIELD_(member) f.Add(#member, &NqBodyT::member);
// One field of NQ_BODY: its member (the JSON key is the member's name) and rules.
#define NQ_FIELD(member, ...) .Add(#member, &NqBodyT::member __VA_OPT__(, ) __VA_ARGS__)
// Declares the JSON keys of `Type` with their rules: NQ_BODY(T, NQ_FIELD(a, Required("..")) NQ_FIELD(b)).
#define NQ_BODY(Type, fields)                                         \
  inline const ::nq::reqbody::Fields<Type>& BodyFields(const Type*) { \
    using NqBodyT = Type;                                             \
    using namespace ::nq::reqbody::rules;                             \
    static const auto f = ::nq::reqbody::Fields<Type>() fields;       \
    return f;                                                         \
  }
// Declares the JSON keys of `Type`: its members of the same names.
#define NQ_BODY_FIELDS(Type, ...)                                          \
  inline const ::nq::reqbody::Fields<Type>& BodyFields(const Type*) {      \
    static const ::nq::reqbody::Fields<Type> fields = [] {                 \
      using NqBodyT = Type;                                                \
      ::nq::reqbody::Fields<Type> f;                                       \
      NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(NQ_BODY_FIELD_, __VA_ARGS__)) \
      return f;                                                            \
    }();                                                                   \
    return fields;                                                         \
  }
