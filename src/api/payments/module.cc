// The payment provider's client (its routes are not part of this build; the
// profile uses the client).
#include "api/module/module.h"

namespace nq::modules {

Module Payments() {
  return {
      .name = "payments",
      .folders = {"bounty"},
      .depends = {},
  };
}

}  // namespace nq::modules
