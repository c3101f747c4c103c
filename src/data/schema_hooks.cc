#include "data/schema_hooks.h"

#include "data/gen/graph_node.h"
#include "data/gen/insight.h"

#include <set>

namespace nq::data {

namespace {
const std::set<std::string>& ObservedStripTypes() {
  static const std::set<std::string> s = {"cluster", "hbi",   "nbi",    "detection",
                                          "account", "event", "system", "software_product"};
  return s;
}
}  // namespace

// The five layouts: RFC 3339 (fraction optional), "YYYY-MM-DDTHH:MM:SS[.f]"
// and "YYYY-MM-DD HH:MM:SS[.f]" without a zone (UTC), and "YYYY-MM-DD".
// Time::ParseFlexible reads a superset; what it reads beyond these (a zone
// after a blank, a lower-case "z") is refused here.
Result<Time> ParseObservedTimestamp(std::string_view s) {
  bool blank = s.size() > 10 && s[10] == ' ';
  for (size_t i = 10; i < s.size(); ++i) {
    char c = s[i];
    if (c == 'z' || (blank && (c == 'Z' || c == '+' || c == '-'))) {
      return Errorf("parsing time {}: unrecognised layout", Quote(s));
    }
  }
  auto t = Time::ParseFlexible(s);
  if (!t.ok()) return t.error();
  // A time no database here reads back would break every read of the node.
  if (!InStorableRange(*t)) return Errorf("parsing time {}: outside years 1 to 9999", Quote(s));
  return t->UTC();
}

Hook ObservedTimeHook() {
  return BeforeHook([](const Context&, Mutation& base) -> Error {
    auto* m = dynamic_cast<GraphNodeMutation*>(&base);
    if (!m) return Error();
    // Read the properties in place: most nodes carry neither key, and a copy
    // of the document is only made when keys are taken out.
    static const int kProps = m->Desc().FieldIndex(graphnode::FieldProperties);
    const auto& slot = m->FieldSlot(kProps);
    const Json* props = slot ? std::get_if<Json>(&*slot) : nullptr;
    if (!props || !props->is_object() || props->empty()) return Error();
    std::optional<Time> first_seen, last_seen;
    std::vector<const char*> found;
    for (const char* key : {"first_observed", "last_observed"}) {
      auto it = props->find(key);
      if (it == props->end() || !it->is_string()) continue;
      auto t = ParseObservedTimestamp(it->get_ref<const std::string&>());
      if (!t.ok()) continue;
      (std::string_view(key) == "first_observed" ? first_seen : last_seen) = t->UTC();
      found.push_back(key);
    }
    if (found.empty()) return Error();
    bool strip = false;
    if (m->Op() == OpCreate) {
      auto tn = m->Get(graphnode::TypeName);
      strip = tn && ObservedStripTypes().count(*tn);
    }
    if (strip) {
      Json p = *props;
      for (const char* key : found) p.erase(key);
      m->SetFieldAt(kProps, Value{std::move(p)});
    }
    if (first_seen && !m->Get(graphnode::FirstObserved)) m->Set(graphnode::FirstObserved, *first_seen);
    if (last_seen && !m->Get(graphnode::LastObserved)) m->Set(graphnode::LastObserved, *last_seen);
    return Error();
  });
}

namespace {

// Removes every match of an opening `open`, the shortest run up to the
// closing `close`, from left to right; an unclosed opener stays.
std::string RemoveSpans(std::string_view s, std::string_view fence, bool non_empty) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, fence.size(), fence) == 0) {
      size_t start = i + fence.size();
      size_t end = s.find(fence, start);
      if (non_empty) {
        // `[^`]+`: at least one non-backtick character between two backticks.
        if (start < s.size() && s[start] != '`' && end != std::string_view::npos) {
          i = end + fence.size();
          continue;
        }
      } else if (end != std::string_view::npos) {
        i = end + fence.size();
        continue;
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

// Length in bytes of the UTF-8 sequence at s[i], or 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i, uint32_t* cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  if ((n == 2 && v < 0x80) || (n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  *cp = v;
  return n;
}

bool IsUnicodeSpace(uint32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
  }
  return c >= 0x2000 && c <= 0x200A;
}

}  // namespace

namespace {
// The code points of a text (an invalid byte counts as one) and where each
// begins.
std::vector<std::pair<uint32_t, size_t>> DecodeCodePoints(std::string_view s) {
  std::vector<std::pair<uint32_t, size_t>> cps;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = Utf8Len(s, i, &cp);
    if (n == 0) {
      cps.emplace_back(0xFFFFFFFF, i);
      ++i;
    } else {
      cps.emplace_back(cp, i);
      i += n;
    }
  }
  return cps;
}
}  // namespace

std::string StripInsightCode(std::string_view report) {
  std::string s = RemoveSpans(report, "```", false);
  s = RemoveSpans(s, "`", true);
  auto cps = DecodeCodePoints(s);
  size_t b = 0, e = cps.size();
  while (b < e && IsUnicodeSpace(cps[b].first)) ++b;
  while (e > b && IsUnicodeSpace(cps[e - 1].first)) --e;
  if (b == e) return "";
  const size_t from = cps[b].second;
  const size_t to = e < cps.size() ? cps[e].second : s.size();
  return s.substr(from, to - from);
}

std::string ClassifyInsightForm(std::string_view report) {
  std::string s = RemoveSpans(report, "```", false);
  s = RemoveSpans(s, "`", true);
  // Decode into code points (an invalid byte counts as one), then trim spaces.
  std::vector<uint32_t> cps;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = Utf8Len(s, i, &cp);
    if (n == 0) {
      cps.push_back(0xFFFFFFFF);
      ++i;
    } else {
      cps.push_back(cp);
      i += n;
    }
  }
  size_t b = 0, e = cps.size();
  while (b < e && IsUnicodeSpace(cps[b])) ++b;
  while (e > b && IsUnicodeSpace(cps[e - 1])) --e;
  return (e - b) > 300 ? "long" : "short";
}

Hook ClassifyFormHook() {
  return BeforeHook([](const Context&, Mutation& base) -> Error {
    auto* m = dynamic_cast<InsightMutation*>(&base);
    if (!m) return Error();
    if (auto report = m->Get(insight::Report)) m->Set(insight::Form, ClassifyInsightForm(*report));
    return Error();
  });
}

}  // namespace nq::data
