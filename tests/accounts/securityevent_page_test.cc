// The tenant log's page written straight from the statement's rows against
// the same rows read into records, for every form a stored row takes.
#include "accounts/security_events/securityevent.h"
#include "data/data_fixture.h"
#include "data/gen/security_event.h"
#include "data/gen/tenant.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nq::accounts::testing {
namespace {

namespace se = securityevent;

class SecurityLogPageTest : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = Must(client_.Tenant().Create().SetName("mine").Save(ctx_));
    other_ = Must(client_.Tenant().Create().SetName("other").Save(ctx_));
  }

  std::shared_ptr<data::SecurityEvent> Add(Time at, const std::string& text = "x", bool optional = true,
                                           const std::shared_ptr<data::Tenant>& t = nullptr) {
    auto c = client_.SecurityEvent().Create();
    c.SetEventType("login_failure").SetSeverity("warn").SetOutcome(text).SetActorIP("::1")
        .SetRequestPath("/p").SetRequestMethod("GET").SetCreatedAt(at).SetTenantID((t ? t : tenant_)->ID);
    if (optional) c.SetActorEmail(text).SetUserAgent(text).SetRequestID(text).SetDetails(text);
    return Must(c.Save(ctx_));
  }

  // The page as the records read the rows (or both failing alike), and its total.
  void ExpectPageIsTheRecords(int limit = 500) {
    se::Filter f;
    f.TenantID = tenant_->ID;
    f.Page = 1;
    f.PageSize = limit;
    std::string got;
    auto total = se::AppendPage(client_, ctx_, f, got);
    auto rows = client_.SecurityEvent().Query()
                    .Where(data::securityevent::Tenant.HasWith({data::tenant::ID(tenant_->ID)}))
                    .Order(data::securityevent::CreatedAt.Desc()).Limit(limit).All(ctx_);
    ASSERT_EQ(total.ok(), rows.ok()) << (total.ok() ? rows.error().Message() : total.error().Message());
    if (!rows.ok()) return;
    std::string want;
    for (const auto& r : *rows) {
      if (!want.empty()) want.push_back(',');
      se::AppendEvent(want, *r);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(*total, Must(client_.SecurityEvent().Query()
                               .Where(data::securityevent::Tenant.HasWith({data::tenant::ID(tenant_->ID)}))
                               .Count(ctx_)));
  }

  std::shared_ptr<data::Tenant> tenant_, other_;
};

TEST_P(SecurityLogPageTest, RowsWrittenByTheLibraryReadAsTheirRecords) {
  const char kOdd[] = "q\"b\\s/\x01\x1f\x7f\b\f\n\r\t nul\0end \xff\xfe \xc3 caf\xc3\xa9 \xed\xa0\x80";
  // PostgreSQL keeps neither NUL nor bytes that are not UTF-8.
  const std::string odd = pg() ? std::string("q\"b\\s/\x01\x1f\x7f\b\f\n\r\t caf\xc3\xa9 \xf0\x9f\x98\x80")
                               : std::string(kOdd, sizeof kOdd - 1);
  // Fractions with and without trailing zeros, none, the ends of the range,
  // zones east and west of UTC, leap days and the first and last years.
  const Time times[] = {
      Time::FromUnix(1700000000, 0, 0),          Time::FromUnix(1700000001, 120000000, 2 * 3600),
      Time::FromUnix(1700000002, 1, 0),          Time::FromUnix(1700000003, 999999999, -19800),
      Time::FromUnix(1700000004, 100, 0),        Time::FromUnix(1700000005, 500000000, 0),
      Time::FromUnix(951868799, 123456789, 0),   Time::FromUnix(0, 0, 0),
      Time::FromUnix(-62135596800, 7, 0),        Time::FromUnix(253402300799, 990000000, 0),
  };
  int i = 0;
  for (const Time& t : times) {
    Add(t, i % 2 ? odd : "", i % 3 != 0);
    ++i;
  }
  Add(Time::FromUnix(1700000009), odd, true, other_);  // another tenant's row stays out
  ExpectPageIsTheRecords();
  ExpectPageIsTheRecords(3);  // a full page, counted with its rows
  // Texts set empty rather than left out.
  auto e = Add(Time::FromUnix(1700000010));
  Must(e->Update().SetActorEmail("").SetDetails("").Save(ctx_));
  ExpectPageIsTheRecords();
}

TEST_P(SecurityLogPageTest, TimesAndIdsWrittenByHandReadAsTheirRecords) {
  // Times as other writers store them: no fraction, a space for the T, a
  // zone, short fractions, zeros only, odd dates that are no dates.
  std::vector<std::string> forms = {
      "2023-11-14T22:13:20Z",           "2023-11-14 22:13:21",           "2023-11-14T22:13:22.5+02:00",
      "2023-11-14T22:13:23.000000000Z", "2023-11-14T22:13:24.100000000Z", "2024-02-29T23:59:59.999999999Z",
      "2023-11-14T22:13:25.123456789+00:00", "2023-11-14 22:13:26.000000001Z"};
  if (!pg()) {
    // Text SQLite keeps as it is given; PostgreSQL refuses it or stores a time.
    forms.insert(forms.end(), {"2023-02-29T10:00:00.000000000Z", "2023-11-14T24:00:00.000000000Z",
                               "2023-11-14T22:13:60.000000000Z", "0000-01-01T00:00:00.000000000Z",
                               "2023-11-14T22:13:2x.000000000Z", "2023-11-14T22:13:27.0000000000Z",
                               "2023-11-14t22:13:28.000000000z", "2023-13-01T00:00:00.000000000Z"});
  }
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    auto e = Add(Time::FromUnix(1700000000), "x", false);
    Sql("UPDATE security_events SET created_at = ? WHERE id = ?", {form, e->ID.String()});
    ExpectPageIsTheRecords();
    Sql("DELETE FROM security_events WHERE id = ?", {e->ID.String()});
  }
  if (!pg()) {
    // An id in capitals, and one with braces.
    Add(Time::FromUnix(1700000001));
    Sql("UPDATE security_events SET id = upper(id)");
    Add(Time::FromUnix(1700000002));
    ExpectPageIsTheRecords();
    auto e = Add(Time::FromUnix(1700000003));
    Sql("UPDATE security_events SET id = ? WHERE id = ?", {"{" + e->ID.String() + "}", e->ID.String()});
    ExpectPageIsTheRecords();
  }
}

NQ_DATA_BACKENDS(SecurityLogPageTest);

}  // namespace
}  // namespace nq::accounts::testing
