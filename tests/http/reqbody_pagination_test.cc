// Strict request bodies and paging, alone and through a running App.
#include "core/pagination.h"
#include "core/reqbody.h"
#include "test_server.h"

namespace nq::http::testing {

// Decoded as a nested object inside Target: its members are matched without case, so "Kind" fills
// kind, and an unknown one such as "colour" is refused just as at the top level.
struct Inner {
  std::string kind;
};
NQ_BODY_FIELDS(Inner, kind)

struct Target {
  // No body here sends "unset", so a decode that leaves the member alone can be told from one that
  // writes it; MissingBodies depends on this.
  std::string name = "unset";
  int count = -1;
  bool flag = false;
  double score = 0;
  // An optional is emptied by a JSON null, whereas null leaves a plain member such as name
  // untouched.
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::map<std::string, int> weights;
  std::optional<Inner> inner;
  // Takes whatever JSON value is sent. Names inside it are not checked against a field list, so
  // {"any":[1,"two"]} passes.
  nlohmann::json extra;
};
NQ_BODY_FIELDS(Target, name, count, flag, score, note, tags, weights, inner, extra)

// A body whose fields carry rules.
struct Signup {
  std::string email;
  std::string plan;
  std::optional<std::string> site;
  // Optional so that an absent value differs from 0: leaving seats out passes, while sending 0
  // breaks Range(1, 50).
  std::optional<int> seats;
  std::optional<Time> until;
  std::optional<Uuid> team;
  std::vector<std::string> tags;
};
// Order matters twice. Fields are checked from top to bottom, and within email Required comes
// before Format, so an empty email reports "email is required" and not a bad address. An Invalid
// text replaces the conversion error of its field: until and team have one, seats does not, so
// "seats":"3" falls back to the general message. On tags, MaxLength counts elements and OneOf
// looks at each element.
NQ_BODY(Signup,
        NQ_FIELD(email, Required("email is required"), Format(Kind::kEmail, "email is not an address"),
                 MaxLength(20, "email is too long"))
        NQ_FIELD(plan, Required("plan is required"), OneOf({{"free", "team"}, "plan must be free or team"}))
        NQ_FIELD(site, Format(Kind::kUrl, "site must be a URL"))
        NQ_FIELD(seats, Range(1, 50, "seats must lie between 1 and 50"))
        NQ_FIELD(until, Invalid("until must be RFC3339"), Future("until must be in the future"))
        NQ_FIELD(team, Invalid("team must be a UUID"))
        NQ_FIELD(tags, MaxLength(2, "at most 2 tags"), OneOf({{"a", "b", "c"}, "unknown tag"})))

namespace {

// The general text reqbody::Message gives for a failure that has no text meant for the caller; the
// detail stays in the error's own Message().
const std::string kInvalid = "invalid request body";
const std::string kColour =
    "unknown field \"colour\" \u2014 this endpoint does not accept it; it would previously have been ignored silently";

TEST(ReqbodyTest, MessagesForBodies) {
  struct Case {
    std::string name, content_type, body;
    std::string message;  // "" = no error
    std::string error;    // full text, when it matters
  } cases[] = {
      {"plain object", "", R"({"name":"a","count":2})", "", ""},
      {"json with charset, odd case", "Application/JSON; charset=utf-8", R"({"name":"a"})", "", ""},
      {"+json media type", "application/vnd.api+json", R"({"name":"a"})", "", ""},
      {"spaces after value", "application/json", "{\"name\":\"a\"}  \r\n\t", "", ""},
      {"member matched without case", "", R"({"NAME":"a"})", "", ""},
      {"null body value", "", "null", "", ""},
      {"unknown field", "", R"({"name":"a","colour":"red"})", kColour, kColour},
      {"unknown nested field", "", R"({"inner":{"kind":"x","colour":1}})", kColour, kColour},
      {"second object", "", R"({"name":"a"}{"name":"b"})", kInvalid,
       "unexpected trailing content after the JSON body"},
      {"stray letter", "", R"({"name":"a"} x)", kInvalid, "unexpected trailing content after the JSON body"},
      {"bad syntax", "", R"({"name":)", kInvalid, ""},
      {"wrong type", "", R"({"count":"3"})", kInvalid, ""},
      {"float into int", "", R"({"count":1.5})", kInvalid, ""},
      {"int overflow", "", R"({"count":99999999999})", kInvalid, ""},
      {"bool from number", "", R"({"flag":1})", kInvalid, ""},
      {"not an object", "", R"([1,2])", kInvalid, ""},
      {"text/plain", "text/plain", R"({"name":"a"})", kInvalid, ""},
  };
  // The cases cover both texts of an error: what the caller is told and, where a full text is
  // given, what the error itself says.
  for (const auto& tc : cases) {
    // A fresh target for each case, so nothing decoded earlier can hide a member that was not
    // filled.
    Target t;
    // The last argument says whether a body is required. An empty content type is decoded as JSON,
    // as most cases here show, but "text/plain" is refused even though its body is valid JSON.
    Error e = reqbody::DecodeBody(tc.content_type, tc.body, t, true);
    if (tc.message.empty()) {
      EXPECT_FALSE(e) << tc.name << ": " << e.Message();
      continue;
    }
    // ASSERT leaves the whole test on failure, so the cases after a wrongly accepted body do not
    // run.
    ASSERT_TRUE(e) << tc.name;
    EXPECT_EQ(reqbody::Message(e), tc.message) << tc.name;
    // An empty error column means the detailed wording is left open, as for syntax and type
    // errors; the caller's text was already compared.
    if (!tc.error.empty()) {
      EXPECT_EQ(e.Message(), tc.error) << tc.name;
    }
  }
  // The quoted name keeps its escapes.
  Error quoted = reqbody::DecodeBody("", R"({"a\"b\n":1})", *std::make_unique<Target>(), true);
  // Must hold before the next line, which dereferences the same lookup.
  ASSERT_NE(quoted.As<reqbody::UnknownFieldError>(), nullptr);
  // Field() is the decoded name, with a real quote and newline, while Message() writes them as
  // escapes again.
  EXPECT_EQ(quoted.As<reqbody::UnknownFieldError>()->Field(), "a\"b\n");
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // sentence is not compared.
  EXPECT_EQ(quoted.Message().rfind(R"(unknown field "a\"b\n" —)", 0), 0u);
  // Found through wrapping too.
  EXPECT_EQ(reqbody::Message(Wrap(quoted, "create: ")), quoted.Message());
}

TEST(ReqbodyTest, FillsMembersAsDeclared) {
  Target t;
  // Filled beforehand so that null has something to clear, and so that the array below must
  // replace "keep" and not be appended to it.
  t.note = "old";
  t.tags = {"keep"};
  ASSERT_FALSE(reqbody::DecodeBody("", R"({"name":"n","count":-4,"flag":true,"score":2,"note":null,
      "tags":["a","b"],"weights":{"x":1},"inner":{"Kind":"k"},"extra":{"any":[1,"two"]}})",
                                   t, true));
  EXPECT_EQ(t.name, "n");
  EXPECT_EQ(t.count, -4);
  EXPECT_TRUE(t.flag);
  // The body sends the integer 2: a whole number is accepted for a double, though 1.5 is refused
  // for an int.
  EXPECT_EQ(t.score, 2.0);
  EXPECT_FALSE(t.note);
  EXPECT_EQ(t.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.weights.at("x"), 1);
  ASSERT_TRUE(t.inner);
  EXPECT_EQ(t.inner->kind, "k");
  EXPECT_EQ(t.extra, nlohmann::json::parse(R"({"any":[1,"two"]})"));
  // null leaves a plain member as it was.
  ASSERT_FALSE(reqbody::DecodeBody("", R"({"name":null})", t, true));
  EXPECT_EQ(t.name, "n");
}

