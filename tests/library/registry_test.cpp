// The registry that other subsystems use: local paths, saved analysis, the
// stems registry and the command stems_clear.

#include <unistd.h>

#include "library/known.h"
#include "library/registry.h"
#include "support.h"

namespace lorvane::library::testing {
namespace {

// Helpers that read and write tables directly, so tests can check rows independently of the
// registry functions.
class Registry : public LibraryTest {
 protected:
  std::int64_t count(const char* table) {
    // The table name is concatenated into the SQL, so only literal names are passed here.
    return *library->lock()->query_integer(std::string("SELECT count(*) FROM ") + table);
  }
  std::optional<std::string> stored_dir(const std::string& id) {
    // Dereferencing assumes the query succeeded. The inner optional is empty when no row matches.
    return *library->lock()->query_text("SELECT dir FROM stems WHERE track_id = ?1", {id});
  }
  void add_track(const std::string& id, const std::string& path) {
    auto db = library->lock();
    // OR IGNORE makes repeated add_track calls reuse folder 1 instead of failing on its id.
    ASSERT_TRUE(db->execute("INSERT OR IGNORE INTO folders (id, path, name, added_at) VALUES (1, '/m', 'm', 1)").ok());
    ASSERT_TRUE(
        db->execute("INSERT INTO local_tracks VALUES (?1, 1, ?2, 't', '', '', NULL, 1, 1)", {id, path}).ok());
  }
  void store_analysis(const std::string& id, const std::string& data) {
    // Writes raw text for an id so tests can plant data that is not valid JSON.
    ASSERT_TRUE(library->lock()
                    ->execute("INSERT OR REPLACE INTO analysis VALUES (?1, ?2, 2, 1)", {id, data})
                    .ok());
  }
  // A stems directory with files and a sub-directory.
  fs::path make_stems(const fs::path& path) {
    // A nested file makes deletion tests check that removal goes beyond the top level.
    fs::create_directories(path / "sub");
    write_file(path / "vocals.wav", "v");
    write_file(path / "sub" / "drums.wav", "d");
    return path;
  }
};

TEST_F(Registry, LocalPathGivesTheStoredText) {
  add_track("local:0123456789abcdef0123", "/gone/song.mp3");
  // The stored text comes back although no such file exists, so local_path does not check the
  // disk. An unknown id gives nullopt.
  EXPECT_EQ(local_path(app, "local:0123456789abcdef0123"), "/gone/song.mp3");
  EXPECT_EQ(local_path(app, "local:ffffffffffffffffffff"), std::nullopt);
}

TEST_F(Registry, SavedAnalysisComesBackWithSortedMembers) {
  save_analysis(app, "song-1", Json::parse(R"({"tempo": 120.5, "beatsMs": [1, 2], "features": {"z": 1, "a": null}})"), 2);
  auto got = analysis_of(app, "song-1");
  ASSERT_TRUE(got.has_value());
  // Read back, the members are sorted at every level.
  EXPECT_EQ(got->dump(), R"({"beatsMs":[1,2],"features":{"a":null,"z":1},"tempo":120.5})");
  auto db = library->lock();
  auto stmt = db->prepare("SELECT data, version, made_at FROM analysis WHERE track_id = 'song-1'");
  ASSERT_TRUE(stmt.ok() && *stmt->step());
  // The row itself keeps the compact text in the order given, so sorting happens when the data is
  // read. made_at must lie within 5 seconds of unix_now.
  EXPECT_EQ(stmt->text(0), R"({"tempo":120.5,"beatsMs":[1,2],"features":{"z":1,"a":null}})");  // compact
  EXPECT_EQ(stmt->integer(1), 2);
  EXPECT_NEAR(static_cast<double>(*stmt->integer(2)), static_cast<double>(unix_now()), 5.0);
}

// One row per id: the second save replaces the first, including its version. Each save announces
// once with a null payload.
TEST_F(Registry, SavingAgainReplacesTheRowAndAnnouncesEachTime) {
  save_analysis(app, "x", Json{{"n", 1}}, 1);
  save_analysis(app, "x", Json{{"n", 2}}, 2);
  EXPECT_EQ(count("analysis"), 1);
  EXPECT_EQ(analysis_of(app, "x")->dump(), R"({"n":2})");
  EXPECT_EQ(*library->lock()->query_integer("SELECT version FROM analysis"), 2);
  EXPECT_EQ(known_events(), 2);
  for (const auto& [name, payload] : test_app.frontend->events()) EXPECT_TRUE(payload.is_null());
}

TEST_F(Registry, UnparsableAnalysisIsNoneAndStays) {
  // Text trailing a valid object makes the whole row unparsable. Neither row is deleted by reading
  // it (count stays 2).
  store_analysis("bad", "{\"a\": 1} trailing");
  store_analysis("worse", "{not json");
  EXPECT_EQ(analysis_of(app, "bad"), std::nullopt);
  EXPECT_EQ(analysis_of(app, "worse"), std::nullopt);
  EXPECT_EQ(analysis_of(app, "missing"), std::nullopt);
  EXPECT_EQ(count("analysis"), 2);
}

// Many ids are looked up in chunks of 400; every found "features" member
// comes back, whatever its value, across the chunk borders.
TEST_F(Registry, LocalFeaturesOfManyIds) {
  std::vector<std::string> ids;
  // 1000 ids in chunks of 400 give the ranges 0–399, 400–799 and 800–999. The chosen indexes sit
  // on both sides of each border.
  for (int i = 0; i < 1000; ++i) ids.push_back("id-" + std::to_string(i));
  std::map<std::string, Json> want;
  for (int i : {0, 1, 398, 399, 400, 401, 799, 800, 801, 999}) {
    store_analysis(ids[i], R"({"features": {"n": )" + std::to_string(i) + "}, \"other\": 1}");
    want[ids[i]] = Json{{"n", i}};
  }
  // A null "features" still counts and comes back as null. A row without "features", a top-level
  // array, cut-off JSON and an id that was not asked for are all absent.
  store_analysis(ids[5], R"({"features": null})");
  want[ids[5]] = nullptr;
  store_analysis(ids[6], R"({"no_features": 1})");
  store_analysis(ids[7], R"([{"features": 1}])");
  store_analysis(ids[8], R"({"features": )");
  store_analysis("not-asked", R"({"features": 1})");

  const auto got = local_features(app, ids);
  // Converted to a map because the result's order is not fixed.
  EXPECT_EQ((std::map<std::string, Json>(got.begin(), got.end())), want);
  EXPECT_TRUE(local_features(app, {}).empty());
  EXPECT_EQ(local_features(app, {"id-401"}).at("id-401"), (Json{{"n", 401}}));
}

TEST_F(Registry, StemsDirOnlyWhileTheDirectoryExists) {
  const fs::path stems = make_stems(dir / "data/stems/a.htdemucs");
  remember_stems(app, "a", stems);
  EXPECT_EQ(known_events(), 1);
  // The directory exists, so stems_dir gives the stored path back.
  EXPECT_EQ(stems_dir(app, "a"), stems);

  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "link");
  remember_stems(app, "linked", dir / "link");
  // A link to a directory counts and comes back as given, not resolved to its target.
  EXPECT_EQ(stems_dir(app, "linked"), dir / "link");

