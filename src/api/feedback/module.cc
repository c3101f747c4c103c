// The feedback inbox and its poller.
#include "api/module/module.h"
#include "core/services.h"
#include "feedback/inbox.h"

namespace nq::modules {

Module Feedback() {
  return {
      .name = "feedback",
      .folders = {"feedback"},
      .depends = {"identity"},
      .start = [](const Services& s) { feedback::StartFeedbackPoller(s); },
  };
}

}  // namespace nq::modules
