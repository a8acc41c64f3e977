// The SQLite layer: numbered parameters, typed reading and SQLite's texts.

#include "library/sql/sqlite.h"
#include "support.h"

namespace lorvane::library::testing {
namespace {

// Each test gets a new database file in its own temporary directory; t has a UNIQUE text column a
// and an INTEGER column b, and keep is there only so one test can check that it survived.
class Sqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sql::Connection::open(dir / "t.sqlite");
    ASSERT_TRUE(opened.ok()) << opened.error();
    // The connection only exists once open succeeds, so it is moved into an optional here.
    db.emplace(std::move(*opened));
    ASSERT_TRUE(db->execute_batch("CREATE TABLE t (a TEXT UNIQUE, b INTEGER); CREATE TABLE keep (x);").ok());
  }
  TempDir dir;
  // Members are destroyed in reverse order, so db is destroyed before dir.
  std::optional<sql::Connection> db;
};

// Values travel only as parameters: text that looks like SQL stays data.
TEST_F(Sqlite, ParametersAreBoundByNumber) {
  const std::string hostile = "x'); DROP TABLE keep; --";
  // Parameters are bound by their number, not by list position: ?1 is the hostile text and goes
  // into a, ?2 is -7 and goes into b.
  ASSERT_TRUE(db->execute("INSERT INTO t (b, a) VALUES (?2, ?1)", {hostile, std::int64_t{-7}}).ok());
  // An empty optional binds NULL, which the typeof check below reads back as "null".
  ASSERT_TRUE(db->execute("INSERT INTO t (a, b) VALUES (?1, ?2)", {"", std::optional<std::int64_t>()}).ok());
  EXPECT_EQ(*db->query_integer("SELECT b FROM t WHERE a = ?1", {hostile}), -7);
  // query_text yields a result that holds an optional text, hence the two dereferences.
  EXPECT_EQ(**db->query_text("SELECT typeof(a) || '/' || typeof(b) FROM t WHERE a = ?1", {""}), "text/null");
  // keep still exists, so the hostile text was stored as a value and never run.
  EXPECT_TRUE(db->execute("SELECT count(*) FROM keep").ok());
}

TEST_F(Sqlite, ColumnsReadOnlyAsTheirType) {
  // The first a holds bytes that are not UTF-8; '6' is stored as an integer because of the
  // column's INTEGER affinity.
  ASSERT_TRUE(db->execute("INSERT INTO t (a, b) VALUES (CAST(x'61ff' AS TEXT), 5), ('ok', '6'), (NULL, NULL)").ok());
  auto stmt = db->prepare("SELECT a, b FROM t ORDER BY rowid");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->text(0), std::nullopt);  // not UTF-8
  EXPECT_EQ(stmt->integer(1), 5);
  // An integer column read as text gives nullopt instead of being converted.
  EXPECT_EQ(stmt->text(1), std::nullopt);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->text(0), "ok");
  EXPECT_EQ(stmt->integer(1), 6);  // the column's affinity made it an integer
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->text(0), std::nullopt);
  EXPECT_EQ(stmt->integer(1), std::nullopt);
  // step gives false once the rows run out.
  EXPECT_FALSE(*stmt->step());
}

TEST_F(Sqlite, FailuresCarrySqliteTexts) {
  EXPECT_EQ(db->prepare("SELEC 1").error(), "near \"SELEC\": syntax error");
  ASSERT_TRUE(db->execute("INSERT INTO t (a) VALUES (?1)", {"same"}).ok());
  EXPECT_EQ(db->execute("INSERT INTO t (a) VALUES (?1)", {"same"}).error(), "UNIQUE constraint failed: t.a");
  // When no row matches, query_text succeeds with nullopt, while query_integer fails with kNoRows.
  EXPECT_EQ(db->query_text("SELECT a FROM t WHERE a = ?1", {"none"}).ok(), true);
  EXPECT_EQ(*db->query_text("SELECT a FROM t WHERE a = ?1", {"none"}), std::nullopt);
  EXPECT_EQ(db->query_integer("SELECT b FROM t WHERE a = ?1", {"none"}).error(), sql::kNoRows);
  // An integer result is an error for query_text; it is not turned into a string.
  EXPECT_FALSE(db->query_text("SELECT 5").ok());
  // Two parameters for a statement that has only one slot fail with SQLite's range message.
  EXPECT_EQ(db->execute("SELECT ?1", {1, 2}).error(), "column index out of range");
}

}  // namespace
}  // namespace lorvane::library::testing
