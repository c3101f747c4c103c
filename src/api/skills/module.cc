// AI skills: the skill runtime over the AI toolkit (providers, the catalog of
// built-in skills, model tools, staged graph writes, ingest proposals), built
// once the installation's identity is loaded; its runs are reached through the
// routes of the AI access and, under --test, the end-to-end hooks.
#include "aiskills/startup.h"
#include "api/module/module.h"
#include "core/services.h"

#include <memory>

namespace nq::modules {

Module Skills() {
  return {
      .name = "skills",
      .folders = {"aiskills", "tavik"},
      .depends = {"graph", "nqql", "identity"},
      .flags = {"nq-service-url", "nq-service-credential"},
      .build = [](Services& s) -> std::shared_ptr<void> {
        auto runtime = std::make_shared<aiskills::SkillRuntime>(aiskills::StartSkillRuntime(s));
        s.skills = runtime->bundle.get();
        return runtime;
      },
  };
}

}  // namespace nq::modules
