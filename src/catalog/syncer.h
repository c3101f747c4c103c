// The background worker that pulls the broker's community schema catalog on
// every installation but the catalog publisher.
#pragma once

#include "core/services.h"

namespace nq::schemacatalog {

// Starts the worker on the services' scheduler: a pass at once, then one per
// `schema-catalog-sync-interval` minutes. Nothing starts without a broker, with
// the interval 0, before the identity knows its primary tenant, or on the
// catalog publisher.
void StartSchemaCatalogSyncer(const Services& s);

}  // namespace nq::schemacatalog
