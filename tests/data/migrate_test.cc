// The additive migration against real databases: what a fresh database holds
// after it, what a second run plans, and how it extends an older schema.
#include "../pg_required.h"
#include "data/migrate/kept_state.h"
#include "data/migrate/migrate.h"
#include "data_fixture.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <map>
#include <set>

namespace nq::data {
namespace {

using testing::PgDsn;

// An empty database per test: SQLite in memory, PostgreSQL in a schema of its own.
class DataMigrate : public ::testing::TestWithParam<std::string> {
 protected:
  // SQLite needs a single private connection. PostgreSQL gets two: admin_ makes the schema and
  // later drops it, while drv_ is the one the tests migrate and read through.
  void SetUp() override {
    if (GetParam() == "sqlite") {
      drv_ = driver::Open("sqlite3", ":memory:").value();
      return;
    }
    // If set-up ends here, both driver pointers are still null, so TearDown checks each before
    // using it.
    if (!PgDsn()) NQ_SKIP_WITHOUT_PG();
    admin_ = driver::Open("postgres", PgDsn()).value();
    // The name is joined unquoted into CREATE SCHEMA, the connection string and DROP SCHEMA, so it
    // has to remain a plain identifier.
    schema_ = "m_" + testing::UniqueName();
    admin_->Exec(ctx_, "CREATE SCHEMA " + schema_, {}).value();
    // The search path travels in the connection options, so it holds for each session opened with
    // this string; a SET statement would cover one session alone. It makes unqualified table names
    // land in the test's schema, and current_schema() in the catalog queries below names it too.
    drv_ = driver::Open("postgres", std::string(PgDsn()) + " options='-c search_path=" + schema_ + "'").value();
  }

  void TearDown() override {
    // The tests' connection closes before the schema goes, as a session that still held locks on
    // its tables would make DROP SCHEMA wait. Results are discarded, so a failed clean-up does not
    // fail the test.
    if (drv_) (void)drv_->Close();
    if (admin_) {
      (void)admin_->Exec(ctx_, "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE", {});
      (void)admin_->Close();
    }
  }

  bool pg() const { return GetParam() == "postgres"; }
  migrate::Schema Schema() const { return migrate::Schema(drv_); }
  // Takes the table list as an argument, so a test can first build an older schema from a reduced
  // list and then run Schema().Create over the same database.
  Error Migrate(const std::vector<TableDesc>& tables) { return migrate::Create(ctx_, Schema(), tables); }
  std::vector<std::string> PlanOf(const std::vector<TableDesc>& tables) {
    return migrate::Plan(ctx_, *drv_, tables).value();
  }
  // Test statements are written once with ? placeholders. PostgreSQL numbers its parameters
  // instead, so for it the text passes through Finalize first; SQLite takes it as it stands.
  driver::ResultSet Sql(const std::string& q, const driver::Args& args = {}) {
    return drv_->Query(ctx_, pg() ? sql::Finalize(driver::Dialect::Postgres, q) : q, args).value();
  }
  // Hands back the Result unopened, because some tests expect the database to refuse the row.
  // Callers that need the write to succeed add .value().
  Result<driver::ExecResult> Write(const std::string& q, const driver::Args& args) {
    return drv_->Exec(ctx_, pg() ? sql::Finalize(driver::Dialect::Postgres, q) : q, args);
  }
  // For statements without arguments: the text goes to the driver without Finalize, so a ?
  // placeholder would not work here on PostgreSQL.
  void Exec(const std::string& q) { drv_->Exec(ctx_, q, {}).value(); }

  // Brings the cell kinds of both drivers to one text form, so 7 gives "7" and a boolean gives
  // "true" or "false". NULL and the kinds not listed give an empty string, so use Null() where
  // NULL must be told from empty text.
  static std::string Text(const driver::Cell& c) {
    if (auto* s = std::get_if<std::string>(&c)) return *s;
    if (auto* i = std::get_if<int64_t>(&c)) return std::to_string(*i);
    if (auto* b = std::get_if<bool>(&c)) return *b ? "true" : "false";
    return "";
  }
  static bool Null(const driver::Cell& c) { return std::holds_alternative<std::monostate>(c); }