TEST(ReqbodyTest, MissingBodies) {
  // A body of nothing but whitespace counts as missing, the same as an empty one.
  for (std::string body : {"", "   \r\n\t "}) {
    Target t;
    Error e = reqbody::DecodeBody("application/json", body, t, true);
    EXPECT_EQ(e.Message(), "request body is required");
    EXPECT_EQ(reqbody::Message(e), kInvalid);
    // With the body optional the same input is no error, and the target keeps its defaults.
    Target u;
    EXPECT_FALSE(reqbody::DecodeBody("application/json", body, u, false));
    EXPECT_EQ(u.name, "unset");
  }
}

// A limit that is unreadable, zero or negative becomes the default, and the result is then cut to
// the maximum: default 100 with maximum 20 gives 20. With both at 0 the limit is still 50. A
// number must be readable to its end, so "5x" gives the default, while "+3" gives 3. A bad or
// negative offset becomes 0, and a large one such as 999999 is kept.
TEST(PaginationTest, Clamping) {
  struct Case {
    std::string limit, offset;
    int64_t def, max;
    int64_t want_limit, want_offset;
  } cases[] = {
      {"", "", 50, 500, 50, 0},         {"0", "", 50, 500, 50, 0},      {"abc", "", 50, 500, 50, 0},
      {"10000", "", 50, 500, 500, 0},   {"-5", "", 50, 500, 50, 0},     {"20", "-1", 50, 500, 20, 0},
      {"20", "7", 50, 500, 20, 7},      {"+3", "x", 50, 500, 3, 0},     {"5x", "999999", 50, 500, 50, 999999},
      {"", "", 0, 0, 50, 0},            {"", "", 100, 20, 20, 0},       {"30", "", 10, 20, 20, 0},
  };
  for (const auto& tc : cases) {
    auto [limit, offset] = pagination::Clamp(tc.limit, tc.offset, tc.def, tc.max);
    EXPECT_EQ(limit, tc.want_limit) << tc.limit << "/" << tc.def << "/" << tc.max;
    EXPECT_EQ(offset, tc.want_offset) << tc.offset;
  }
}

