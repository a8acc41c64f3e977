// Hostile files in a music folder: crafted headers, playlists and lists that
// name other files must neither reach the network, nor block on a named pipe,
// nor allocate what a header declares, nor store durations the file cannot hold.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio_fixture.h"
#include "library/art.h"
#include "library/drop.h"
#include "library/scan.h"
#include "library/tags.h"

namespace lorvane::library::testing {
namespace {

// The hostile files of the tag reader's and the decoder's fuzz corpora.
const fs::path kHostile = LORVANE_HOSTILE_DIR;

// A listening socket on 127.0.0.1 that counts the connections it is offered.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  int connections() {
    int n = 0;
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

long peak_rss_mib() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

class Hostile : public LibraryTest {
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
  std::optional<std::int64_t> stored_duration(const fs::path& file) {
    auto ms = library->lock()->query_integer("SELECT duration_ms FROM local_tracks WHERE path = ?1", {file.string()});
    if (!ms.ok()) return std::nullopt;
    return *ms;
  }
};

// An HLS playlist saved with an audio name is no audio file: neither tag
// reading, nor a scan, nor a cover lookup connects to the address it names.
TEST_F(Hostile, PlaylistWithAnAudioNameNeverConnects) {
  Listener server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/segment";
  write_file(music / "live.aac", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + url +
                                     ".ts\n#EXTINF:10,\n" + url + "2.aac\n#EXT-X-ENDLIST\n");
  write_file(music / "list.m4a", "#EXTM3U\n#EXTINF:10,\n" + url + ".ts\n");
  int connections = 0;
  // The server never answers: a reader that connected waits until the
  // connection is taken and closed.
  auto unblock = [&] { connections += server.connections(); };
  const auto limit = std::chrono::seconds(10);
  Tags tags;
  ASSERT_TRUE(finishes_within(limit, [&] { tags = read_tags(music / "live.aac"); }, unblock));
  EXPECT_EQ(tags.title, "live");
  EXPECT_FALSE(tags.duration_ms);
  ASSERT_TRUE(finishes_within(limit, [&] { EXPECT_FALSE(read_art(music / "live.aac")); }, unblock));
  ASSERT_TRUE(finishes_within(limit, [&] { EXPECT_FALSE(read_art(music / "list.m4a")); }, unblock));
  ASSERT_TRUE(finishes_within(limit, [&] { EXPECT_TRUE(scan(app, add_folder(music), music.string()).ok()); }, unblock));
  EXPECT_EQ(connections + server.connections(), 0);
}

// A concatenation list that names a named pipe: the pipe is never opened, so
// scan, drop and cover lookup all end, and the library lock is free after.
TEST_F(Hostile, ConcatListNamingAPipeNeverBlocks) {
  // Named relatively: FFmpeg's own safe mode refuses absolute names.
  const fs::path pipe = music / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  const fs::path list = music / "list.aac";
  write_file(list, "ffconcat version 1.0\nfile 'pipe'\nfile 'pipe'\n");
  auto unblock = [&] { ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK)); };

  ASSERT_TRUE(finishes_within(std::chrono::seconds(10), [&] { EXPECT_TRUE(scan(app, add_folder(music), music.string()).ok()); },
                              unblock));
  ASSERT_TRUE(finishes_within(std::chrono::seconds(10),
                              [&] { EXPECT_TRUE(library::answer(library_drop(*library, {list.string()})).is_ok()); }, unblock));
  std::optional<Art> art;
  ASSERT_TRUE(finishes_within(std::chrono::seconds(10), [&] { art = local_art(app, local_id(list)); }, unblock));
  EXPECT_FALSE(art);
  ASSERT_TRUE(finishes_within(std::chrono::seconds(5), [&] { library->lock(); }));
  EXPECT_FALSE(stored_duration(list));
}

// A 1,795-byte WAV whose LIST chunk declares 1.9 GB: FFmpeg is not allowed to
// allocate what the header declares (the file is read with FFmpeg under an
// audio name the tag reader does not know).
TEST_F(Hostile, DeclaredHugeChunkIsNotAllocated) {
  ASSERT_EQ(fs::file_size(kHostile / "list-1.9gb.wav"), 1795u);
  fs::copy_file(kHostile / "list-1.9gb.wav", music / "list.aac");
  fs::copy_file(kHostile / "list-1.9gb.wav", music / "list.wav");
  const long before = peak_rss_mib();
  read_tags(music / "list.aac");
  read_tags(music / "list.wav");
  read_art(music / "list.aac");
  EXPECT_LT(peak_rss_mib() - before, 256) << "MiB more at the peak";
}

// Durations that headers declare but the file's size cannot hold are unknown;
// the same files with honest headers keep theirs.
TEST_F(Hostile, ImplausibleDurationsAreUnknown) {
  struct Case {
    const char* file;
    bool has_duration;
  } cases[] = {
      {"short.mp3", true},
      {"short.ogg", true},
      {"short.opus", true},
      {"xing-frames-max.mp3", false},    // 0.2 s declared as 112,195,064,032 ms
      {"granule-huge.ogg", false},       // a last granule position of 2^63 - 1
      {"granule-negative.opus", false},  // a negative first granule position
  };
  for (const auto& c : cases) {
    fs::copy_file(kHostile / c.file, music / c.file);
    const Tags tags = read_tags(music / c.file);
    EXPECT_EQ(tags.duration_ms.has_value(), c.has_duration) << c.file << " " << tags.duration_ms.value_or(-1);
    if (c.has_duration) {
      EXPECT_NEAR(static_cast<double>(*tags.duration_ms), 200.0, 50.0) << c.file;
    }
  }
  ASSERT_TRUE(scan(app, add_folder(music), music.string()).ok());
  EXPECT_FALSE(stored_duration(music / "xing-frames-max.mp3"));
  EXPECT_TRUE(stored_duration(music / "short.mp3"));
}

// A scan writes to standard error only when it fails, and a cover lookup
// says nothing: FFmpeg's own lines about a damaged file stay silent, whether
// or not anything was decoded before in the process.
TEST_F(Hostile, DamagedFilesLeaveStandardErrorSilent) {
  // An Ogg file with a damaged page, under a name only FFmpeg reads.
  fs::copy_file(kHostile / "granule-huge.ogg", music / "damaged.aac");
  const auto folder = add_folder(music);
  ::testing::internal::CaptureStderr();
  read_tags(music / "damaged.aac");
  read_art(music / "damaged.aac");
  const bool scanned = scan(app, folder, music.string()).ok();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(scanned);
  EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace lorvane::library::testing
