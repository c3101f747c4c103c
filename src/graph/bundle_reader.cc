/*
 * Streams the bundle text through an event parser several times instead of building the document.
 * BundleWalk turns parser events into a position; Checker and Reader each drive their own walk
 * with the same calls, so the occurrence number Checker ends on picks out the same list in Reader.
 * ImportSTIXBundle scans the nesting depth, runs Checker, refuses a bad form, calls `start`, and
 * only then lets Reader feed the mapper and the writer. SaxParse wraps each parser run so that
 * progress can be reported.
 */
#include "graph/bundle_reader.h"

#include "core/json.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace nq::graph {
namespace {

using json = nlohmann::json;

// Follows where a SAX event stands: the depth, the member of the top-level
// object being read, and whether the event is an element of an `objects`
// list (which occurrence of the key, since a repeated key counts only last).
class BundleWalk {
 public:
  // Call before each value event (scalar or opening bracket).
  void Value() {
    // A scalar at depth 0 is the whole document, so the root is then no object; for an opening
    // bracket Open sets the flag again right after.
    if (depth_ == 0) root_object_ = false;
  }
  bool AtMember(const char* key) const { return depth_ == 1 && root_object_ && member_ == key; }
  bool AtElement() const { return depth_ == 2 && in_objects_; }
  // Inside an element of an `objects` list, among its own members.
  bool InElement() const { return depth_ == 3 && in_objects_; }
  // Counts from zero: with two `objects` keys in the bundle it ends at 1. Before the first one it
  // is -1.
  int occurrence() const { return objects_seen_ - 1; }

  // The list flag is settled before the depth grows, because AtMember needs depth 1. For a root
  // holding `objects` with one object in it, the depth goes 1, 2, 3: AtElement holds just before
  // the element's bracket is counted, InElement just after.
  void Open(bool is_object) {
    if (depth_ == 0) root_object_ = is_object;
    if (!is_object && AtMember("objects")) in_objects_ = true;
    ++depth_;
  }
  void Close() {
    --depth_;
    // Depth 1 again means the list has ended. Without the reset, a list under a later member would
    // have its contents taken for elements of `objects`.
    if (depth_ == 1) in_objects_ = false;
  }
  void Key(const std::string& k) {
    if (depth_ == 1) {
      member_ = k;
      if (k == "objects") pending_objects_ = true;
    }
  }
  // An `objects` member whose value is not a list still counts as an occurrence.
  void CountObjects() {
    // The key sets the flag and its value spends it here, so one key adds one occurrence, and
    // values of other members add none.
    if (pending_objects_ && depth_ == 1) {
      ++objects_seen_;
      pending_objects_ = false;
    }
  }
  int depth() const { return depth_; }
  bool root_object() const { return root_object_; }

 private:
  int depth_ = 0;
  bool root_object_ = false;
  bool in_objects_ = false;
  bool pending_objects_ = false;
  std::string member_;
  int objects_seen_ = 0;
};

// Pass one: what the answer needs to know about the bundle's form.
class Checker : public nlohmann::json_sax<json> {
 public:
  enum class Kind { kAbsent, kNull, kString, kOther };
  Kind type = Kind::kAbsent;
  std::string type_text;
  Kind objects = Kind::kAbsent;  // kString stands for a list here
  bool bad_element = false;
  // Some element is a marking definition (by its `type`).
  bool has_markings = false;
  // The elements of the last `objects` list that map to a node or a
  // relationship (by their last `type`).
  int64_t mapped = 0;
  std::optional<std::string> parse_failure;
  BundleWalk walk;