TEST(PaginationTest, EnvelopeRowsAreNeverNull) {
  nlohmann::json empty = pagination::NewPage<nlohmann::json>({}, 0, 50, 0);
  // nlohmann::json sorts its keys, hence limit first; the ordered_json below keeps the order in
  // which the page writes them.
  EXPECT_EQ(empty.dump(), R"({"limit":50,"offset":0,"rows":[],"total":0})");
  nlohmann::ordered_json ordered = pagination::NewPage<int>({1, 2}, 9, 2, 4);
  // The total is passed in and not counted from the rows: two rows here out of 9.
  EXPECT_EQ(ordered.dump(), R"({"rows":[1,2],"total":9,"limit":2,"offset":4})");
}

TEST(ReqbodyTest, RulesCheckFieldsInDeclarationOrder) {
  struct Case {
    std::string body, error;  // error "" = accepted
  } cases[] = {
      {R"({"email":"a@b.io","plan":"free"})", ""},
      {R"({"email":"a@b.io","plan":"team","site":"https://x.io/p","seats":50,"until":"2999-01-01T00:00:00+02:00",
           "team":"6f1c2b1e-0000-4000-8000-000000000001","tags":["a","c"]})", ""},
      {R"({"email":"a@b.io","plan":"free","until":"","team":"","site":""})", ""},  // empty optional texts pass
      {R"({"plan":"free"})", "email is required"},
      {R"({"email":"a@b","plan":"free"})", "email is not an address"},
      {R"({"email":"ab.io","plan":"free"})", "email is not an address"},
      {R"({"email":"ünïcödé@bbbbbbbbb.io","plan":"free"})", ""},  // 20 characters, more bytes
      {R"({"email":"üünïcödé@bbbbbbbbb.io","plan":"free"})", "email is too long"},
      {R"({"email":"a@b.io","plan":"gold"})", "plan must be free or team"},
      {R"({"email":"a@b.io","plan":"free","site":"javascript:alert"})", "site must be a URL"},
      {R"({"email":"a@b.io","plan":"free","seats":0})", "seats must lie between 1 and 50"},
      {R"({"email":"a@b.io","plan":"free","seats":51})", "seats must lie between 1 and 50"},
      {R"({"email":"a@b.io","plan":"free","until":"2030-01-02"})", "until must be RFC3339"},
      {R"({"email":"a@b.io","plan":"free","until":3})", "until must be RFC3339"},
      {R"({"email":"a@b.io","plan":"free","until":"2001-01-01T00:00:00Z"})", "until must be in the future"},
      {R"({"email":"a@b.io","plan":"free","team":"nope"})", "team must be a UUID"},
      {R"({"email":"a@b.io","plan":"free","tags":["a","b","c"]})", "at most 2 tags"},
      {R"({"email":"a@b.io","plan":"free","tags":["z"]})", "unknown tag"},
      // The first failing field in declaration order wins, whatever the member order.
      {R"({"team":"nope","plan":"gold","email":"a@b.io"})", "plan must be free or team"},
      {R"({"team":"nope","email":""})", "email is required"},
      // Unknown members and wrong types of fields without an Invalid text keep their own errors.
      {R"({"email":"a@b.io","plan":"free","colour":1})", kColour},
      {R"({"email":"a@b.io","plan":"free","seats":"3"})", kInvalid},
  };
  for (const auto& tc : cases) {
    Signup s;
    Error e = reqbody::DecodeBody("application/json", tc.body, s, true);
    if (tc.error.empty()) {
      EXPECT_FALSE(e) << tc.body << ": " << e.Message();
      continue;
    }
    ASSERT_TRUE(e) << tc.body;
    EXPECT_EQ(reqbody::Message(e), tc.error) << tc.body;
    // Holds for broken rules, unknown members and wrong types alike. KindFail answers this kind
    // with status 400.
    EXPECT_EQ(e.Kind(), ErrorKind::kInvalidInput) << tc.body;
  }
  Signup s;
  ASSERT_FALSE(reqbody::DecodeBody("", R"({"email":"a@b.io","plan":"free","until":"2999-01-02T03:04:05.5+02:00"})",
                                   s, true));
  ASSERT_TRUE(s.until);
  // The fraction and the +02:00 offset come back as sent; the time is not rewritten to UTC.
  EXPECT_EQ(s.until->RFC3339(), "2999-01-02T03:04:05.5+02:00");
}

