/*
 * Holds one function-local settings object, so Get returns a valid reference even before Publish.
 */
#include "core/settings.h"

namespace nq::settings {
namespace {
Settings& Mutable() {
  static Settings s;
  return s;
}
}  // namespace

const Settings& Get() { return Mutable(); }
void Publish(Settings s) { Mutable() = std::move(s); }

}  // namespace nq::settings
