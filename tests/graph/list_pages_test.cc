// The node list's pages against one plain statement over the same rows (the
// filters, the order and LIMIT ... OFFSET written out by hand): for each
// filter, order and offset the same nodes in the same order, and the same
// total, on both databases. The fixture has ties in every sort key, drafts,
// archived nodes, another tenant's nodes and one shared into a consortium.
#include "data/data_fixture.h"
#include "data/gen/consortium.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/intercept.h"
#include "graph/node_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nq::graph {
namespace {

namespace gn = data::graphnode;

struct Listing {
  std::string name;
  NodeFilter f;
  bool drafts = false;
  bool shared = false;  // the viewer is in the consortium
};

class ListPages : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    data::intercept::HideDrafts(client_);
    tenant_ = Must(client_.Tenant().Create().SetName("acme").Save(ctx_))->ID;
    other_ = Must(client_.Tenant().Create().SetName("other").Save(ctx_))->ID;
    consortium_ = Must(client_.Consortium().Create().SetName("ring").SetSlug("ring").SetDescription("").Save(ctx_))->ID;
    for (int i = 0; i < 24; ++i) {
      nodes_.push_back(Node(i % 3 == 0 ? "host" : "hbi", i % 4 == 0 ? "green" : "white", tenant_));
    }
    Node("hbi", "white", other_);
    const Uuid shared = Node("hbi", "green", other_);
    Must(client_.GraphNode().UpdateOneID(shared).SetConsortiumID(consortium_).Save(ctx_));
    Must(client_.GraphNode().UpdateOneID(Node("hbi", "red", other_)).SetConsortiumID(consortium_).Save(ctx_));
    Must(client_.GraphNode().UpdateOneID(nodes_[5]).SetArchived(true).Save(ctx_));
    Must(client_.GraphNode().UpdateOneID(nodes_[6]).SetArchived(true).Save(ctx_));
    Must(client_.GraphNode().UpdateOneID(nodes_[7]).SetDraft(true).Save(ctx_));
    // Ties: runs of nodes share their creation and change times.
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (i % 4 == 0) continue;
      const std::string from = nodes_[i - i % 4].String();
      Sql("UPDATE graph_nodes SET created_at = (SELECT created_at FROM graph_nodes WHERE id = ?), "
          "updated_at = (SELECT updated_at FROM graph_nodes WHERE id = ?) WHERE id = ?",
          {from, nodes_[i % 2].String(), nodes_[i].String()});
    }
  }

  Uuid Node(const std::string& type, const std::string& tlp, const Uuid& tenant) {
    return Must(CreateNodeRaw(ctx_, client_, type, tlp, nlohmann::json::object(), Uuid(), tenant))->ID;
  }

  // The list as one statement with LIMIT and OFFSET: the page's ids and the
  // count of every match.
  std::pair<std::vector<Uuid>, int64_t> Expected(const Listing& l) {
    std::string where = "(graph_node_org = ?";
    data::driver::Args args{tenant_.String()};
    if (l.shared) {
      where += " OR (graph_node_consortium = ? AND tlp IN ('white', 'green', 'amber'))";
      args.emplace_back(consortium_.String());
    }
    where += ") AND archived = ?";
    args.emplace_back(l.f.archived);
    if (!l.f.type_name.empty()) {
      where += " AND type_name = ?";
      args.emplace_back(l.f.type_name);
    }
    if (!l.f.tlp.empty()) {
      where += " AND tlp = ?";
      args.emplace_back(l.f.tlp);
    }
    if (!l.drafts) {
      where += " AND draft = ?";
      args.emplace_back(false);
    }
    if (!l.f.ids.empty()) {
      where += " AND id IN (";
      for (size_t i = 0; i < l.f.ids.size(); ++i) {
        where += i ? ", ?" : "?";
        args.emplace_back(l.f.ids[i].String());
      }
      where += ")";
    }
    const char* order = "created_at DESC, id DESC";
    if (l.f.order == NodeOrder::kOldest) order = "created_at, id";
    if (l.f.order == NodeOrder::kUpdated) order = "updated_at DESC, id DESC";
    if (l.f.order == NodeOrder::kType) order = "type_name, created_at DESC, id DESC";
    const auto total = Sql("SELECT COUNT(*) FROM graph_nodes WHERE " + where, args);
    auto rows = Sql("SELECT id FROM graph_nodes WHERE " + where + " ORDER BY " + order + " LIMIT " +
                        std::to_string(l.f.limit) + " OFFSET " + std::to_string(l.f.offset),
                    args);
    std::vector<Uuid> ids;
    for (const auto& r : rows.rows) ids.push_back(Must(Uuid::Parse(std::get<std::string>(r.at(0)))));
    return {ids, std::get<int64_t>(total.rows.at(0).at(0))};
  }

  void ExpectListed(const Listing& l) {
    SCOPED_TRACE(l.name + " offset " + std::to_string(l.f.offset));
    const Viewer v{tenant_, l.shared ? std::vector<Uuid>{consortium_} : std::vector<Uuid>{}, "amber"};
    const Context ctx = l.drafts ? data::intercept::WithDrafts(ctx_) : ctx_;
    auto page = Must(ListNodesSearch(ctx, client_, v, l.f));
    std::vector<Uuid> got;
    for (const auto& item : page.items) got.push_back(item.node->ID);
    const auto [want, total] = Expected(l);
    EXPECT_EQ(got, want);
    EXPECT_EQ(page.total, total);
  }

  static NodeFilter Filter(NodeOrder order, std::string type = "", std::string tlp = "", bool archived = false) {
    NodeFilter f;
    f.order = order;
    f.type_name = std::move(type);
    f.tlp = std::move(tlp);
    f.archived = archived;
    f.limit = 5;
    return f;
  }

  Uuid tenant_, other_, consortium_;
  std::vector<Uuid> nodes_;
};

