// Folder scanning: the walk, tag reading for new and changed files only,
// progress events, vanished files, and what a scan must never do.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "audio_fixture.h"
#include "library/folders.h"
#include "library/scan.h"
#include "library/tags.h"
#include "library/tracks.h"
#include "support/parked.h"

namespace lorvane::library::testing {
namespace {

class Scan : public LibraryTest {
 protected:
  fs::path music = dir / "music";

  void SetUp() override {
    LibraryTest::SetUp();
    fs::create_directories(music);
  }

  std::int64_t add_folder(const fs::path& path) {
    auto db = library->lock();
    EXPECT_TRUE(db->execute("INSERT INTO folders (path, name, added_at) VALUES (?1, 'x', 1)", {path.string()}).ok());
    return db->last_insert_rowid();
  }

  std::vector<std::string> recorded(std::int64_t folder) {
    std::vector<std::string> out;
    auto db = library->lock();
    auto stmt = db->prepare("SELECT path FROM local_tracks WHERE folder_id = ?1 ORDER BY rowid");
    EXPECT_TRUE(stmt.ok());
    stmt->bind(1, folder);
    while (*stmt->step()) out.push_back(*stmt->text(0));
    return out;
  }

  std::string title_of(const fs::path& file) {
    auto title = library->lock()->query_text("SELECT title FROM local_tracks WHERE path = ?1", {file.string()});
    return title.ok() && *title ? **title : "<none>";
  }

  void set_title(const fs::path& file, const std::string& title) {
    ASSERT_TRUE(library->lock()
                    ->execute("UPDATE local_tracks SET title = ?2 WHERE path = ?1", {file.string(), title})
                    .ok());
  }

  Json event(std::int64_t folder, std::uint64_t done, std::uint64_t total, bool finished) {
    return ScanEvent{folder, done, total, finished}.to_json();
  }
};

TEST_F(Scan, RecordsTagsAndReportsEveryTwentyFifthFile) {
  make_tagged(music / "tagged.mp3", "A title", "An artist", "An album");
  for (int i = 0; i < 25; ++i) make_junk(music / "junk" / ("j" + std::to_string(100 + i) + ".mp3"));
  const auto folder = add_folder(music);

  ASSERT_TRUE(scan(app, folder, music.string()).ok());

  EXPECT_EQ(payloads(*test_app.frontend, "library-scan"),
            (std::vector<Json>{event(folder, 0, 26, false), event(folder, 25, 26, false), event(folder, 26, 26, true)}));
  EXPECT_EQ(event(folder, 0, 1, false).dump(), R"({"folder_id":)" + std::to_string(folder) +
                                                  R"(,"done":0,"total":1,"finished":false})");
  auto db = library->lock();
  auto stmt = db->prepare("SELECT id, folder_id, title, artist, album, duration_ms, size, modified FROM local_tracks "
                          "WHERE path = ?1");
  ASSERT_TRUE(stmt.ok());
  stmt->bind(1, (music / "tagged.mp3").string());
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->text(0), local_id(music / "tagged.mp3"));
  EXPECT_EQ(stmt->integer(1), folder);
  EXPECT_EQ(stmt->text(2), "A title");
  EXPECT_EQ(stmt->text(3), "An artist");
  EXPECT_EQ(stmt->text(4), "An album");
  ASSERT_TRUE(stmt->integer(5).has_value());
  EXPECT_NEAR(static_cast<double>(*stmt->integer(5)), 100.0, 60.0);
  EXPECT_EQ(stmt->integer(6), static_cast<std::int64_t>(fs::file_size(music / "tagged.mp3")));
  struct stat st;
  ::stat((music / "tagged.mp3").c_str(), &st);
  EXPECT_EQ(stmt->integer(7), st.st_mtim.tv_sec);
  stmt = db->prepare("SELECT title, artist, duration_ms FROM local_tracks WHERE path = ?1");
  stmt->bind(1, (music / "junk" / "j100.mp3").string());
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->text(0), "j100");  // unreadable: the file name
  EXPECT_EQ(stmt->text(1), "");
  EXPECT_TRUE(stmt->is_null(2));
}

