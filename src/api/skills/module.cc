// AI skills: the skill runtime over the AI toolkit (providers, the catalog of
// built-in skills, model tools, staged graph writes, ingest proposals), built
// once the installation's identity is loaded; its runs are reached through the
// routes of the AI access and, under --test, the end-to-end hooks.
#include "aiskills/keyseal.h"
#include "aiskills/startup.h"
#include "api/module/module.h"
#include "core/services.h"

#include <memory>

namespace nq::modules {

Module Skills() {
  return {
      .name = "skills",
      .folders = {"aiskills", "tavik"},
      .depends = {"accounts", "graph", "nqql", "identity"},
      .flags = {"nq-service-url", "nq-service-credential"},
      .build = [](Services& s) -> std::shared_ptr<void> {
        auto runtime = std::make_shared<aiskills::SkillRuntime>(aiskills::StartSkillRuntime(s));
        s.skills = runtime->bundle.get();
        // A signing rotation re-seals the providers' keys under the new key.
        if (s.db) {
          const data::Client* db = s.db;
          s.signing_key_rotated = [db](const fedcrypto::Ed25519Key& old_key, const fedcrypto::Ed25519Key& new_key) {
            auto n = aiskills::ResealKeys(Context::Background(), *db, old_key, new_key);
            return n.ok() ? Error() : n.error();
          };
        }
        return runtime;
      },
  };
}

}  // namespace nq::modules
