// Kept song files, stem WAV files, switching a deck between stems and its
// song, and export under readable names.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include "library/library.h"
#include "library/registry.h"
#include "stems/service.h"
#include "stems/stems.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace lorvane::stems {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + 7) & 0xff);
  return b;
}

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(StemsKeep, HashMatchesIndependentlyComputedValues) {
  // SipHash-1-3 of (length, head length, head) computed by another
  // implementation (CPython's own SipHash-1-3 with a zero key).
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {0, 0x76be999e3e25b2a0ull},      {1, 0x402293e394b9a99bull},      {7, 0x01aaf2818ed3ae2eull},
      {8, 0x587cca8f7483971dull},      {15, 0xf00dfab0565fec42ull},     {65535, 0xcfff9de30748a9cfull},
      {65536, 0x570bc082121de48full},  {65537, 0x22e26369366eab88ull},  {200000, 0xd3a73dece00f5bf1ull},
  };
  for (const auto& c : cases) EXPECT_EQ(song_hash(pattern(c.length)), c.hash) << c.length;
}

TEST(StemsKeep, WritesOncePerHashAndNamesTheFileByIt) {
  test::TestApp t;
  const auto song = pattern(65537);
  auto kept = keep_source(t.app, 0, song);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, t.app->paths().cache / "stems" / "22e26369366eab88.audio");
  EXPECT_EQ(bytes_of(*kept), song);

  // The same bytes again: the same path, not written again.
  fs::last_write_time(*kept, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto before = fs::last_write_time(*kept);
  EXPECT_EQ(keep_source(t.app, 1, song), kept);
  EXPECT_EQ(fs::last_write_time(*kept), before);

  // Same length and the same first 64 KiB: the same file, left as it was.
  auto other = song;
  other.back() ^= 0xff;
  EXPECT_EQ(keep_source(t.app, 0, other), kept);
  EXPECT_EQ(bytes_of(*kept), song);

  // Short hashes have no leading zeros; nothing but the kept files is left.
  EXPECT_EQ(keep_source(t.app, 0, pattern(7))->filename(), "1aaf2818ed3ae2e.audio");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(t.app->paths().cache / "stems")) {
    EXPECT_EQ(e.path().extension(), ".audio") << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

TEST(StemsKeep, UnwritableCacheKeepsNothing) {
  test::TempDir root;
  std::ofstream(root / "cache") << "a file where the cache folder should be";
  test::TestApp t(root.path());
  EXPECT_FALSE(keep_source(t.app, 0, pattern(10)));
}

TEST(StemsFolder, MadeWithParentsOrTheSystemsText) {
  test::TestApp t;
  auto d = folder(t.app, "stems");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, t.app->paths().data / "stems");
  EXPECT_TRUE(fs::is_directory(*d));

  test::TempDir root;
  std::ofstream(root / "data") << "x";
  test::TestApp blocked(root.path());
  auto failed = folder(blocked.app, "models");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Not a directory");
}