// The content type selects the form decoder, matched without case and with parameters allowed.
// Unlike JSON, a form may carry unknown names: other=ignored is accepted. A broken escape such as
// %zz and a multipart type without a boundary are refused with the general text.
TEST(ReqbodyTest, FormBodiesGoToTheBinder) {
  struct Case {
    std::string content_type, body, error;  // error "" = accepted
  } cases[] = {
      {"application/x-www-form-urlencoded", "email=a%40b.io&plan=free&seats=3&tags=a&tags=b&other=ignored", ""},
      {"Application/X-WWW-Form-Urlencoded; charset=utf-8", "plan=team&email=x%2By%40b.io", ""},
      {"multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\na@b.io\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"plan\"\r\n\r\nfree\r\n--XyZ--\r\n",
       ""},
      {"application/x-www-form-urlencoded", "email=a%40b.io", "plan is required"},  // rules apply to forms too
      {"application/x-www-form-urlencoded", "email=a%40b.io&plan=free&seats=three", kInvalid},
      {"application/x-www-form-urlencoded", "email=%zz", kInvalid},
      {"multipart/form-data", "--x\r\n", kInvalid},  // no boundary
      {"text/plain", "email=a%40b.io&plan=free", kInvalid},
  };
  for (const auto& tc : cases) {
    Signup s;
    Error e = reqbody::DecodeBody(tc.content_type, tc.body, s, true);
    if (tc.error.empty()) {
      EXPECT_FALSE(e) << tc.content_type << " " << tc.body << ": " << e.Message();
      continue;
    }
    ASSERT_TRUE(e) << tc.body;
    EXPECT_EQ(reqbody::Message(e), tc.error) << tc.body;
  }
  Signup s;
  ASSERT_FALSE(reqbody::DecodeBody("application/x-www-form-urlencoded",
                                   "email=x%2By%40b.io&plan=team&seats=3&tags=a&tags=b", s, true));
  // %2B decodes to a plus sign; a bare + in a urlencoded form would stand for a space.
  EXPECT_EQ(s.email, "x+y@b.io");
  // Comparing the optional with 3 also fails when it is empty, so no separate check is needed.
  EXPECT_EQ(s.seats, 3);
  // A repeated key adds one element per occurrence, in the order sent.
  EXPECT_EQ(s.tags, (std::vector<std::string>{"a", "b"}));
}

class BodyRouteTest : public ServerTest {};

TEST_F(BodyRouteTest, HandlersParseBodiesAndPagesFromTheRequest) {
  app().Post("/things", [](Ctx& c) {
    Target t;
    // The handler chooses the status itself and sends reqbody::Message(e), so the detailed error
    // text does not reach the client.
    if (Error e = reqbody::Parse(c, t)) return c.JSONError(400, reqbody::Message(e));
    return c.JSON({{"name", t.name}});
  });
  app().Get("/things", [](Ctx& c) {
    // No bounds are passed, so Parse applies its own maximum, 500 as the last request shows.
    auto [limit, offset] = pagination::Parse(c);
    return c.JSON(pagination::NewPage<int>({}, 0, limit, offset));
  });
  Run();
  EXPECT_EQ(Fetch(port(), "POST", "/things", {{"Content-Type", "application/json"}}, R"({"name":"x"})").body,
            R"({"name":"x"})");
  Reply bad = Fetch(port(), "POST", "/things", {}, R"({"colour":"red"})");
  EXPECT_EQ(bad.status, 400);
  // Built with dump() because kColour contains quotes, which must be escaped in the JSON answer.
  EXPECT_EQ(bad.body, nlohmann::json({{"error", kColour}}).dump());
  // Parse requires a body: this empty POST fails inside as "request body is required", yet the
  // client sees the general text.
  EXPECT_EQ(Fetch(port(), "POST", "/things").body, R"({"error":"invalid request body"})");
  EXPECT_EQ(Get("/things?limit=10000&offset=-1").body, R"({"limit":500,"offset":0,"rows":[],"total":0})");
}

}  // namespace
}  // namespace nq::http::testing
