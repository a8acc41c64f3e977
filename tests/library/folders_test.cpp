// The music-folder commands: adding, rescanning, removing and listing.

#include "audio_fixture.h"
#include "library/folders.h"

namespace lorvane::library::testing {
namespace {

class Folders : public LibraryTest {
 protected:
  // Waits for the final event of `count` scans of a folder.
  void wait_scans(std::int64_t folder, int count = 1) {
    // The predicate ignores the payload it is given and recounts every "library-scan" payload on
    // each poll, adding 1 for each finished event of this folder. With count 2, it waits for two
    // finished scans.
    ASSERT_TRUE(wait_for_event(*test_app.frontend, "library-scan", [&](const Json&) {
      int finished = 0;
      for (const auto& p : payloads(*test_app.frontend, "library-scan"))
        finished += p["folder_id"] == folder && p["finished"].get<bool>();
      return finished >= count;
    }));
  }
  std::int64_t count(const std::string& sql) { return *library->lock()->query_integer(sql); }
};

// The id is the answer. The name is the last path component, and the JSON members come in the
// order id, path, name, tracks, missing.
TEST_F(Folders, AddingRecordsTheFolderAndScansIt) {
  const fs::path music = dir / "My Music";
  make_tagged(music / "song.mp3", "Song");
  auto added = library::answer(library_add_folder(app, *library, music.string()));
  ASSERT_TRUE(added.is_ok()) << added.error();
  const auto id = added.value().get<std::int64_t>();
  wait_scans(id);
  auto listed = library::answer(library_folders(*library));
  ASSERT_TRUE(listed.is_ok());
  EXPECT_EQ(listed.value().dump(), R"([{"id":)" + std::to_string(id) + R"(,"path":")" + music.string() +
                                       R"(","name":"My Music","tracks":1,"missing":false}])");
}

// The second add answers the same id, leaves added_at at 5 and starts another scan, hence the wait
// for two.
TEST_F(Folders, AddingTwiceKeepsOneRowAndScansAgain) {
  const fs::path music = dir / "music";
  fs::create_directories(music);
  auto first = library::answer(library_add_folder(app, *library, music.string()));
  ASSERT_TRUE(first.is_ok());
  library->lock()->execute("UPDATE folders SET added_at = 5");
  auto second = library::answer(library_add_folder(app, *library, music.string()));
  ASSERT_TRUE(second.is_ok());
  EXPECT_EQ(first.value(), second.value());
  wait_scans(first.value().get<std::int64_t>(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 1);
  EXPECT_EQ(count("SELECT added_at FROM folders"), 5);

  // Paths are compared as text: a trailing separator makes another folder.
  auto slash = library::answer(library_add_folder(app, *library, music.string() + "/"));
  ASSERT_TRUE(slash.is_ok());
  EXPECT_NE(slash.value(), first.value());
  wait_scans(slash.value().get<std::int64_t>());
  EXPECT_EQ(*library->lock()->query_text("SELECT name FROM folders WHERE id = ?1", {slash.value().get<std::int64_t>()}),
            "music");
}

// A file, a missing path and an empty path each fail the same way. After poisoning, the file still
// answers "not a folder", so that check comes before the lock, while an existing directory reaches
// the lock.
TEST_F(Folders, OnlyExistingDirectoriesAreAdded) {
  write_file(dir / "file.mp3", "x");
  for (const fs::path& path : {dir / "file.mp3", dir / "nothing", fs::path("")}) {
    auto a = library::answer(library_add_folder(app, *library, path.string()));
    EXPECT_EQ(a.error(), "not a folder") << path;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 0);
  poison(*library);
  EXPECT_EQ(library::answer(library_add_folder(app, *library, (dir / "file.mp3").string())).error(), "not a folder");
  EXPECT_EQ(library::answer(library_add_folder(app, *library, dir.path().string())).error(), kPoisonedLock);
  EXPECT_EQ(library::answer(library_folders(*library)).error(), kPoisonedLock);
  EXPECT_EQ(library::answer(library_rescan(app, *library, 1)).error(), kPoisonedLock);
  EXPECT_EQ(library::answer(library_remove_folder(*library, 1)).error(), kPoisonedLock);
}

// A trailing separator and a final "." are dropped. A root or ".." path comes back whole. In the
// last case, a byte that is not valid UTF-8 is replaced rather than copied.
TEST(FolderName, LastComponentOrTheWholePath) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {{"/home/u/Music", "Music"}, {"/home/u/Music/", "Music"}, {"/home/u/Music/.", "Music"},
               {"/", "/"},                {"/home/..", "/home/.."},   {"relative", "relative"},
               {"/m/\xFF" "x", "\xEF\xBF\xBD" "x"}};
  for (const auto& c : cases) EXPECT_EQ(folder_name(c.path), c.name) << c.path;
}

