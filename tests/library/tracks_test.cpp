// Track listing and search.

#include "audio_fixture.h"
#include "library/folders.h"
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
    auto answer = library::answer(library_tracks(*library, folder, query));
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

// The trigram index only narrows the rows the LIKE filters look at: for every
// query, folder and row the answer (order included) is that of the plain scan.
TEST_F(Tracks, IndexedSearchAnswersAsThePlainScan) {
  struct Row {
    std::int64_t folder;
    const char* title;
    const char* artist;
    const char* album;
  } rows[] = {
      {1, "Love Song", "The Band", "Best of"},
      {1, "LOVE SONG", "the band", "best OF"},
      {2, "love song", "The Band", "Best of"},  // ties with the rows above: the table's order decides
      {1, "50% off", "a_b", "AC\\DC live"},
      {1, "500 off", "axb", "ACxDC live"},
      {2, "100%% pure", "__init__", "back\\\\slash"},
      {1, "\xC3\x89toile", "\xC3\xA9toile", "ETOILE"},                // Étoile, étoile
      {1, "Stra\xC3\x9F" "e", "STRASSE", "strasse"},                    // Straße
      {2, "\xE2\x84\xAA" "elvin", "kelvin", "KELVIN"},                // Kelvin sign
      {1, "\xC4\xB0stanbul", "istanbul", "ISTANBUL"},                  // İstanbul
      {2, "\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1", "\xCF\x83\xCE\xBF\xCF\x86", "\xCF\x82"},  // Σοφία, σοφ, ς
      // Persian: دل من (heart of mine), with the Arabic and the Persian yeh and kaf, and a zero-width non-joiner
      {1, "\xD8\xAF\xD9\x84 \xD9\x85\xD9\x86", "\xDB\x8C\xDA\xA9\xDB\x8C", "\xD9\x8A\xD9\x83\xD9\x8A"},
      {2, "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xB1\xD9\x88\xD9\x85", "\xD8\xB4\xD8\xA8", "\xD8\xB4\xD8\xA8 \xD9\x87\xD8\xA7\xDB\x8C"},
      {1, "say \"hi\" now", "quote\"", "''apos''"},
      {3, "dropped love", "", ""},
      {1, "", "", ""},
  };
  for (const auto& r : rows) add(r.folder, r.title, r.artist, r.album);
  const char* queries[] = {
      "love", "LOVE", "lOvE sOnG", "ove s", "  band  ", "the band", "50%", "0% o", "a_b", "_in", "__init__",
      "%%", "100%%", "AC\\DC", "\\\\sl", "k\\s", "\xC3\xA9to", "\xC3\x89TO", "\xC3\x89to", "toile", "ETOILE",
      "stra\xC3\x9F", "STRASS", "\xE2\x84\xAA" "el", "kel", "KELVIN", "\xC4\xB0st", "ist", "\xCF\x83\xCE\xBF\xCF\x86",
      "\xCE\xA3\xCE\xBF\xCF\x86", "\xD8\xAF\xD9\x84 \xD9\x85", "\xDB\x8C\xDA\xA9\xDB\x8C", "\xD9\x8A\xD9\x83\xD9\x8A",
      "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xB1", "\xD9\x85\xDB\x8C\xD8\xB1", "\"hi\"", "\"", "''apos", "e\" ",
      "nothing here", "ab", "lo", "\xD8\xB4\xD8\xA8", "   ", "NEAR(a b)", "a OR b", "love*", "^lo", "xyz\xE3\x80\x80"};
  // Rows noted as changed count as candidates until the index is brought up
  // to date: both states answer alike.
  for (bool folded : {false, true}) {
    if (folded) {
      ASSERT_TRUE(fold_search_index(*library->lock()).ok());
    }
    EXPECT_EQ(*library->lock()->query_integer("SELECT COUNT(*) FROM local_tracks_search_pending"), folded ? 0 : 16);
    for (const char* q : queries) {
      for (std::optional<std::int64_t> folder : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{1}}) {
        auto plain = library::answer(library_tracks(*library, folder, std::string(q), false));
        auto indexed = library::answer(library_tracks(*library, folder, std::string(q), true));
        ASSERT_TRUE(plain.is_ok() && indexed.is_ok()) << q << ": " << indexed.error();
        EXPECT_EQ(indexed.value().dump(), plain.value().dump()) << q << (folded ? " (folded)" : " (noted)");
      }
    }
  }
  // The index follows updates and deletes, a removed folder's cascade included,
  // both before and after it is brought up to date.
  {
    auto db = library->lock();
    ASSERT_TRUE(db->execute("UPDATE local_tracks SET title = 'Hate Song' WHERE title = 'love song'").ok());
    ASSERT_TRUE(db->execute("DELETE FROM local_tracks WHERE title = 'LOVE SONG'").ok());
    ASSERT_TRUE(db->execute("DELETE FROM folders WHERE id = 3").ok());
  }
  add(2, "lovely", "new", "row");
  for (bool folded : {false, true}) {
    if (folded) {
      ASSERT_TRUE(fold_search_index(*library->lock()).ok());
    }
    for (const char* q : {"love", "hate", "song", "dropped"}) {
      auto plain = library::answer(library_tracks(*library, std::nullopt, std::string(q), false));
      auto indexed = library::answer(library_tracks(*library, std::nullopt, std::string(q), true));
      EXPECT_EQ(indexed.value().dump(), plain.value().dump()) << q;
    }
    EXPECT_EQ(*library->lock()->query_integer("SELECT COUNT(*) FROM local_tracks_search WHERE local_tracks_search "
                                              "MATCH '\"hate\"'"),
              folded ? 1 : 0);
  }
  EXPECT_EQ(titles(std::nullopt, "love"), (std::vector<std::string>{"lovely", "Love Song"}));  // artists new, The Band
  EXPECT_EQ(titles(std::nullopt, "Hate"), (std::vector<std::string>{"Hate Song"}));
}

