// The actions of this build. Every action of the automation statement works
// through a service that is not part of the build yet: enrich (enrichment
// sources and runs), share_consortium, link_cluster and link_campaign (the
// insight operations they end in), pull_bytes (the sample store and its
// outside sources) and submit (the sandbox submitters of the enrichment
// plug-ins). Each is registered here once its service exists; until then an
// automation statement answers "unknown automation action".
//
// This function is alone in its file on purpose: a program that links its own
// definition (the end-to-end fixture binary) replaces it as a whole.
#include "automation/registry.h"

namespace nq::automation {

void RegisterBuiltinActions(Registry&, const Services&) {}

}  // namespace nq::automation
