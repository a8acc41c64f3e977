// Opening the library database: creation, settings, the migration of stored
// tags and the failures that stop start-up.

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "audio_fixture.h"
#include "library/tags.h"
#include "library/tracks.h"
#include "support.h"

namespace lorvane::library::testing {
namespace {

// A database file made by hand with SQLite itself, as an older version left it.
void make_database(const fs::path& file, const std::string& sql) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string text = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

constexpr const char* kVersion1Tables =
    "CREATE TABLE folders (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, name TEXT NOT NULL, "
    "added_at INTEGER NOT NULL);"
    "CREATE TABLE local_tracks (id TEXT PRIMARY KEY, folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE "
    "CASCADE, path TEXT NOT NULL UNIQUE, title TEXT NOT NULL, artist TEXT NOT NULL, album TEXT NOT NULL, "
    "duration_ms INTEGER, size INTEGER NOT NULL, modified INTEGER NOT NULL);"
    "INSERT INTO folders (id, path, name, added_at) VALUES (1, '/music', 'music', 1);";

std::string insert_track(const std::string& id, const fs::path& path, const std::string& title, int duration) {
  // Test data only; the library itself binds every value.
  return "INSERT INTO local_tracks VALUES ('" + id + "', 1, '" + path.string() + "', '" + title +
         "', 'Old artist', 'Old album', " + std::to_string(duration) + ", 1, 1);";
}

struct Row {
  std::string title, artist, album;
  std::optional<std::int64_t> duration;
};

Row track(Library& library, const std::string& id) {
  auto db = library.lock();
  auto stmt = db->prepare("SELECT title, artist, album, duration_ms FROM local_tracks WHERE id = ?1");
  EXPECT_TRUE(stmt.ok());
  EXPECT_TRUE(stmt->bind(1, id).ok());
  auto row = stmt->step();
  EXPECT_TRUE(row.ok() && *row) << id;
  return {stmt->text(0).value_or("?"), stmt->text(1).value_or("?"), stmt->text(2).value_or("?"), stmt->integer(3)};
}

std::int64_t user_version(Library& library) { return *library.lock()->query_integer("PRAGMA user_version"); }

class Database : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(Database, FirstStartCreatesTheDirectoryAndTheSchema) {
  TestApp t(dir / "new/nested");
  ASSERT_FALSE(fs::exists(t.app->paths().data));
  auto library = t.open();
  EXPECT_TRUE(fs::is_regular_file(t.database()));
  EXPECT_EQ((fs::status(t.app->paths().data).permissions() & fs::perms::owner_all), fs::perms::owner_all);

