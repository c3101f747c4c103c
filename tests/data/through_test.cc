// Many-to-many edges through edge records: a campaign's clusters, organisations,
// software and incidents, read and written over the record tables.
#include "data/gen/attributed_to.h"
#include "data/gen/campaign.h"
#include "data/gen/cluster.h"
#include "data/gen/impacted_organization.h"
#include "data/gen/incident.h"
#include "data/gen/organization.h"
#include "data/gen/software.h"
#include "data_fixture.h"

namespace nq::data {
namespace {

using testing::DataTest;

// Links campaigns to clusters, organisations, software and incidents, where each link is a row of
// its own in a record table with an id, defaults and timestamps. The tests write links from one
// side and read them from the other, through edge queries, predicates, eager loading and the
// record type itself. Raw row counts from Rows() confirm what was stored, apart from what the
// edges report. Later tests cover duplicates, unlinking, and deletes that are refused as long as a
// record still points at the node.
class DataThrough : public DataTest {
 protected:
  CampaignPtr NewCampaign(const std::string& name) {
    return Must(client_.Campaign().Create().SetName(name).SetDescription("d").SetObjective("o").SetTargeted(true)
        .SetActive(true).SetImpact("low").Save(ctx_));
  }
  ClusterPtr NewCluster(const std::string& name) {
    return Must(client_.Cluster().Create().SetRisk("high").SetName(name).SetResourceLevel("state").SetCategorization("apt")
        .SetDestructive(false).SetAliases(Json::array()).SetMotivations(Json::array()).SetDescription("d").Save(ctx_));
  }
  // Counts with plain SQL, so the result does not depend on the edge code under test. The table
  // name is joined into the text because a placeholder can stand only for a value, not for an
  // identifier.
  int64_t Rows(const std::string& table) {
    auto rs = Sql("SELECT COUNT(*) FROM " + table);
    return std::get<int64_t>(rs.rows.at(0).at(0));
  }
};
NQ_DATA_BACKENDS(DataThrough);

TEST_P(DataThrough, LinkWritesARecordWithItsDefaults) {
  auto k1 = NewCluster("k1");
  // The link is given on the create itself, so the record has to be written with the new
  // campaign's id in the same call.
  auto c = client_.Campaign().Create().SetName("c").SetDescription("d").SetObjective("o").SetTargeted(true)
               .SetActive(true).SetImpact("low").AddAttributedToClusterIDs({k1->ID}).Save(ctx_);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto recs = Must(client_.AttributedTo().Query().All(ctx_));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]->CampaignID, (*c)->ID);
  EXPECT_EQ(recs[0]->ClusterID, k1->ID);
  // Nobody set an id, TLP or Archived here: the link path must fill the record's defaults just as
  // a direct create would.
  EXPECT_FALSE(recs[0]->ID.IsNil());
  EXPECT_EQ(recs[0]->TLP, "white");
  EXPECT_FALSE(recs[0]->Archived);
  // Sub gives nanoseconds, so the bound is one minute: wide enough for a slow run, yet a zero or
  // unset timestamp fails it.
  EXPECT_LE(Time::Now().Sub(recs[0]->CreatedAt), int64_t{60} * 1000000000);
  EXPECT_LE(Time::Now().Sub(recs[0]->UpdatedAt), int64_t{60} * 1000000000);
  // Campaigns and clusters are joined by two record tables; a link in one must not show up in the
  // other.
  EXPECT_EQ(Rows("operated_bys"), 0);
}