TEST(StemsWav, HeaderAndFramesByteForByte) {
  test::TempDir dir;
  stems::separate::Planar stem{{1.0f, -0.5f}, {0.25f, 2.0f}};
  ASSERT_TRUE(write_wav(dir / "drums.wav", stem));
  const std::vector<std::uint8_t> expected = {
      'R', 'I', 'F', 'F', 52, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',  //
      16, 0, 0, 0, 3, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x20, 0x62, 0x05, 0,           //
      8, 0, 32, 0, 'd', 'a', 't', 'a', 16, 0, 0, 0,                             //
      0, 0, 0x80, 0x3F, 0, 0, 0x80, 0x3E, 0, 0, 0, 0xBF, 0, 0, 0, 0x40};        // 1, .25, -.5, 2
  EXPECT_EQ(bytes_of(dir / "drums.wav"), expected);
  // The temporary file (drums.part) is gone, and nothing else was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(write_wav(dir / "vocals.wav", {}));
  const auto empty = bytes_of(dir / "vocals.wav");
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(std::vector<std::uint8_t>(empty.begin() + 4, empty.begin() + 8), (std::vector<std::uint8_t>{36, 0, 0, 0}));
  EXPECT_EQ(std::vector<std::uint8_t>(empty.begin() + 40, empty.end()), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(StemsWav, ReplacesAnOldFileAndFailsWithoutTouchingIt) {
  test::TempDir dir;
  std::ofstream(dir / "bass.wav") << "old";
  ASSERT_TRUE(write_wav(dir / "bass.wav", {{0.5f}, {0.5f}}));
  EXPECT_EQ(fs::file_size(dir / "bass.wav"), 52u);

  // A folder where the temporary file would go: the write fails with the
  // system's text and the stem file stays as it was.
  fs::create_directory(dir / "bass.part");
  auto failed = write_wav(dir / "bass.wav", {{0.1f, 0.2f}, {0.1f, 0.2f}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory");
  EXPECT_EQ(fs::file_size(dir / "bass.wav"), 52u);
}

TEST(StemsWav, DataOver4GiBIsRefusedNotWrapped) {
  // The largest stem whose sizes still fit, and one frame more.
  const std::uint64_t fits = (0xFFFFFFFFull - 36) / 8;
  auto ok = wav_header(fits);
  ASSERT_TRUE(ok);
  const auto& h = *ok;
  const std::uint32_t riff = h[4] | h[5] << 8 | h[6] << 16 | static_cast<std::uint32_t>(h[7]) << 24;
  EXPECT_EQ(riff, fits * 8 + 36);
  auto too_long = wav_header(fits + 1);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), kWavTooLong);
  // 6 hours and 46 minutes at 44100 Hz: the wrapped header would announce a
  // few seconds.
  EXPECT_FALSE(wav_header(std::uint64_t{44100} * 60 * 406));
}

TEST(StemsExport, CleanTitleByCharacter) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a/:b?", "a  b"},
      {"  Song  ", "Song"},
      {"/\\:*?\"<>|", ""},
      {"tab\there", "tab here"},
      {"\xd8\xa2\xd9\x87\xd9\x86\xda\xaf / \xd8\xb4\xd8\xa8", "\xd8\xa2\xd9\x87\xd9\x86\xda\xaf   \xd8\xb4\xd8\xa8"},
      {"\xc2\x85x\xc2\x9f", "x"},  // C1 controls become spaces, then are trimmed
      {"\xe3\x80\x80wide\xe3\x80\x80", "wide"},  // ideographic space
  };
  for (const auto& c : cases) EXPECT_EQ(clean_title(c.in), c.out) << c.in;
}

class StemsExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lib = library::Library::open(t.app);
    ASSERT_TRUE(lib) << lib.error();
    t.app->manage(*lib);
    fs::create_directories(stems_dir);
    for (auto name : kStemNames) std::ofstream(stems_dir / (std::string(name) + ".wav")) << name;
    library::remember_stems(t.app, "local:0123456789abcdef0123", stems_dir);
    fs::create_directories(dest.path());
  }
  test::TestApp t;
  fs::path stems_dir = t.app->paths().data / "stems" / "abc.htdemucs";
  test::TempDir dest;
};

TEST_F(StemsExportTest, WritesLabelledCopiesAndNeverOverwrites) {
  const std::vector<std::string> parts = {"vocals", "other", "piano"};
  auto first = stems_export(t.app, "local:0123456789abcdef0123", parts, dest.path(), "My Song?");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, (std::vector<std::string>{(dest / "My Song (Vocal).wav").string(), (dest / "My Song (Melody).wav").string()}));
  EXPECT_EQ(test::slurp(dest / "My Song (Vocal).wav"), "vocals");
  EXPECT_EQ(test::slurp(dest / "My Song (Melody).wav"), "other");

  auto second = stems_export(t.app, "local:0123456789abcdef0123", {"vocals"}, dest.path(), "My Song");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, (std::vector<std::string>{(dest / "My Song (Vocal) 2.wav").string()}));
  // A dangling link counts as taken, and nothing is written through it.
  fs::create_symlink(dest / "nowhere", dest / "My Song (Vocal) 3.wav");
  auto third = stems_export(t.app, "local:0123456789abcdef0123", {"vocals"}, dest.path(), "My Song");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, (std::vector<std::string>{(dest / "My Song (Vocal) 4.wav").string()}));
  EXPECT_FALSE(fs::exists(dest / "nowhere"));
  EXPECT_EQ(test::slurp(dest / "My Song (Vocal).wav"), "vocals");

  // A title that cleans to nothing.
  auto blank = stems_export(t.app, "local:0123456789abcdef0123", {"bass"}, dest.path(), " ?/ ");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(*blank, (std::vector<std::string>{(dest / " (Bass).wav").string()}));
}

// A title that is not UTF-8 names the file with its own bytes; the answer
// shows the name as a port name or a tag with those bytes would read.
TEST_F(StemsExportTest, ANameThatIsNotUtf8IsAnsweredRepaired) {
  const std::string title = "\xF5\x80\x80 a\xE2\x82";
  auto written = stems_export(t.app, "local:0123456789abcdef0123", {"vocals"}, dest.path(), title);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_TRUE(fs::exists(dest / (title + " (Vocal).wav")));
  const std::string R = "\xEF\xBF\xBD";
  EXPECT_EQ(*written, (std::vector<std::string>{dest.path().string() + "/" + R + R + R + " a" + R + " (Vocal).wav"}));
}