  auto db = library->lock();
  EXPECT_EQ(*db->query_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(*db->query_integer("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(*db->query_integer("PRAGMA user_version"), 2);
  auto names = db->prepare("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  ASSERT_TRUE(names.ok());
  std::vector<std::string> got;
  while (*names->step()) got.push_back(*names->text(0) + " " + *names->text(1));
  EXPECT_EQ(got, (std::vector<std::string>{"table analysis",
                                           "table folders",
                                           "table local_tracks",
                                           "index local_tracks_folder",
                                           "index local_tracks_order",
                                           "table local_tracks_search",
                                           "table local_tracks_search_config",
                                           "table local_tracks_search_content",
                                           "table local_tracks_search_data",
                                           "trigger local_tracks_search_delete",
                                           "table local_tracks_search_docsize",
                                           "table local_tracks_search_idx",
                                           "trigger local_tracks_search_insert",
                                           "table local_tracks_search_pending",
                                           "trigger local_tracks_search_update",
                                           "table playlist_tracks",
                                           "table playlists",
                                           "table stems"}));
  EXPECT_TRUE(t.frontend->events().empty());
}

// The migration reads every stored track's tags again: what the file says
// now replaces title, artist and album; a missing file keeps its duration and
// gets its file name as title. A named pipe among the tracks must not block
// opening.
TEST_F(Database, MigrationFromVersion1ReadsTagsAgain) {
  const fs::path music = dir / "music";
  fs::create_directories(music);
  const fs::path tagged = music / "tagged.flac";
  make_audio(tagged, 24000, 48000,
             {"-metadata", "title=New title", "-metadata", "artist=New artist", "-metadata", "album=New album"});
  const fs::path pipe = music / "pipe.mp3";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  TestApp t(dir.path());
  make_database(t.database(), std::string(kVersion1Tables) + insert_track("local:a", tagged, "Old", 7) +
                                  insert_track("local:b", music / "Gone Song.flac", "Old", 1234) +
                                  insert_track("local:c", pipe, "Old", 55) + "PRAGMA user_version = 1;");

  auto opening = std::async(std::launch::async, [&t] { return t.open(); });
  if (opening.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    FAIL() << "opening blocked on a named pipe";
  }
  auto library = opening.get();
  library->settle();

  const Row a = track(*library, "local:a");
  EXPECT_EQ(a.title, "New title");
  EXPECT_EQ(a.artist, "New artist");
  EXPECT_EQ(a.album, "New album");
  EXPECT_EQ(a.duration, 500);
  const Row b = track(*library, "local:b");
  EXPECT_EQ(b.title, "Gone Song");
  EXPECT_EQ(b.artist, "");
  EXPECT_EQ(b.album, "");
  EXPECT_EQ(b.duration, 1234);
  const Row c = track(*library, "local:c");
  EXPECT_EQ(c.title, "pipe");
  EXPECT_EQ(c.duration, 55);
  EXPECT_EQ(user_version(*library), 2);
  // The batch added the tables version 1 did not have.
  EXPECT_TRUE(library->lock()->execute("SELECT count(*) FROM analysis").ok());
}

// The tags are read again after opening, by the library's upkeep: meanwhile
// the library answers from the rows as stored, without waiting for the
// reading; then the rows, the version and the search index show the new tags.
// A row that a drop wrote from its file meanwhile keeps what it got.
TEST_F(Database, TagsAreReadAgainWhileTheLibraryAnswers) {
  const fs::path music = dir / "music";
  fs::create_directories(music);
  const fs::path first = music / "first.wav";
  const fs::path second = music / "second.wav";
  const fs::path third = music / "third.wav";
  make_audio(first, 4800, 48000, {"-metadata", "title=First again"});
  make_audio(second, 4800, 48000, {"-metadata", "title=Second again"});
  make_audio(third, 4800, 48000, {"-metadata", "title=Third again"});
  TestApp t(dir.path());
  make_database(t.database(), std::string(kVersion1Tables) + insert_track("local:1", first, "Stored one", 1) +
                                  insert_track("local:2", second, "Stored two", 1) +
                                  insert_track("local:3", third, "Stored three", 1) + "PRAGMA user_version = 1;");
  auto opened = Library::open(t.app, true);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto library = *opened;
  t.app->manage(library);
  auto gate = ReadGate::at(second.string());
  library->on_file_read(gate->hook());
  library->hold_upkeep(false);
  ASSERT_TRUE(gate->reached());

  core::Answer listed = core::Answer::fail("not run");
  const bool answered = finishes_within(
      std::chrono::seconds(10),
      [&] {
        listed = library::answer(library_tracks(*library, std::nullopt, std::nullopt));
        // The drop rewrites the third row from its file while the re-read
        // holds an older view of it.
        library->lock()->execute("UPDATE local_tracks SET title = 'Dropped', size = 2 WHERE id = 'local:3'");
      },
      [&] { gate->open(); });
  gate->open();
  ASSERT_TRUE(answered) << "the listing waited for the tag re-read";
  ASSERT_TRUE(listed.is_ok()) << listed.error();
  std::vector<std::string> titles;
  for (const auto& row : listed.value()) titles.push_back(row["title"].get<std::string>());
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Stored one", "Stored three", "Stored two"}));

  library->settle();
  EXPECT_EQ(track(*library, "local:1").title, "First again");
  EXPECT_EQ(track(*library, "local:2").title, "Second again");
  EXPECT_EQ(track(*library, "local:3").title, "Dropped");
  EXPECT_EQ(track(*library, "local:2").duration, 100);
  EXPECT_EQ(user_version(*library), 2);
  auto found = library::answer(library_tracks(*library, std::nullopt, std::string("second again")));
  ASSERT_TRUE(found.is_ok()) << found.error();
  ASSERT_EQ(found.value().size(), 1u);
  EXPECT_EQ(found.value()[0]["id"], "local:2");
  EXPECT_EQ(*library->lock()->query_integer("SELECT COUNT(*) FROM local_tracks_search_pending"), 0);
}

// Commits on the library's connection never copy the journal back into the
// file themselves (that waits for the disk with the library lock held): the
// upkeep thread does, on its own connection.
TEST_F(Database, CommitsLeaveCopyingTheJournalBackToTheUpkeep) {
  TestApp t(dir.path());
  auto library = t.open();
  library->settle();
  library->hold_upkeep(true);
  library->set_journal_pages(1);
  const auto before = fs::file_size(t.database());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(library->lock()
                    ->execute("INSERT INTO playlists (name, created_at) VALUES (?1, 1)", {std::string(3000, 'x')})
                    .ok());
  }
  EXPECT_EQ(fs::file_size(t.database()), before);
  library->hold_upkeep(false);
  library->settle();
  EXPECT_GT(fs::file_size(t.database()), before);
  EXPECT_EQ(*library->lock()->query_integer("SELECT COUNT(*) FROM playlists"), 20);
}

// Only a version below 2 (signed) migrates; a later version is left alone.
TEST_F(Database, MigrationRunsOnlyBelowVersion2) {
  const fs::path tagged = dir / "t.wav";
  make_audio(tagged, 4800, 48000, {"-metadata", "title=Current"});
  const std::vector<std::pair<int, int>> cases{{1, 2}, {0, 2}, {-3, 2}, {2, 2}, {5, 5}};
  for (const auto& [before, after] : cases) {
    TempDir root;
    TestApp t(root.path());
    make_database(t.database(), std::string(kVersion1Tables) + insert_track("local:t", tagged, "Stored", 1) +
                                    "PRAGMA user_version = " + std::to_string(before) + ";");
    auto library = t.open();
    library->settle();
    EXPECT_EQ(user_version(*library), after) << "from " << before;
    EXPECT_EQ(track(*library, "local:t").title, before < 2 ? "Current" : "Stored") << "from " << before;
  }
}

TEST_F(Database, OpeningAgainReadsNoTags) {
  const fs::path tagged = dir / "t.wav";
  make_audio(tagged, 4800, 48000, {"-metadata", "title=In the file"});
  {
    TestApp t(dir.path());
    auto library = t.open();
    auto db = library->lock();
    ASSERT_TRUE(db->execute("INSERT INTO folders (id, path, name, added_at) VALUES (1, '/m', 'm', 1)").ok());
    ASSERT_TRUE(db->execute("INSERT INTO local_tracks VALUES ('local:t', 1, ?1, 'Stored', '', '', NULL, 1, 1)",
                            {tagged.string()})
                    .ok());
  }
  TestApp again(dir.path());
  auto library = again.open();
  EXPECT_EQ(track(*library, "local:t").title, "Stored");
  EXPECT_EQ(user_version(*library), 2);
}

// A failing row query fails opening with SQLite's text and leaves the version
// below 2, so the next start tries again.
TEST_F(Database, FailedMigrationFailsOpening) {
  TestApp t(dir.path());
  make_database(t.database(),
                "CREATE TABLE local_tracks (id TEXT PRIMARY KEY, folder_id INTEGER); PRAGMA user_version = 1;");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto opened = Library::open(t.app);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "no such column: path");
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(t.database().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(stmt, 0), 1);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// Failures that stop start-up answer the operating system's or SQLite's text.
// A file written before the search and order indexes existed gets them at
// opening, built from the rows already there, and searches find those rows.
TEST_F(Database, OpeningBuildsTheMissingSearchIndex) {
  TestApp t(dir.path());
  make_database(t.database(), std::string(kVersion1Tables) + insert_track("local:1", "/music/a.mp3", "Moonlight", 1) +
                                  insert_track("local:2", "/music/b.mp3", "Daylight", 1) + "PRAGMA user_version = 2;");
  auto library = t.open();
  auto found = library::answer(library_tracks(*library, std::nullopt, std::string("LIGHT")));
  ASSERT_TRUE(found.is_ok());
  EXPECT_EQ(found.value().size(), 2u);
  EXPECT_EQ(*library->lock()->query_integer("SELECT COUNT(*) FROM local_tracks_search WHERE local_tracks_search "
                                            "MATCH '\"moon\"'"),
            1);
  EXPECT_EQ(*library->lock()->query_integer(
                "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'local_tracks_order'"),
            1);
  // The listing without a search walks the new order index.
  auto all = library::answer(library_tracks(*library, std::nullopt, std::nullopt));
  ASSERT_TRUE(all.is_ok());
  ASSERT_EQ(all.value().size(), 2u);
  EXPECT_EQ(all.value()[0]["title"], "Daylight");
  library.reset();
  // Opening again keeps the index as it is.
  TestApp again(dir.path());
  auto reopened = again.open();
  EXPECT_EQ(library::answer(library_tracks(*reopened, std::nullopt, std::string("moon"))).value().size(), 1u);
}

TEST_F(Database, OpeningFailsWithTheErrorText) {
  {
    // A file stands where the data directory should be created.
    write_file(dir / "blocked", "x");
    TestApp t(dir / "blocked");
    auto opened = Library::open(t.app);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), std::make_error_code(std::errc::not_a_directory).message());
  }
  {
    // The database file is a directory.
    TestApp t(dir / "root");
    fs::create_directories(t.database());
    auto opened = Library::open(t.app);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "unable to open database file");
    EXPECT_EQ(t.app->state<Library>(), nullptr);
  }
  {
    // Not a database at all: the schema batch fails and the file stays.
    TestApp t(dir / "garbage");
    fs::create_directories(t.app->paths().data);
    write_file(t.database(), std::string(8192, 'g'));
    auto opened = Library::open(t.app);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "file is not a database");
    EXPECT_EQ(fs::file_size(t.database()), 8192u);
  }
  {
    // A statement of the schema batch fails on an older table of another shape.
    TestApp t(dir / "shape");
    make_database(t.database(), "CREATE TABLE local_tracks (id TEXT PRIMARY KEY);");
    auto opened = Library::open(t.app);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "no such column: folder_id");
  }
}