TEST_P(DataThrough, BothSidesReadTheSameRows) {
  auto c = NewCampaign("c");
  auto other = NewCampaign("other");
  auto k1 = NewCluster("k1");
  auto k2 = NewCluster("k2");
  // Two rows go to one table from the campaign side (c-k1, c-k2) and one row to the other from the
  // cluster side (other-k1). The counts below all follow from these three links.
  Must(client_.Campaign().UpdateOneID(c->ID).AddAttributedToClusterIDs({k1->ID, k2->ID}).Exec(ctx_));
  Must(client_.Cluster().UpdateOneID(k1->ID).AddOperatedByCampaignIDs({other->ID}).Exec(ctx_));

  EXPECT_EQ(Must(QueryEdge(*c, campaign::AttributedToClusters).Count(ctx_)), 2);
  EXPECT_EQ(Must(QueryEdge(*c, campaign::AttributedTo).Count(ctx_)), 2);  // the same rows as records
  EXPECT_EQ(Must(QueryEdge(*c, campaign::OperatedByClusters).Count(ctx_)), 0);
  // Only() fails on zero or several rows, so these lines also prove that k1 has exactly one
  // campaign on each edge.
  EXPECT_EQ(Must(QueryEdge(*k1, cluster::AttributedToCampaigns).Only(ctx_))->ID, c->ID);
  EXPECT_EQ(Must(QueryEdge(*k1, cluster::OperatedByCampaigns).Only(ctx_))->ID, other->ID);
  EXPECT_EQ(Must(QueryEdge(*other, campaign::OperatedByClusters).Only(ctx_))->ID, k1->ID);

  EXPECT_EQ(Must(client_.Campaign().Query().Where(campaign::AttributedToClusters.Has()).Only(ctx_))->ID, c->ID);
  // The condition applies to the far node: only "other" is operated by a cluster named k1,
  // although c is linked to k1 as well through the other table.
  EXPECT_EQ(Must(client_.Campaign().Query().Where(campaign::OperatedByClusters.HasWith({cluster::Name("k1")})).Only(ctx_))->ID,
            other->ID);
  EXPECT_EQ(Must(client_.Campaign().Query().Where(campaign::AttributedToClusters.HasWith({cluster::Name("zz")})).Count(ctx_)), 0);
  EXPECT_EQ(Must(client_.Cluster().Query().Where(cluster::AttributedToCampaigns.Has()).Count(ctx_)), 2);
  // Steps from a filtered campaign query to its clusters, without loading the campaign first.
  EXPECT_EQ(Must(client_.Campaign().Query().Where(campaign::Name("c")).Query(campaign::AttributedToClusters).Count(ctx_)), 2);

  // The callback orders the loaded clusters and the outer Order sorts the campaigns, so index 0 is
  // "c" with k1 first, and index 1 is "other".
  auto loaded = Must(client_.Campaign().Query().With(campaign::AttributedToClusters, [](ClusterQuery& q) { q.Order(cluster::Name.Asc()); })
                    .Order(campaign::Name.Asc()).All(ctx_));
  ASSERT_EQ(loaded.size(), 2u);
  ASSERT_EQ(loaded[0]->Edges.AttributedToClusters.size(), 2u);
  EXPECT_EQ(loaded[0]->Edges.AttributedToClusters[0]->Name, "k1");
  // An edge that was loaded and found empty is not an error. The JSON form still leaves it out, so
  // a reader of the JSON cannot tell an empty edge from one that was not loaded.
  EXPECT_TRUE(loaded[1]->Edges.AttributedToClustersOrErr().ok());
  EXPECT_TRUE(loaded[1]->Edges.AttributedToClusters.empty());
  auto js = loaded[0]->ToJson();
  ASSERT_TRUE(js["edges"].contains("attributed_to_clusters"));
  EXPECT_EQ(js["edges"]["attributed_to_clusters"].size(), 2u);
  EXPECT_FALSE(loaded[1]->ToJson()["edges"].contains("attributed_to_clusters"));

  // Loads both edges of one cluster in a single query; each has to be filled from its own record
  // table.
  auto back = Must(client_.Cluster().Query().Where(cluster::Name("k1")).With(cluster::AttributedToCampaigns).With(cluster::OperatedByCampaigns).Only(ctx_));
  ASSERT_EQ(back->Edges.AttributedToCampaigns.size(), 1u);
  EXPECT_EQ(back->Edges.OperatedByCampaigns.at(0)->ID, other->ID);
}

