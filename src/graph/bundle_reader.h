// Importing a STIX 2.1 bundle from its JSON text without holding the whole
// document: a first pass reads the text through (syntax, nesting depth, the
// bundle's `type` and the shape of `objects`) and builds nothing, so a bundle
// refused for its form writes nothing; a second pass builds one object of
// `objects` at a time, maps it and hands it to the STIX writer, which writes
// nodes in bounded batches and the relationships after the last object.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "data/client.h"
#include "graph/import.h"

#include <functional>
#include <string_view>

namespace nq::graph {

struct BundleImport {
  STIXImportResult done;
  bool schema_adopted = false;
};

// A bundle refused for its form is an invalid-input error whose text is the
// answer: "invalid STIX JSON: ..." or "expected STIX bundle (type='bundle')".
// `read_upto`, when given, hears every few MiB how far a pass over the text
// has got; the text before it is read again only by a later pass. `start`,
// when given, runs once the bundle's form has passed and before anything is
// written, with the number of objects that map to nodes or relationships,
// and may set the target's job; its error is the answer.
Result<BundleImport> ImportSTIXBundle(const Context& ctx, const data::Client& db, std::string_view text,
                                      const ImportTarget& to, const std::function<void(const char*)>& read_upto = {},
                                      const std::function<Error(ImportTarget&, int64_t)>& start = {});

}  // namespace nq::graph