// Whichever way a search is answered (the walk in answer order that stops at
// 5000 matches, the trigram index, the plain scan), the answer is that of the
// listing query run on a database with only the tables and the folder index
// of the original schema, where SQLite reads every row and sorts the matches.
// The rows make some queries match most rows (the walk answers), some few
// (the walk is given up), with ties in artist and title across the 5000th
// row, and rowids out of the order of ids and paths. A folder's listing
// without a search answers alike too.
TEST_F(Tracks, EveryWayAnswersAsTheListingOnTheOriginalSchema) {
  const char* artists[] = {"Band", "BAND", "band", "Other", "\xD8\xB9\xD8\xB4\xD9\x82", "\xC3\x89toile", "AC\\DC"};
  const char* titles_[] = {"Song", "SONG", "song", "50% off", "a_b", "caf\xC3\xA9", "\xD8\xB4\xD8\xA8"};
  {
    auto db = library->lock();
    ASSERT_TRUE(db->execute_batch("BEGIN").ok());
    for (int i = 0; i < 7000; ++i) {
      const int k = (i * 7919) % 7000;  // ids and paths out of rowid order
      std::string title = titles_[i % 7];
      if (i % 97 == 0) title += " rare one";
      const std::string artist = i % 50 == 0 ? std::string("zz ") + artists[i % 7] : artists[(i / 7) % 7];
      ASSERT_TRUE(db->execute("INSERT INTO local_tracks VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, 1, 1)",
                              {"local:" + std::to_string(k), std::int64_t{1 + i % 3}, "/p/" + std::to_string(k), title,
                               artist, i % 11 == 0 ? "Greatest" : ""})
                      .ok());
    }
    ASSERT_TRUE(db->execute_batch("COMMIT").ok());
  }
  // The reference database: the original tables and the listing as stated.
  auto reference = sql::Connection::open(":memory:");
  ASSERT_TRUE(reference.ok());
  ASSERT_TRUE(reference
                  ->execute_batch(
                      "CREATE TABLE local_tracks (id TEXT PRIMARY KEY, folder_id INTEGER NOT NULL, path TEXT NOT NULL "
                      "UNIQUE, title TEXT NOT NULL, artist TEXT NOT NULL, album TEXT NOT NULL, duration_ms INTEGER, "
                      "size INTEGER NOT NULL, modified INTEGER NOT NULL);"
                      "CREATE INDEX local_tracks_folder ON local_tracks(folder_id);")
                  .ok());
  {
    auto db = library->lock();
    auto rows = db->prepare("SELECT id, folder_id, path, title, artist, album FROM local_tracks ORDER BY rowid");
    ASSERT_TRUE(rows.ok());
    ASSERT_TRUE(reference->execute_batch("BEGIN").ok());
    ASSERT_TRUE(rows->each_row([&] {
                      ASSERT_TRUE(reference
                                      ->execute("INSERT INTO local_tracks VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, 1, 1)",
                                                {*rows->text(0), *rows->integer(1), *rows->text(2), *rows->text(3),
                                                 *rows->text(4), *rows->text(5)})
                                      .ok());
                    }).ok());
    ASSERT_TRUE(reference->execute_batch("COMMIT").ok());
  }
  auto expected = [&](std::optional<std::int64_t> folder, const std::optional<std::string>& query) {
    auto stmt = reference->prepare(
        "SELECT id, path, title, artist, album, duration_ms, folder_id FROM local_tracks\n"
        "         WHERE (?1 IS NULL OR folder_id = ?1)\n"
        "           AND (?2 IS NULL OR title LIKE ?2 ESCAPE '\\' OR artist LIKE ?2 ESCAPE '\\' OR album LIKE ?2 "
        "ESCAPE '\\')\n"
        "         ORDER BY artist COLLATE NOCASE, title COLLATE NOCASE LIMIT 5000");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind(1, folder).ok());
    EXPECT_TRUE((query ? stmt->bind(2, like_pattern(*query)) : stmt->bind(2, nullptr)).ok());
    Json list = Json::array();
    EXPECT_TRUE(stmt->each_row([&] { list.push_back(read_local_track(*stmt)->to_json()); }).ok());
    return list.dump();
  };
  const char* queries[] = {"o",      "n",        "SONG",     "song",          "band",  "BAND",   "ong",  "rare",
                           "ra",     "rare one", "zz",       "zz b",          "%",     "50%",    "_",    "a_b",
                           "\\",     "AC\\DC",   "\xC3\xA9", "\xC3\x89TOILE", "\xC3\x89toile",     "caf\xC3\xA9",
                           "\xD8\xB4\xD8\xA8",   "\xD8\xB9\xD8\xB4\xD9\x82", "Greatest", "nothing", "   ", "x"};
  for (bool folded : {false, true}) {
    if (folded) {
      ASSERT_TRUE(fold_search_index(*library->lock()).ok());
    }
    for (const char* q : queries) {
      for (std::optional<std::int64_t> folder : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{2}}) {
        auto answer = library::answer(library_tracks(*library, folder, std::string(q)));
        ASSERT_TRUE(answer.is_ok()) << q;
        EXPECT_EQ(answer.value().dump(), expected(folder, q)) << q << (folded ? " (index up to date)" : "");
      }
    }
  }
  // A folder's whole listing, with the order index and without it (a large
  // scan drops it until its end).
  for (bool ordered : {true, false}) {
    if (!ordered) {
      ASSERT_TRUE(library->lock()->execute("DROP INDEX local_tracks_order").ok());
    }
    for (std::int64_t folder : {1, 2}) {
      auto answer = library::answer(library_tracks(*library, folder, std::nullopt));
      ASSERT_TRUE(answer.is_ok()) << answer.error();
      // Compared whole, reported short: the listings are long.
      EXPECT_TRUE(answer.value().dump() == expected(folder, std::nullopt))
          << "folder " << folder << (ordered ? " with" : " without") << " the order index";
    }
  }
}

