// The platform configuration record: the one row of installation-wide settings
// that the platform administrator edits at run time. GetOrCreate reads it (making
// it with defaults on first use); Update validates and saves a change.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "data/client.h"

#include <memory>
#include <string>
#include <vector>

namespace nq::data {
class PlatformConfig;
}

namespace nq::platform {

struct UpdateInput;

inline constexpr int64_t kMaxRateLimitPerMin = 100000;

// A rejected change: the key at fault and the reason; the error text is the
// reason alone.
class ValidationError : public ErrorBase {
 public:
  ValidationError(std::string field, std::string message) : field_(std::move(field)), message_(std::move(message)) {}
  const std::string& Field() const { return field_; }
  std::string Message() const override { return message_; }
  const char* TypeName() const override { return "*config.ValidationError"; }
  ErrorKind Kind() const override { return ErrorKind::kInvalidInput; }

 private:
  std::string field_;
  std::string message_;
};

using ConfigPtr = std::shared_ptr<data::PlatformConfig>;

// The record; on an empty table it is created with its defaults and a fresh
// attribution salt. Concurrent first calls in one process create one row, and
// every caller reads the oldest row, so all agree on the same record.
Result<ConfigPtr> GetOrCreate(const Context& ctx, const data::Client& db);

// Applies the present members of `in` in their fixed order; the first invalid
// value fails with a ValidationError and nothing of `in` is saved.
Result<ConfigPtr> Update(const Context& ctx, const data::Client& db, const UpdateInput& in);

// Names of the fields the operator manages outside the console (none today).
std::vector<std::string> OperatorManagedFields();

// The JSON text that both admin routes answer; secrets appear only as
// "configured" flags.
std::string ConfigAnswerJson(const data::PlatformConfig& cfg, const std::string& blob_store);

}  // namespace nq::platform
