/*
 * Lists the ids of candidate nodes with a loose text match, then hands them in slices to a chunk
 * step that loads the nodes and decides from the parsed properties what to write. Each chunk
 * commits on its own, so a failure ends the run but keeps the earlier chunks. A repeated run is
 * harmless, because a filled column is not overwritten and a node with nothing to change is not
 * written.
 */
#include "graph/backfill.h"

#include "core/linelog.h"
#include "data/gen/graph_node.h"
#include "data/schema_hooks.h"
#include "graph/types.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace nq::graph {

namespace gn = data::graphnode;

namespace {

constexpr const char* kObservedKeys[] = {"first_observed", "last_observed"};
constexpr size_t kProgressEvery = 10000;

// Nodes whose properties, as text, mention the key in double quotes.
gn::Pred MentionsKey(const char* key) {
  // The match is only a first sieve: "_" in LIKE stands for any one character, and a nested key or
  // a quoted value matches too. The chunk step looks up the exact top-level key.
  std::string pattern = std::string("%\"") + key + "\"%";
  return gn::Pred{[pattern](data::sql::Selector& s) {
    data::sql::Frag f;
    f.Raw("CAST(" + s.C(gn::FieldProperties) + " AS TEXT) LIKE ").Arg(pattern);
    s.Where(std::move(f));
  }};
}

}  // namespace

Result<Time> ParseObservedTimestamp(std::string_view text) { return data::ParseObservedTimestamp(text); }

Result<int> BackfillObservedChunk(const Context& ctx, const data::Client& db, const std::vector<Uuid>& ids) {
  auto begun = db.BeginTx(ctx);
  if (!begun.ok()) return Wrap(begun.error(), "begin backfill tx: ");
  std::shared_ptr<data::Tx> tx = *begun;
  data::Client c = tx->GetClient();
  auto fail = [&](Error e) -> Result<int> {
    (void)tx->Rollback();
    return e;
  };
  auto nodes = c.GraphNode().Query().Where(gn::ID.In(ids)).All(ctx);
  if (!nodes.ok()) return fail(Wrap(nodes.error(), "loading backfill chunk: "));
  int written = 0;
  for (const auto& n : *nodes) {
    const bool base = IsBaseNodeType(n->TypeName);
    // Properties that are not an object count as empty, so no key is found and the node stays
    // unwritten.
    nlohmann::json props = n->Properties.is_object() ? n->Properties : nlohmann::json::object();
    Time first = n->FirstObserved, last = n->LastObserved;
    bool handled[2] = {false, false}, dirty = false;
    for (int k = 0; k < 2; ++k) {
      auto it = props.find(kObservedKeys[k]);
      if (it == props.end() || !it->is_string()) continue;
      auto t = ParseObservedTimestamp(it->get_ref<const std::string&>());
      if (!t.ok()) continue;
      Time& column = k == 0 ? first : last;
      handled[k] = true;
      // A time already in the column wins over the text.
      if (column.IsZero()) {
        column = *t;
        dirty = true;
      }
      // A base node loses the key even when its column was already filled, so that alone makes it
      // dirty.
      if (base) {
        props.erase(it);
        dirty = true;
      }
    }
    // Nodes of other types keep their key and are listed again on every run; this skip spares them
    // a rewrite.
    if (!dirty) continue;
    // Both handled columns are written explicitly, their kept value included,
    // so the write hook never replaces a column from a key that stays behind.
    auto u = c.GraphNode().UpdateOneID(n->ID).SetProperties(props);
    if (handled[0]) u.SetFirstObserved(first);
    if (handled[1]) u.SetLastObserved(last);
    if (Error e = u.Exec(ctx)) return fail(Wrap(e, "backfilling node " + n->ID.String() + ": "));
    ++written;
  }
  if (Error e = tx->Commit()) return Wrap(e, "commit backfill chunk: ");
  return written;
}

BackfillResult BackfillObservedTimestamps(const Context& ctx, const data::Client& db) {
  BackfillResult out;
  // All ids are read before the first write, so rows that stop matching cannot shift later chunks.
  auto ids = db.GraphNode()
                 .Query()
                 .Where(gn::Or({MentionsKey(kObservedKeys[0]), MentionsKey(kObservedKeys[1])}))
                 .Order(gn::ID.Asc())
                 .IDs(ctx);
  if (!ids.ok()) {
    out.error = Wrap(ids.error(), "listing candidate rows: ");
    return out;
  }
  if (ids->empty()) return out;
  const size_t total = ids->size();
  linelog::Info("[-] observed-timestamp backfill: {} candidate rows", total);
  for (size_t at = 0; at < total; at += kBackfillChunk) {
    const size_t end = std::min(total, at + kBackfillChunk);
    std::vector<Uuid> chunk(ids->begin() + static_cast<ptrdiff_t>(at), ids->begin() + static_cast<ptrdiff_t>(end));
    auto n = BackfillObservedChunk(ctx, db, chunk);
    if (!n.ok()) {
      out.error = n.error();
      return out;
    }
    out.written += *n;
    // With 25,000 ids this logs at 10,000 and 20,000; the last chunk logs nothing.
    if (end < total && end % kProgressEvery == 0) {
      linelog::Info("[-] observed-timestamp backfill: {}/{} rows processed", end, total);
    }
  }
  return out;
}

}  // namespace nq::graph
