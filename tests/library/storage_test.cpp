// Storage usage and clearing, and the application statistics.

#include <cmath>

#include "library/storage/app_stats.h"
#include "library/registry.h"
#include "library/usage.h"
#include "support.h"

namespace lorvane::library::testing {
namespace {

using storage::Size;

// Adds helpers that lay out files under the application's data and cache directories and read back
// the usage rows as JSON.
class Storage : public LibraryTest {
 protected:
  fs::path data() const { return app->paths().data; }
  fs::path cache() const { return app->paths().cache; }
  void file(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    write_file(path, std::string(bytes, 'x'));
  }
  // EXPECT rather than ASSERT, so a failing answer is reported and its value is still returned to
  // the caller.
  Json usage() {
    auto answer = library::answer(library::storage_usage(app, *library));
    EXPECT_TRUE(answer.is_ok()) << answer.error();
    return answer.value();
  }
  static Json row(const char* kind, std::uint64_t bytes, std::uint64_t items) {
    return storage::Usage{kind, bytes, items}.to_json();
  }
};

TEST_F(Storage, FreshInstallCountsOnlySavedAnalysis) {
  save_analysis(app, "a", Json{{"tempo", 120}}, 2);
  save_analysis(app, "b", Json{{"k", "v"}}, 2);
  // The kinds come in a fixed order. Analysis bytes are the dumped JSON sizes: {"tempo":120} is 13
  // and {"k":"v"} is 9, so 22 across 2 items.
  EXPECT_EQ(usage(), Json::array({row("downloads", 0, 0), row("stems", 0, 0),
                                  row("analysis", std::string(R"({"tempo":120})").size() + 9, 2), row("models", 0, 0)}));
  // The dump also fixes the key order: kind, bytes, items.
  EXPECT_EQ(usage()[2].dump(), R"({"kind":"analysis","bytes":22,"items":2})");
}

TEST_F(Storage, CountsEachKindByItsRules) {
  for (const char* stem : {"vocals.wav", "drums.wav", "bass.wav", "other.wav"})
    file(data() / "stems" / "a.mp3.htdemucs" / stem, 10);
  file(cache() / "stems" / "ab12.audio", 7);
  file(cache() / "stems" / ".htdemucs", 1);  // a hidden name has no extension
  for (const char* name : {"x.mp3", "y.m4a", "x.mp3.part", "queue.json", "X.MP3"}) file(data() / "downloads" / name, 3);
  file(data() / "downloads" / "covers" / "z.mp3", 2);  // counted in bytes, not as an item
  file(data() / "models" / "m.onnx", 100);
  file(data() / "models" / "sub" / "m.ok", 1);
  // Worked sums: downloads 5×3 + 2 = 17 bytes, with only one top-level name counted as an item;
  // stems 4×10 + 7 + 1 = 48 bytes in one item; models 100 + 1 = 101 bytes in 2 items, the nested
  // file included.
  EXPECT_EQ(usage(), Json::array({row("downloads", 17, 1), row("stems", 48, 1), row("analysis", 0, 0),
                                  row("models", 101, 2)}));
}

TEST_F(Storage, SizeFollowsDirectoryLinksButNeverLoops) {
  const fs::path root = dir / "tree";
  file(root / "a", 5);
  file(root / "sub" / "b", 7);
  file(dir / "elsewhere" / "c", 11);
  fs::create_symlink(root / "a", root / "link-to-file");
  fs::create_directory_symlink(dir / "elsewhere", root / "link-to-dir");
  fs::create_directory_symlink(root, root / "sub" / "up");
  fs::create_directory_symlink(".", root / "sub" / "self");
  // The expected 23 is a 5 + b 7 + c 11, reached through link-to-dir. The link to a file adds
  // nothing, and up and self lead back into the tree, so their contents are not counted again.
  const Size size = storage::size(root);
  EXPECT_EQ(size.bytes, 23u);
  EXPECT_EQ(size.files, 3u);
  EXPECT_EQ(storage::size(root / "a").bytes, 5u);
  // Measured directly, a link to a file also counts 0 bytes.
  EXPECT_EQ(storage::size(root / "link-to-file").bytes, 0u);
  EXPECT_EQ(storage::size(dir / "missing").files, 0u);
}

TEST_F(Storage, ClearingStemsRemovesEntriesButNothingBehindLinks) {
  file(data() / "stems" / "a.htdemucs" / "vocals.wav", 4);
  file(cache() / "stems" / "k.audio", 4);
  file(dir / "keep" / "precious.wav", 4);
  fs::create_directory_symlink(dir / "keep", cache() / "stems" / "linked.htdemucs");
  remember_stems(app, "a", data() / "stems" / "a.htdemucs");
  // The recorded events are cleared here, so the count checked below comes only from the clear.
  test_app.frontend->clear();

  // Both stem directories are emptied and the stems table rows are removed. The linked entry goes,
  // but its target's file stays, and exactly one library-known event is sent.
  EXPECT_TRUE(library::answer(library::storage_clear(app, "stems")).value().is_null());
  EXPECT_TRUE(fs::is_empty(data() / "stems"));
  EXPECT_TRUE(fs::is_empty(cache() / "stems"));
  EXPECT_TRUE(fs::exists(dir / "keep" / "precious.wav"));
  EXPECT_EQ(*library->lock()->query_integer("SELECT COUNT(*) FROM stems"), 0);
  EXPECT_EQ(known_events(), 1);
}

TEST_F(Storage, ClearingOtherKinds) {
  // Clearing a kind whose folder does not exist yet still succeeds.
  EXPECT_TRUE(library::answer(library::storage_clear(app, "models")).is_ok());  // no folder yet
  file(data() / "models" / "sub" / "m.onnx", 9);
  EXPECT_TRUE(library::answer(library::storage_clear(app, "models")).is_ok());
  // Clearing models removes the folder itself, not just its contents.
  EXPECT_FALSE(fs::exists(data() / "models"));

  save_analysis(app, "a", Json::object(), 2);
  test_app.frontend->clear();
  EXPECT_TRUE(library::answer(library::storage_clear(app, "analysis")).is_ok());
  EXPECT_EQ(usage()[2], row("analysis", 0, 0));
  EXPECT_EQ(known_events(), 1);

  // Kind names are matched exactly: a capital letter, an empty name or a made-up name is rejected.
  for (const char* kind : {"Stems", "", "everything"}) EXPECT_EQ(library::answer(library::storage_clear(app, kind)).error(), "unknown kind");
  // downloads is a known kind that cannot be cleared yet.
  EXPECT_EQ(library::answer(library::storage_clear(app, "downloads")).error(), "not available yet");
}

TEST_F(Storage, PoisonedLibraryFailsUsage) {
  poison(*library);
  EXPECT_EQ(library::answer(library::storage_usage(app, *library)).error(), kPoisonedLock);
}

TEST_F(Storage, AppStatsReportsTheMachineAndTheDirectories) {
  file(data() / "models" / "m", 1000);
  file(cache() / "stems" / "s", 100);
  // The log directory is not the program's data: a big log adds nothing.
  file(app->paths().log / "app.log", 1'000'000);
  // The expected disk total is the data directory as it is now, plus the 100 cache bytes; the log
  // directory is not counted.
  const std::uint64_t disk = storage::size(data()).bytes + 100;
  auto answer = library::answer(storage::app_stats(app));
  ASSERT_TRUE(answer.is_ok()) << answer.error();
  const Json& stats = answer.value();
  std::vector<std::string> keys;
  for (const auto& [key, value] : stats.items()) keys.push_back(key);
  // The keys come in this fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "memory", "memory_total", "disk"}));
  ASSERT_TRUE(stats["cpu"].is_number());
  EXPECT_GE(stats["cpu"].get<double>(), 0.0);
  EXPECT_LE(stats["cpu"].get<double>(), 100.0);
  EXPECT_GT(stats["memory_total"].get<std::uint64_t>(), 0u);
  EXPECT_LE(stats["memory"].get<std::uint64_t>(), stats["memory_total"].get<std::uint64_t>());
  EXPECT_EQ(stats["disk"], disk);

  // Within 30 seconds the stored total is answered again.
  file(data() / "models" / "more", 5000);
  EXPECT_EQ(library::answer(storage::app_stats(app)).value()["disk"], disk);
}

// Each application keeps its own meter: a second one measures its own
// directories rather than answering the first one's stored total.
TEST(AppStats, EachApplicationMeasuresItsOwnDirectories) {
  TempDir dir;
  test::TestApp small(dir / "small"), large(dir / "large");
  // The two applications get 10 and 5000 data bytes.
  for (auto [app, bytes] : {std::pair{small.app, 10}, std::pair{large.app, 5000}}) {
    fs::create_directories(app->paths().data);
    write_file(app->paths().data / "f", std::string(bytes, 'x'));
  }
  EXPECT_EQ(library::answer(storage::app_stats(small.app)).value()["disk"], 10u);
  EXPECT_EQ(library::answer(storage::app_stats(large.app)).value()["disk"], 5000u);
  // Asking small again after large still gives 10, so large's total never replaced small's.
  EXPECT_EQ(library::answer(storage::app_stats(small.app)).value()["disk"], 10u);
}

TEST(AppStats, DiskMeasureIsDueEveryThirtyWholeSeconds) {
  using namespace std::chrono;
  const auto t0 = steady_clock::now();
  std::optional<storage::Meter> meter;
  // With no meter at all, a measurement is due.
  EXPECT_TRUE(storage::disk_measure_due(meter, t0));
  meter.emplace();
  // A meter that has never recorded a time is due as well.
  EXPECT_TRUE(storage::disk_measure_due(meter, t0));
  meter->measured_at = t0;
  EXPECT_FALSE(storage::disk_measure_due(meter, t0 + seconds(5)));
  // 29.999 s is not due; exactly 30 s is.
  EXPECT_FALSE(storage::disk_measure_due(meter, t0 + milliseconds(29999)));
  EXPECT_TRUE(storage::disk_measure_due(meter, t0 + seconds(30)));
}

TEST(AppStats, DirectoriesAreCountedOnce) {
  TempDir dir;
  write_file(dir / "f", std::string(40, 'x'));
  // A repeated directory is counted once and a missing one adds nothing, so the total is 40.
  EXPECT_EQ(storage::disk_total({dir.path(), dir.path(), dir / "missing"}), 40u);
}

TEST(AppStats, ProcessorUseIsTheMeanOfEachProcessor) {
  using T = storage::SystemStats::Times;
  // Each processor's use is the rise in its first value over the rise in its second:
  // (50−0)/(200−100) = 50% and 0/100 = 0%, with a mean of 25.
  EXPECT_FLOAT_EQ(storage::SystemStats::usage({{0, 100}, {50, 100}}, {{50, 200}, {50, 200}}), 25.0f);
  // With no earlier sample, the counters are taken whole: 30/100 = 30.
  EXPECT_FLOAT_EQ(storage::SystemStats::usage({}, {T{30, 100}}), 30.0f);       // first: since boot
  // When no time has passed, the result is 0 rather than a division by zero.
  EXPECT_FLOAT_EQ(storage::SystemStats::usage({T{5, 10}}, {T{5, 10}}), 0.0f);  // no time passed
  // With no processors at all, the result is NaN.
  EXPECT_TRUE(std::isnan(storage::SystemStats::usage({}, {})));
  const storage::Stats not_finite{NAN, 1, 2, 3}, tenth{0.1f, 1, 2, 3};
  // A cpu value that is not finite is written as JSON null.
  EXPECT_TRUE(not_finite.to_json()["cpu"].is_null());
  // A float of 0.1 is written as 0.1, not as its longer double expansion.
  EXPECT_EQ(tenth.to_json().dump(), R"({"cpu":0.1,"memory":1,"memory_total":2,"disk":3})");
}

}  // namespace
}  // namespace lorvane::library::testing