// The folders are sorted by name. The hidden ":dropped:" folder and its track never appear.
TEST_F(Folders, ListingByNameWithMissingFoldersAndWithoutDroppedFiles) {
  EXPECT_EQ(library::answer(library_folders(*library)).value(), Json::array());
  {
    auto db = library->lock();
    for (const char* name : {"gamma", "beta", "Alpha"}) {
      fs::create_directories(dir / name);
      db->execute("INSERT INTO folders (path, name, added_at) VALUES (?1, ?2, 1)", {(dir / name).string(), name});
    }
    db->execute("INSERT INTO folders (path, name, added_at) VALUES (':dropped:', '', 1)");
    db->execute("INSERT INTO local_tracks VALUES ('local:1', (SELECT id FROM folders WHERE name = 'beta'), "
                "'/b/1.mp3', 't', '', '', NULL, 1, 1)");
    db->execute("INSERT INTO local_tracks VALUES ('local:2', (SELECT id FROM folders WHERE path = ':dropped:'), "
                "'/d/2.mp3', 't', '', '', NULL, 1, 1)");
  }
  // Deleting beta's directory marks it missing, but its stored track still counts.
  fs::remove(dir / "beta");
  auto listed = library::answer(library_folders(*library));
  ASSERT_TRUE(listed.is_ok());
  std::vector<std::string> names;
  for (const auto& f : listed.value()) names.push_back(f["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  EXPECT_EQ(listed.value()[1]["missing"], true);
  EXPECT_EQ(listed.value()[1]["tracks"], 1);
  EXPECT_EQ(listed.value()[0]["missing"], false);
  EXPECT_EQ(listed.value()[0]["tracks"], 0);
}

TEST_F(Folders, RemovingForgetsTheFolderAndItsTracksOnly) {
  const fs::path music = dir / "music";
  make_junk(music / "a.mp3");
  auto added = library::answer(library_add_folder(app, *library, music.string()));
  ASSERT_TRUE(added.is_ok());
  const auto id = added.value().get<std::int64_t>();
  wait_scans(id);
  ASSERT_EQ(count("SELECT COUNT(*) FROM local_tracks"), 1);

  // The events are cleared so that the check below shows removal emits none.
  test_app.frontend->clear();
  EXPECT_TRUE(library::answer(library_remove_folder(*library, id)).value().is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_tracks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 0);
  // Only rows are deleted; the file on disk stays.
  EXPECT_TRUE(fs::exists(music / "a.mp3"));
  EXPECT_TRUE(test_app.frontend->events().empty());
  // A removed id makes a rescan fail with the query's text.
  EXPECT_TRUE(library::answer(library_remove_folder(*library, id)).value().is_null());  // no such row: no error
  EXPECT_EQ(library::answer(library_rescan(app, *library, id)).error(), "Query returned no rows");
}

// The rescan scans the path stored for the id and picks up the file added since the first scan.
TEST_F(Folders, RescanScansTheStoredPath) {
  const fs::path music = dir / "music";
  fs::create_directories(music);
  auto added = library::answer(library_add_folder(app, *library, music.string()));
  const auto id = added.value().get<std::int64_t>();
  wait_scans(id);
  make_junk(music / "new.mp3");
  EXPECT_TRUE(library::answer(library_rescan(app, *library, id)).value().is_null());
  wait_scans(id, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_tracks"), 1);
}

TEST_F(Folders, TrackRecordHasEveryMemberInOrder) {
  // to_json writes the members in declaration order, and an empty duration becomes null.
  LocalTrack track{"local:00000000000000000001", "/m/a.mp3", "A", "", "", std::nullopt, 3};
  EXPECT_EQ(track.to_json().dump(),
            R"({"id":"local:00000000000000000001","path":"/m/a.mp3","title":"A","artist":"","album":"",)"
            R"("duration_ms":null,"folder_id":3})");
}

}  // namespace
}  // namespace lorvane::library::testing
