/*
 * Parses an answer's body into an object, then copies single members out of it with a type check.
 * Each reader goes through the same lookup, which makes an absent member and a null one look
 * alike.
 */
#include "core/json_read.h"

namespace nq::jsonread {
namespace {

const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  // On a value that is not an object, find gives end(), so the member counts as absent.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

Result<nlohmann::json> Object(std::string_view body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    // Only the offset is passed on, because the exception's own message can quote the input.
    return Errorf("invalid JSON at byte {}", e.byte);
  }
  if (!j.is_object()) return NewError("not a JSON object");
  return j;
}

Error String(const nlohmann::json& obj, std::string_view key, std::string* out) {
  const nlohmann::json* m = Member(obj, key);
  if (!m) return Error();
  if (!m->is_string()) return Errorf("{} is not a string", key);
  *out = m->get<std::string>();
  return Error();
}

Error Bool(const nlohmann::json& obj, std::string_view key, bool* out) {
  const nlohmann::json* m = Member(obj, key);
  if (!m) return Error();
  if (!m->is_boolean()) return Errorf("{} is not a boolean", key);
  *out = m->get<bool>();
  return Error();
}

}  // namespace nq::jsonread