  bool null() override { return Scalar(true, nullptr); }
  bool boolean(bool) override { return Scalar(false, nullptr); }
  bool number_integer(number_integer_t) override { return Scalar(false, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(false, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(false, nullptr); }
  bool string(string_t& s) override { return Scalar(false, &s); }
  bool binary(binary_t&) override { return Scalar(false, nullptr); }
  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    walk.Key(k);
    // Kept for keys at depth 3 only, so a `type` inside a nested value of the element does not
    // replace the element's own key.
    if (walk.InElement()) element_key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Returning false stops the parser. The fields filled so far are then incomplete, which is why
    // the importer tests this text before the others.
    parse_failure = e.what();
    return false;
  }

 private:
  bool Scalar(bool is_null, const std::string* text) {
    if (walk.InElement() && element_key_ == "type") {
      if (text && *text == "marking-definition") has_markings = true;
      // A later `type` replaces an earlier one, and a scalar that is not a string leaves the name
      // empty, which Close does not count. has_markings is never reset, so a replaced list can at
      // most cause one needless markings pass.
      element_type_ = text ? *text : std::string();
    }
    walk.Value();
    // A null element is let through here; Reader builds objects only and so passes over it.
    if (walk.AtElement() && !is_null) bad_element = true;
    if (walk.AtMember("type")) {
      type = is_null ? Kind::kNull : text ? Kind::kString : Kind::kOther;
      type_text = text ? *text : std::string();
    }
    if (walk.AtMember("objects")) {
      walk.CountObjects();
      objects = is_null ? Kind::kNull : Kind::kOther;
    }
    return true;
  }
  bool Open(bool is_object) {
    walk.Value();
    if (walk.AtElement() && !is_object) bad_element = true;
    // Cleared at the start of an element, so that one without a `type` does not take over the name
    // of the element before it.
    if (walk.AtElement()) element_type_.clear();
    if (walk.AtMember("type")) type = Kind::kOther;
    if (walk.AtMember("objects")) {
      walk.CountObjects();
      objects = is_object ? Kind::kOther : Kind::kString;
      // A new list starts afresh, since an earlier one is ignored: a list holding a number
      // followed by a second list of objects is accepted.
      bad_element = false;
      mapped = 0;
    }
    walk.Open(is_object);
    return true;
  }
  bool Close() {
    // The end of an element of `objects`: MapSTIXObject skips these types.
    if (walk.InElement()) {
      const std::string& t = element_type_;
      if (!t.empty() && t != "bundle" && t != "sighting" && t != "language-content" && t != "marking-definition") {
        ++mapped;
      }
    }
    // The depth drops only after the test above. Depth 3 there marks the end of the element
    // itself; a container nested in it closes at depth 4 or more.
    walk.Close();
    return true;
  }

  std::string element_key_;
  std::string element_type_;  // of the element being read
};

// Pass two: builds each element of the last `objects` list and hands it on.
template <class Emit>
class Reader : public nlohmann::json_sax<json> {
 public:
  Reader(int occurrence, Emit emit) : occurrence_(occurrence), emit_(std::move(emit)) {}

