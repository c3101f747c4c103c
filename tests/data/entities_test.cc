// The whole data model, walked from the descriptors where a rule holds for
// every entity (JSON and text forms, enums, required fields), and told on
// chosen entities where a rule names them (validators, ON DELETE actions,
// unique keys, parallel edge columns).
#include "data/builders.h"
#include "data/gen/account.h"
#include "data/gen/automation_run.h"
#include "data/gen/bolo.h"
#include "data/gen/bolo_match.h"
#include "data/gen/bounty_artifact.h"
#include "data/gen/bounty_response.h"
#include "data/gen/campaign.h"
#include "data/gen/cluster_follow.h"
#include "data/gen/cluster_ownership.h"
#include "data/gen/community_graph_schema.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_graph_schema.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/emergency_revocation_request.h"
#include "data/gen/enrichment.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/graph_signature.h"
#include "data/gen/insight.h"
#include "data/gen/insight_notification.h"
#include "data/gen/node_sample.h"
#include "data/gen/notification.h"
#include "data/gen/org_bolo.h"
#include "data/gen/outbox.h"
#include "data/gen/permission_scope.h"
#include "data/gen/platform_config.h"
#include "data/gen/property_change_log.h"
#include "data/gen/provider_config.h"
#include "data/gen/skill.h"
#include "data/gen/tenant.h"
#include "data/gen/tenant_enrichment_config.h"
#include "data/gen/tenant_feed_config.h"
#include "data/gen/tenant_key.h"
#include "data/gen/tenant_plugin.h"
#include "data/gen/triage.h"
#include "data/gen/user.h"
#include "data_fixture.h"

#include <set>

namespace nq::data {
namespace {

using testing::DataTest;

// A value of field f that is not empty; `n` keeps unique columns apart.
Value Sample(const FieldDesc& f, int n) {
  // Only the string kinds use `n` (3 gives "v3"). UUIDs are fresh on each call, and the other
  // kinds return constants that repeat from row to row.
  switch (f.kind) {
    case Kind::Uuid: return Uuid::New();
    case Kind::String:
    case Kind::Text: return "v" + std::to_string(n);
    case Kind::Enum: return f.enum_values.at(0);
    case Kind::Int:
    case Kind::Int64:
    case Kind::Uint32: return int64_t{7};
    case Kind::Float64: return 1.5;
    case Kind::Bool: return true;
    // The text form test compares against this exact moment, so changing it means changing the
    // expected "Tue Mar  5 14:07:09 2024" there.
    case Kind::Time: return Time::FromCivil(2024, 3, 5, 14, 7, 9);
    case Kind::Bytes: return Bytes{1, 2, 3};
    case Kind::Json:
      // The sample has to match the declared shape and hold at least one element, because the JSON
      // test expects a filled field to appear in the output.
      switch (f.shape) {
        case JsonShape::Strings: return Json::array({"a"});
        case JsonShape::Objects: return Json::array({Json::object({{"k", 1}})});
        case JsonShape::StringListMap: return Json::object({{"k", Json::array({"a"})}});
        case JsonShape::StringMap:
        case JsonShape::Labels: return Json::object({{"k", "v"}});
        default: return Json::object({{"k", 1}});
      }
  }
  return {};
}

// Throws on an unknown name, so a misspelt entity ends the test with that name instead of a null
// dereference.
const EntityDesc& EntityNamed(std::string_view name) {
  const EntityDesc* d = EntityByName(name);
  if (!d) throw std::logic_error("no entity " + std::string(name));
  return *d;
}

class DataEntities : public DataTest {
 protected:
  using Setup = std::function<void(Mutation&)>;

