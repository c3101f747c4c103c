// What the automation module builds at start-up (api/automation/module.cc):
// the actions of this build and the tracked runs of them.
#pragma once

namespace nq::automation {

class Registry;
class Runner;

struct Slot {
  const Registry* actions = nullptr;
  Runner* runs = nullptr;
};

}  // namespace nq::automation