TEST_P(DataThrough, ExistingPairIsRefused) {
  auto c = NewCampaign("c");
  auto k = NewCluster("k");
  Must(client_.Campaign().UpdateOneID(c->ID).AddAttributedToClusterIDs({k->ID}).Exec(ctx_));
  // The pair is stored once for both directions, so adding it again fails from the campaign side
  // and also from the cluster side just below.
  Error again = client_.Campaign().UpdateOneID(c->ID).AddAttributedToClusterIDs({k->ID}).Exec(ctx_);
  EXPECT_TRUE(IsConstraintError(again)) << again.Message();
  Error inverse = client_.Cluster().UpdateOneID(k->ID).AddAttributedToCampaignIDs({c->ID}).Exec(ctx_);
  EXPECT_TRUE(IsConstraintError(inverse)) << inverse.Message();
  // A refused link writes nothing, also not the other pairs of the same call.
  auto k2 = NewCluster("k2");
  // k2 alone would be a valid new link and comes first in the list, yet the count stays at 1
  // because the failing k takes it down too.
  EXPECT_TRUE(IsConstraintError(client_.Campaign().UpdateOneID(c->ID).AddAttributedToClusterIDs({k2->ID, k->ID}).Exec(ctx_)));
  EXPECT_EQ(Rows("attributed_tos"), 1);
  // The same pair in another record table is another fact.
  EXPECT_FALSE(client_.Campaign().UpdateOneID(c->ID).AddOperatedByClusterIDs({k->ID}).Exec(ctx_));
  EXPECT_EQ(Rows("operated_bys"), 1);
  // A target that does not exist fails on the foreign key; the create is undone.
  auto bad = client_.Campaign().Create().SetName("x").SetDescription("d").SetObjective("o").SetTargeted(true)
                 .SetActive(false).SetImpact("low").AddAttributedToClusterIDs({Uuid::New()}).Save(ctx_);
  // The campaign's own fields are valid; only the random cluster id is wrong. Finding no campaign
  // named "x" afterwards shows that its insert was rolled back with the link.
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(IsConstraintError(bad.error())) << bad.error().Message();
  EXPECT_EQ(Must(client_.Campaign().Query().Where(campaign::Name("x")).Count(ctx_)), 0);
}

TEST_P(DataThrough, UnlinkDeletesRecordsAndDeleteIsRefusedWhileTheyExist) {
  auto c = NewCampaign("c");
  auto k1 = NewCluster("k1");
  auto k2 = NewCluster("k2");
  Must(client_.Campaign().UpdateOneID(c->ID).AddAttributedToClusterIDs({k1->ID, k2->ID}).Exec(ctx_));
  Must(client_.Campaign().UpdateOneID(c->ID).AddOperatedByClusterIDs({k1->ID}).Exec(ctx_));

  // c has three records at this point: two in attributed_tos and one in operated_bys. The delete
  // neither cascades to them nor leaves them dangling.
  Error del = client_.Campaign().DeleteOneID(c->ID).Exec(ctx_);
  EXPECT_TRUE(IsConstraintError(del)) << del.Message();
  EXPECT_TRUE(IsConstraintError(client_.Cluster().DeleteOneID(k1->ID).Exec(ctx_)));

  // Removes the link row only; the cluster k1 itself stays, and so does the link to k2.
  Must(client_.Campaign().UpdateOneID(c->ID).RemoveAttributedToClusterIDs({k1->ID}).Exec(ctx_));
  EXPECT_EQ(Must(QueryEdge(*c, campaign::AttributedToClusters).Only(ctx_))->ID, k2->ID);
  // Removing a pair that is not linked changes nothing.
  Must(client_.Campaign().UpdateOneID(c->ID).RemoveAttributedToClusterIDs({k1->ID}).Exec(ctx_));
  // Clears from the cluster side, then from the campaign side through the many-row builder, so
  // both paths are seen to delete records. With the last rows gone, the two deletes that failed
  // above now succeed.
  Must(client_.Cluster().UpdateOneID(k1->ID).ClearOperatedByCampaigns().Exec(ctx_));
  Must(client_.Campaign().Update().Where(campaign::ID(c->ID)).ClearAttributedToClusters().Exec(ctx_));
  EXPECT_EQ(Rows("attributed_tos"), 0);
  EXPECT_EQ(Rows("operated_bys"), 0);
  EXPECT_FALSE(client_.Campaign().DeleteOneID(c->ID).Exec(ctx_));
  EXPECT_FALSE(client_.Cluster().DeleteOneID(k1->ID).Exec(ctx_));
}

