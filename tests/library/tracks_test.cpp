// Track listing and search.

#include "library/tracks.h"
#include "support.h"

namespace lorvane::library::testing {
namespace {

class Tracks : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    auto db = library->lock();
    db->execute("INSERT INTO folders (id, path, name, added_at) VALUES (1, '/one', 'one', 1), (2, '/two', 'two', 1), "
                "(3, ':dropped:', '', 1)");
  }

  void add(std::int64_t folder, const std::string& title, const std::string& artist = "",
           const std::string& album = "", std::optional<std::int64_t> duration = 1000) {
    const std::string id = "local:" + std::to_string(++made_);
    ASSERT_TRUE(library->lock()
                    ->execute("INSERT INTO local_tracks VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, 1)",
                              {id, folder, "/p/" + id, title, artist, album, duration})
                    .ok());
  }

  std::vector<std::string> titles(std::optional<std::int64_t> folder, std::optional<std::string> query) {
    auto answer = library_tracks(*library, folder, query);
    EXPECT_TRUE(answer.is_ok()) << answer.error();
    std::vector<std::string> out;
    for (const auto& t : answer.value()) out.push_back(t["title"]);
    return out;
  }

  int made_ = 0;
};

TEST(LikePattern, EscapesItsOwnSpecialCharacters) {
  struct Case {
    const char* query;
    const char* pattern;
  } cases[] = {{"abc", "%abc%"},       {"  a b \t", "%a b%"}, {"   ", "%%"},      {"50%", "%50\\%%"},
               {"a_b", "%a\\_b%"},     {"AC\\DC", "%AC\\\\DC%"}, {"\\%_", "%\\\\\\%\\_%"},
               {"\xE3\x80\x80x\xC2\xA0", "%x%"}};
  for (const auto& c : cases) EXPECT_EQ(like_pattern(c.query), c.pattern) << c.query;
}

TEST_F(Tracks, AllTracksByArtistThenTitle) {
  add(1, "t2", "ab");
  add(2, "t1", "b");
  add(3, "dropped", "AA");
  add(1, "t1", "ab");
  EXPECT_EQ(titles(std::nullopt, std::nullopt), (std::vector<std::string>{"dropped", "t1", "t2", "t1"}));
  EXPECT_EQ(titles(1, std::nullopt), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(titles(99, std::nullopt).empty());
}

TEST_F(Tracks, SearchMatchesItsTextLiterally) {
  for (const char* title : {"50% off", "500 days", "a_b", "axb", "AC\\DC live", "ACxDC", "ABC", "Abc", "\xC3\x89t\xC3\xA9",
                            "two  spaces", "two spaces"})
    add(1, title);
  add(2, "by artist", "The abc band");
  add(2, "on album", "", "abc");
  struct Case {
    const char* query;
    std::vector<std::string> titles;
  } cases[] = {
      {"50%", {"50% off"}},
      {"a_b", {"a_b"}},
      {"AC\\DC", {"AC\\DC live"}},
      {"abc", {"ABC", "Abc", "on album", "by artist"}},
      {"  abc\t", {"ABC", "Abc", "on album", "by artist"}},
      {"\xC3\xA9", {"\xC3\x89t\xC3\xA9"}},  // é: only the lower-case letter
      {"\xC3\x89t\xC3\x89", {}},
      {"two  spaces", {"two  spaces"}},
      {"%", {"50% off"}},
      {"_", {"a_b"}},
  };
  for (const auto& c : cases) {
    auto got = titles(std::nullopt, c.query);
    auto want = c.titles;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.query;
  }
  EXPECT_EQ(titles(std::nullopt, "   ").size(), 13u);  // blanks: everything
  EXPECT_EQ(titles(2, "abc").size(), 2u);
}

TEST_F(Tracks, AnswersAtMostFiveThousandInOrder) {
  {
    auto db = library->lock();
    ASSERT_TRUE(db->execute_batch("BEGIN").ok());
    for (int i = 0; i < 6000; ++i) {
      char title[16];
      std::snprintf(title, sizeof title, "song %04d", 5999 - i);
      db->execute("INSERT INTO local_tracks VALUES (?1, 1, ?2, ?3, 'same', '', NULL, 1, 1)",
                  {"local:" + std::to_string(i), "/p/" + std::to_string(i), std::string(title)});
    }
    ASSERT_TRUE(db->execute_batch("COMMIT").ok());
  }
  auto got = titles(std::nullopt, "song");
  ASSERT_EQ(got.size(), 5000u);
  EXPECT_EQ(got.front(), "song 0000");
  EXPECT_EQ(got.back(), "song 4999");
}

TEST_F(Tracks, RecordsCarryNullDurationsAndSkipUnreadableRows) {
  add(1, "no duration", "a", "b", std::nullopt);
  ASSERT_TRUE(library->lock()
                  ->execute("INSERT INTO local_tracks VALUES ('local:x', 1, '/p/x', 'bad', 'z', '', 'text', 1, 1)")
                  .ok());
  auto answer = library_tracks(*library, std::nullopt, std::nullopt);
  ASSERT_TRUE(answer.is_ok());
  EXPECT_EQ(answer.value().dump(),
            R"([{"id":"local:1","path":"/p/local:1","title":"no duration","artist":"a","album":"b",)"
            R"("duration_ms":null,"folder_id":1}])");
  poison(*library);
  EXPECT_EQ(library_tracks(*library, std::nullopt, std::nullopt).error(), kPoisonedLock);
}

}  // namespace
}  // namespace lorvane::library::testing
