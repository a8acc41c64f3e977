// Files and folders dropped onto the window.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "audio_fixture.h"
#include "library/drop.h"
#include "library/tags.h"
#include "library/tracks.h"

namespace lorvane::library::testing {
namespace {

// Each test gets `library`, `dir` and the app from LibraryTest; the helpers read one integer
// through the library lock and pass the dropped paths to library_drop as plain strings, turning
// its result into a core::Answer.
class Drop : public LibraryTest {
 protected:
  // The result is dereferenced without a check, so the query must always return a value;
  // AudioFilesAreRecordedUnderTheHiddenFolder also uses this to read the hidden folder's id.
  std::int64_t count(const std::string& sql) { return *library->lock()->query_integer(sql); }
  core::Answer drop(const std::vector<fs::path>& paths) {
    std::vector<std::string> texts;
    for (const auto& p : paths) texts.push_back(p.string());
    return library::answer(library_drop(*library, texts));
  }
};

// An empty drop answers two empty arrays. A drop with no audio file writes no folder row, not even
// the hidden one.
TEST_F(Drop, NothingOrOnlyFoldersWritesNothing) {
  auto empty = drop({});
  ASSERT_TRUE(empty.is_ok());
  EXPECT_EQ(empty.value().dump(), R"({"folders":[],"tracks":[]})");
  fs::create_directories(dir / "a");
  // Each directory is listed once per occurrence, so the duplicate stays. The .txt file and the
  // missing path without an audio extension show up in neither list and raise no error, unlike the
  // missing .mp3 in MissingFileFailsTheRestOfTheDrop.
  auto folders = drop({dir / "a", dir / "a", dir / "nothing.txt", dir / "missing-dir"});
  ASSERT_TRUE(folders.is_ok());
  EXPECT_EQ(folders.value()["folders"], Json::array({(dir / "a").string(), (dir / "a").string()}));
  EXPECT_EQ(folders.value()["tracks"], Json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 0);
}

// Extensions match without regard to case (MP3, Flac). The .jpg and .txt files are skipped, and
// the directory goes to "folders".
TEST_F(Drop, AudioFilesAreRecordedUnderTheHiddenFolder) {
  make_tagged(dir / "in" / "Song.MP3", "Tagged", "Artist", "Album");
  make_junk(dir / "in" / "b.Flac");
  write_file(dir / "in" / "cover.jpg", "jpg");
  write_file(dir / "in" / "notes.txt", "txt");
  auto first = drop({dir / "in" / "Song.MP3", dir / "in" / "cover.jpg", dir / "in" / "b.Flac",
                     dir / "in" / "notes.txt", dir / "in" / "Song.MP3", dir / "in"});
  ASSERT_TRUE(first.is_ok()) << first.error();
  const Json& tracks = first.value()["tracks"];
  ASSERT_EQ(tracks.size(), 3u);
  const auto hidden = count("SELECT id FROM folders WHERE path = ':dropped:'");
  EXPECT_EQ(tracks[0]["id"], local_id(dir / "in" / "Song.MP3"));
  EXPECT_EQ(tracks[0]["title"], "Tagged");
  EXPECT_EQ(tracks[0]["artist"], "Artist");
  EXPECT_TRUE(tracks[0]["duration_ms"].is_number());
  EXPECT_EQ(tracks[0]["folder_id"], hidden);
  // The junk file cannot be read, so its title is its stem and its duration is null.
  EXPECT_EQ(tracks[1]["title"], "b");
  EXPECT_TRUE(tracks[1]["duration_ms"].is_null());
  // The second Song.MP3 is answered again with the same record, yet only two rows exist.
  EXPECT_EQ(tracks[2], tracks[0]);
  EXPECT_EQ(first.value()["folders"], Json::array({(dir / "in").string()}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_tracks"), 2);
  // This is 1 only when the hidden folder has an empty name and a positive added_at.
  EXPECT_EQ(count("SELECT name = '' AND added_at > 0 FROM folders WHERE path = ':dropped:'"), 1);

  make_junk(dir / "in" / "c.mp3");
  ASSERT_TRUE(drop({dir / "in" / "c.mp3"}).is_ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 1);  // reused
  EXPECT_EQ(count("SELECT COUNT(DISTINCT folder_id) FROM local_tracks"), 1);
}

// A file already stored under a music folder keeps folder 5 instead of moving to the hidden
// folder. Its stored title "old" is replaced by the stem, because the file has no tags.
TEST_F(Drop, FileOfAMusicFolderKeepsItsFolder) {
  make_junk(dir / "music" / "a.mp3");
  {
    auto db = library->lock();
    db->execute("INSERT INTO folders (id, path, name, added_at) VALUES (5, ?1, 'music', 1)", {(dir / "music").string()});
    db->execute("INSERT INTO local_tracks VALUES (?1, 5, ?2, 'old', '', '', NULL, 1, 1)",
                {local_id(dir / "music" / "a.mp3"), (dir / "music" / "a.mp3").string()});
  }
  auto dropped = drop({dir / "music" / "a.mp3"});
  ASSERT_TRUE(dropped.is_ok());
  EXPECT_EQ(dropped.value()["tracks"][0]["folder_id"], 5);
  EXPECT_EQ(dropped.value()["tracks"][0]["title"], "a");  // refreshed
}

// The drop stops at the first missing audio file: a.mp3 before it is written, c.mp3 after it is
// not, and the error is the operating system's text.
TEST_F(Drop, MissingFileFailsTheRestOfTheDrop) {
  make_junk(dir / "a.mp3");
  make_junk(dir / "c.mp3");
  auto failed = drop({dir / "a.mp3", dir / "missing.mp3", dir / "c.mp3"});
  EXPECT_EQ(failed.error(), "No such file or directory");
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_tracks"), 1);
  EXPECT_EQ(*library->lock()->query_text("SELECT title FROM local_tracks"), "a");
}

TEST_F(Drop, NamedPipeIsRecordedWithoutBeingOpened) {
  ASSERT_EQ(::mkfifo((dir / "x.mp3").c_str(), 0644), 0);
  core::Answer answer = core::Answer::fail("not run");
  // If the drop is stuck opening the pipe, opening its write end without blocking lets that open
  // return so the thread can end.
  ASSERT_TRUE(finishes_within(
      std::chrono::seconds(20), [&] { answer = drop({dir / "x.mp3"}); },
      [&] { ::close(::open((dir / "x.mp3").c_str(), O_WRONLY | O_NONBLOCK)); }));
  ASSERT_TRUE(answer.is_ok()) << answer.error();
  EXPECT_EQ(answer.value()["tracks"][0]["title"], "x");
}

// More files than one write holds: the answer keeps the order of the drop, a
// file dropped twice keeps its one row, and a missing file keeps every row
// before it, wherever it falls among the writes.
TEST_F(Drop, ManyFilesKeepTheirOrderAndAFailureKeepsWhatCameBefore) {
  // The expected "first write" in LibraryAnswersWhileFilesAreRead holds 25 rows, so gaps at 24, 25
  // and 26 fall at the end of one write and the start of the next. For example, a gap at 25 keeps
  // rows 0 to 24, which is exactly one full write.
  constexpr int kFiles = 60;
  std::vector<fs::path> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(dir / "many" / ("t" + std::to_string(i) + ".mp3"));
    make_junk(files.back());
  }
  std::vector<fs::path> twice = files;
  twice.push_back(files[3]);
  auto all = drop(twice);
  ASSERT_TRUE(all.is_ok()) << all.error();
  const Json& tracks = all.value()["tracks"];
  // There are 61 entries: entry 60 is files[3] again, while the row count stays at 60.
  ASSERT_EQ(tracks.size(), twice.size());
  for (std::size_t i = 0; i < twice.size(); ++i) {
    EXPECT_EQ(tracks[i]["id"], local_id(twice[i])) << i;
    EXPECT_EQ(tracks[i]["path"], twice[i].string()) << i;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_tracks"), kFiles);

  for (const int missing : {0, 1, 24, 25, 26, 59}) {
    SCOPED_TRACE(missing);
    // Only tracks are deleted. The hidden folder row stays, so each case expects exactly one.
    library->lock()->execute("DELETE FROM local_tracks");
    std::vector<fs::path> with_gap = files;
    with_gap[static_cast<std::size_t>(missing)] = dir / "many" / "missing.mp3";
    auto failed = drop(with_gap);
    EXPECT_EQ(failed.error(), "No such file or directory");
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_tracks"), missing);
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE path = ':dropped:'"), 1);
    if (missing > 0) {
      EXPECT_EQ(*library->lock()->query_integer("SELECT COUNT(*) FROM local_tracks WHERE path = ?1",
                                                {files[static_cast<std::size_t>(missing - 1)].string()}),
                1);
    }
  }
}

// While the drop reads its files, the library lock is free: a track listing
// answers at once, from the rows written so far.
TEST_F(Drop, LibraryAnswersWhileFilesAreRead) {
  std::vector<fs::path> files;
  for (int i = 0; i < 40; ++i) {
    files.push_back(dir / "held" / ("t" + std::to_string(i) + ".mp3"));
    make_junk(files.back());
  }
  // With 40 files, file 30 lies in the second write (files 25 to 39). The gate holds the drop
  // there after the first write is committed.
  auto gate = ReadGate::at(files[30].string());
  library->on_file_read(gate->hook());
  // The drop runs on its own thread because the gate blocks it.
  auto dropping = std::async(std::launch::async, [&] { return drop(files); });
  ASSERT_TRUE(gate->reached());
  core::Answer listed = core::Answer::fail("not run");
  const bool answered = finishes_within(
      std::chrono::seconds(10), [&] { listed = library::answer(library_tracks(*library, std::nullopt, std::nullopt)); },
      [&] { gate->open(); });
  // The gate is opened whether or not the listing finished, so the drop can end before
  // dropping.get().
  gate->open();
  auto dropped = dropping.get();
  ASSERT_TRUE(answered) << "the listing waited for the drop's file reads";
  ASSERT_TRUE(listed.is_ok()) << listed.error();
  // Only the 25 committed rows are visible.
  EXPECT_EQ(listed.value().size(), 25u);  // the first write; the second is being read
  ASSERT_TRUE(dropped.is_ok()) << dropped.error();
  EXPECT_EQ(dropped.value()["tracks"].size(), files.size());
}

// Even an empty list fails, so the lock is taken before the paths are looked at.
TEST_F(Drop, PoisonedLibrary) {
  poison(*library);
  EXPECT_EQ(drop({}).error(), kPoisonedLock);
}

}  // namespace
}  // namespace lorvane::library::testing
