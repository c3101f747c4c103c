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

class DataThrough : public DataTest {
 protected:
  CampaignPtr NewCampaign(const std::string& name) {
    return client_.Campaign().Create().SetName(name).SetDescription("d").SetObjective("o").SetTargeted(true)
        .SetActive(true).SetImpact("low").SaveX(ctx_);
  }
  ClusterPtr NewCluster(const std::string& name) {
    return client_.Cluster().Create().SetRisk("high").SetName(name).SetResourceLevel("state").SetCategorization("apt")
        .SetDestructive(false).SetAliases(Json::array()).SetMotivations(Json::array()).SetDescription("d").SaveX(ctx_);
  }
  int64_t Rows(const std::string& table) {
    auto rs = Sql("SELECT COUNT(*) FROM " + table);
    return std::get<int64_t>(rs.rows.at(0).at(0));
  }
};
NQ_DATA_BACKENDS(DataThrough);

TEST_P(DataThrough, LinkWritesARecordWithItsDefaults) {
  auto k1 = NewCluster("k1");
  auto c = client_.Campaign().Create().SetName("c").SetDescription("d").SetObjective("o").SetTargeted(true)
               .SetActive(true).SetImpact("low").AddAttributedToClusterIDs({k1->ID}).Save(ctx_);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto recs = client_.AttributedTo().Query().AllX(ctx_);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]->CampaignID, (*c)->ID);
  EXPECT_EQ(recs[0]->ClusterID, k1->ID);
  EXPECT_FALSE(recs[0]->ID.IsNil());
  EXPECT_EQ(recs[0]->TLP, "white");
  EXPECT_FALSE(recs[0]->Archived);
  EXPECT_LE(Time::Now().Sub(recs[0]->CreatedAt), int64_t{60} * 1000000000);
  EXPECT_LE(Time::Now().Sub(recs[0]->UpdatedAt), int64_t{60} * 1000000000);
  EXPECT_EQ(Rows("operated_bys"), 0);
}

TEST_P(DataThrough, BothSidesReadTheSameRows) {
  auto c = NewCampaign("c");
  auto other = NewCampaign("other");
  auto k1 = NewCluster("k1");
  auto k2 = NewCluster("k2");
  client_.Campaign().UpdateOneID(c->ID).AddAttributedToClusterIDs({k1->ID, k2->ID}).ExecX(ctx_);
  client_.Cluster().UpdateOneID(k1->ID).AddOperatedByCampaignIDs({other->ID}).ExecX(ctx_);

  EXPECT_EQ(c->QueryAttributedToClusters().CountX(ctx_), 2);
  EXPECT_EQ(c->QueryAttributedTo().CountX(ctx_), 2);  // the same rows as records
  EXPECT_EQ(c->QueryOperatedByClusters().CountX(ctx_), 0);
  EXPECT_EQ(k1->QueryAttributedToCampaigns().OnlyX(ctx_)->ID, c->ID);
  EXPECT_EQ(k1->QueryOperatedByCampaigns().OnlyX(ctx_)->ID, other->ID);
  EXPECT_EQ(other->QueryOperatedByClusters().OnlyX(ctx_)->ID, k1->ID);

  EXPECT_EQ(client_.Campaign().Query().Where(campaign::HasAttributedToClusters()).OnlyX(ctx_)->ID, c->ID);
  EXPECT_EQ(client_.Campaign().Query().Where(campaign::HasOperatedByClustersWith({cluster::Name("k1")})).OnlyX(ctx_)->ID,
            other->ID);
  EXPECT_EQ(client_.Campaign().Query().Where(campaign::HasAttributedToClustersWith({cluster::Name("zz")})).CountX(ctx_), 0);
  EXPECT_EQ(client_.Cluster().Query().Where(cluster::HasAttributedToCampaigns()).CountX(ctx_), 2);
  EXPECT_EQ(client_.Campaign().Query().Where(campaign::Name("c")).QueryAttributedToClusters().CountX(ctx_), 2);

  auto loaded = client_.Campaign().Query().WithAttributedToClusters([](ClusterQuery& q) { q.Order(cluster::ByName()); })
                    .Order(campaign::ByName()).AllX(ctx_);
  ASSERT_EQ(loaded.size(), 2u);
  ASSERT_EQ(loaded[0]->Edges.AttributedToClusters.size(), 2u);
  EXPECT_EQ(loaded[0]->Edges.AttributedToClusters[0]->Name, "k1");
  EXPECT_TRUE(loaded[1]->Edges.AttributedToClustersOrErr().ok());
  EXPECT_TRUE(loaded[1]->Edges.AttributedToClusters.empty());
  auto js = loaded[0]->ToJson();
  ASSERT_TRUE(js["edges"].contains("attributed_to_clusters"));
  EXPECT_EQ(js["edges"]["attributed_to_clusters"].size(), 2u);
  EXPECT_FALSE(loaded[1]->ToJson()["edges"].contains("attributed_to_clusters"));

  auto back = client_.Cluster().Query().Where(cluster::Name("k1")).WithAttributedToCampaigns().WithOperatedByCampaigns().OnlyX(ctx_);
  ASSERT_EQ(back->Edges.AttributedToCampaigns.size(), 1u);
  EXPECT_EQ(back->Edges.OperatedByCampaigns.at(0)->ID, other->ID);
}

