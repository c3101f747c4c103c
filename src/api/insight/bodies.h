// The insight texts of the create and update bodies (and of compose's
// `insight` object), decoded strictly.
#pragma once

#include "core/reqbody.h"
#include "insight/insight.h"

#include <string>

namespace nq::insight::rest {

struct TextsInput {
  std::string title, query, report, summary, tlp, report_type, confidence_level, source, tags, impact;
};
NQ_BODY(TextsInput, NQ_FIELD(title) NQ_FIELD(query) NQ_FIELD(report) NQ_FIELD(summary) NQ_FIELD(tlp)
                        NQ_FIELD(report_type) NQ_FIELD(confidence_level) NQ_FIELD(source) NQ_FIELD(tags)
                            NQ_FIELD(impact))

inline Texts ToTexts(const TextsInput& in) {
  return {in.title, in.query, in.report, in.summary, in.tlp, in.report_type, in.confidence_level, in.source,
          in.tags, in.impact};
}

}  // namespace nq::insight::rest
