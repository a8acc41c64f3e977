// The commands library_known and library_analysis.

#include "library/known.h"
#include "library/registry.h"
#include "support.h"

namespace lorvane::library::testing {
namespace {

// Helpers on top of LibraryTest. store_analysis writes the analysis row with raw SQL rather than
// through save_analysis, so a test can plant data that is not valid JSON.
class Known : public LibraryTest {
 protected:
  void store_analysis(const std::string& id, const std::string& data) {
    // The values are positional, and the last two fill the remaining columns with fixed numbers.
    // OR REPLACE lets a test overwrite the row of an id it already stored.
    ASSERT_TRUE(library->lock()->execute("INSERT OR REPLACE INTO analysis VALUES (?1, ?2, 2, 1)", {id, data}).ok());
  }
};

TEST_F(Known, EmptyTablesAnswerTwoEmptyLists) {
  auto answer = library::answer(library_known(*library));
  ASSERT_TRUE(answer.is_ok()) << answer.error();
  // Even with no rows, both keys are present with empty arrays, in the order stems then analysed.
  EXPECT_EQ(answer.value().dump(), R"({"stems":[],"analysed":[]})");
}

// A stems id counts while its directory exists (a link to one included); rows
// whose directory is gone stay in the table.
TEST_F(Known, StemsWhoseDirectoryExistsAndEveryAnalysedId) {
  // The four stems rows cover a directory that exists, one never created, a link to a directory,
  // and a regular file. Only "here" and "link" are expected to count.
  fs::create_directories(dir / "here");
  fs::create_directories(dir / "target");
  fs::create_directory_symlink(dir / "target", dir / "link");
  write_file(dir / "file", "x");
  remember_stems(app, "here", dir / "here");
  remember_stems(app, "gone", dir / "gone");
  remember_stems(app, "link", dir / "link");
  remember_stems(app, "file", dir / "file");
  save_analysis(app, "a1", Json::object(), 2);
  save_analysis(app, "here", Json::object(), 2);
  // Drops the events raised by remember_stems and save_analysis, so the final check sees only what
  // library_known itself announces.
  test_app.frontend->clear();

  auto answer = library::answer(library_known(*library));
  ASSERT_TRUE(answer.is_ok()) << answer.error();
  auto stems = answer.value()["stems"].get<std::vector<std::string>>();
  auto analysed = answer.value()["analysed"].get<std::vector<std::string>>();
  // The answer does not promise an order, so both lists are sorted before they are compared.
  std::sort(stems.begin(), stems.end());
  std::sort(analysed.begin(), analysed.end());
  EXPECT_EQ(stems, (std::vector<std::string>{"here", "link"}));
  EXPECT_EQ(analysed, (std::vector<std::string>{"a1", "here"}));
  // All four rows remain, including "gone" and "file": answering never prunes the table.
  EXPECT_EQ(*library->lock()->query_integer("SELECT count(*) FROM stems"), 4);
  EXPECT_TRUE(test_app.frontend->events().empty());  // reading announces nothing
}

TEST_F(Known, AnalysisOfTheAskedIds) {
  // The keys are out of order at every level, so the expected answers show that library_analysis
  // returns them sorted throughout.
  store_analysis("one", R"({"b": 1, "a": {"d": [{"y": 1, "x": 2}], "c": 3}})");
  store_analysis("broken", R"({"b": )");
  struct Case {
    std::vector<std::string> ids;
    std::string want;
  };
  // The cases cover an empty request, an unknown id that is skipped, a repeated id that appears
  // once, and a row whose JSON is cut short, which is left out rather than failing the answer.
  const std::vector<Case> cases{
      {{}, "{}"},
      {{"one", "never"}, R"({"one":{"a":{"c":3,"d":[{"x":2,"y":1}]},"b":1}})"},
      {{"one", "one"}, R"({"one":{"a":{"c":3,"d":[{"x":2,"y":1}]},"b":1}})"},
      {{"broken", "never"}, "{}"},
  };
  for (const auto& c : cases) {
    auto answer = library::answer(library_analysis(*library, c.ids));
    ASSERT_TRUE(answer.is_ok()) << answer.error();
    EXPECT_EQ(answer.value().dump(), c.want);
  }
}

TEST_F(Known, DatabaseFailuresAnswerSqliteTexts) {
  store_analysis("one", "{}");
  // Stored as a blob, the data can no longer be read as text. Unlike broken JSON, this fails the
  // whole answer with a non-empty message.
  ASSERT_TRUE(library->lock()->execute("UPDATE analysis SET data = x'7b7d'").ok());
  auto unreadable = library::answer(library_analysis(*library, {"one"}));
  ASSERT_FALSE(unreadable.is_ok());
  EXPECT_FALSE(unreadable.error().empty());

  ASSERT_TRUE(library->lock()->execute("DROP TABLE analysis").ok());
  // With the table gone, both commands answer SQLite's own message word for word.
  for (const auto& answer : {library::answer(library_known(*library)), library::answer(library_analysis(*library, {"one"}))}) {
    ASSERT_FALSE(answer.is_ok());
    EXPECT_EQ(answer.error(), "no such table: analysis");
  }
  // No ids: nothing to look up, nothing to fail.
  EXPECT_TRUE(library::answer(library_analysis(*library, {})).is_ok());
}

}  // namespace
}  // namespace lorvane::library::testing
