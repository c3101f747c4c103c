// The reconciler's pass on each database, against a directory that records
// what it is asked to publish and refuses the consortia it is told to.
#include "consortium/reconciler.h"

#include "data/data_fixture.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/tenant.h"

#include <gmock/gmock.h>

#include <set>

namespace nq::consortium {
namespace {

using data::testing::DataTest;
using ::testing::HasSubstr;
using ::testing::Not;

class RecordingDirectory final : public federation::DirectoryPublisher {
 public:
  // The entry is recorded before the refusal is decided, so `published` holds attempts, including
  // those answered with an error. The method is const, which is why the records are mutable.
  Error Publish(const Context&, std::string_view broker, const Entry& e) const override {
    published.push_back(e);
    brokers.insert(std::string(broker));
    if (refuse.count(e.name)) return NewError("broker returned status 500: down");
    return Error();
  }
  Error Unpublish(const Context&, std::string_view, const Uuid&) const override { return Error(); }
  Fetched Fetch(const Context&, std::string_view) const override { return {}; }
  void InvalidateCache() const override {}

  std::set<std::string> refuse;
  mutable std::vector<Entry> published;
  // Being a set, this keeps distinct URLs; comparing it with a single element shows that every
  // publish went to the same broker.
  mutable std::set<std::string> brokers;
};

class Reconciler : public DataTest {
 protected:
  // Slug and description are derived from the name, so a published entry can be checked against
  // its own name without a lookup table.
  Uuid Consortium(const std::string& name, const std::string& visibility) {
    return Must(client_.Consortium()
                    .Create()
                    .SetName(name)
                    .SetSlug(name + "-slug")
                    .SetDescription(name + " d")
                    .SetVisibility(visibility)
                    .Save(ctx_))
        ->ID;
  }
  // A zero Time means "not joined" or "not revoked". Each call creates its own tenant, numbered by
  // the counter, so one consortium can be given several distinct members.
  void Member(const Uuid& consortium, bool joined, bool revoked) {
    const Uuid tenant = Must(client_.Tenant().Create().SetName("t" + std::to_string(++tenants_)).Save(ctx_))->ID;
    Must(client_.ConsortiumMembership()
             .Create()
             .SetJoinedAt(joined ? Time::Now() : Time())
             .SetRevokedAt(revoked ? Time::Now() : Time())
             .SetConsortiumID(consortium)
             .SetTenantID(tenant)
             .Save(ctx_));
  }
  // One pass; what it logged.
  std::string Pass(const std::string& primary, const std::string& public_url) {
    ::testing::internal::CaptureStderr();
    // The pass reports through stderr, so capturing has to start before it and end right after it.
    // The braces fill the argument by position: client, directory, broker, primary tenant, public
    // URL.
    ReconcilePublishedConsortia(ctx_, {&client_, &dir_, "http://broker.test", primary, public_url});
    return ::testing::internal::GetCapturedStderr();
  }

  RecordingDirectory dir_;
  int tenants_ = 0;
  const std::string primary_ = "6f1c2a4e-8b1d-4c5e-9f00-112233445566";
};

TEST_P(Reconciler, AnnouncesPublicConsortiaWithActiveMembers) {
  const Uuid open = Consortium("open", "public");
  // Of the three members of this consortium only this one is both joined and not revoked, hence
  // the count of 1 expected below.
  Member(open, true, false);
  Member(open, true, true);    // revoked
  Member(open, false, false);  // pending
  const Uuid autojoin = Consortium("auto", "public_auto_join");
  Member(autojoin, true, false);
  Member(autojoin, true, false);
  Consortium("closed", "private");
  // One refusal must not stop the pass: the other consortium still has to be published, whichever
  // of the two comes first.
  dir_.refuse = {"open"};

  const std::string log = Pass(primary_, "https://nq.example");
  ASSERT_EQ(dir_.published.size(), 2u);
  // Keyed by name because the order of publishing is not part of what is checked.
  std::map<std::string, int> active;
  for (const auto& e : dir_.published) {
    active[e.name] = e.active_members;
    EXPECT_EQ(e.origin_tenant.String(), primary_);  // whichever tenant owns it
    EXPECT_EQ(e.public_url, "https://nq.example");
    EXPECT_EQ(e.slug, e.name + "-slug");
    EXPECT_EQ(e.description, e.name + " d");
    EXPECT_EQ(e.consortium, e.name == "open" ? open : autojoin);
    EXPECT_EQ(e.visibility, e.name == "open" ? "public" : "public_auto_join");
  }
  EXPECT_EQ(active, (std::map<std::string, int>{{"open", 1}, {"auto", 2}}));
  EXPECT_EQ(dir_.brokers, std::set<std::string>{"http://broker.test"});
  EXPECT_THAT(log, HasSubstr("[!] consortium reconciler: publish open (" + open.String() +
                             ") failed: broker returned status 500: down"));
  // The number covers the rows attempted: the refused one is included, so the line says 2 although
  // one publish failed.
  EXPECT_THAT(log, HasSubstr("[-] consortium reconciler: republished 2 row(s) to http://broker.test"));
}

TEST_P(Reconciler, EndsEarly) {
  struct Case {
    std::string name, primary, public_url;
    bool with_public;
    std::string line;  // empty: the pass ends without a line
  };
  for (const auto& c : std::vector<Case>{
           {"no primary tenant", "", "https://nq.example", true,
            "[-] consortium reconciler: no primary tenant; skipping"},
           {"primary tenant not a UUID", "tenant-1", "https://nq.example", true,
            "[!] consortium reconciler: primary tenant id \"tenant-1\": "},
           {"no public consortium", primary_, "https://nq.example", false, ""},
           {"no public URL", primary_, "", true, "[-] consortium reconciler: no public URL configured; skipping"},
       }) {
    SCOPED_TRACE(c.name);
    // The cases share one database. Without this, a public consortium left by an earlier case
    // would still be there when the "no public consortium" case runs.
    Must(client_.Consortium().Delete().Exec(ctx_));
    // A private row is present in every case, so the third one shows that visibility decides and
    // not merely an empty table.
    Consortium("closed", "private");
    if (c.with_public) Consortium("open", "public");
    dir_.published.clear();
    const std::string log = Pass(c.primary, c.public_url);
    EXPECT_TRUE(dir_.published.empty());
    EXPECT_THAT(log, Not(HasSubstr("republished")));
    if (c.line.empty()) {
      EXPECT_THAT(log, Not(HasSubstr("consortium reconciler")));
    } else {
      // A substring match, so for the malformed id the line is pinned up to the colon and the
      // parser's own wording after it is left open.
      EXPECT_THAT(log, HasSubstr(c.line));
    }
  }
}

// Tests written with TEST_P run only once their suite is instantiated, which happens here.
NQ_DATA_BACKENDS(Reconciler);

}  // namespace
}  // namespace nq::consortium