TEST_F(Scan, TakesAudioExtensionsAndSkipsHiddenEntries) {
  const fs::path root = dir / ".hidden-root";  // the scanned folder itself may be hidden
  for (const char* name : {"Song.MP3", "x.FLAC", "a.wav", "b.aif", "c.aiff", "d.m4a", "e.aac", "f.ogg", "g.opus",
                           "song.mp3.part", "song", "cover.jpg", ".hidden.mp3", ".mp3", ".dir/inside.mp3",
                           "sub/.deeper/inside.mp3", "sub/deep.Ogg"})
    make_junk(root / name);
  const auto folder = add_folder(root);
  ASSERT_TRUE(scan(app, folder, root.string()).ok());
  auto got = recorded(folder);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (const char* name : {"Song.MP3", "a.wav", "b.aif", "c.aiff", "d.m4a", "e.aac", "f.ogg", "g.opus",
                           "sub/deep.Ogg", "x.FLAC"})
    want.push_back((root / name).string());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(AudioPath, ExtensionsAfterAsciiLowerCasing) {
  struct Case {
    const char* path;
    bool audio;
  } cases[] = {{"/m/a.mp3", true},  {"/m/A.MP3", true},      {"b.Flac", true},      {"/m.mp3/x", false},
               {"/m/.mp3", false},  {"/m/a.mp3.part", false}, {"/m/a.", false},      {"/m/a", false},
               {"/m/a.aiff", true}, {"/m/a.aifff", false},    {"/m/a.\xC3\xA9", false}, {"/m/a.opus", true}};
  for (const auto& c : cases) EXPECT_EQ(is_audio_path(c.path), c.audio) << c.path;
}

TEST_F(Scan, WritesInComponentOrder) {
  // A space orders before a slash in a plain comparison, but the component
  // "a" orders before "a b".
  make_junk(music / "a b" / "y.mp3");
  make_junk(music / "a" / "b" / "x.mp3");
  make_junk(music / "a" / "z.mp3");
  const auto folder = add_folder(music);
  ASSERT_TRUE(scan(app, folder, music.string()).ok());
  EXPECT_EQ(recorded(folder), (std::vector<std::string>{(music / "a" / "b" / "x.mp3").string(),
                                                        (music / "a" / "z.mp3").string(),
                                                        (music / "a b" / "y.mp3").string()}));
}

// Tags are read ahead on several threads; rows still go in in the list's
// order, each with its own file's tags, and the events come in order.
TEST_F(Scan, ManyFilesKeepTheirOrderAndTheirOwnTags) {
  std::vector<std::string> want;
  for (int i = 0; i < 310; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03d.mp3", i);
    make_junk(music / name);
    want.push_back((music / name).string());
  }
  make_tagged(music / "f999.mp3", "Last one");
  want.push_back((music / "f999.mp3").string());
  const auto folder = add_folder(music);
  ASSERT_TRUE(scan(app, folder, music.string()).ok());
  EXPECT_EQ(recorded(folder), want);
  for (int i : {0, 63, 64, 65, 200, 309}) {
    char title[16];
    std::snprintf(title, sizeof title, "f%03d", i);
    EXPECT_EQ(title_of(want[static_cast<std::size_t>(i)]), title);
  }
  EXPECT_EQ(title_of(want.back()), "Last one");
  std::vector<Json> events;
  for (std::uint64_t done = 0; done < 311; done += 25) events.push_back(event(folder, done, 311, false));
  events.push_back(event(folder, 311, 311, true));
  EXPECT_EQ(payloads(*test_app.frontend, "library-scan"), events);
}

// New files are opened once, ahead of their reading, to ask the disk for
// them; every descriptor is closed again, also those of files that a failed
// scan never came to read.
TEST_F(Scan, LeavesNoFileOpen) {
  auto open_files = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  // Ending at file 100, the readers are kept within a few hundred files of
  // the scan, so the last of 500 files are opened ahead but never read.
  for (int i = 0; i < 500; ++i) make_junk(music / ("f" + std::to_string(1000 + i) + ".mp3"));
  const auto folder = add_folder(music);
  library->hold_upkeep(true);  // its own connection would hold files open
  struct Case {
    const char* refused;  // a file the database refuses, ending the scan there
    std::size_t rows;
  } cases[] = {{"f1100.mp3", 100}, {nullptr, 500}};
  for (const auto& c : cases) {
    auto db_trigger = [&](bool on) {
      const std::string sql = on ? std::string("CREATE TRIGGER refuse BEFORE INSERT ON local_tracks WHEN NEW.path "
                                               "LIKE '%/") + c.refused + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                                 : std::string("DROP TRIGGER refuse");
      ASSERT_TRUE(library->lock()->execute_batch(sql.c_str()).ok());
    };
    if (c.refused) db_trigger(true);
    const std::size_t before = open_files();
    const auto result = scan(app, folder, music.string());
    EXPECT_EQ(result.ok(), c.refused == nullptr);
    EXPECT_EQ(open_files(), before);
    EXPECT_EQ(recorded(folder).size(), c.rows);
    if (c.refused) db_trigger(false);
  }
}

// A first scan that adds more rows than the table held puts the order index
// aside while it writes, and leaves the search index to catch up after its
// end. Right after the final event (the upkeep held back) every search
// answers as the plain scan; once the upkeep has run, the order index is
// back, nothing is left noted, and the answers are the same. A later small
// scan leaves the index in place.
TEST_F(Scan, LargeFirstScanSearchesExactlyBeforeAndAfterItsUpkeep) {
  for (int i = 0; i < 1100; ++i) make_junk(music / ("t" + std::to_string(i) + ".mp3"));
  const auto folder = add_folder(music);
  auto count = [&](const char* sql) { return *library->lock()->query_integer(sql); };
  auto order_indexes = [&] {
    return count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'local_tracks_order'");
  };
  auto searches_answer_exactly = [&](const char* when) {
    struct Case {
      const char* query;
      std::size_t found;
    } cases[] = {{"t", 1100}, {"t1", 211}, {"t10", 111}, {"T1099", 1}, {"099", 1}, {"nothing", 0}};
    for (const auto& c : cases) {
      auto searched = library::answer(library_tracks(*library, std::nullopt, std::string(c.query)));
      auto plain = library::answer(library_tracks(*library, std::nullopt, std::string(c.query), false));
      ASSERT_TRUE(searched.is_ok() && plain.is_ok()) << c.query;
      EXPECT_EQ(searched.value().size(), c.found) << c.query << " " << when;
      EXPECT_EQ(searched.value().dump(), plain.value().dump()) << c.query << " " << when;
    }
    EXPECT_EQ(library::answer(library_tracks(*library, folder, std::nullopt)).value().size(), 1100u) << when;
  };

  library->hold_upkeep(true);
  ASSERT_TRUE(scan(app, folder, music.string()).ok());
  EXPECT_EQ(payloads(*test_app.frontend, "library-scan").back(), event(folder, 1100, 1100, true));
  EXPECT_EQ(order_indexes(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_tracks_search_pending"), 1100);
  searches_answer_exactly("right after the scan");

  library->hold_upkeep(false);
  library->settle();
  EXPECT_EQ(order_indexes(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_tracks_search_pending"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_tracks_search"), 1100);
  searches_answer_exactly("after the upkeep");

  make_junk(music / "u.mp3");
  ASSERT_TRUE(scan(app, folder, music.string()).ok());
  EXPECT_EQ(order_indexes(), 1);
  EXPECT_EQ(recorded(folder).size(), 1101u);
}

// Closing the program right after a scan loses nothing, whether the upkeep
// never started or was still running: opening the file again finds every
// row, brings the search index up to date and makes the order index.
TEST(ScanClose, ClosingRightAfterAScanLosesNothing) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "upkeep held" : "upkeep running");
    TempDir dir;
    const fs::path music = dir / "music";
    for (int i = 0; i < 1100; ++i) make_junk(music / ("t" + std::to_string(i) + ".mp3"));
    {
      TestApp t(dir.path());
      auto library = t.open();
      std::int64_t folder;
      {
        auto db = library->lock();
        ASSERT_TRUE(db->execute("INSERT INTO folders (path, name, added_at) VALUES (?1, 'm', 1)", {music.string()}).ok());
        folder = db->last_insert_rowid();
      }
      library->hold_upkeep(held);
      ASSERT_TRUE(scan(t.app, folder, music.string()).ok());
    }  // the application and its library end here
    TestApp t(dir.path());
    auto library = t.open();
    auto count = [&](const char* sql) { return *library->lock()->query_integer(sql); };
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_tracks"), 1100);
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_tracks_search"), 1100);
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_tracks_search_pending"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'local_tracks_order'"), 1);
    EXPECT_EQ(library::answer(library_tracks(*library, std::nullopt, std::string("t10"))).value().size(), 111u);
  }
}