  bool null() override { return Put(json()); }
  bool boolean(bool v) override { return Put(json(v)); }
  bool number_integer(number_integer_t v) override { return Put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Put(json(v)); }
  bool string(string_t& s) override { return Put(json(std::move(s))); }
  bool binary(binary_t& b) override { return Put(json::binary(std::move(b))); }
  bool key(string_t& k) override {
    walk_.Key(k);
    // The walk reads the key first, because the move leaves `k` without a dependable value.
    key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) override { return Open(json::object()); }
  bool start_array(std::size_t) override { return Open(json::array()); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool Building() const { return !stack_.empty(); }

  // A value inside the element being built.
  json* Add(json&& v) {
    // The stack holds pointers into current_. They stay valid because only the innermost container
    // grows: a push_back may move earlier children of an array, but those are closed and off the
    // stack by then.
    json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    // A repeated key overwrites the earlier value, so the last one counts, as it does for the
    // bundle's own members.
    json& slot = (*top)[key_];
    slot = std::move(v);
    return &slot;
  }
  bool Put(json&& v) {
    // While an element is built, walk_ rests at depth 3 and ignores keys; the nesting below is
    // tracked by stack_ alone.
    if (Building()) {
      Add(std::move(v));
    } else {
      walk_.Value();
      if (walk_.AtMember("objects")) walk_.CountObjects();
    }
    return true;
  }
  bool Open(json&& v) {
    if (Building()) {
      stack_.push_back(Add(std::move(v)));
      return true;
    }
    walk_.Value();
    if (walk_.AtMember("objects")) walk_.CountObjects();
    // Worked out before walk_.Open, which moves the depth from 2 to 3 and would make AtElement
    // false.
    const bool element = walk_.AtElement() && walk_.occurrence() == occurrence_ && v.is_object();
    walk_.Open(v.is_object());
    if (element) {
      current_ = std::move(v);
      stack_.push_back(&current_);
    }
    return true;
  }
  bool Close() {
    if (Building()) {
      stack_.pop_back();
      if (stack_.empty()) {
        // The callback gets a reference that holds only during the call. The element is dropped
        // right after, so one element at a time is in memory.
        emit_(current_);
        current_ = json();
        walk_.Close();
      }
      return true;
    }
    walk_.Close();
    return true;
  }

  const int occurrence_;
  Emit emit_;
  BundleWalk walk_;
  json current_;
  std::vector<json*> stack_;
  std::string key_;
};

Error Refused(const std::string& text) { return NewError(ErrorKind::kInvalidInput, text); }

// Reading a bundle's text, which tells the caller every kStep bytes how far
// it has got.
constexpr size_t kStep = size_t{4} << 20;

class ReportingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ReportingIterator(const char* p, const std::function<void(const char*)>* read_upto)
      : p_(p), mark_(p + kStep), read_upto_(read_upto) {}
  reference operator*() const { return *p_; }
  ReportingIterator& operator++() {
    // The mark moves on with each report, so calls come about 4 MiB (4194304 bytes) apart and not
    // at every character. The end iterator carries no callback and serves for comparison only.
    if (++p_ >= mark_ && read_upto_) {
      (*read_upto_)(p_);
      mark_ = p_ + kStep;
    }
    return *this;
  }
  ReportingIterator operator++(int) {
    ReportingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const ReportingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const ReportingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  const char* mark_;
  const std::function<void(const char*)>* read_upto_;
};

template <class Sax>
void SaxParse(std::string_view text, Sax* sax, const std::function<void(const char*)>& read_upto) {
  // With no callback the parser takes the text directly, without the check at each character.
  if (!read_upto) {
    json::sax_parse(text, sax);
    return;
  }
  json::sax_parse(ReportingIterator(text.data(), &read_upto), ReportingIterator(text.data() + text.size(), nullptr),
                  sax);
  // The last stretch is usually shorter than a step and reaches no mark. A 10 MiB text reports at
  // 4 and 8 MiB, and here at 10.
  read_upto(text.data() + text.size());
}

}  // namespace

Result<BundleImport> ImportSTIXBundle(const Context& ctx, const data::Client& db, std::string_view text,
                                      const ImportTarget& target, const std::function<void(const char*)>& read_upto,
                                      const std::function<Error(ImportTarget&, int64_t)>& start) {
  std::function<void(size_t)> scanned;
  if (read_upto) scanned = [&](size_t at) { read_upto(text.data() + at); };
  // The scan runs on the raw text before any parser pass. The limited parse inside is run for its
  // exception text; its value is dropped.
  if (JsonDepthExceededAt(text, kMaxJsonDepth, read_upto ? kStep : std::string_view::npos, scanned) !=
      std::string_view::npos) {
    try {
      (void)ParseJsonLimited(text);
    } catch (const json::exception& e) {
      return Refused(std::string("invalid STIX JSON: ") + e.what());
    }
  }
  // Closes the progress of the depth scan. Each later pass starts reporting near the beginning
  // again, so the pointers a caller hears go back between passes.
  if (read_upto) read_upto(text.data() + text.size());
  Checker check;
  SaxParse(text, &check, read_upto);
  if (check.parse_failure) return Refused("invalid STIX JSON: " + *check.parse_failure);
  if (!check.walk.root_object()) return Refused("invalid STIX JSON: a bundle must be a JSON object");
  if (check.type == Checker::Kind::kOther) return Refused("invalid STIX JSON: type must be a string");
  if (check.objects == Checker::Kind::kOther) return Refused("invalid STIX JSON: objects must be a list");
  if (check.objects == Checker::Kind::kString && check.bad_element) {
    return Refused("invalid STIX JSON: objects must be JSON objects");
  }
  // An absent or null `type` ends here, while an absent or null `objects` has passed the checks
  // above and imports as a bundle without objects.
  if (check.type != Checker::Kind::kString || check.type_text != "bundle") {
    return Refused("expected STIX bundle (type='bundle')");
  }

  // A copy, so `start` can change the target without touching the caller's. The schema lookup and
  // the writer come after it because they must see the changed one.
  ImportTarget to = target;
  if (start) {
    if (Error e = start(to, check.mapped)) return e;
  }
  BundleImport out;
  out.schema_adopted = STIXSchemaAdopted(ctx, db, to.tenant);
  STIXWriter writer(ctx, db, to);
  if (check.objects == Checker::Kind::kString) {
    // Shared by both Reader runs: what the markings run stores in it is there when the second run
    // maps the objects.
    STIXMapping one;
    if (check.has_markings) {
      // An object may name a marking definition that comes later in the
      // bundle: the definitions are read in a pass of their own first.
      auto mark = [&](const json& obj) { AddSTIXMarking(obj, one); };
      Reader<decltype(mark)> markings(check.walk.occurrence(), mark);
      SaxParse(text, &markings, read_upto);
    }
    auto emit = [&](const json& obj) {
      // Once the context has ended, the remaining objects are skipped, though the parser still
      // runs through the text.
      if (ctx.Err()) return;
      MapSTIXObject(obj, one);
      for (STIXNodeInput& n : one.nodes) writer.AddNode(std::move(n));
      for (STIXRelInput& r : one.rels) writer.AddRel(std::move(r));
      // Only the nodes and relationships are emptied, as they were just moved to the writer;
      // anything else in `one` stays for the next object.
      one.nodes.clear();
      one.rels.clear();
    };
    Reader<decltype(emit)> reader(check.walk.occurrence(), emit);
    SaxParse(text, &reader, read_upto);
  }
  // Reached without a list too, so an empty bundle also gets a result.
  out.done = writer.Finish();
  return out;
}

}  // namespace nq::graph
