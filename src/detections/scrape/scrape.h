// Candidate indicators found in pasted free text (a report, an e-mail, a log
// excerpt): hashes, network indicators and references, each with the line it
// stands on and a snippet of that line, plus counters per kind.
//
// Extract first undoes the usual ways of defanging (hxxp, [.], " dot ", " at "
// and their kin), then runs a fixed set of patterns over each line, drops
// repeats and a short list of well-known benign values, and numbers what it
// keeps. It keeps no state and touches no database; the tables it reads are
// built once and only read afterwards, so any number of calls may run at once.
// Its time grows linearly with the text (the patterns run on a linear-time
// regular-expression engine); callers bound the text's size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nq::scrape {

struct Entity {
  std::string id;              // "scrape-N", N counting accepted entities from 0
  std::string type;            // "hbi", "nbi", or "" for references
  std::string sub_type;        // sha512 sha256 sha1 md5 cidr url email ip domain cve mitre
  std::string value;           // the (refanged) indicator
  std::string defanged_value;  // DefangNBI of the value, for "nbi" only
  std::string context;         // a snippet of the line as written
  int64_t line = 0;            // counted from 1
  std::string confidence;      // "high" or "medium"
  std::string category;        // "hash", "network" or "reference"
};

// Per pattern, the matches offered to acceptance (see Extract); total is the
// number of entities.
struct Stats {
  int64_t ips = 0, domains = 0, urls = 0, emails = 0, cidrs = 0, md5s = 0, sha1s = 0, sha256s = 0, sha512s = 0,
          cves = 0, mitres = 0, total = 0;
};

struct Result {
  std::vector<Entity> entities;  // in the order accepted
  Stats stats;
};

// The indicators of `text`. Never fails.
Result Extract(std::string_view text);

// A network indicator written so that it no longer works as a link: "url"
// turns the scheme into hxxp/hxxps and every "." into "[.]", "email" writes
// "[@]" for the first "@" and "[.]" for every ".", "ip", "cidr" and "domain"
// write "[.]"; any other sub-type is returned unchanged.
std::string DefangNBI(std::string_view sub_type, std::string_view value);

// The patterns Extract runs over each line, in the order it runs them: the
// sub-type, the RE2 source, and whether it runs over the lower-cased line.
struct PatternSource {
  std::string_view sub_type, expr;
  bool lower_line;
};
std::vector<PatternSource> PatternSources();

// The result as JSON: {"entities": [...] or null when empty, "stats": {...}},
// keys in a fixed order, "defanged_value" left out when empty. Bytes that are
// not UTF-8 are written as U+FFFD.
std::string ToJson(const Result& r);

}  // namespace nq::scrape