TEST_F(Scan, ReadsTagsOnlyOfNewAndChangedFilesAndDropsVanishedOnes) {
  for (const char* name : {"one.mp3", "two.mp3", "three.mp3", "gone.mp3"}) make_tagged(music / name, name);
  const auto folder = add_folder(music);
  ASSERT_TRUE(scan(app, folder, music.string()).ok());
  EXPECT_EQ(title_of(music / "one.mp3"), "one.mp3");

  // Marks tell which rows a scan writes again.
  for (const char* name : {"one.mp3", "two.mp3", "three.mp3"}) set_title(music / name, "mark");
  fs::remove(music / "gone.mp3");
  shift_mtime(music / "two.mp3", 2);                        // a new time in whole seconds
  make_tagged(music / "three.mp3", "three, longer tag now");  // a new size
  fs::last_write_time(music / "three.mp3", fs::last_write_time(music / "one.mp3"));
  test_app.frontend->clear();
  ASSERT_TRUE(scan(app, folder, music.string()).ok());

  EXPECT_EQ(title_of(music / "one.mp3"), "mark");  // unchanged: never opened
  EXPECT_EQ(title_of(music / "two.mp3"), "two.mp3");
  EXPECT_EQ(title_of(music / "three.mp3"), "three, longer tag now");
  EXPECT_EQ(title_of(music / "gone.mp3"), "<none>");
  EXPECT_EQ(payloads(*test_app.frontend, "library-scan"),
            (std::vector<Json>{event(folder, 0, 3, false), event(folder, 3, 3, true)}));
}