  std::set<std::string> TableNames() {
    // Views are left out by the table type on either side, and SQLite's internal tables by their
    // reserved name prefix.
    auto rs = pg() ? Sql("SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
                         "AND table_type = 'BASE TABLE'")
                   : Sql("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    std::set<std::string> out;
    for (const auto& r : rs.rows) out.insert(Text(r[0]));
    return out;
  }

  struct LiveColumn {
    std::string name;
    bool nullable;
    std::optional<std::string> default_text;  // the literal, without quotes or cast
    std::string type;
  };
  // The cast is cut off first, since only then is the closing quote the last character:
  // 'white'::character varying becomes 'white' in quotes, then the bare word white. A default
  // without quotes, such as 3 or false, passes through unchanged.
  static std::string Unquote(std::string s) {
    if (auto p = s.find("::"); p != std::string::npos) s.resize(p);
    if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') s = s.substr(1, s.size() - 2);
    return s;
  }
  std::vector<LiveColumn> Columns(const std::string& table) {
    // Both queries return the same four positions (name, nullability, default, type) in
    // declaration order, so the loop below can read either database. "notnull" is quoted because
    // SQLite also knows it as an operator.
    auto rs = pg() ? Sql("SELECT column_name, is_nullable, column_default, data_type FROM information_schema.columns "
                         "WHERE table_schema = current_schema() AND table_name = ? ORDER BY ordinal_position",
                         {table})
                   : Sql("SELECT name, \"notnull\", dflt_value, type FROM pragma_table_info(?) ORDER BY cid", {table});
    std::vector<LiveColumn> out;
    for (const auto& r : rs.rows) {
      std::string type = Text(r[3]);
      // Types are compared as lower-case text. The lambda takes unsigned char because tolower is
      // undefined for negative char values.
      std::transform(type.begin(), type.end(), type.begin(), [](unsigned char ch) { return std::tolower(ch); });
      // The two catalogs answer opposite questions: PostgreSQL says YES when NULL is allowed,
      // SQLite says 1 when it is forbidden. Hence "YES" on one side and "0" on the other both mean
      // nullable.
      LiveColumn c{Text(r[0]), pg() ? Text(r[1]) == "YES" : Text(r[1]) == "0", std::nullopt, type};
      // A column without a default keeps nullopt, which stays distinct from a default that is the
      // empty string.
      if (!Null(r[2])) c.default_text = Unquote(Text(r[2]));
      out.push_back(std::move(c));
    }
    return out;
  }

  struct LiveFk {
    std::string name, column, ref_table, ref_column, on_delete, on_update;
  };
  // Foreign keys per table. PostgreSQL names them in its catalog; SQLite only
  // in the table's SQL, so the names come from there and the rest from the pragma.
  std::map<std::string, std::vector<LiveFk>> ForeignKeys() {
    std::map<std::string, std::vector<LiveFk>> out;
    if (pg()) {
      // Only single-column keys are selected, which is why reading the first element of conkey and
      // confkey is enough to name both columns.
      auto rs = Sql(
          "SELECT c.relname, k.conname, a.attname, r.relname, ra.attname, k.confdeltype, k.confupdtype "
          "FROM pg_constraint k JOIN pg_class c ON c.oid = k.conrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
          "JOIN pg_class r ON r.oid = k.confrelid "
          "JOIN pg_attribute a ON a.attrelid = k.conrelid AND a.attnum = k.conkey[1] "
          "JOIN pg_attribute ra ON ra.attrelid = k.confrelid AND ra.attnum = k.confkey[1] "
          "WHERE k.contype = 'f' AND n.nspname = current_schema() AND array_length(k.conkey, 1) = 1");
      auto action = [](const std::string& a) {
        // The catalog stores an action as one letter. A letter not handled here is kept in the
        // text, as in "other r", so a failed comparison shows what was found.
        return a == "n" ? "SET NULL" : a == "c" ? "CASCADE" : a == "a" ? "NO ACTION" : "other " + a;
      };
      for (const auto& r : rs.rows) {
        out[Text(r[0])].push_back({Text(r[1]), Text(r[2]), Text(r[3]), Text(r[4]), action(Text(r[5])),
                                   action(Text(r[6]))});
      }
      return out;
    }
    // Matches a key declared as a table constraint, where the constraint name comes before the
    // column.
    static const RE2 inline_fk(R"re(CONSTRAINT "([^"]+)" FOREIGN KEY \("([^"]+)"\))re");
    // Matches a key declared on the column itself, the form a column added by ALTER TABLE has to
    // use. Here the column comes first, so the captures are in the opposite order to inline_fk and
    // the call below passes &col before &name. The pattern expects a one-word lower-case type and
    // a default without spaces.
    static const RE2 column_fk(R"re("([^"]+)" [a-z]+(?: NOT NULL)?(?: DEFAULT \S+)? CONSTRAINT "([^"]+)" REFERENCES)re");
    for (const auto& t : TableNames()) {
      // The text needs a variable of its own: the StringPiece below is only a view into it, and it
      // is scanned twice, once per pattern, from the start each time.
      auto sqltext = Text(Sql("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {t}).rows[0][0]);
      std::map<std::string, std::string> names;  // column -> constraint
      re2::StringPiece in(sqltext);
      std::string name, col;
      while (RE2::FindAndConsume(&in, inline_fk, &name, &col)) names[col] = name;
      in = re2::StringPiece(sqltext);
      while (RE2::FindAndConsume(&in, column_fk, &col, &name)) names[col] = name;
      auto rs = Sql("SELECT \"from\", \"table\", \"to\", on_delete, on_update FROM pragma_foreign_key_list(?)", {t});
      for (const auto& r : rs.rows) {
        // A column that neither pattern matched gets an empty name from the map, which then fails
        // the comparison with the expected symbol.
        out[t].push_back({names[Text(r[0])], Text(r[0]), Text(r[1]), Text(r[2]), Text(r[3]), Text(r[4])});
      }
    }
    return out;
  }

  // Indexes that are neither the primary key nor a unique constraint of a column.
  std::map<std::string, IndexDesc> NamedIndexes() {
    std::map<std::string, IndexDesc> out;
    if (pg()) {
      // Each index yields one row per column. WITH ORDINALITY numbers the entries of indkey, and
      // ordering by that number keeps the columns in index order, which matters because the tests
      // compare the column lists as sequences.
      auto rs = Sql(
          "SELECT ic.relname, ix.indisunique, a.attname FROM pg_index ix "
          "JOIN pg_class ic ON ic.oid = ix.indexrelid JOIN pg_class tc ON tc.oid = ix.indrelid "
          "JOIN pg_namespace n ON n.oid = tc.relnamespace "
          "CROSS JOIN LATERAL unnest(ix.indkey) WITH ORDINALITY AS k(attnum, ord) "
          "JOIN pg_attribute a ON a.attrelid = tc.oid AND a.attnum = k.attnum "
          "WHERE n.nspname = current_schema() AND NOT ix.indisprimary "
          "AND NOT EXISTS (SELECT 1 FROM pg_constraint c WHERE c.conindid = ix.indexrelid) "
          "ORDER BY ic.relname, k.ord");
      for (const auto& r : rs.rows) {
        // The first row of an index creates its entry and later rows find it again and append, so
        // an index on (a, b) arrives as two rows and ends as one IndexDesc with two columns.
        auto& ix = out[Text(r[0])];
        ix.name = Text(r[0]);
        ix.unique = Text(r[1]) == "true";
        ix.columns.push_back(Text(r[2]));
      }
      return out;
    }
    for (const auto& t : TableNames()) {
      // Origin c marks indexes made by CREATE INDEX; those SQLite makes itself for UNIQUE and
      // PRIMARY KEY have the origins u and pk and are left out.
      auto rs = Sql("SELECT name, \"unique\" FROM pragma_index_list(?) WHERE origin = 'c'", {t});
      for (const auto& r : rs.rows) {
        IndexDesc ix{Text(r[0]), Text(r[1]) == "1", {}};
        for (const auto& c : Sql("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {ix.name}).rows) {
          ix.columns.push_back(Text(c[0]));
        }
        out[ix.name] = ix;
      }
    }
    return out;
  }

  // Writes a declared default in the form that Text and Unquote give the live one, so the two
  // compare as strings. A kind not handled gives "?", which shows up as a mismatch instead of
  // passing unnoticed.
  static std::string Expected(const Value& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
    if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    if (auto* x = std::get_if<double>(&v)) return fmt::format("{}", *x);
    return "?";
  }

  // The registry with some parts left out, as an older program declared it.
  static std::vector<TableDesc> Without(const std::map<std::string, std::set<std::string>>& drop) {
    // This is a copy, so erasing from it leaves the registry that the later full migration uses
    // untouched.
    std::vector<TableDesc> out = Tables();
    for (auto& t : out) {
      auto it = drop.find(t.name);
      if (it == drop.end()) continue;
      // One set of names serves three purposes: column names, the columns of foreign keys, and
      // index names. Dropping campaign_tenant therefore removes the column together with its key,
      // but an index over a dropped column goes only if its own name is listed too.
      const auto& names = it->second;
      std::erase_if(t.columns, [&](const ColumnDesc& c) { return names.count(c.name) > 0; });
      std::erase_if(t.foreign_keys, [&](const ForeignKeyDesc& f) { return names.count(f.column) > 0; });
      std::erase_if(t.indexes, [&](const IndexDesc& ix) { return names.count(ix.name) > 0; });
    }
    return out;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<driver::Driver> drv_;

 private:
  std::shared_ptr<driver::Driver> admin_;
  std::string schema_;
};
NQ_DATA_BACKENDS(DataMigrate);

TEST_P(DataMigrate, FreshDatabaseHoldsTheRegistry) {
  // Comparing the message with an empty string, rather than testing the Error, makes a failure
  // print the database's own text.
  ASSERT_EQ(Schema().Create(ctx_).Message(), "");
  const auto& reg = Tables();
  // The totals in this test are fixed numbers on purpose of comparison with the registry: adding a
  // table, key or index means changing them here and in the plan and second-run tests below.
  ASSERT_EQ(reg.size(), 82u);
  std::set<std::string> want;
  for (const auto& t : reg) want.insert(t.name);
  // And the tables of the kept counts (PostgreSQL: the node counts alone).
  if (pg()) {
    want.insert(migrate::kNodeCountsTable);
  } else {
    for (const auto& k : migrate::KeptTables()) want.insert(k.name);
  }
  EXPECT_EQ(TableNames(), want);

  auto fks = ForeignKeys();
  auto indexes = NamedIndexes();
  std::map<std::string, int> actions;
  size_t n_fk = 0, n_ix = 0;
  for (const auto& t : reg) {
    SCOPED_TRACE(t.name);
    auto cols = Columns(t.name);
    // Has to stop the test on a mismatch, because the loop indexes both lists by the same
    // position. That also makes column order part of what is checked.
    ASSERT_EQ(cols.size(), t.columns.size());
    for (size_t i = 0; i < cols.size(); ++i) {
      const ColumnDesc& c = t.columns[i];
      EXPECT_EQ(cols[i].name, c.name);
      EXPECT_EQ(cols[i].nullable, c.nullable) << c.name;
      EXPECT_EQ(cols[i].type, migrate::ColumnType(pg() ? driver::Dialect::Postgres : driver::Dialect::SQLite, c));
      if (c.has_default) {
        EXPECT_EQ(cols[i].default_text.value_or("<none>"), Expected(c.default_value)) << c.name;
      } else {
        EXPECT_FALSE(cols[i].default_text) << c.name << " has the default " << *cols[i].default_text;
      }
    }
    // Indexing the map gives an empty list for a table without foreign keys, so the size check
    // covers those tables as well.
    const auto& live = fks[t.name];
    ASSERT_EQ(live.size(), t.foreign_keys.size());
    for (const auto& fk : t.foreign_keys) {
      // Keys are paired by column, since the catalogs promise no order. The equal sizes checked
      // above mean an additional live key cannot go unnoticed.
      auto it = std::find_if(live.begin(), live.end(), [&](const LiveFk& l) { return l.column == fk.column; });
      ASSERT_NE(it, live.end()) << fk.symbol;
      EXPECT_EQ(it->name, fk.symbol);
      EXPECT_EQ(it->ref_table, fk.ref_table);
      EXPECT_EQ(it->ref_column, "id");
      EXPECT_EQ(it->on_update, "NO ACTION") << fk.symbol;
      const char* act = fk.on_delete == OnDelete::SetNull ? "SET NULL"
                        : fk.on_delete == OnDelete::Cascade ? "CASCADE" : "NO ACTION";
      EXPECT_EQ(it->on_delete, act) << fk.symbol;
      ++actions[it->on_delete];
      ++n_fk;
    }
    for (const auto& ix : t.indexes) {
      auto it = indexes.find(ix.name);
      ASSERT_NE(it, indexes.end()) << ix.name;
      EXPECT_EQ(it->second.unique, ix.unique) << ix.name;
      EXPECT_EQ(it->second.columns, ix.columns) << ix.name;
      ++n_ix;
    }
  }
  EXPECT_EQ(n_fk, 145u);
  // The three actions add up to the total: 99 + 34 + 12 = 145.
  EXPECT_EQ(actions, (std::map<std::string, int>{{"SET NULL", 99}, {"NO ACTION", 34}, {"CASCADE", 12}}));
  EXPECT_EQ(n_ix, 61u);
  // Nothing beyond the registry's and our own for the graph (its node list's orders among them), the security log, consortium activity, the
  // inventory's two look-ups, the insights' two partial unique indexes and the ledger's two by
  // reference (named "nq_...").
  size_t own = 0;
  // rfind with position 0 can match only at the start, so this counts names with the prefix and
  // not those that merely contain it.
  for (const auto& [name, _] : indexes) own += name.rfind("nq_", 0) == 0;
  EXPECT_EQ(own, 24u);
  // PostgreSQL's kept node counts have one index of their own.
  EXPECT_EQ(indexes.size(), 61u + own + (pg() ? 1u : 0u));
}

// These tables refer to each other, or to themselves, so no creation order has every referenced
// table in place first. PostgreSQL refuses a key to a missing table, which is why its keys come as
// separate statements after the tables.
TEST_P(DataMigrate, CyclesAreClosed) {
  ASSERT_EQ(Schema().Create(ctx_).Message(), "");
  auto fks = ForeignKeys();
  struct Case {
    const char *table, *name, *ref;
  };
  for (const Case& c : {Case{"users", "users_user_groups_members", "user_groups"},
                        Case{"user_groups", "user_groups_users_admin", "users"},
                        Case{"graph_schemas", "graph_schemas_graph_schema_versions_active_version", "graph_schema_versions"},
                        Case{"graph_schema_versions", "graph_schema_versions_graph_schemas_versions", "graph_schemas"},
                        Case{"graph_signatures", "graph_signatures_graph_signatures_next_versions", "graph_signatures"}}) {
    const auto& live = fks[c.table];
    auto it = std::find_if(live.begin(), live.end(), [&](const LiveFk& l) { return l.name == c.name; });
    ASSERT_NE(it, live.end()) << c.name;
    EXPECT_EQ(it->ref_table, c.ref);
    EXPECT_EQ(it->on_delete, "SET NULL");
  }
}

// An empty plan proves that what the migration reads back from the database equals what it
// declares. If a type or default were read in another form than it was written, the same change
// would be planned on each run.
TEST_P(DataMigrate, SecondRunPlansNothing) {
  ASSERT_EQ(Schema().Create(ctx_).Message(), "");
  EXPECT_EQ(PlanOf(Tables()), std::vector<std::string>{});
  std::string out;
  ASSERT_FALSE(Schema().WriteTo(ctx_, out));
  EXPECT_EQ(out, "");
  ASSERT_EQ(Schema().Create(ctx_).Message(), "");
  // Creating again must not add tables either: 83 on PostgreSQL is the 82 of the registry plus the
  // node counts table.
  EXPECT_EQ(TableNames().size(), pg() ? 83u : 82u + migrate::KeptTables().size());
}

TEST_P(DataMigrate, WriteToPrintsTheStatementsAndOnlyReads) {
  std::string out;
  ASSERT_FALSE(Schema().WriteTo(ctx_, out));
  EXPECT_EQ(TableNames(), std::set<std::string>{});
  // The database is still empty at this point, so the plan made now must match the text written
  // before, statement by statement.
  auto plan = PlanOf(Tables());
  std::string joined;
  for (const auto& s : plan) joined += s + ";\n";
  EXPECT_EQ(out, joined);
  EXPECT_EQ(out.rfind("CREATE TABLE \"accounts\" (", 0), 0u);
  // 82 tables, 61 indexes of the registry and 24 of our own;
  // PostgreSQL adds its case-folding function, the 145 foreign keys and then
  // its kept node counts, made and counted;
  // SQLite the kept counts: 3 tables, 6 triggers and 2 recounts of 2 statements.
  const auto& kept = migrate::PostgresKeptState();
  // For SQLite this comes to 180 statements. For PostgreSQL the fixed part is 313, and the lengths
  // of the two kept-count lists are added to it.
  EXPECT_EQ(plan.size(), pg() ? 82u + 61u + 24u + 1u + 145u + kept.make.size() + kept.recount.size()
                              : 82u + 61u + 24u + 3u + 6u + 4u);
  if (pg()) {
    // Stepping back over the kept-count statements and one more reaches the last statement before
    // them. It must add a constraint, which shows that the foreign keys come after the tables and
    // before the counts.
    EXPECT_NE(plan[plan.size() - kept.make.size() - kept.recount.size() - 1].find("ADD CONSTRAINT"),
              std::string::npos);
    EXPECT_EQ(plan.back(), kept.recount.back());
  }
  EXPECT_NE(out.find("CREATE INDEX \"graphnode_type_name_graph_node_org\" ON \"graph_nodes\" (\"type_name\", "
                     "\"graph_node_org\")"),
            std::string::npos);
}

// The migration only adds what is missing, so a column or table it does not know must cause no
// statement and keep its data.
TEST_P(DataMigrate, ExtraColumnAndExtraTableSurvive) {
  ASSERT_EQ(Schema().Create(ctx_).Message(), "");
  Exec("ALTER TABLE graph_nodes ADD COLUMN legacy_score integer");
  Exec("CREATE TABLE legacy_things (x integer)");
  Exec("INSERT INTO legacy_things (x) VALUES (7)");
  EXPECT_EQ(PlanOf(Tables()), std::vector<std::string>{});
  ASSERT_EQ(Schema().Create(ctx_).Message(), "");
  auto cols = Columns("graph_nodes");
  // ALTER TABLE appends the new column, so it is the last one in declaration order.
  EXPECT_EQ(cols.back().name, "legacy_score");
  EXPECT_EQ(Text(Sql("SELECT x FROM legacy_things").rows.at(0).at(0)), "7");
}

// An index of ours that a wider one replaced is dropped where it exists.
TEST_P(DataMigrate, ReplacedIndexesOfAnOlderSchemaAreDropped) {
  ASSERT_EQ(Schema().Create(ctx_).Message(), "");
  Write("CREATE INDEX \"nq_graph_edges_from_type\" ON \"graph_edges\" (\"graph_node_outbound_edges\", \"type_name\")", {})
      .value();
  // The drop is the whole plan, since the first run already created every index the registry and
  // the program want.
  EXPECT_EQ(PlanOf(Tables()), std::vector<std::string>{"DROP INDEX \"nq_graph_edges_from_type\""});
  ASSERT_EQ(Schema().Create(ctx_).Message(), "");
  EXPECT_EQ(PlanOf(Tables()), std::vector<std::string>{});
}

TEST_P(DataMigrate, MissingColumnsKeysAndIndexesAreAdded) {
  // An older schema: accounts without tlp (required, static default) and note
  // (optional), campaigns without their tenant reference, tenants whose name
  // was not unique yet, and graph nodes without one of their indexes.
  auto older = Without({{"accounts", {"tlp", "note"}},
                        {"campaigns", {"campaign_tenant"}},
                        {"graph_nodes", {"graphnode_type_name_graph_node_org"}}});
  // Uniqueness is a flag on the column and not an entry Without can remove, so it is cleared by
  // hand.
  for (auto& t : older)
    for (auto& c : t.columns)
      if (t.name == "tenants" && c.name == "name") c.unique = false;
  ASSERT_EQ(Migrate(older).Message(), "");
  // The row has to exist before the migration: it shows that adding a required column fills old
  // rows from the default, while an optional one leaves them NULL.
  Write("INSERT INTO accounts (id, created_at, updated_at, archived, name, domain) VALUES (?, ?, ?, ?, ?, ?)",
        {Uuid::New().String(), Time::Now(), Time::Now(), false, "acme", "acme.example"})
      .value();

  ASSERT_EQ(Schema().Create(ctx_).Message(), "");
  EXPECT_EQ(Text(Sql("SELECT tlp FROM accounts").rows.at(0).at(0)), "white");
  EXPECT_TRUE(Null(Sql("SELECT note FROM accounts").rows.at(0).at(0)));
  auto acc = Columns("accounts");
  auto tlp = std::find_if(acc.begin(), acc.end(), [](const LiveColumn& c) { return c.name == "tlp"; });
  ASSERT_NE(tlp, acc.end());
  EXPECT_FALSE(tlp->nullable);
  EXPECT_EQ(tlp->default_text.value_or(""), "white");

  // The map is kept in a variable because cfks and the iterator fk refer into it; taken from a
  // temporary, they would dangle.
  auto all_fks = ForeignKeys();
  const auto& cfks = all_fks["campaigns"];
  auto fk = std::find_if(cfks.begin(), cfks.end(), [](const LiveFk& l) { return l.column == "campaign_tenant"; });
  ASSERT_NE(fk, cfks.end());
  EXPECT_EQ(fk->name, "campaigns_tenants_tenant");
  EXPECT_EQ(fk->on_delete, "SET NULL");
  EXPECT_TRUE(NamedIndexes().count("graphnode_type_name_graph_node_org"));

  // The unique key of tenants.name now refuses a duplicate.
  const char* ins = "INSERT INTO tenants (id, created_at, updated_at, archived, name) VALUES (?, ?, ?, ?, 'same')";
  // The two rows differ in id and share the name, so only the unique key on the name can refuse
  // the second.
  Write(ins, {Uuid::New().String(), Time::Now(), Time::Now(), false}).value();
  EXPECT_FALSE(Write(ins, {Uuid::New().String(), Time::Now(), Time::Now(), false}).ok());

  EXPECT_EQ(PlanOf(Tables()), std::vector<std::string>{});
}

TEST_P(DataMigrate, RequiredColumnWithoutStaticDefault) {
  auto older = Without({{"accounts", {"name"}}});
  ASSERT_EQ(Migrate(older).Message(), "");
  Write("INSERT INTO accounts (id, created_at, updated_at, archived, domain) VALUES (?, ?, ?, ?, ?)",
        {Uuid::New().String(), Time::Now(), Time::Now(), false, "acme.example"})
      .value();
  // Both databases refuse a NOT NULL column without a default on a table with
  // rows (SQLite when it rebuilds the table), and the migration changes nothing.
  Error err = Schema().Create(ctx_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("name"), std::string::npos) << err.Message();
  // The column must still be absent and the row still present, so a failure halfway leaves nothing
  // behind.
  auto cols = Columns("accounts");
  auto name = std::find_if(cols.begin(), cols.end(), [](const LiveColumn& c) { return c.name == "name"; });
  EXPECT_EQ(name, cols.end());
  EXPECT_EQ(Sql("SELECT domain FROM accounts").rows.size(), 1u);

  // With no rows left there is no value to invent, and the very same migration goes through.
  Exec("DELETE FROM accounts");
  ASSERT_EQ(Schema().Create(ctx_).Message(), "");
  cols = Columns("accounts");
  name = std::find_if(cols.begin(), cols.end(), [](const LiveColumn& c) { return c.name == "name"; });
  ASSERT_NE(name, cols.end());
  EXPECT_FALSE(name->nullable);
  EXPECT_EQ(PlanOf(Tables()), std::vector<std::string>{});
}

TEST_P(DataMigrate, OlderTableGetsItsForeignKeysAndColumnRules) {
  // saved_queries as an older program made it: no foreign keys, and kind
  // optional without its default.
  auto older = Tables();
  for (auto& t : older) {
    if (t.name != "saved_queries") continue;
    t.foreign_keys.clear();
    for (auto& c : t.columns) {
      if (c.name == "kind") c.nullable = true, c.has_default = false;
    }
  }
  ASSERT_EQ(Migrate(older).Message(), "");
  // No user has the second id. The tenant row is real, so the owner is the only reference that can
  // fail.
  const std::string tenant = Uuid::New().String(), dangling = Uuid::New().String();
  Write("INSERT INTO tenants (id, created_at, updated_at, archived, name) VALUES (?, ?, ?, ?, 't')",
        {tenant, Time::Now(), Time::Now(), false})
      .value();
  const char* ins =
      "INSERT INTO saved_queries (id, created_at, updated_at, archived, name, query, saved_query_tenant, "
      "saved_query_owner) VALUES (?, ?, ?, ?, ?, 'q', ?, ?)";
  // The owner is passed as a cell so that it can be NULL: an empty driver::Cell satisfies the
  // foreign key, whereas an unknown id does not once the key exists.
  auto row = [&](const std::string& name, const driver::Cell& owner) {
    return Write(ins, {Uuid::New().String(), Time::Now(), Time::Now(), false, name, tenant, owner});
  };
  ASSERT_TRUE(row("kept", driver::Cell{}).ok());
  ASSERT_TRUE(row("dangling", dangling).ok());  // nothing checks the owner yet
  // Existing rows get 3 from the default. SQLite has to rebuild the table to add the keys, so this
  // column, its values and the index on it must be carried across by the migration itself.
  Exec("ALTER TABLE saved_queries ADD COLUMN legacy_rank integer DEFAULT 3");
  Exec("CREATE INDEX legacy_rank_ix ON saved_queries (legacy_rank)");

  // The dangling owner fails the migration, which then changes nothing.
  Error err = Schema().Create(ctx_);
  ASSERT_TRUE(err);
  // The keys are still absent and both rows remain, so neither the constraints nor a half-finished
  // rebuild survived the error.
  EXPECT_TRUE(ForeignKeys()["saved_queries"].empty()) << err.Message();
  EXPECT_EQ(Sql("SELECT name FROM saved_queries").rows.size(), 2u);

  Exec("DELETE FROM saved_queries WHERE name = 'dangling'");
  ASSERT_EQ(Schema().Create(ctx_).Message(), "");
  std::map<std::string, LiveFk> fks;
  auto all_fks = ForeignKeys();
  for (const auto& fk : all_fks["saved_queries"]) fks[fk.column] = fk;
  ASSERT_EQ(fks.size(), 2u);
  EXPECT_EQ(fks["saved_query_owner"].name, "saved_queries_users_owner");
  EXPECT_EQ(fks["saved_query_owner"].on_delete, "SET NULL");
  EXPECT_EQ(fks["saved_query_tenant"].name, "saved_queries_tenants_tenant");
  // The row, its unknown column and index stay; kind took its default.
  auto rs = Sql("SELECT name, kind, legacy_rank FROM saved_queries");
  ASSERT_EQ(rs.rows.size(), 1u);
  EXPECT_EQ(Text(rs.rows[0][0]), "kept");
  EXPECT_EQ(Text(rs.rows[0][1]), "query");
  EXPECT_EQ(Text(rs.rows[0][2]), "3");
  EXPECT_TRUE(NamedIndexes().count("legacy_rank_ix"));
  std::map<std::string, LiveColumn> cols;
  // Keyed by name, because the unknown column and a possible rebuild make positions a poor guide.
  for (auto& c : Columns("saved_queries")) cols.emplace(c.name, c);
  EXPECT_FALSE(cols.at("kind").nullable);
  EXPECT_EQ(cols.at("kind").default_text.value_or(""), "query");
  // The owner is checked now.
  EXPECT_FALSE(row("dangling again", Uuid::New().String()).ok());
  EXPECT_EQ(PlanOf(Tables()), std::vector<std::string>{});
}

TEST_P(DataMigrate, PostgresBringsColumnsInLine) {
  if (!pg()) GTEST_SKIP() << "SQLite cannot alter a column";
  ASSERT_EQ(Schema().Create(ctx_).Message(), "");
  // Each statement here moves one column property away from the registry: nullability and default
  // of tlp, type and default of name, nullability of note.
  Exec("ALTER TABLE accounts ALTER COLUMN tlp DROP NOT NULL");
  Exec("ALTER TABLE accounts ALTER COLUMN tlp SET DEFAULT 'red'");
  Exec("ALTER TABLE accounts ALTER COLUMN name TYPE text");
  Exec("ALTER TABLE accounts ALTER COLUMN name SET DEFAULT 'x'");
  Exec("ALTER TABLE accounts ALTER COLUMN note SET NOT NULL");
  // NULL is given explicitly, so the default 'red' does not apply and the row holds a value that
  // the restored NOT NULL would reject.
  Exec("INSERT INTO accounts (id, created_at, updated_at, tlp, archived, name, domain, note) VALUES "
       "(gen_random_uuid(), now(), now(), NULL, false, 'a', 'a.example', 'n')");
  // Five differences take six statements, because the NULL in tlp must be filled before NOT NULL
  // can be set.
  EXPECT_EQ(PlanOf(Tables()).size(), 6u);
  ASSERT_EQ(Schema().Create(ctx_).Message(), "");
  // The row was filled from the registry's default and not from the 'red' that the live column
  // carried.
  EXPECT_EQ(Text(Sql("SELECT tlp FROM accounts").rows.at(0).at(0)), "white");
  std::map<std::string, LiveColumn> cols;
  for (auto& c : Columns("accounts")) cols.emplace(c.name, c);
  EXPECT_FALSE(cols.at("tlp").nullable);
  EXPECT_EQ(cols.at("tlp").default_text.value_or(""), "white");
  EXPECT_EQ(cols.at("name").type, "character varying");
  EXPECT_FALSE(cols.at("name").default_text);
  EXPECT_TRUE(cols.at("note").nullable);
  // The changed columns must read back as declared, or the next run would alter them again.
  EXPECT_EQ(PlanOf(Tables()), std::vector<std::string>{});
}

}  // namespace
}  // namespace nq::data