  fs::remove_all(stems);
  // Once the directory is gone the answer is nullopt, while the row is kept.
  EXPECT_EQ(stems_dir(app, "a"), std::nullopt);
  EXPECT_EQ(stored_dir("a"), stems.string());  // the row stays
  EXPECT_EQ(stems_dir(app, "never"), std::nullopt);

  remember_stems(app, "bytes", fs::path(std::string("/stems/\xff.htdemucs")));
  // A byte that is not valid UTF-8 is replaced when stored, as the expected text shows.
  EXPECT_EQ(stored_dir("bytes"), "/stems/\xEF\xBF\xBD.htdemucs");
}

TEST_F(Registry, ForgettingEverything) {
  remember_stems(app, "a", dir.path());
  save_analysis(app, "a", Json::object(), 2);
  test_app.frontend->clear();
  // Each forget function clears only its own table and announces once. The directory on disk
  // stays, which the last check confirms.
  forget_all_stems(app);
  EXPECT_EQ(count("stems"), 0);
  EXPECT_EQ(count("analysis"), 1);
  forget_all_analysis(app);
  EXPECT_EQ(count("analysis"), 0);
  EXPECT_EQ(known_events(), 2);
  EXPECT_TRUE(fs::exists(dir.path()));  // only rows are forgotten
}

// stems_clear forgets the row and deletes the directory only when its last
// component has the extension "htdemucs", exactly.
TEST_F(Registry, StemsClearDeletesOnlySeparationOutput) {
  // Only a final component whose extension is exactly lowercase "htdemucs" is deleted. ".htdemucs"
  // has no extension under std::filesystem, since a leading dot begins the stem, and the bare name
  // has no dot.
  const std::vector<std::pair<std::string, bool>> cases{
      {"song.htdemucs", true},   {"a.b.htdemucs", true},       {"song.HTDEMUCS", false}, {"song", false},
      {"song.htdemucs.bak", false}, {".htdemucs", false},      {"htdemucs", false},
  };
  for (const auto& [name, deleted] : cases) {
    const fs::path stems = make_stems(dir / "data/stems" / name);
    remember_stems(app, name, stems);
    test_app.frontend->clear();
    // In every case the row is forgotten and one event is announced; only the deletion depends on
    // the name.
    auto answer = library::answer(stems_clear(app, *library, name));
    ASSERT_TRUE(answer.is_ok()) << name << ": " << answer.error();
    EXPECT_TRUE(answer.value().is_null());
    EXPECT_EQ(stored_dir(name), std::nullopt) << name;
    EXPECT_EQ(fs::exists(stems), !deleted) << name;
    EXPECT_EQ(known_events(), 1) << name;
    // Removes whatever was kept, so each round starts from a fresh tree.
    fs::remove_all(stems);
  }
  // A trailing separator names the same directory.
  const fs::path slash = make_stems(dir / "data/stems/slash.htdemucs");
  // The stored text ends in a separator, so its last component is empty. The directory is still
  // recognised and deleted.
  remember_stems(app, "slash", slash.string() + "/");
  EXPECT_TRUE(library::answer(stems_clear(app, *library, "slash")).is_ok());
  EXPECT_FALSE(fs::exists(slash));
}

TEST_F(Registry, StemsClearWithoutARowStillAnnounces) {
  // With no row there is nothing to delete, yet the answer is still null and one event is
  // announced.
  auto answer = library::answer(stems_clear(app, *library, "nothing"));
  ASSERT_TRUE(answer.is_ok());
  EXPECT_TRUE(answer.value().is_null());
  EXPECT_EQ(known_events(), 1);
}

// Deleting never reaches anything through a symbolic link: links inside are
// removed themselves, a recorded directory that is a link is left alone.
TEST_F(Registry, StemsClearNeverFollowsLinks) {
  const fs::path outside = make_stems(dir / "outside");
  const fs::path stems = make_stems(dir / "data/stems/x.htdemucs");
  // One link to a directory sits in a sub-directory and one link to a file sits at the top. Both
  // point outside the stems directory.
  fs::create_directory_symlink(outside, stems / "sub" / "escape");
  fs::create_symlink(outside / "vocals.wav", stems / "file-link.wav");
  remember_stems(app, "x", stems);
  ASSERT_TRUE(library::answer(stems_clear(app, *library, "x")).is_ok());
  // symlink_status makes the check fail even if only a dangling link remained where the directory
  // was.
  EXPECT_FALSE(fs::exists(fs::symlink_status(stems)));
  EXPECT_TRUE(fs::exists(outside / "vocals.wav"));
  EXPECT_TRUE(fs::exists(outside / "sub" / "drums.wav"));

  // Here the recorded directory is itself a link. Its row is forgotten, but nothing behind it is
  // touched.
  fs::create_directory_symlink(outside, dir / "data/stems/link.htdemucs");
  remember_stems(app, "link", dir / "data/stems/link.htdemucs");
  ASSERT_TRUE(library::answer(stems_clear(app, *library, "link")).is_ok());
  EXPECT_EQ(stored_dir("link"), std::nullopt);
  EXPECT_TRUE(fs::exists(outside / "vocals.wav"));
  EXPECT_TRUE(fs::exists(outside / "sub" / "drums.wav"));
}

// A relative directory text would be resolved against the working directory:
// it is never deleted.
TEST_F(Registry, StemsClearNeverDeletesARelativePath) {
  const fs::path before = fs::current_path();
  // Switching to the temporary directory makes the relative texts point at real trees. The old
  // directory is restored before any ASSERT can return early.
  fs::current_path(dir.path());
  const fs::path stems = make_stems(dir / "stems/rel.htdemucs");
  make_stems(dir / "bare.htdemucs");
  // One text has a sub-directory and one is a bare name. Both are relative, so both rows go but
  // neither tree is deleted.
  remember_stems(app, "rel", "stems/rel.htdemucs");
  remember_stems(app, "bare", "bare.htdemucs");
  auto answer = library::answer(stems_clear(app, *library, "rel"));
  auto bare = library::answer(stems_clear(app, *library, "bare"));
  fs::current_path(before);
  ASSERT_TRUE(answer.is_ok());
  ASSERT_TRUE(bare.is_ok());
  EXPECT_EQ(stored_dir("rel"), std::nullopt);
  EXPECT_TRUE(fs::exists(stems / "vocals.wav"));
  EXPECT_TRUE(fs::exists(dir / "bare.htdemucs/vocals.wav"));
}

TEST_F(Registry, StemsClearAnswersTheDatabaseError) {
  remember_stems(app, "x", make_stems(dir / "data/stems/x.htdemucs"));
  // The trigger makes every DELETE on stems abort with the text "kept".
  ASSERT_TRUE(library->lock()->execute("CREATE TRIGGER no_delete BEFORE DELETE ON stems BEGIN SELECT RAISE(ABORT, 'kept'); END").ok());
  test_app.frontend->clear();
  auto answer = library::answer(stems_clear(app, *library, "x"));
  ASSERT_FALSE(answer.is_ok());
  // The answer carries the database's message. The directory is left in place when the row cannot
  // be deleted, and nothing is announced.
  EXPECT_EQ(answer.error(), "kept");
  EXPECT_TRUE(fs::exists(dir / "data/stems/x.htdemucs/vocals.wav"));
  EXPECT_EQ(known_events(), 0);
}

// With the library lock poisoned, each kind of operation reacts in its own
// way and none of them changes the database.
TEST_F(Registry, PoisonedLockByKindOfOperation) {
  add_track("local:t", "/m/t.mp3");
  const fs::path stems = make_stems(dir / "data/stems/s.htdemucs");
  remember_stems(app, "s", stems);
  save_analysis(app, "s", Json{{"features", 1}}, 2);
  test_app.frontend->clear();
  poison(*library);
  // lock() still hands out the guard when poisoned, which lets the test check the flag.
  ASSERT_TRUE(library->lock().poisoned());

  // Commands answer the fixed text and change nothing.
  for (const auto& answer : {library::answer(stems_clear(app, *library, "s")), library::answer(library_known(*library)),
                             library::answer(library_analysis(*library, {"s"}))}) {
    ASSERT_FALSE(answer.is_ok());
    // Commands answer the fixed text. The later checks show that stems_clear neither deleted the
    // directory nor dropped the row.
    EXPECT_EQ(answer.error(), "poisoned lock: another task failed inside");
  }
  EXPECT_TRUE(fs::exists(stems / "vocals.wav"));
  EXPECT_EQ(stored_dir("s"), stems.string());

  // Reads give their empty result.
  EXPECT_EQ(local_path(app, "local:t"), std::nullopt);
  // Reads do not fail here; they return their empty result.
  EXPECT_EQ(analysis_of(app, "s"), std::nullopt);
  EXPECT_EQ(stems_dir(app, "s"), std::nullopt);
  EXPECT_TRUE(local_features(app, {"s"}).empty());

  // Writes write nothing and announce nothing.
  save_analysis(app, "new", Json::object(), 2);
  remember_stems(app, "new", stems);
  // Neither write announced, and the row counts below are the ones from before the poisoning.
  EXPECT_EQ(known_events(), 0);
  EXPECT_EQ(count("analysis"), 1);
  EXPECT_EQ(count("stems"), 1);

  // The forget functions delete nothing but still announce.
  forget_all_stems(app);
  forget_all_analysis(app);
  EXPECT_EQ(count("analysis"), 1);
  EXPECT_EQ(count("stems"), 1);
  // Both forget functions still announced, though no rows were deleted.
  EXPECT_EQ(known_events(), 2);
}

// Without a registered library (start-up failed) the functions are harmless.
TEST(RegistryWithoutLibrary, GivesEmptyResults) {
  TempDir dir;
  // A bare TestApp without the LibraryTest fixture, so no library is registered. Reads give empty
  // results, and a save announces no "library-known" event.
  TestApp t(dir.path());
  EXPECT_EQ(local_path(t.app, "x"), std::nullopt);
  EXPECT_EQ(analysis_of(t.app, "x"), std::nullopt);
  EXPECT_TRUE(local_features(t.app, {"x"}).empty());
  save_analysis(t.app, "x", nullptr, 2);
  EXPECT_EQ(t.frontend->count("library-known"), 0);
}

}  // namespace
}  // namespace lorvane::library::testing