TEST_P(DataThrough, ExistingPairIsRefused) {
  auto c = NewCampaign("c");
  auto k = NewCluster("k");
  client_.Campaign().UpdateOneID(c->ID).AddAttributedToClusterIDs({k->ID}).ExecX(ctx_);
  Error again = client_.Campaign().UpdateOneID(c->ID).AddAttributedToClusterIDs({k->ID}).Exec(ctx_);
  EXPECT_TRUE(IsConstraintError(again)) << again.Message();
  Error inverse = client_.Cluster().UpdateOneID(k->ID).AddAttributedToCampaignIDs({c->ID}).Exec(ctx_);
  EXPECT_TRUE(IsConstraintError(inverse)) << inverse.Message();
  // A refused link writes nothing, also not the other pairs of the same call.
  auto k2 = NewCluster("k2");
  EXPECT_TRUE(IsConstraintError(client_.Campaign().UpdateOneID(c->ID).AddAttributedToClusterIDs({k2->ID, k->ID}).Exec(ctx_)));
  EXPECT_EQ(Rows("attributed_tos"), 1);
  // The same pair in another record table is another fact.
  EXPECT_FALSE(client_.Campaign().UpdateOneID(c->ID).AddOperatedByClusterIDs({k->ID}).Exec(ctx_));
  EXPECT_EQ(Rows("operated_bys"), 1);
  // A target that does not exist fails on the foreign key; the create is undone.
  auto bad = client_.Campaign().Create().SetName("x").SetDescription("d").SetObjective("o").SetTargeted(true)
                 .SetActive(false).SetImpact("low").AddAttributedToClusterIDs({Uuid::New()}).Save(ctx_);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(IsConstraintError(bad.error())) << bad.error().Message();
  EXPECT_EQ(client_.Campaign().Query().Where(campaign::Name("x")).CountX(ctx_), 0);
}

