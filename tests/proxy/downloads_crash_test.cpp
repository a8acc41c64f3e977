// The program killed with SIGKILL in the middle of its transfers: started
// again, every download continues from its part file with a Range request and
// ends byte-identical to the service's song.

#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include "proxy/downloads/downloads.h"
#include "support/fake_http.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace lorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

downloads::Item pending(const std::string& id) {
  downloads::Item i;
  i.id = id;
  i.title = "Song " + id;
  i.artist = "Artist";
  i.source = "/api/mp3/" + id;
  i.track = Json{{"id", id}};
  return i;
}

std::optional<std::vector<downloads::Item>> saved_list(const fs::path& dir) {
  return downloads::read_queue(test::slurp(dir / "queue.json"));
}

TEST(DownloadCrash, KilledDuringTransfersEveryDownloadResumesFromItsPartFile) {
  test::TempDir root;
  test::FakeHttp service;
  const fs::path dir = root / "data" / "downloads";
  fs::create_directories(dir);

  std::map<std::string, std::shared_ptr<const std::string>> songs;
  std::vector<downloads::Item> items;
  for (int i = 0; i < 3; ++i) {
    const std::string id = "song-" + std::to_string(i);
    songs[id] = std::make_shared<const std::string>(test::pattern_bytes(3'000'000 + i * 7919, i * 13));
    service.route("/api/mp3/" + id, test::song(songs[id], {.throttle = 1'500'000}));
    items.push_back(pending(id));
  }
  std::ofstream(dir / "queue.json") << downloads::queue_text(items);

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
    EXPECT_EQ(item.status, downloads::Status::Downloading) << item.id;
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
      if (item.status != downloads::Status::Completed) return false;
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

}  // namespace
}  // namespace lorvane
