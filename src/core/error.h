// Error values in the style the whole server uses: a failure is returned beside
// the result, carries a message, and may wrap a cause that stays reachable for
// kind tests (Is/As) at any depth.
//
// Every error has a kind (ErrorKind), set where the error is made; the HTTP
// layer maps kinds to statuses, never texts. Wrapping keeps the kind of the
// innermost error that has one unless an outer layer sets its own (WithKind).
// An error made without a kind counts as internal.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace nq {

class Error;

// What went wrong, as far as a caller has to tell failures apart.
enum class ErrorKind {
  kNone,             // not set here: the cause decides (internal when none does)
  kNotFound,         // the thing asked for does not exist (for this caller)
  kInvalidInput,     // the caller's input is wrong; retrying it unchanged fails again
  kUnauthenticated,  // credentials missing or refused
  kForbidden,        // known caller, not allowed
  kConflict,         // clashes with the current state (unique key, already done)
  kTooManyRequests,  // a limit on the caller's rate was reached
  kUnprocessable,    // well-formed, but asks for more than a bound of the server allows
  kUnavailable,      // a database, network or outside service failed; may pass later
  kInternal,         // a fault of this server
};
// "not_found", "invalid_input", ...: for logs.
const char* KindName(ErrorKind k);

// Base of every concrete error kind. Kinds are told apart with Error::As<T>().
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Message() const = 0;
  // The wrapped cause, or an empty Error.
  virtual Error Unwrap() const;
  // Readable name of the kind, for "%T"-style texts.
  virtual const char* TypeName() const { return "*errors.errorString"; }
  // The kind this layer sets; kNone leaves it to the cause.
  virtual ErrorKind Kind() const { return ErrorKind::kNone; }
};

// A nullable, cheaply copyable handle to an immutable error. Empty means success.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBase> p) : p_(std::move(p)) {}

  explicit operator bool() const { return p_ != nullptr; }
  bool ok() const { return p_ == nullptr; }
  std::string Message() const { return p_ ? p_->Message() : std::string(); }
  const ErrorBase* get() const { return p_.get(); }
  Error Unwrap() const { return p_ ? p_->Unwrap() : Error(); }
  // The kind of the outermost layer that sets one; kInternal when none does,
  // kNone for no error.
  ErrorKind Kind() const {
    if (!p_) return ErrorKind::kNone;
    for (Error e = *this; e; e = e.Unwrap()) {
      if (ErrorKind k = e.get()->Kind(); k != ErrorKind::kNone) return k;
    }
    return ErrorKind::kInternal;
  }

  // The first error in the chain (this one included) of dynamic type T.
  template <class T>
  const T* As() const {
    for (Error e = *this; e; e = e.Unwrap()) {
      if (auto* t = dynamic_cast<const T*>(e.get())) return t;
    }
    return nullptr;
  }
  // Whether the chain holds the very error value `target` (identity, like a sentinel).
  bool Is(const Error& target) const {
    for (Error e = *this; e; e = e.Unwrap()) {
      if (e.p_ == target.p_) return true;
    }
    return false;
  }
  bool operator==(const Error& o) const { return p_ == o.p_; }

 private:
  std::shared_ptr<const ErrorBase> p_;
};

// A plain message, optionally wrapping a cause.
class SimpleError : public ErrorBase {
 public:
  SimpleError(std::string msg, Error cause, ErrorKind kind = ErrorKind::kNone)
      : msg_(std::move(msg)), cause_(std::move(cause)), kind_(kind) {}
  std::string Message() const override { return msg_; }
  Error Unwrap() const override { return cause_; }
  const char* TypeName() const override { return cause_ ? "*fmt.wrapError" : "*errors.errorString"; }
  ErrorKind Kind() const override { return kind_; }

 private:
  std::string msg_;
  Error cause_;
  ErrorKind kind_;
};

// A failure as its caller is to be told it: a kind and a text written for the
// caller, over the cause that only the log shows. The HTTP layer answers it
// with the kind's status and this text, a 5xx too (a time bound that passed).
class CallerError : public ErrorBase {
 public:
  CallerError(ErrorKind kind, std::string text, Error cause)
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  Error Unwrap() const override { return cause_; }
  ErrorKind Kind() const override { return kind_; }

 private:
  ErrorKind kind_;
  std::string text_;
  Error cause_;
};

// errors.New: a new error value with the given text (kind internal).
Error NewError(std::string msg);
// A new error value of the given kind.
Error NewError(ErrorKind kind, std::string msg);

// fmt-style construction without a cause.
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return NewError(fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
Error Errorf(ErrorKind kind, fmt::format_string<A...> f, A&&... args) {
  return NewError(kind, fmt::format(f, std::forward<A>(args)...));
}

// `cause` with the same text, its kind replaced by `kind`.
Error WithKind(ErrorKind kind, Error cause);

// Wraps `cause`: the text is `prefix` followed by the cause's text, as "%w" at the end.
// Wrap(err, "schema create: ") reads "schema create: <cause>".
Error Wrap(Error cause, std::string_view prefix);
// Wraps `cause` with a complete text of the caller's making.
Error WrapWithText(Error cause, std::string text);

// Quotes a text as Go's %q does: double quotes, backslash escapes for quotes,
// backslashes and control characters, \u escapes for other non-printables.
std::string Quote(std::string_view s);

// Thrown by the X forms of fallible operations; carries the error value.
class ErrorException : public std::runtime_error {
 public:
  explicit ErrorException(Error e) : std::runtime_error(e.Message()), err_(std::move(e)) {}
  const Error& error() const { return err_; }

 private:
  Error err_;
};

[[noreturn]] inline void Throw(Error e) { throw ErrorException(std::move(e)); }

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT: implicit by design
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    static const Error none;
    return v_.index() == 1 ? std::get<1>(v_) : none;
  }
  T& value() & {
    if (!ok()) Throw(std::get<1>(v_));
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!ok()) Throw(std::get<1>(v_));
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!ok()) Throw(std::get<1>(v_));
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T value_or(T alt) const { return ok() ? std::get<0>(v_) : std::move(alt); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace nq
