// STIX 2.1 objects built from graph nodes: indicator objects for indicator
// (hbi, nbi) and detection nodes with deterministic ids, the four TLP
// marking definitions and references to them, the reading of simple indicator
// patterns back into node fields, and the TAXII 2.1 envelope and manifest
// records. Every function is pure and safe to call from any thread.
#pragma once

#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::stix {

// One STIX object: a JSON object whose keys serialise in ascending order.
using Object = nlohmann::json;

// TAXII 2.1 envelope. JSON: `more` (left out when false), `next` (left out
// when empty), `objects` (always written).
struct Envelope {
  bool more = false;
  std::string next;
  std::vector<Object> objects;
};

struct ManifestEntry {
  std::string id;
  std::string date_added;
  std::string version;
  std::string media_type;
};

// TAXII 2.1 manifest, written like Envelope.
struct Manifest {
  bool more = false;
  std::string next;
  std::vector<ManifestEntry> objects;
};

nlohmann::ordered_json ToJson(const Envelope& e);
nlohmann::ordered_json ToJson(const ManifestEntry& m);
nlohmann::ordered_json ToJson(const Manifest& m);
// Reads the records back; missing keys keep their zero values, a key of the
// wrong kind is an error.
Result<Envelope> EnvelopeFromJson(const nlohmann::json& j);
Result<Manifest> ManifestFromJson(const nlohmann::json& j);

// An indicator node (hbi or nbi).
struct IOCInput {
  Uuid node_id;
  std::string node_type;       // the object does not depend on it
  std::string value;           // the indicator value
  std::string indicator_type;  // the node's indicator type, or its hash type
  std::string tlp;
  int64_t confidence = 0;
  Time created;
  Time modified;
};

// A detection node.
struct DetectionInput {
  Uuid node_id;
  std::string name;
  std::string pattern_type;  // the rule language or engine
  std::string pattern;       // the rule text
  std::string tlp;
  int64_t confidence = 0;
  Time created;
  Time modified;
};

// The indicator object of an indicator node, or nothing when its value is
// empty or its type has no pattern.
std::optional<Object> IndicatorFromIOC(const IOCInput& in);

// The indicator object of a detection node, its rule text as the pattern.
Object IndicatorFromDetection(const DetectionInput& in);

// The members of an indicator object before it is written: what the two
// builders above put in it, for readers that write many objects straight to
// text (a reused record keeps its buffers).
struct Indicator {
  std::string id;  // "indicator--<UUID v5>"
  Time created;
  Time modified;
  std::string pattern;
  std::string pattern_type;
  std::string name;             // left out when empty
  int64_t confidence = 0;       // left out when 0; at most 100
  std::string_view marking_ref;  // left out when empty
};

// The members IndicatorFromIOC writes, into `out`; false when it gives nothing.
bool IndicatorOf(const IOCInput& in, Indicator& out);
// The members IndicatorFromDetection writes, into `out`.
void IndicatorOf(const DetectionInput& in, Indicator& out);
// The object's text as DumpJsonAsIs writes the object, appended to `out`.
void AppendIndicatorJson(std::string& out, const Indicator& in);

// The text of TLPMarkingObject(level) as DumpJsonAsIs writes it; "" for any
// other level.
std::string_view TLPMarkingText(std::string_view level);

struct ParsedPattern {
  std::string node_type;       // "nbi" or "hbi"
  std::string indicator_type;  // ipv4, ipv6, domain, url, email; or md5, sha1, sha256, sha512
  std::string value;           // unescaped
  bool ok = false;
};

// Reads back the single-comparison patterns that IndicatorFromIOC writes;
// anything else gives ok false and empty texts.
ParsedPattern ParseIndicatorPattern(std::string_view pattern);

// The TLP marking-definition object of white, green, amber or red (any case,
// blanks around allowed); nothing for any other level.
std::optional<Object> TLPMarkingObject(std::string_view level);

// The marking-definition id of a TLP level, or "" for any other text.
std::string TLPMarkingRef(std::string_view level);

// The level ("white", "green", "amber" or "red") of a standard TLP marking
// definition of STIX 2.1 by its id: the TLP 1.0 ones and the TLP 2.0 ones,
// clear read as white and amber+strict as amber. "" for any other id.
std::string TLPLevelOfMarkingRef(std::string_view id);

// The level that a marking-definition object defines, read as above: a
// definition of type "tlp" with its `definition.tlp`, the TLP 2.0 extension's
// `tlp_2_0`, or a name "TLP:<level>". "" for any other object.
std::string TLPLevelOfMarkingObject(const Object& o);

// Helpers, exposed for the routes and tests that build on them.

// "<stix type>--<UUID v5 in the URL namespace of "nq-stix:<stix type>:<key>">".
std::string deterministicID(std::string_view stix_type, std::string_view key);
// The same id appended to `out`.
void AppendDeterministicID(std::string& out, std::string_view stix_type, std::string_view key);
// UTC, exactly three fraction digits (cut, not rounded): 2024-03-05T10:20:30.123Z.
std::string stixTime(const Time& t);
// The same text appended to `out`.
void AppendStixTime(std::string& out, const Time& t);
// Doubles backslashes, then escapes single quotes with a backslash.
std::string escapeSTIX(std::string_view s);
// The inverse of escapeSTIX.
std::string unescapeSTIX(std::string_view s);
// The pattern of an indicator value of the given type; nothing when there is none.
std::optional<std::string> iocPattern(std::string_view indicator_type, std::string_view value);
// A detection's pattern type: trimmed, lower-cased, "stix" when empty.
std::string patternType(std::string_view t);

}  // namespace nq::stix