  // Creates a row of `d` with a value for every required field and edge that
  // has no default (required targets are made the same way); `setup` may set
  // more before the save.
  Result<EntityPtr> Make(const EntityDesc& d, const Setup& setup = {}) {
    CreateBase b(d, client_.config());
    Mutation& m = b.mutation();
    // Field 0 is the id, which is left to the builder.
    for (size_t i = 1; i < d.fields.size(); ++i) {
      const FieldDesc& f = d.fields[i];
      // Skipped fields stay unset, so the builder's own defaults are exercised; the "white" tlp
      // checked below arrives this way.
      if (f.optional || f.gen != DefaultGen::None || f.has_static_default) continue;
      // The field holds a foreign key, so a real target row must exist first. The recursion passes
      // no setup, and it ends only as long as required edges form no cycle between entities.
      if (f.edge >= 0) {
        auto target = Make(EntityAt(d.edges[f.edge].target));
        if (!target.ok()) return target.error();
        m.SetFieldAt(static_cast<int>(i), (*target)->IdValue());
      } else {
        m.SetFieldAt(static_cast<int>(i), Sample(f, ++serial_));
      }
    }
    for (size_t e = 0; e < d.edges.size(); ++e) {
      const EdgeDesc& ed = d.edges[e];
      // Edges with a field of their own were handled in the loop above. What remains are required
      // single-target edges whose column is reachable only through the edge itself.
      if (!ed.required || !ed.unique || ed.field >= 0) continue;
      auto target = Make(EntityAt(ed.target));
      if (!target.ok()) return target.error();
      m.SetEdgeID(static_cast<int>(e), (*target)->IdValue());
    }
    // Setup runs after the filling, so it can replace or reset anything set above. The default
    // targets are already saved by then: linking a ConsortiumMembership to a given consortium
    // still leaves a spare Consortium row behind, which matters when counting rows of a parent
    // table.
    if (setup) setup(m);
    return b.SaveBase(ctx_);
  }
  // For rows a test merely needs: a failed save throws with the entity's name, which GoogleTest
  // reports as a failure of the test, so callers can use the result unchecked.
  EntityPtr MakeX(std::string_view name, const Setup& setup = {}) {
    auto r = Make(EntityNamed(name), setup);
    if (!r.ok()) throw std::runtime_error(std::string(name) + ": " + r.error().Message());
    return *r;
  }
  // The name is copied into the closure because the view may not outlive this call. Its index is
  // looked up when the setup runs, against the entity being built, so one setup fits any entity
  // that has the field.
  static Setup Set(std::string_view field, Value v) {
    return [field = std::string(field), v](Mutation& m) { m.SetFieldAt(m.Desc().FieldIndex(field), v); };
  }
  // Points an edge at an existing row, whichever way the entity stores it: through the edge's own
  // field when it has one, otherwise through the edge ID. The edge must exist on the entity, since
  // its index is used directly.
  static Setup Link(std::string_view edge, Uuid id) {
    return [edge = std::string(edge), id](Mutation& m) {
      int e = m.Desc().EdgeIndex(edge);
      if (m.Desc().edges[e].field >= 0) {
        m.SetFieldAt(m.Desc().edges[e].field, id);
      } else {
        m.SetEdgeID(e, id);
      }
    };
  }
  // The query must find the row: at(0) throws on an empty result. A true answer therefore shows
  // both that the row survived and that its column is NULL.
  bool IsNullCell(const std::string& q, const Uuid& id) {
    return std::holds_alternative<std::monostate>(Sql(q, {id.String()}).rows.at(0).at(0));
  }
  int64_t Count(const std::string& table) {
    return std::get<int64_t>(Sql("SELECT COUNT(*) FROM " + table).rows.at(0).at(0));
  }

