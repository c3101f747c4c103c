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
// Handlers answer any error with 400 {"error": Message(err)}.
#pragma once

#include "core/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nq::reqbody {

using Json = nlohmann::ordered_json;  // keeps members in the order sent

class UnknownFieldError : public ErrorBase {
 public:
  explicit UnknownFieldError(std::string field) : field_(std::move(field)) {}
  // The refused member's name as the client sent it.
  const std::string& Field() const { return field_; }
  std::string Message() const override;
  const char* TypeName() const override { return "*reqbody.UnknownFieldError"; }

 private:
  std::string field_;
};

// "request body is required"
const Error& ErrMissingBody();
// "unexpected trailing content after the JSON body"
const Error& ErrTrailingContent();

// The text a handler shows the client: an UnknownFieldError's own text, else
// "invalid request body".
std::string Message(const Error& err);

// Whether a Content-Type names JSON (empty counts as JSON).
bool IsJsonContentType(std::string_view content_type);

// Parses exactly one JSON value followed by nothing but white space.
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

bool KeyMatches(std::string_view declared, std::string_view sent, bool exact);

}  // namespace detail

// Fills `out` from `j`; `key` names the member for error texts.
template <class M>
Error DecodeValue(const Json& j, M& out, std::string_view key);

// The JSON keys a record declares, each with the member it fills.
template <class T>
class Fields {
 public:
  template <class M>
  Fields& Add(std::string key, M T::*member) {
    std::string k = key;
    entries_.push_back({std::move(key), [member, k = std::move(k)](T& t, const Json& v) {
                          return DecodeValue(v, t.*member, k);
                        }});
    return *this;
  }

  // Fills `t` from the members of object `j`, refusing undeclared ones.
  Error Decode(const Json& j, T& t) const {
    for (const auto& [name, value] : j.items()) {
      const Entry* e = Find(name, true);
      if (!e) e = Find(name, false);
      if (!e) return Error(std::make_shared<UnknownFieldError>(name));
      if (Error err = e->set(t, value)) return err;
    }
    return Error();
  }

 private:
  struct Entry {
    std::string key;
    std::function<Error(T&, const Json&)> set;
  };
  const Entry* Find(std::string_view name, bool exact) const {
    for (const Entry& e : entries_) {
      if (detail::KeyMatches(e.key, name, exact)) return &e;
    }
    return nullptr;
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
      return WrapWithText(NewError(e.what()), fmt::format("json: cannot decode field {}: {}", key, e.what()));
    }
    return Error();
  }
}

// Fills `target` from a body with the given Content-Type. `required`: an empty
// (or all white space) body is ErrMissingBody; otherwise it is no error and
// leaves the target untouched. Bodies that are not JSON are refused.
template <class T>
Error DecodeBody(std::string_view content_type, std::string_view body, T& target, bool required) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return required ? ErrMissingBody() : Error();
  }
  if (!IsJsonContentType(content_type)) {
    return Errorf("unsupported body type {}", Quote(content_type));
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
