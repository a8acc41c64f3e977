// Whole files written safely: the target holds its old content or the whole
// new one, and no temporary file is left behind either way.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files.h"
#include "support/file_limit.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace lorvane::core {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SafeFiles, ANewContentReplacesTheOldWholeOrNotAtAll) {
  test::TempDir dir;
  const fs::path target = dir / "queue.json";
  ASSERT_TRUE(write_file_safely(target, "old"));
  EXPECT_EQ(test::slurp(target), "old");

  ASSERT_TRUE(write_file_safely(target, "[1,2]", dir / "queue.json.tmp"));
  EXPECT_EQ(test::slurp(target), "[1,2]");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"queue.json"});

  // A writer that fails part way, and a disk that takes only part of the
  // content: the old file stays, with the cause.
  auto half = write_file_safely(target, [](int fd) {
    (void)write_all(fd, "[1", 2);
    return ENOSPC;
  });
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error(), "No space left on device");
  {
    test::FileSizeLimit limit(4096);
    auto big = write_file_safely(target, std::string(10'000, 'x'));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "File too large");
  }
  EXPECT_EQ(test::slurp(target), "[1,2]");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"queue.json"});

  // A folder that does not exist: nothing is written anywhere.
  auto lost = write_file_safely(dir / "gone" / "x", "x");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "No such file or directory");
}

TEST(SafeFiles, AFinishedFileTakesItsPlace) {
  test::TempDir dir;
  std::ofstream(dir / "song.part", std::ios::binary) << "new song";
  std::ofstream(dir / "song.mp3", std::ios::binary) << "old";
  ASSERT_TRUE(replace_file_safely(dir / "song.part", dir / "song.mp3"));
  EXPECT_EQ(test::slurp(dir / "song.mp3"), "new song");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"song.mp3"});

  auto missing = replace_file_safely(dir / "song.part", dir / "song.mp3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_EQ(test::slurp(dir / "song.mp3"), "new song");
}

TEST(SafeFiles, ACopyForTheUserIsWholeOrAbsent) {
  test::TempDir dir, notes;
  const std::string song = std::string(300'000, 's');
  std::ofstream(dir / "song", std::ios::binary) << song;
  fs::create_directories(dir / "out");
  const fs::path out = dir / "out";

  ASSERT_TRUE(copy_file_safely(dir / "song", out / "a.mp3", notes.path()));
  EXPECT_EQ(test::slurp(out / "a.mp3"), song);
  std::ofstream(dir / "song", std::ios::binary) << "second";
  ASSERT_TRUE(copy_file_safely(dir / "song", out / "a.mp3", notes.path()));
  EXPECT_EQ(test::slurp(out / "a.mp3"), "second");
  {
    // A disk that takes part of the copy: the earlier file stays whole.
    std::ofstream(dir / "song", std::ios::binary) << song;
    test::FileSizeLimit limit(100'000);
    auto big = copy_file_safely(dir / "song", out / "a.mp3", notes.path());
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "File too large");
  }
  EXPECT_EQ(test::slurp(out / "a.mp3"), "second");
  EXPECT_EQ(copy_file_safely(dir / "none", out / "b.mp3", notes.path()).error(), "No such file or directory");

  // Into a new file only: a taken name, a dangling link too, is left alone.
  fs::create_symlink(dir / "nowhere", out / "link.wav");
  for (const char* taken : {"a.mp3", "link.wav"}) {
    auto kept = copy_to_new_file(dir / "song", out / taken, notes.path());
    ASSERT_TRUE(kept) << taken;
    EXPECT_FALSE(*kept) << taken;
  }
  EXPECT_EQ(test::slurp(out / "a.mp3"), "second");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  auto fresh = copy_to_new_file(dir / "song", out / "c.mp3", notes.path());
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(*fresh);
  EXPECT_EQ(test::slurp(out / "c.mp3"), song);

  // No temporary file and no note is left by any of them.
  EXPECT_EQ(names(out), (std::vector<std::string>{"a.mp3", "c.mp3", "link.wav"}));
  EXPECT_TRUE(names(notes.path()).empty());
}

TEST(SafeFiles, ARenameToANewNameNeverReplaces) {
  test::TempDir dir;
  std::ofstream(dir / "a") << "a";
  std::ofstream(dir / "b") << "b";
  EXPECT_EQ(rename_new(dir / "a", dir / "b"), EEXIST);
  EXPECT_EQ(test::slurp(dir / "b"), "b");
  EXPECT_EQ(rename_new(dir / "a", dir / "c"), 0);
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(rename_new(dir / "a", dir / "d"), ENOENT);
}

}  // namespace
}  // namespace lorvane::core