  // Shared by all Make calls of a test, nested ones included, so generated strings differ between
  // parent and child rows. GoogleTest builds a new fixture object for each test, so numbering
  // restarts along with the empty database.
  int serial_ = 0;
};
NQ_DATA_BACKENDS(DataEntities);

// Every entity can be created from its required fields alone and reads back.
TEST_P(DataEntities, EveryEntityCreatesAndReadsBack) {
  // Guards the walks over Entities(): with an empty or partial list the loops would pass without
  // checking much. Adding or removing an entity means updating this number.
  ASSERT_EQ(Entities().size(), 79u);
  for (const EntityDesc* d : Entities()) {
    auto r = Make(*d);
    ASSERT_TRUE(r.ok()) << d->name << ": " << r.error().Message();
    // Entities differ in layout, so the default is checked only where tlp really sits at index 3;
    // the size test keeps fields[1] in range.
    if (d->fields.size() > 1 && d->fields[1].name == "created_at" && d->FieldIndex("tlp") == 3) {
      EXPECT_EQ(std::get<std::string>((*r)->GetField(3)), "white") << d->name;
    }
  }
}

// Every required field without a default is refused when missing, naming the entity and field.
TEST_P(DataEntities, MissingRequiredFieldsAreRefused) {
  const EntityDesc& d = EntityNamed("Campaign");
  for (const char* field : {"name", "description", "objective", "targeted", "active", "impact"}) {
    int i = d.FieldIndex(field);
    // Make has already filled the field when this reset runs, so exactly one value is missing and
    // the message can be matched in full, for example: ent: missing required field
    // "Campaign.name".
    auto r = Make(d, [i](Mutation& m) { m.ResetFieldAt(i); });
    ASSERT_FALSE(r.ok()) << field;
    EXPECT_TRUE(IsValidationError(r.error()));
    EXPECT_EQ(r.error().Message(), std::string("ent: missing required field \"Campaign.") + field + "\"");
  }
  // The two cases below differ in how the link is stored. BoloMatch has a bolo_id field, so the
  // field is reported; ConsortiumMembership has only the edge, so the edge is reported.
  auto bm = Make(EntityNamed("BoloMatch"), [](Mutation& m) { m.ResetFieldAt(m.Desc().FieldIndex("bolo_id")); });
  ASSERT_FALSE(bm.ok());
  EXPECT_EQ(bm.error().Message(), "ent: missing required field \"BoloMatch.bolo_id\"");
  auto mem = Make(EntityNamed("ConsortiumMembership"), [](Mutation& m) { m.ResetEdgeAt(m.Desc().EdgeIndex("consortium")); });
  ASSERT_FALSE(mem.ok());
  EXPECT_EQ(mem.error().Message(), "ent: missing required edge \"ConsortiumMembership.consortium\"");
}

// Runs each case through a create and then through an update, and expects the same message, or the
// same success, from both paths.
TEST_P(DataEntities, ValidatorMessages) {
  struct Case {
    const char *entity, *field;
    Value value;
    const char* error;  // the cause after the prefix, or null when accepted
  };
  const char* nomatch = "value does not match validation";
  const char* tooshort = "value is less than the required length";
  // Both slug fields are pinned at their length limits, 40 against 41 and 60 against 61, and may
  // hold inner hyphens, even doubled, but none at either end. Tenant.slug is unique and all cases
  // share one database, so accepted slugs in this table must differ from each other.
  std::vector<Case> cases = {
      {"Tenant", "slug", std::string("a"), nullptr},
      {"Tenant", "slug", std::string("7"), nullptr},
      {"Tenant", "slug", std::string("a-b"), nullptr},
      {"Tenant", "slug", std::string("a--b"), nullptr},
      {"Tenant", "slug", std::string(40, 'a'), nullptr},
      {"Tenant", "slug", std::string(41, 'a'), nomatch},
      {"Tenant", "slug", std::string(""), nomatch},
      {"Tenant", "slug", std::string("-a"), nomatch},
      {"Tenant", "slug", std::string("a-"), nomatch},
      {"Tenant", "slug", std::string("Acme"), nomatch},
      {"Tenant", "slug", std::string("a_b"), nomatch},
      {"Tenant", "slug", std::string("a\nb"), nomatch},
      {"Insight", "public_slug", std::string("a"), nullptr},
      {"Insight", "public_slug", std::string("a-b"), nullptr},
      {"Insight", "public_slug", std::string("a--b"), nullptr},
      {"Insight", "public_slug", std::string(60, 'z'), nullptr},
      {"Insight", "public_slug", std::string(61, 'z'), nomatch},
      {"Insight", "public_slug", std::string(""), nomatch},
      {"Insight", "public_slug", std::string("-a"), nomatch},
      {"Insight", "public_slug", std::string("a-"), nomatch},
      {"Insight", "public_slug", std::string("aB"), nomatch},
      {"Insight", "public_slug", std::string("a_b"), nomatch},
      {"OrgBolo", "name", std::string(""), tooshort},
      {"OrgBolo", "name", std::string(" "), nullptr},
      {"OrgBolo", "query", std::string(""), tooshort},
      {"Outbox", "topic", std::string(""), tooshort},
      {"Outbox", "attempts", int64_t{-1}, "value out of range"},
      {"Outbox", "attempts", int64_t{0}, nullptr},
      {"GraphNode", "verdict", std::string("evil"), "graphnode: invalid enum value for verdict field: \"evil\""},
      {"GraphNode", "source_system", std::string("Manual"),
       "graphnode: invalid enum value for source_system field: \"Manual\""},
      {"GraphEdge", "verdict", std::string(""), "graphedge: invalid enum value for verdict field: \"\""},
      {"CommunityGraphSchema", "origin", std::string("a\"b"),
       "communitygraphschema: invalid enum value for origin field: \"a\\\"b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entity) + "." + c.field);
    const EntityDesc& d = EntityNamed(c.entity);
    auto created = Make(d, Set(c.field, c.value));
    // The full message is compared, not just the cause. Outbox.attempts with -1 gives: ent:
    // validator failed for field "Outbox.attempts": value out of range. An accepted case expects
    // the empty string.
    std::string want = c.error ? std::string("ent: validator failed for field \"") + c.entity + "." + c.field +
                                     "\": " + c.error
                               : "";
    EXPECT_EQ(created.ok() ? "" : created.error().Message(), want);
    if (c.error) {
      EXPECT_TRUE(IsValidationError(created.error()));
    }
    // The update that sets the field checks it the same way.
    auto row = created.ok() ? created : Make(d);
    // An accepted row is reused, so the update writes back the value the row already has and
    // cannot clash with a unique key. A refused case left no row, so a plain valid one is made for
    // it.
    ASSERT_TRUE(row.ok()) << row.error().Message();
    UpdateBase u(d, client_.config(), OpUpdateOne);
    // The update is for one row, so it needs the id before SaveOne runs.
    u.mutation().SetID((*row)->IdValue());
    Set(c.field, c.value)(u.mutation());
    auto updated = u.SaveOne(ctx_);
    EXPECT_EQ(updated.ok() ? "" : updated.error().Message(), want);
  }
}

// Every enum field of every entity: each listed value is accepted, any other refused.
TEST_P(DataEntities, EveryEnumField) {
  // Counted so that the walk cannot pass by finding no enum fields; a new enum field anywhere in
  // the model changes the expected total at the end.
  int fields = 0;
  for (const EntityDesc* d : Entities()) {
    for (const auto& f : d->fields) {
      if (f.kind != Kind::Enum) continue;
      ++fields;
      for (const auto& v : f.enum_values) {
        auto r = Make(*d, Set(f.name, v));
        // GoogleTest evaluates the streamed part only when the check fails, so error() is not read
        // on a successful result.
        EXPECT_TRUE(r.ok()) << d->name << "." << f.name << "=" << v << ": " << r.error().Message();
      }
      auto bad = Make(*d, Set(f.name, std::string("bogus")));
      ASSERT_FALSE(bad.ok());
      // The cause starts with the entity's package name, which is lower case: for
      // GraphNode.verdict it reads: graphnode: invalid enum value for verdict field: "bogus".
      EXPECT_EQ(bad.error().Message(), "ent: validator failed for field \"" + d->name + "." + f.name + "\": " +
                                           d->package + ": invalid enum value for " + f.name + " field: \"bogus\"");
    }
  }
  EXPECT_EQ(fields, 11);
}

// Needs no database: records are made straight from the descriptors, once empty and once with
// every field filled, and their JSON keys are compared with lists derived from the same
// descriptors.
TEST(DataEntityForms, JsonOmitsEmptyValuesAndNeverWritesSensitiveFields) {
  const std::set<std::string> edgeless = {"Account", "ClusterFollow", "EmergencyRevocationRequest",
                                          "InsightNotification", "Notification", "Outbox", "PeerDelivery", "PermissionScope",
                                          "PlatformConfig", "ReceivedEvent", "TenantKey", "Triage"};
  int sensitive = 0;
  for (const EntityDesc* d : Entities()) {
    SCOPED_TRACE(d->name);
    // Compared as an equality, so it fails both when a listed entity gains an edge and when an
    // unlisted one has none.
    EXPECT_EQ(!d->HasEdges(), edgeless.count(d->name) == 1);
    std::vector<std::string> always, all;
    for (const auto& f : d->fields) {
      if (f.sensitive) {
        // A sensitive field enters neither list, so its key showing up in either JSON form breaks
        // the comparison below.
        ++sensitive;
        continue;
      }
      all.push_back(f.name);
      // These kinds are written even when zero: a UUID as the nil UUID, a plain time as its zero
      // value. A nillable time is left out while unset, like the remaining kinds when empty.
      if (f.kind == Kind::Uuid || (f.kind == Kind::Time && !f.nillable)) always.push_back(f.name);
    }
    if (d->HasEdges()) {
      always.push_back("edges");
      all.push_back("edges");
    }
    // ordered_json iterates in insertion order, so comparing these lists checks the order of the
    // keys as well as their presence.
    auto keys = [](const nlohmann::ordered_json& j) {
      std::vector<std::string> out;
      for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
      return out;
    };
    EntityPtr empty = d->make();
    auto ej = empty->ToJson();
    EXPECT_EQ(keys(ej), always);
    if (d->HasEdges()) {
      EXPECT_TRUE(ej["edges"].is_object() && ej["edges"].empty());
    }

    EntityPtr full = d->make();
    int n = 0;
    // Sensitive fields are filled too, which shows that they are missing from the JSON because of
    // their flag and not because they were empty.
    for (size_t i = 0; i < d->fields.size(); ++i) full->SetField(static_cast<int>(i), Sample(d->fields[i], ++n));
    auto fj = full->ToJson();
    EXPECT_EQ(keys(fj), all);
    // The text form names every field in order and hides the sensitive ones.
    std::string text = full->ToString();
    EXPECT_EQ(text.rfind(d->name + "(id=", 0), 0u) << text;
    size_t pos = 0;
    for (const auto& f : d->fields) {
      // Each search starts at the previous match, so a field printed ahead of its predecessor is
      // not found and the order is checked along with the presence.
      size_t at = text.find(f.name + "=", pos);
      ASSERT_NE(at, std::string::npos) << f.name << " in " << text;
      pos = at;
      if (f.sensitive) {
        // The value starts one past the name, after the equals sign; 11 is the length of
        // "<sensitive>".
        EXPECT_EQ(text.compare(at + f.name.size() + 1, 11, "<sensitive>"), 0) << f.name;
      }
      if (f.kind == Kind::Time) {
        // The day is padded with a space to two places, so the form is always 24 characters wide
        // for a four-digit year.
        EXPECT_EQ(text.compare(at + f.name.size() + 1, 24, "Tue Mar  5 14:07:09 2024"), 0) << f.name;
      }
    }
  }
  // The declarations mark every secret: the sealed fields and the user's credentials among them.
  std::set<std::string> want_sensitive = {
      "User.password", "User.session_id", "User.api_key", "User.password_reset_token", "User.totp_secret",
      "User.mfa_challenge_token", "User.recovery_codes", "TenantFeedConfig.threatfox_api_key",
      "TenantFeedConfig.urlhaus_api_key", "TenantFeedConfig.malwarebazaar_api_key",
      "TenantFeedConfig.alienvault_otx_api_key", "TenantFeedConfig.taxii_credential", "NodeSample.enc_key",
      "TenantEnrichmentConfig.bundled_secrets", "TenantPlugin.secret", "BountyArtifact.password",
      "PlatformConfig.stripe_secret_key", "PlatformConfig.stripe_webhook_secret", "PlatformConfig.forgejo_token",
      "PlatformConfig.google_client_secret", "PlatformConfig.resend_api_key", "PlatformConfig.sentry_webhook_secret",
      "PlatformConfig.svc_jwt_secret", "PlatformConfig.yara_ci_token", "PlatformConfig.attribution_salt", "Outbox.payload",
      "ProviderConfig.api_key"};
  for (const auto& name : want_sensitive) {
    auto dot = name.find('.');
    const EntityDesc& d = EntityNamed(name.substr(0, dot));
    int i = d.FieldIndex(name.substr(dot + 1));
    ASSERT_GE(i, 0) << name;
    EXPECT_TRUE(d.fields[i].sensitive) << name;
    // Sensitive and sealed are separate flags. Of the User fields only totp_secret is expected to
    // be sealed; of the others, all but ProviderConfig.api_key. So User.password expects false and
    // NodeSample.enc_key expects true.
    bool sealed_expected = name.rfind("User.", 0) != 0 || name == "User.totp_secret";
    if (name == "ProviderConfig.api_key") sealed_expected = false;
    EXPECT_EQ(d.fields[i].sealed, sealed_expected) << name;
  }
  // A lower bound, because the model may mark further fields sensitive without listing them above.
  EXPECT_GE(sensitive, static_cast<int>(want_sensitive.size()));
}

// Pins the exact text of one record, unset fields included: an empty string prints as nothing
// after the equals sign and an unset bool as false. The second half uses recognizable credential
// values, so a search can show that neither reaches the text.
TEST(DataEntityForms, TextFormOfOneRecord) {
  Account a;
  a.ID = Uuid::MustParse("0b7c3a52-7a8e-4d4f-9a39-2f7f1b3f1c11");
  a.CreatedAt = Time::FromCivil(2024, 3, 5, 14, 7, 9);
  a.UpdatedAt = Time::FromCivil(2024, 11, 25, 9, 0, 0);
  a.TLP = "white";
  a.Name = "acme";
  a.Domain = "acme.example";
  EXPECT_EQ(a.ToString(),
            "Account(id=0b7c3a52-7a8e-4d4f-9a39-2f7f1b3f1c11, created_at=Tue Mar  5 14:07:09 2024, "
            "updated_at=Mon Nov 25 09:00:00 2024, tlp=white, status=, archived=false, namespace=, note=, "
            "name=acme, domain=acme.example)");
  User u;
  u.Password = "hash-of-secret";
  u.TOTPSecret = "JBFHX9CSUMMI2IFV";
  std::string text = u.ToString();
  EXPECT_NE(text.find("password=<sensitive>"), std::string::npos);
  EXPECT_EQ(text.find("hash-of-secret"), std::string::npos);
  EXPECT_EQ(text.find("JBFHX9CSUMMI2IFV"), std::string::npos);
  EXPECT_FALSE(u.ToJson().contains("password"));
  EXPECT_FALSE(u.ToJson().contains("totp_secret"));
}

TEST_P(DataEntities, OnDeleteActions) {
  // CASCADE: a tenant whose only referring row is an automation run takes the run with it.
  auto t1 = MakeX("Tenant");
  MakeX("AutomationRun", Link("org", t1->IdValue()));
  // Exec returns an Error that converts to true on failure, so EXPECT_FALSE here means the delete
  // succeeded.
  EXPECT_FALSE(client_.Tenant().DeleteOneID(t1->IdValue()).Exec(ctx_));
  EXPECT_EQ(Count("automation_runs"), 0);

  // SET NULL: the graph node stays without its tenant; an insight stays without tenant, creator, consortium.
  auto t2 = MakeX("Tenant");
  auto user = MakeX("User");
  auto cons = MakeX("Consortium");
  auto node = MakeX("GraphNode", Link("org", t2->IdValue()));
  // Setups are plain functions on a mutation, so several links can be applied to the same row
  // before it is saved.
  auto ins = MakeX("Insight", [&](Mutation& m) {
    Link("tenant", t2->IdValue())(m);
    Link("creator", user->IdValue())(m);
    Link("consortium", cons->IdValue())(m);
  });
  EXPECT_FALSE(client_.Tenant().DeleteOneID(t2->IdValue()).Exec(ctx_));
  EXPECT_TRUE(IsNullCell("SELECT graph_node_org FROM graph_nodes WHERE id = ?", node->IdValue()));
  EXPECT_TRUE(IsNullCell("SELECT insight_tenant FROM insights WHERE id = ?", ins->IdValue()));
  // The insight still refers to the user and the consortium after the tenant is gone, so these two
  // deletes test their own SET NULL columns separately.
  EXPECT_FALSE(client_.User().DeleteOneID(user->IdValue()).Exec(ctx_));
  EXPECT_FALSE(client_.Consortium().DeleteOneID(cons->IdValue()).Exec(ctx_));
  EXPECT_TRUE(IsNullCell("SELECT insight_creator FROM insights WHERE id = ?", ins->IdValue()));
  EXPECT_TRUE(IsNullCell("SELECT insight_consortium FROM insights WHERE id = ?", ins->IdValue()));

  // NO ACTION: a consortium with a membership cannot go, and nothing changes.
  auto c2 = MakeX("Consortium");
  MakeX("ConsortiumMembership", Link("consortium", c2->IdValue()));
  Error refused = client_.Consortium().DeleteOneID(c2->IdValue()).Exec(ctx_);
  EXPECT_TRUE(IsConstraintError(refused)) << refused.Message();
  // Only the prefix is pinned; the text after it is left open.
  EXPECT_EQ(refused.Message().rfind("ent: constraint failed: ", 0), 0u);
  EXPECT_EQ(Count("consortium_memberships"), 1);
  // Both sides are checked after the refusal: the count above covers the membership, this the
  // consortium itself.
  EXPECT_TRUE(Must(client_.Consortium().Query().Where(consortium::ID(c2->IdValue())).Exist(ctx_)));
  auto bolo = MakeX("Bolo");
  MakeX("BoloMatch", Link("bolo", bolo->IdValue()));
  EXPECT_TRUE(IsConstraintError(client_.Bolo().DeleteOneID(bolo->IdValue()).Exec(ctx_)));
}

TEST_P(DataEntities, DeletingAGraphNode) {
  auto n = MakeX("GraphNode");
  auto other = MakeX("GraphNode");
  auto ins = MakeX("Insight");
  // Two links are made so that the delete can be seen to remove just one: insight_nodes goes from
  // 2 rows to 1, and the insight stays.
  Must(client_.Insight().UpdateOneID(ins->IdValue()).AddNodeIDs({n->IdValue(), other->IdValue()}).Exec(ctx_));
  auto edge = MakeX("GraphEdge", [&](Mutation& m) {
    Link("from_node", n->IdValue())(m);
    Link("to_node", other->IdValue())(m);
  });
  MakeX("Enrichment", Link("node", n->IdValue()));
  MakeX("NodeSample", Link("node", n->IdValue()));
  auto sig = MakeX("GraphSignature", Link("cluster", n->IdValue()));
  EXPECT_FALSE(client_.GraphNode().DeleteOneID(n->IdValue()).Exec(ctx_));
  EXPECT_EQ(Count("insight_nodes"), 1);
  EXPECT_EQ(Count("insights"), 1);
  EXPECT_EQ(Count("enrichments"), 0);
  EXPECT_EQ(Count("node_samples"), 0);
  // The column for from_node is graph_node_outbound_edges and the one for to_node is
  // graph_node_inbound_edges. The edge row survives with its deleted end set to NULL and its other
  // end still pointing at `other`.
  EXPECT_TRUE(IsNullCell("SELECT graph_node_outbound_edges FROM graph_edges WHERE id = ?", edge->IdValue()));
  EXPECT_FALSE(IsNullCell("SELECT graph_node_inbound_edges FROM graph_edges WHERE id = ?", edge->IdValue()));
  EXPECT_TRUE(IsNullCell("SELECT graph_signature_cluster FROM graph_signatures WHERE id = ?", sig->IdValue()));
  // A node that a cluster ownership, pending change or change log still refers to stays.
  for (const char* referrer : {"ClusterOwnership", "PropertyChangeLog"}) {
    // Each referrer gets a fresh node, so a refusal can only come from the row made for it.
    auto target = MakeX("GraphNode");
    const char* edge_name = std::string(referrer) == "ClusterOwnership" ? "cluster" : "node";
    MakeX(referrer, Link(edge_name, target->IdValue()));
    EXPECT_TRUE(IsConstraintError(client_.GraphNode().DeleteOneID(target->IdValue()).Exec(ctx_))) << referrer;
  }
  // Deleting the insight removes its links and keeps the node.
  EXPECT_FALSE(client_.Insight().DeleteOneID(ins->IdValue()).Exec(ctx_));
  EXPECT_EQ(Count("insight_nodes"), 0);
  EXPECT_TRUE(Must(client_.GraphNode().Query().Where(graphnode::ID(other->IdValue())).Exist(ctx_)));
}

TEST_P(DataEntities, UniqueKeysAdmitSeveralNulls) {
  struct Case {
    const char *entity, *field;
    Value value;
  };
  // These fields are all optional, so Make leaves them unset and the column holds NULL.
  for (const Case& c : {Case{"Tenant", "slug", std::string("acme")}, Case{"User", "session_id", std::string("s1")},
                        Case{"ConsortiumGraphSchema", "remote_version_id", Uuid::New()}}) {
    SCOPED_TRACE(std::string(c.entity) + "." + c.field);
    const EntityDesc& d = EntityNamed(c.entity);
    ASSERT_TRUE(Make(d).ok());
    ASSERT_TRUE(Make(d).ok());  // two rows without a value
    // The first row with a value goes in beside the two NULL rows; the same value a second time is
    // the only refusal expected.
    ASSERT_TRUE(Make(d, Set(c.field, c.value)).ok());
    auto dup = Make(d, Set(c.field, c.value));
    ASSERT_FALSE(dup.ok());
    EXPECT_TRUE(IsConstraintError(dup.error())) << dup.error().Message();
  }
  // A unique index over two columns, one of them NULL in both rows.
  auto skill_tenant = MakeX("Tenant");
  (void)skill_tenant;
  // The two skills share a name and have no tenant. Both SQLite and PostgreSQL by default treat
  // NULLs as distinct in a unique index, so the equal names alone do not clash.
  ASSERT_TRUE(Make(EntityNamed("Skill"), Set("name", std::string("triage"))).ok());
  ASSERT_TRUE(Make(EntityNamed("Skill"), Set("name", std::string("triage"))).ok());
}

// The users table holds two independent columns for what looks like one relation: user_tenant
// behind user::Tenant and tenant_users behind tenant::Users. Neither edge is the inverse of the
// other, so writing or clearing one must not be expected to show through the other.
TEST_P(DataEntities, ParallelEdgeColumnsStayApart) {
  auto t1 = MakeX("Tenant");
  auto t2 = MakeX("Tenant");
  auto u = Must(client_.User().Create().SetEmail("u@x").SetUsername("u").SetFirstName("U").SetLastName("U")
               .SetPassword("h").SetEnabled(true).SetSessionExpire(Time::Now()).SetTenantID(t1->IdValue()).Save(ctx_));
  // Setting user_tenant leaves tenant_users unchanged.
  EXPECT_TRUE(IsNullCell("SELECT tenant_users FROM users WHERE id = ?", u->ID));
  // This walks tenant_users, so it counts no users for t1 although the user's own tenant edge
  // points there.
  EXPECT_EQ(Must(client_.Tenant().Query(tenant::Users, *Must(client_.Tenant().Get(ctx_, t1->IdValue()))).Count(ctx_)), 0);
  EXPECT_EQ(Must(QueryEdge(*u, user::Tenant).Only(ctx_))->ID, t1->IdValue());
  // Setting tenant_users leaves user_tenant unchanged.
  Must(client_.Tenant().UpdateOneID(t2->IdValue()).AddUserIDs({u->ID}).Exec(ctx_));
  EXPECT_EQ(Must(QueryEdge(*u, user::Tenant).Only(ctx_))->ID, t1->IdValue());
  EXPECT_EQ(Must(client_.Tenant().Query(tenant::Users, *Must(client_.Tenant().Get(ctx_, t2->IdValue()))).Only(ctx_))->ID, u->ID);
  // By now the user is tied to t1 through user_tenant and to t2 through tenant_users. The
  // predicate follows user::Tenant, so asking for t2 finds nobody.
  EXPECT_EQ(Must(client_.User().Query().Where(user::Tenant.HasWith({tenant::ID(t2->IdValue())})).Count(ctx_)), 0);
  // Clearing one side leaves the other.
  Must(client_.User().UpdateOneID(u->ID).ClearTenant().Exec(ctx_));
  EXPECT_TRUE(IsNullCell("SELECT user_tenant FROM users WHERE id = ?", u->ID));
  EXPECT_FALSE(IsNullCell("SELECT tenant_users FROM users WHERE id = ?", u->ID));
}

TEST_P(DataEntities, GeneratedAndStaticDefaults) {
  auto resp = MakeX("BountyResponse");
  const EntityDesc& d = EntityNamed("BountyResponse");
  EXPECT_EQ(std::get<Uuid>(resp->GetField(d.FieldIndex("svc_job_id"))), Uuid());
  EXPECT_EQ(std::get<int64_t>(resp->GetField(d.FieldIndex("platform_fee_cents"))), 0);
  auto rs = Sql("SELECT svc_job_id FROM bounty_responses");
  // Checked first because std::get<std::string> would throw on a NULL cell. The raw query shows
  // that the nil UUID was really stored and not merely filled in on the returned record.
  ASSERT_FALSE(std::holds_alternative<std::monostate>(rs.rows.at(0).at(0)));
  EXPECT_EQ(std::get<std::string>(rs.rows.at(0).at(0)), "00000000-0000-0000-0000-000000000000");
  auto js = resp->ToJson();
  EXPECT_EQ(js["svc_job_id"], "00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(js.contains("ci_polled_at"));
  // The nil UUID is the builders' default, not the column's.
  for (const auto& t : Tables()) {
    if (t.name != "bounty_responses") continue;
    for (const auto& c : t.columns)
      if (c.name == "svc_job_id") {
        // A row inserted by raw SQL without svc_job_id therefore does not get the nil UUID from
        // the database.
        EXPECT_FALSE(c.has_default);
      }
  }
  // A given tlp is kept; none gives "white".
  auto red = MakeX("Campaign", Set("tlp", std::string("red")));
  EXPECT_EQ(std::get<std::string>(red->GetField(3)), "red");
}

}  // namespace
}  // namespace nq::data