TEST_F(StemsExportTest, FailuresAnswerTexts) {
  auto unknown = stems_export(t.app, "local:ffffffffffffffffffff", {"vocals"}, dest.path(), "x");
  EXPECT_EQ(unknown.error(), kStemsNotSaved);
  fs::remove_all(stems_dir);
  auto gone = stems_export(t.app, "local:0123456789abcdef0123", {"vocals"}, dest.path(), "x");
  EXPECT_EQ(gone.error(), kStemsNotSaved);

  fs::create_directories(stems_dir);
  std::ofstream(stems_dir / "vocals.wav") << "v";
  auto missing_dest = stems_export(t.app, "local:0123456789abcdef0123", {"vocals"}, dest / "none", "x");
  EXPECT_EQ(missing_dest.error(), "No such file or directory");
  // A stem file that is missing fails the whole export: what it wrote before
  // goes again, an earlier export's file stays, and nothing is half written.
  std::ofstream(dest / "x (Vocal).wav") << "earlier";
  auto missing_stem = stems_export(t.app, "local:0123456789abcdef0123", {"vocals", "drums"}, dest.path(), "x");
  EXPECT_EQ(missing_stem.error(), "No such file or directory");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dest.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"x (Vocal).wav"});
  EXPECT_EQ(test::slurp(dest / "x (Vocal).wav"), "earlier");
}

TEST(StemsExportCrash, ACopyCutShortLeavesNoFileUnderItsNameAndNothingAfterTheNextStart) {
  test::TempDir root, dest;
  const std::string track = "local:0123456789abcdef0123";
  const fs::path stems_dir = root / "data" / "stems" / "abc.htdemucs";
  fs::create_directories(stems_dir);
  {
    test::TestApp t(root.path());
    auto lib = library::Library::open(t.app);
    ASSERT_TRUE(lib) << lib.error();
    t.app->manage(*lib);
    library::remember_stems(t.app, track, stems_dir);
  }
  // The vocals come through a pipe, so that the copy waits in the middle
  // for as long as the test wants.
  const fs::path vocals = stems_dir / "vocals.wav";
  ASSERT_EQ(::mkfifo(vocals.c_str(), 0600), 0);
  std::ofstream(dest / ".lorvane-export-mine.part") << "the user's";
  std::vector<std::string> env = {"HOME=" + root.path().string(), "PATH=/usr/bin:/bin"};
  test::pass_sanitizer_options(env);
  ::signal(SIGPIPE, SIG_IGN);
  {
    auto child = test::spawn({LORVANE_STEMS_EXPORT_CHILD, root.path().string(), track, dest.path().string(), "x",
                              "vocals"},
                             env, root / "out", root / "err");
    int pipe = -1;
    ASSERT_TRUE(test::wait_for(10s, [&] {
      pipe = ::open(vocals.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return pipe >= 0;
    })) << test::slurp(root / "err");
    const std::string body(4096, 'v');
    // Written until the copy has some of it in its file, whatever that is named.
    auto holds_some = [](const fs::path& file) {
      std::error_code ec;
      const auto size = fs::file_size(file, ec);
      return !ec && size > 0;
    };
    ASSERT_TRUE(test::wait_for(10s, [&] {
      (void)::write(pipe, body.data(), body.size());
      if (holds_some(dest / "x (Vocal).wav")) return true;
      for (const auto& p : test::export_leftovers(dest.path()))
        if (p.filename() != ".lorvane-export-mine.part" && holds_some(p)) return true;
      return false;
    })) << test::slurp(root / "err");
    ::kill(child.pid, SIGKILL);
    ASSERT_EQ(child.wait(5s), 128 + SIGKILL);
    ::close(pipe);
  }
  EXPECT_FALSE(fs::exists(dest / "x (Vocal).wav"));
  EXPECT_EQ(test::export_leftovers(dest.path()).size(), 2u);

  // The next start removes what the crash left, and only that.
  fs::remove(vocals);
  std::ofstream(vocals) << "vocals";
  test::TestApp t(root.path());
  auto lib = library::Library::open(t.app);
  ASSERT_TRUE(lib) << lib.error();
  t.app->manage(*lib);
  auto service = start(t.app);
  EXPECT_EQ(test::export_leftovers(dest.path()), std::vector<fs::path>{dest / ".lorvane-export-mine.part"});
  auto again = stems_export(t.app, track, {"vocals"}, dest.path(), "x");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, std::vector<std::string>{(dest / "x (Vocal).wav").string()});
  EXPECT_TRUE(test::slurp(dest / "x (Vocal).wav") == "vocals");
}

}  // namespace
}  // namespace lorvane::stems