// Foreign keys hold on the library's connection: deleting a folder deletes
// its tracks, deleting a playlist its entries.
TEST_F(Database, DeletionsCascade) {
  TestApp t(dir.path());
  auto library = t.open();
  auto db = library->lock();
  for (const char* sql : {
           "INSERT INTO folders (id, path, name, added_at) VALUES (1, '/a', 'a', 1), (2, '/b', 'b', 1)",
           "INSERT INTO local_tracks VALUES ('local:1', 1, '/a/1', 't', '', '', NULL, 1, 1), "
           "('local:2', 1, '/a/2', 't', '', '', NULL, 1, 1), ('local:3', 2, '/b/3', 't', '', '', NULL, 1, 1)",
           "INSERT INTO playlists (id, name, created_at) VALUES (1, 'p', 1), (2, 'q', 1)",
           "INSERT INTO playlist_tracks VALUES (1, 'x', 0, '{}'), (1, 'y', 1, '{}'), (2, 'x', 0, '{}')",
           "DELETE FROM folders WHERE id = 1",
           "DELETE FROM playlists WHERE id = 1",
       }) {
    ASSERT_TRUE(db->execute(sql).ok()) << sql;
  }
  EXPECT_EQ(*db->query_integer("SELECT count(*) FROM local_tracks"), 1);
  EXPECT_EQ(*db->query_integer("SELECT count(*) FROM playlist_tracks"), 1);
}

}  // namespace
}  // namespace lorvane::library::testing
