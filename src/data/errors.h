// The data layer's error kinds. Their texts share the prefix "ent: ".
#pragma once

#include "core/error.h"

#include <string>

namespace nq::data {

class NotFoundError : public ErrorBase {
 public:
  explicit NotFoundError(std::string label) : label_(std::move(label)) {}
  std::string Message() const override { return "ent: " + label_ + " not found"; }
  const char* TypeName() const override { return "*data.NotFoundError"; }
  ErrorKind Kind() const override { return ErrorKind::kNotFound; }
  const std::string& label() const { return label_; }

 private:
  std::string label_;
};

class NotSingularError : public ErrorBase {
 public:
  explicit NotSingularError(std::string label) : label_(std::move(label)) {}
  std::string Message() const override { return "ent: " + label_ + " not singular"; }
  const char* TypeName() const override { return "*data.NotSingularError"; }

 private:
  std::string label_;
};

class NotLoadedError : public ErrorBase {
 public:
  explicit NotLoadedError(std::string edge) : edge_(std::move(edge)) {}
  std::string Message() const override { return "ent: " + edge_ + " edge was not loaded"; }
  const char* TypeName() const override { return "*data.NotLoadedError"; }

 private:
  std::string edge_;
};

class ConstraintError : public ErrorBase {
 public:
  ConstraintError(std::string msg, Error wrap) : msg_(std::move(msg)), wrap_(std::move(wrap)) {}
  std::string Message() const override { return "ent: constraint failed: " + msg_; }
  Error Unwrap() const override { return wrap_; }
  const char* TypeName() const override { return "*data.ConstraintError"; }
  ErrorKind Kind() const override { return ErrorKind::kConflict; }

 private:
  std::string msg_;
  Error wrap_;
};

// A write or query refused before any statement ran. `Name` is the field,
// edge or column concerned; the message is the cause's.
class ValidationError : public ErrorBase {
 public:
  ValidationError(std::string name, Error err) : name_(std::move(name)), err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  Error Unwrap() const override { return err_; }
  const char* TypeName() const override { return "*data.ValidationError"; }
  ErrorKind Kind() const override { return ErrorKind::kInvalidInput; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  Error err_;
};

inline Error MakeNotFound(const std::string& label) {
  return Error(std::make_shared<NotFoundError>(label));
}
inline Error MakeNotSingular(const std::string& label) {
  return Error(std::make_shared<NotSingularError>(label));
}
inline Error MakeNotLoaded(const std::string& edge) {
  return Error(std::make_shared<NotLoadedError>(edge));
}
inline Error MakeValidation(const std::string& name, Error cause) {
  return Error(std::make_shared<ValidationError>(name, std::move(cause)));
}
// Wraps a database failure as a constraint error when the database says it is one.
Error MaybeConstraint(Error err);

inline bool IsNotFound(const Error& e) { return e.As<NotFoundError>() != nullptr; }
inline bool IsNotSingular(const Error& e) { return e.As<NotSingularError>() != nullptr; }
inline bool IsNotLoaded(const Error& e) { return e.As<NotLoadedError>() != nullptr; }
inline bool IsConstraintError(const Error& e) { return e.As<ConstraintError>() != nullptr; }
inline bool IsValidationError(const Error& e) { return e.As<ValidationError>() != nullptr; }

// "ent: cannot start a transaction within a transaction": one value for the process.
const Error& ErrTxStarted();

}  // namespace nq::data