TEST_P(DataThrough, UnlinkDeletesRecordsAndDeleteIsRefusedWhileTheyExist) {
  auto c = NewCampaign("c");
  auto k1 = NewCluster("k1");
  auto k2 = NewCluster("k2");
  client_.Campaign().UpdateOneID(c->ID).AddAttributedToClusterIDs({k1->ID, k2->ID}).ExecX(ctx_);
  client_.Campaign().UpdateOneID(c->ID).AddOperatedByClusterIDs({k1->ID}).ExecX(ctx_);

  Error del = client_.Campaign().DeleteOneID(c->ID).Exec(ctx_);
  EXPECT_TRUE(IsConstraintError(del)) << del.Message();
  EXPECT_TRUE(IsConstraintError(client_.Cluster().DeleteOneID(k1->ID).Exec(ctx_)));

  client_.Campaign().UpdateOneID(c->ID).RemoveAttributedToClusterIDs({k1->ID}).ExecX(ctx_);
  EXPECT_EQ(c->QueryAttributedToClusters().OnlyX(ctx_)->ID, k2->ID);
  // Removing a pair that is not linked changes nothing.
  client_.Campaign().UpdateOneID(c->ID).RemoveAttributedToClusterIDs({k1->ID}).ExecX(ctx_);
  client_.Cluster().UpdateOneID(k1->ID).ClearOperatedByCampaigns().ExecX(ctx_);
  client_.Campaign().Update().Where(campaign::ID(c->ID)).ClearAttributedToClusters().ExecX(ctx_);
  EXPECT_EQ(Rows("attributed_tos"), 0);
  EXPECT_EQ(Rows("operated_bys"), 0);
  EXPECT_FALSE(client_.Campaign().DeleteOneID(c->ID).Exec(ctx_));
  EXPECT_FALSE(client_.Cluster().DeleteOneID(k1->ID).Exec(ctx_));
}

TEST_P(DataThrough, EveryRecordTable) {
  auto c = NewCampaign("c");
  auto org = client_.Organization().Create().SetHeadquartersCountryCode("DE").SaveX(ctx_);
  auto inc = client_.Incident().Create().SetOpened("2024").SetClosed("").SetName("i").SetDescription("d").SetImpact("low").SaveX(ctx_);
  auto sw = client_.Software().Create().SetName("s").SetVersion("1").SetChecksum("x").SetDestructive(false)
                .SetOpenSource(true).SetCapa("").SaveX(ctx_);
  client_.Campaign().UpdateOneID(c->ID).AddImpactedOrganizationOrganizationIDs({org->ID}).AddToolsUsedSoftwareIDs({sw->ID})
      .AddRelatedIncidentIncidentIDs({inc->ID}).ExecX(ctx_);
  EXPECT_EQ(Rows("impacted_organizations"), 1);
  EXPECT_EQ(Rows("tools_useds"), 1);
  EXPECT_EQ(Rows("related_incidents"), 1);
  EXPECT_EQ(org->QueryImpactedOrganizationCampaigns().OnlyX(ctx_)->ID, c->ID);
  EXPECT_EQ(sw->QueryToolsUsedCampaigns().OnlyX(ctx_)->ID, c->ID);
  EXPECT_EQ(inc->QueryRelatedIncidentCampaigns().OnlyX(ctx_)->ID, c->ID);
  EXPECT_EQ(org->QueryImpactedOrganization().OnlyX(ctx_)->CampaignID, c->ID);
  // From the far side, and refused again from the near side.
  auto c2 = NewCampaign("c2");
  client_.Software().UpdateOneID(sw->ID).AddToolsUsedCampaignIDs({c2->ID}).ExecX(ctx_);
  EXPECT_EQ(sw->QueryToolsUsedCampaigns().CountX(ctx_), 2);
  EXPECT_TRUE(IsConstraintError(client_.Campaign().UpdateOneID(c2->ID).AddToolsUsedSoftwareIDs({sw->ID}).Exec(ctx_)));
  client_.Incident().UpdateOneID(inc->ID).RemoveRelatedIncidentCampaignIDs({c->ID}).ExecX(ctx_);
  EXPECT_EQ(Rows("related_incidents"), 0);
  // An edge record made directly reads like any row with the shared node fields.
  auto direct = client_.ImpactedOrganization().Create().SetCampaignID(c2->ID).SetOrganizationID(org->ID).SaveX(ctx_);
  EXPECT_EQ(direct->TLP, "white");
  EXPECT_FALSE(direct->Archived);
  EXPECT_EQ(c2->QueryImpactedOrganizationOrganizations().OnlyX(ctx_)->ID, org->ID);
}

}  // namespace
}  // namespace nq::data