TEST_F(Scan, ChangeWithinTheSameSecondAndSizeIsNotNoticed) {
  make_tagged(music / "song.mp3", "Before");
  const auto folder = add_folder(music);
  ASSERT_TRUE(scan(app, folder, music.string()).ok());
  const auto stamp = fs::last_write_time(music / "song.mp3");
  make_tagged(music / "song.mp3", "Afterr");  // same length of tag
  fs::last_write_time(music / "song.mp3", stamp);
  ASSERT_TRUE(scan(app, folder, music.string()).ok());
  EXPECT_EQ(title_of(music / "song.mp3"), "Before");
}

TEST_F(Scan, EmptyFolderClearsItsTracks) {
  make_junk(music / "a.mp3");
  const auto folder = add_folder(music);
  ASSERT_TRUE(scan(app, folder, music.string()).ok());
  fs::remove(music / "a.mp3");
  test_app.frontend->clear();
  ASSERT_TRUE(scan(app, folder, music.string()).ok());
  EXPECT_TRUE(recorded(folder).empty());
  EXPECT_EQ(payloads(*test_app.frontend, "library-scan"), std::vector<Json>{event(folder, 0, 0, true)});
}

// An unplugged drive or a folder that cannot be listed must not empty the
// library: the scan fails and deletes nothing.
TEST_F(Scan, UnlistableFolderDeletesNothing) {
  for (const char* name : {"a.mp3", "b.mp3"}) make_junk(music / name);
  const auto folder = add_folder(music);
  ASSERT_TRUE(scan(app, folder, music.string()).ok());
  fs::remove_all(music);
  test_app.frontend->clear();

  auto gone = scan(app, folder, music.string());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "No such file or directory");
  write_file(music, "a file where the folder was");
  auto not_dir = scan(app, folder, music.string());
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error(), "Not a directory");

  EXPECT_EQ(recorded(folder).size(), 2u);
  EXPECT_TRUE(payloads(*test_app.frontend, "library-scan").empty());
}

