// The download machinery in a process of its own: killed with SIGKILL in the
// middle of its transfers, every download continues from its part file at the
// next start and ends byte-identical to the service's song; a file-size limit
// fails a download without ending the program; an export cut short by a crash
// leaves nothing behind after the next start.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>

#include "proxy/downloads/files.h"
#include "proxy/downloads/finished.h"
#include "proxy/downloads/service.h"
#include "support/fake_http.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace lorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

proxy::downloads::Item pending(const std::string& id) {
  proxy::downloads::Item i;
  i.id = id;
  i.title = "Song " + id;
  i.artist = "Artist";
  i.source = "/api/mp3/" + id;
  i.track = Json{{"id", id}};
  return i;
}

std::optional<std::vector<proxy::downloads::Item>> saved_list(const fs::path& dir) {
  return proxy::downloads::read_queue(test::slurp(dir / "queue.json"));
}

TEST(DownloadCrash, KilledDuringTransfersEveryDownloadResumesFromItsPartFile) {
  test::TempDir root;
  test::FakeHttp service;
  const fs::path dir = root / "data" / "downloads";
  fs::create_directories(dir);

  std::map<std::string, std::shared_ptr<const std::string>> songs;
  std::vector<proxy::downloads::Item> items;
  for (int i = 0; i < 3; ++i) {
    const std::string id = "song-" + std::to_string(i);
    songs[id] = std::make_shared<const std::string>(test::pattern_bytes(3'000'000 + i * 7919, i * 13));
    service.route("/api/mp3/" + id, test::song(songs[id], {.throttle = 1'500'000}));
    items.push_back(pending(id));
  }
  std::ofstream(dir / "queue.json") << proxy::downloads::queue_text(items);

  std::vector<std::string> env = {"LORVANE_SERVICE_ORIGIN=" + service.origin(), "HOME=" + root.path().string(),
                                  "PATH=/usr/bin:/bin"};
  test::pass_sanitizer_options(env);
  auto part_size = [&](const std::string& id) -> std::uint64_t {
    std::error_code ec;
    const auto size = fs::file_size(dir / (id + ".mp3.part"), ec);
    return ec ? 0 : size;
  };

  {
    auto first = test::spawn({LORVANE_DOWNLOADS_CHILD, root.path().string()}, env, root / "out1", root / "err1");
    ASSERT_TRUE(test::wait_for(20s, [&] {
      for (const auto& [id, song] : songs)
        if (part_size(id) < 300'000) return false;
      return true;
    })) << test::slurp(root / "err1");
    ::kill(first.pid, SIGKILL);
    ASSERT_EQ(first.wait(5s), 128 + SIGKILL);
  }

  std::map<std::string, std::uint64_t> kept;
  auto interrupted = saved_list(dir);
  ASSERT_TRUE(interrupted);
  for (const auto& item : *interrupted) {
    EXPECT_EQ(item.status, proxy::downloads::ItemStatus::Downloading) << item.id;
    kept[item.id] = part_size(item.id);
    EXPECT_GT(kept[item.id], 0u);
    EXPECT_LT(kept[item.id], songs[item.id]->size());
  }
  ASSERT_EQ(kept.size(), 3u);

  for (const auto& [id, song] : songs) service.route("/api/mp3/" + id, test::song(song));
  auto second = test::spawn({LORVANE_DOWNLOADS_CHILD, root.path().string()}, env, root / "out2", root / "err2");
  ASSERT_TRUE(test::wait_for(20s, [&] {
    auto list = saved_list(dir);
    if (!list || list->size() != 3) return false;
    for (const auto& item : *list)
      if (item.status != proxy::downloads::ItemStatus::Completed) return false;
    return true;
  })) << test::slurp(root / "err2");

  for (const auto& [id, song] : songs) {
    std::vector<std::string> ranges;
    for (const auto& r : service.requests())
      if (r.path == "/api/mp3/" + id) ranges.push_back(r.header("range").value_or(""));
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=" + std::to_string(kept[id]) + "-"})) << id;
    EXPECT_EQ(test::slurp(dir / (id + ".mp3")), *song) << id;
    EXPECT_FALSE(fs::exists(dir / (id + ".mp3.part"))) << id;
  }
}

TEST(DownloadCrash, AFileSizeLimitFailsTheDownloadAndTheProgramGoesOn) {
  test::TempDir root;
  test::FakeHttp service;
  const fs::path dir = root / "data" / "downloads";
  fs::create_directories(dir);
  auto song = std::make_shared<const std::string>(test::pattern_bytes(3'000'000, 5));
  service.route("/api/mp3/big", test::song(song));
  std::ofstream(dir / "queue.json") << proxy::downloads::queue_text({pending("big")});

  std::vector<std::string> env = {"LORVANE_SERVICE_ORIGIN=" + service.origin(), "HOME=" + root.path().string(),
                                  "PATH=/usr/bin:/bin"};
  test::pass_sanitizer_options(env);
  constexpr std::uint64_t kLimit = 1'000'000;
  auto child = test::spawn({LORVANE_DOWNLOADS_CHILD, root.path().string(), "--file-size", std::to_string(kLimit)},
                           env, root / "out", root / "err");
  auto failed = [&] {
    auto list = saved_list(dir);
    return list && list->size() == 1 && (*list)[0].status == proxy::downloads::ItemStatus::Failed;
  };
  // Waits until the entry has failed or the program has ended.
  std::optional<int> ended;
  ASSERT_TRUE(test::wait_for(20s, [&] {
    if (!ended) ended = child.wait(0ms);
    return failed() || ended;
  })) << test::slurp(root / "err");
  ASSERT_FALSE(ended) << "the program ended with " << *ended << "\n" << test::slurp(root / "err");
  ASSERT_TRUE(failed());
  EXPECT_EQ(saved_list(dir)->front().error, "File too large");
  EXPECT_LE(fs::file_size(dir / "big.mp3.part"), kLimit);
  EXPECT_FALSE(fs::exists(dir / "big.mp3"));
  // Still answering: the next start would find the entry failed, not resume it.
  ::kill(child.pid, SIGKILL);
  EXPECT_EQ(child.wait(5s), 128 + SIGKILL);
}

TEST(DownloadCrash, AnExportCutShortByACrashLeavesNothingAfterTheNextStart) {
  test::TempDir root;
  const fs::path dir = root / "data" / "downloads";
  const fs::path user_downloads = root / "Downloads";
  fs::create_directories(dir);
  fs::create_directories(user_downloads);
  fs::create_directories(root / "config");
  std::ofstream(root / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << user_downloads.string() << "\"\n";
  // A file of the user's that only looks like ours stays.
  std::ofstream(user_downloads / ".lorvane-export-mine.part") << "the user's";
  std::ofstream(user_downloads / "Song - Artist.mp3") << "an earlier copy";

  // The song comes through a pipe, so that the copy waits in the middle for
  // as long as the test wants.
  const fs::path audio = dir / "s.mp3";
  ASSERT_EQ(::mkfifo(audio.c_str(), 0600), 0);
  std::vector<std::string> env = {"HOME=" + root.path().string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
                                  "PATH=/usr/bin:/bin"};
  test::pass_sanitizer_options(env);
  ::signal(SIGPIPE, SIG_IGN);
  {
    auto child = test::spawn({LORVANE_DOWNLOADS_CHILD, root.path().string(), "--export", "s"}, env, root / "out1",
                             root / "err1");
    int pipe = -1;
    ASSERT_TRUE(test::wait_for(10s, [&] {
      pipe = ::open(audio.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return pipe >= 0;
    })) << test::slurp(root / "err1");
    // The first bytes name the type; the copy then opens the pipe again
    // (a write between the two fails and is made again).
    const std::string head = "ID3" + std::string(9, '\0');
    ASSERT_EQ(::write(pipe, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    const std::string body = test::pattern_bytes(4096, 3);
    // Written until the copy has some of it in its temporary file.
    ASSERT_TRUE(test::wait_for(10s, [&] {
      (void)::write(pipe, body.data(), body.size());
      for (const auto& p : test::export_leftovers(user_downloads)) {
        std::error_code ec;
        const auto size = fs::file_size(p, ec);
        if (p.filename() != ".lorvane-export-mine.part" && !ec && size > 0) return true;
      }
      return false;
    })) << test::slurp(root / "err1");
    ::kill(child.pid, SIGKILL);
    ASSERT_EQ(child.wait(5s), 128 + SIGKILL);
    ::close(pipe);
  }
  // The earlier copy was never touched; the crash left its temporary file.
  EXPECT_EQ(test::slurp(user_downloads / "Song - Artist.mp3"), "an earlier copy");
  ASSERT_EQ(test::export_leftovers(user_downloads).size(), 2u);

  fs::remove(audio);
  auto second = test::spawn({LORVANE_DOWNLOADS_CHILD, root.path().string()}, env, root / "out2", root / "err2");
  ASSERT_TRUE(test::wait_for(10s, [&] { return test::slurp(root / "out2") == "started\n"; })) << test::slurp(root / "err2");
  EXPECT_EQ(test::export_leftovers(user_downloads), std::vector<fs::path>{user_downloads / ".lorvane-export-mine.part"});
  EXPECT_EQ(test::slurp(user_downloads / "Song - Artist.mp3"), "an earlier copy");
}

}  // namespace
}  // namespace lorvane