TEST(TrigramPhrase, QuotesTheTrimmedTextFromThreeCharacters) {
  EXPECT_EQ(trigram_phrase("  abc "), "\"abc\"");
  EXPECT_EQ(trigram_phrase("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(trigram_phrase("\xD8\xAF\xD9\x84 "), std::nullopt);  // two letters
  EXPECT_EQ(trigram_phrase("\xD8\xAF\xD9\x84\xD9\x85"), "\"\xD8\xAF\xD9\x84\xD9\x85\"");
  EXPECT_EQ(trigram_phrase("ab"), std::nullopt);
}

// A listing reads on a connection of its own: it answers while a writer holds
// the library lock in the middle of a transaction, with every committed row
// and none of the writer's rows until they are committed.
TEST_F(Tracks, ListingAnswersWhileAWriterHoldsTheLibrary) {
  add(1, "committed");
  std::optional<Mutex<sql::Connection>::Guard> writer(library->lock());
  ASSERT_TRUE((*writer)->execute_batch("BEGIN").ok());
  ASSERT_TRUE(
      (*writer)->execute("INSERT INTO local_tracks VALUES ('local:w', 1, '/p/w', 'in flight', '', '', 1, 1, 1)").ok());
  std::vector<std::string> seen;
  const bool answered = finishes_within(
      std::chrono::seconds(10), [&] { seen = titles(std::nullopt, std::nullopt); },
      [&] {
        (*writer)->execute_batch("ROLLBACK");
        writer.reset();
      });
  ASSERT_TRUE(answered) << "the listing waited for the library lock";
  EXPECT_EQ(seen, (std::vector<std::string>{"committed"}));
  ASSERT_TRUE((*writer)->execute_batch("COMMIT").ok());
  writer.reset();
  EXPECT_EQ(titles(std::nullopt, std::nullopt), (std::vector<std::string>{"committed", "in flight"}));
}

TEST_F(Tracks, RecordsCarryNullDurationsAndSkipUnreadableRows) {
  add(1, "no duration", "a", "b", std::nullopt);
  ASSERT_TRUE(library->lock()
                  ->execute("INSERT INTO local_tracks VALUES ('local:x', 1, '/p/x', 'bad', 'z', '', 'text', 1, 1)")
                  .ok());
  auto answer = library::answer(library_tracks(*library, std::nullopt, std::nullopt));
  ASSERT_TRUE(answer.is_ok());
  EXPECT_EQ(answer.value().dump(),
            R"([{"id":"local:1","path":"/p/local:1","title":"no duration","artist":"a","album":"b",)"
            R"("duration_ms":null,"folder_id":1}])");
  poison(*library);
  EXPECT_EQ(library::answer(library_tracks(*library, std::nullopt, std::nullopt)).error(), kPoisonedLock);
}

}  // namespace
}  // namespace lorvane::library::testing