TEST_P(ListPages, EveryPageIsThePlainStatements) {
  std::vector<Listing> listings;
  for (auto order : {NodeOrder::kNewest, NodeOrder::kOldest, NodeOrder::kUpdated, NodeOrder::kType}) {
    const std::string o = std::to_string(static_cast<int>(order));
    listings.push_back({"all, order " + o, Filter(order)});
    listings.push_back({"one type, order " + o, Filter(order, "hbi")});
    listings.push_back({"one tlp, order " + o, Filter(order, "", "green")});
    listings.push_back({"drafts shown, order " + o, Filter(order), true});
    listings.push_back({"in the consortium, order " + o, Filter(order, "hbi"), false, true});
  }
  listings.push_back({"archived", Filter(NodeOrder::kNewest, "", "", true)});
  auto some = Filter(NodeOrder::kNewest);
  some.ids = {nodes_[1], nodes_[2], nodes_[3], nodes_[9], nodes_[10], nodes_[11], nodes_[7]};
  listings.push_back({"ids", some});
  for (auto l : listings) {
    for (int64_t offset : {0, 1, 3, 4, 5, 9, 18, 20, 21, 22, 40}) {
      l.f.offset = offset;
      ExpectListed(l);
    }
  }
}

// Each page read after rows were written answers as the plain statement
// does at that moment: a new node ahead of the page, one with a creation
// time tied with the page's, one archived, one deleted.
TEST_P(ListPages, PagesReadBetweenWritesFollowTheRows) {
  const std::vector<std::function<void()>> writes = {
      [&] { nodes_.push_back(Node("hbi", "white", tenant_)); },
      [&] {
        const Uuid tied = Node("host", "white", tenant_);
        Sql("UPDATE graph_nodes SET created_at = (SELECT created_at FROM graph_nodes WHERE id = ?) WHERE id = ?",
            {nodes_[12].String(), tied.String()});
      },
      [&] { Must(client_.GraphNode().UpdateOneID(nodes_[13]).SetArchived(true).Save(ctx_)); },
      [&] { ASSERT_FALSE(client_.GraphNode().DeleteOneID(nodes_[2]).Exec(ctx_)); },
      [&] { Must(client_.GraphNode().UpdateOneID(nodes_[20]).SetNote("changed").Save(ctx_)); },
  };
  for (auto order : {NodeOrder::kNewest, NodeOrder::kUpdated}) {
    Listing l{"paging, order " + std::to_string(static_cast<int>(order)), Filter(order)};
    for (size_t i = 0; i < writes.size(); ++i) {
      l.f.offset = static_cast<int64_t>(i) * l.f.limit;
      ExpectListed(l);
      writes[i]();
      if (HasFatalFailure()) return;
      ExpectListed(l);
    }
    nodes_.erase(nodes_.begin() + 2);  // deleted above; the next order deletes another
  }
}

NQ_DATA_BACKENDS(ListPages);

}  // namespace
}  // namespace nq::graph