TEST_F(Scan, BackgroundFailureIsOneLineOnStandardError) {
  const fs::path log = dir / "stderr.txt";
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(file, STDERR_FILENO);
  const std::string missing = (dir / "unplugged").string();
  scan_in_background(app, 7, missing);
  const std::string want = "[library] scan " + missing + ": No such file or directory\n";
  std::string got;
  for (int i = 0; i < 400 && got != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = test::slurp(log);
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(payloads(*test_app.frontend, "library-scan").empty());
}

TEST_F(Scan, SymbolicLinkCyclesNeverLoop) {
  const fs::path outside = dir / "outside";
  make_junk(music / "a.mp3");
  make_junk(music / "sub" / "b.mp3");
  make_junk(outside / "c.mp3");
  fs::create_directory_symlink(music, music / "sub" / "up");          // back to the root
  fs::create_directory_symlink(".", music / "sub" / "here");          // itself
  fs::create_directory_symlink(outside, music / "linked");            // elsewhere: walked
  fs::create_directory_symlink(music / "sub", outside / "into-sub");  // ... and back into the tree
  const auto folder = add_folder(music);

  bool ok = false;
  ASSERT_TRUE(finishes_within(std::chrono::seconds(20), [&] { ok = scan(app, folder, music.string()).ok(); }));
  EXPECT_TRUE(ok);
  auto got = recorded(folder);
  std::sort(got.begin(), got.end());
  // Files keep the names they were found under; the link back into "sub"
  // from outside is not on the current path there, so it is walked once.
  std::vector<std::string> want{(music / "a.mp3").string(), (music / "linked" / "c.mp3").string(),
                                (music / "linked" / "into-sub" / "b.mp3").string(),
                                (music / "sub" / "b.mp3").string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(Scan, NamedPipeWithAnAudioNameNeverBlocks) {
  ASSERT_EQ(::mkfifo((music / "x.mp3").c_str(), 0644), 0);
  make_tagged(music / "real.mp3", "Real");
  const auto folder = add_folder(music);
  bool ok = false;
  ASSERT_TRUE(finishes_within(
      std::chrono::seconds(20), [&] { ok = scan(app, folder, music.string()).ok(); },
      [&] { ::close(::open((music / "x.mp3").c_str(), O_WRONLY | O_NONBLOCK)); }));
  EXPECT_TRUE(ok);
  EXPECT_EQ(title_of(music / "x.mp3"), "x");
  EXPECT_EQ(title_of(music / "real.mp3"), "Real");
}

TEST_F(Scan, FileOfAnotherFolderKeepsItsFolderAndId) {
  make_tagged(music / "inner" / "song.mp3", "Old");
  const auto inner = add_folder(music / "inner");
  ASSERT_TRUE(scan(app, inner, (music / "inner").string()).ok());
  make_tagged(music / "inner" / "song.mp3", "New");
  const auto outer = add_folder(music);
  ASSERT_TRUE(scan(app, outer, music.string()).ok());
  ASSERT_TRUE(scan(app, outer, music.string()).ok());
  EXPECT_EQ(recorded(inner), std::vector<std::string>{(music / "inner" / "song.mp3").string()});
  EXPECT_TRUE(recorded(outer).empty());
  EXPECT_EQ(title_of(music / "inner" / "song.mp3"), "New");  // refreshed by the outer scan
}

TEST_F(Scan, RowsWrittenBeforeAFailureStay) {
  for (const char* name : {"a.mp3", "b.mp3", "c.mp3", "d.mp3"}) make_junk(music / name);
  ASSERT_TRUE(library->lock()
                  ->execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON local_tracks WHEN NEW.path LIKE '%/c.mp3' "
                                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                  .ok());
  const auto folder = add_folder(music);
  auto result = scan(app, folder, music.string());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "refused");
  EXPECT_EQ(recorded(folder), (std::vector<std::string>{(music / "a.mp3").string(), (music / "b.mp3").string()}));
  EXPECT_EQ(payloads(*test_app.frontend, "library-scan"), std::vector<Json>{event(folder, 0, 4, false)});
  // The connection is usable afterwards.
  EXPECT_TRUE(library->lock()->execute("DROP TRIGGER refuse").ok());
  EXPECT_TRUE(scan(app, folder, music.string()).ok());
  EXPECT_EQ(recorded(folder).size(), 4u);
}

TEST_F(Scan, PoisonedLibraryEndsTheScanWithoutEvents) {
  make_junk(music / "a.mp3");
  const auto folder = add_folder(music);
  poison(*library);
  auto result = scan(app, folder, music.string());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kPoisonedLock);
  EXPECT_TRUE(payloads(*test_app.frontend, "library-scan").empty());
}

// Holds the scan inside its first progress event until the test opens the gate.
class GateFrontend : public RecordingFrontend {
 public:
  void emit(const std::string& event, const Json& payload) override {
    RecordingFrontend::emit(event, payload);
    if (event != "library-scan" || payload["finished"].get<bool>() || payload["done"] != 0) return;
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool wait_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return reached_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false, open_ = false;
};

TEST(ScanRace, RemovingTheFolderDuringItsScanLeavesNoRows) {
  TempDir dir;
  auto runtime = std::make_shared<core::Runtime>(1, 1);
  auto gate = std::make_shared<GateFrontend>();
  auto app = std::make_shared<core::App>(core::Paths{dir / "data", dir / "cache", dir / "log"}, runtime, gate);
  auto opened = Library::open(app);
  ASSERT_TRUE(opened.ok());
  auto library = *opened;
  app->manage(library);
  const fs::path music = dir / "music";
  for (int i = 0; i < 5; ++i) make_junk(music / ("t" + std::to_string(i) + ".mp3"));
  std::int64_t folder;
  {
    auto db = library->lock();
    ASSERT_TRUE(db->execute("INSERT INTO folders (path, name, added_at) VALUES (?1, 'music', 1)", {music.string()}).ok());
    folder = db->last_insert_rowid();
  }

  Status result;
  std::thread scanning([&] { result = scan(app, folder, music.string()); });
  ASSERT_TRUE(gate->wait_reached());
  EXPECT_TRUE(library::answer(library_remove_folder(*library, folder)).is_ok());
  {
    // A folder added meanwhile is given the free id again.
    auto db = library->lock();
    ASSERT_TRUE(db->execute("INSERT INTO folders (path, name, added_at) VALUES ('/elsewhere', 'elsewhere', 1)").ok());
    ASSERT_EQ(db->last_insert_rowid(), folder);
  }
  gate->open();
  scanning.join();

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "the folder was removed from the library");
  EXPECT_EQ(*library->lock()->query_integer("SELECT COUNT(*) FROM local_tracks"), 0);
  for (const auto& [event, payload] : gate->events()) EXPECT_FALSE(payload["finished"].get<bool>());
  runtime->shutdown();
}

// A scan running at quit is asked to stop before its next file and joined:
// once the library's stop() returns, nothing of it runs, is written or is
// sent, and no scan starts afterwards.
TEST(ScanStop, AScanRunningAtQuitStopsBeforeItsNextFileAndIsJoined) {
  TempDir dir;
  auto runtime = std::make_shared<core::Runtime>(1, 1);
  auto gate = std::make_shared<GateFrontend>();
  auto app = std::make_shared<core::App>(core::Paths{dir / "data", dir / "cache", dir / "log"}, runtime, gate);
  auto opened = Library::open(app);
  ASSERT_TRUE(opened.ok());
  auto library = *opened;
  app->manage(library);
  const fs::path music = dir / "music";
  for (int i = 0; i < 60; ++i) make_junk(music / ("t" + std::to_string(100 + i) + ".mp3"));
  auto folder = library::answer(library_add_folder(app, *library, music.string()));
  ASSERT_TRUE(folder.is_ok()) << folder.error();
  ASSERT_TRUE(gate->wait_reached());  // the first file written, its event being sent

  test::CallOnThread stopping([&] { library->stop(); });
  EXPECT_TRUE(stopping.waits()) << "stop() joins the scan";
  gate->open();
  stopping.join();

  const auto events = payloads(*gate, "library-scan");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0]["finished"].get<bool>());
  EXPECT_EQ(*library->lock()->query_integer("SELECT COUNT(*) FROM local_tracks"), 1);
  EXPECT_TRUE(library::answer(library_rescan(app, *library, folder.value().get<std::int64_t>())).is_ok());
  EXPECT_EQ(payloads(*gate, "library-scan").size(), 1u);
  runtime->shutdown();
}

}  // namespace
}  // namespace lorvane::library::testing