TEST_P(DataThrough, EveryRecordTable) {
  auto c = NewCampaign("c");
  auto org = Must(client_.Organization().Create().SetHeadquartersCountryCode("DE").Save(ctx_));
  auto inc = Must(client_.Incident().Create().SetOpened("2024").SetClosed("").SetName("i").SetDescription("d").SetImpact("low").Save(ctx_));
  auto sw = Must(client_.Software().Create().SetName("s").SetVersion("1").SetChecksum("x").SetDestructive(false)
                .SetOpenSource(true).SetCapa("").Save(ctx_));
  // One update writes to three different record tables, one row in each.
  Must(client_.Campaign().UpdateOneID(c->ID).AddImpactedOrganizationOrganizationIDs({org->ID}).AddToolsUsedSoftwareIDs({sw->ID})
      .AddRelatedIncidentIncidentIDs({inc->ID}).Exec(ctx_));
  EXPECT_EQ(Rows("impacted_organizations"), 1);
  EXPECT_EQ(Rows("tools_useds"), 1);
  EXPECT_EQ(Rows("related_incidents"), 1);
  EXPECT_EQ(Must(QueryEdge(*org, organization::ImpactedOrganizationCampaigns).Only(ctx_))->ID, c->ID);
  EXPECT_EQ(Must(QueryEdge(*sw, software::ToolsUsedCampaigns).Only(ctx_))->ID, c->ID);
  EXPECT_EQ(Must(QueryEdge(*inc, incident::RelatedIncidentCampaigns).Only(ctx_))->ID, c->ID);
  // This edge leads to the record, not to the campaign behind it, so the result carries a
  // CampaignID to compare.
  EXPECT_EQ(Must(QueryEdge(*org, organization::ImpactedOrganization).Only(ctx_))->CampaignID, c->ID);
  // From the far side, and refused again from the near side.
  auto c2 = NewCampaign("c2");
  // sw is already linked to c, so the new link from the software side brings its campaigns to two.
  Must(client_.Software().UpdateOneID(sw->ID).AddToolsUsedCampaignIDs({c2->ID}).Exec(ctx_));
  EXPECT_EQ(Must(QueryEdge(*sw, software::ToolsUsedCampaigns).Count(ctx_)), 2);
  EXPECT_TRUE(IsConstraintError(client_.Campaign().UpdateOneID(c2->ID).AddToolsUsedSoftwareIDs({sw->ID}).Exec(ctx_)));
  // Unlinks from the incident side a pair that was written from the campaign side.
  Must(client_.Incident().UpdateOneID(inc->ID).RemoveRelatedIncidentCampaignIDs({c->ID}).Exec(ctx_));
  EXPECT_EQ(Rows("related_incidents"), 0);
  // An edge record made directly reads like any row with the shared node fields.
  auto direct = Must(client_.ImpactedOrganization().Create().SetCampaignID(c2->ID).SetOrganizationID(org->ID).Save(ctx_));
  EXPECT_EQ(direct->TLP, "white");
  EXPECT_FALSE(direct->Archived);
  // A record made through its own builder is visible through the many-to-many edge, because both
  // use the same table.
  EXPECT_EQ(Must(QueryEdge(*c2, campaign::ImpactedOrganizationOrganizations).Only(ctx_))->ID, org->ID);
}

}  // namespace
}  // namespace nq::data
