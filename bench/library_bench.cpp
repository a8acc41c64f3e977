// Library benchmarks: the first scan of a folder against a plain tag-reading
// loop over the same files, a rescan of unchanged files, track search over a
// large library, and how long a reader waits for the library while a drop or
// a scan of 3,000 files runs.
//
// The fixture files are made once per run under the temporary folder: one
// short MP3 made with ffmpeg, copied and tagged anew with TagLib.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>

#include "library/commands.h"
#include "library/drop.h"
#include "library/library.h"
#include "library/scan.h"
#include "library/tags.h"
#include "library/tracks.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace lorvane::library {
namespace {

namespace fs = std::filesystem;

const fs::path& root() {
  static test::TempDir dir;
  return dir.path();
}

// One short MP3 without tags.
const fs::path& prototype() {
  static const fs::path file = [] {
    const fs::path out = root() / "proto.mp3";
    const int rc = test::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                      "sine=frequency=440:sample_rate=44100,atrim=end_sample=4410", "-ac", "1",
                                      "-c:a", "libmp3lame", "-b:a", "32k", out.string()});
    if (rc != 0) std::fprintf(stderr, "ffmpeg could not make %s\n", out.c_str());
    return out;
  }();
  return file;
}

// `count` copies of the prototype in folders of 100, each with its own tags
// when `tagged`.
std::vector<fs::path> make_files(const fs::path& dir, int count, bool tagged) {
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    const fs::path sub = dir / ("album " + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(sub);
    const fs::path file = sub / ("track " + std::to_string(i) + ".mp3");
    fs::copy_file(prototype(), file, fs::copy_options::overwrite_existing);
    if (tagged) {
      TagLib::FileRef ref(file.c_str());
      ref.tag()->setTitle("Title " + std::to_string(i));
      ref.tag()->setArtist("Artist " + std::to_string(i % 97));
      ref.tag()->setAlbum("Album " + std::to_string(i / 100));
      ref.save();
    }
    files.push_back(file);
  }
  return files;
}

const std::vector<fs::path>& scan_files() {
  static const auto files = make_files(root() / "scan", 5000, true);
  return files;
}

// A headless application with a fresh library and one folder row.
struct Fixture {
  explicit Fixture(const fs::path& dir, const fs::path& music) : app(dir) {
    auto opened = Library::open(app.app);
    library = *opened;
    app.app->manage(library);
    auto db = library->lock();
    db->execute("INSERT INTO folders (path, name, added_at) VALUES (?1, 'music', 0)", {music.string()});
    folder = db->last_insert_rowid();
  }
  test::TestApp app;
  std::shared_ptr<Library> library;
  std::int64_t folder = 0;
};

// Drops the cached pages of every file (written back first), so that the next
// reading comes from the disk.
void drop_cached(const std::vector<fs::path>& files) {
  for (const auto& file : files) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// The processor time of the calling thread, and of the whole process, so far.
double cpu_ms(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
double thread_cpu_ms() { return cpu_ms(CLOCK_THREAD_CPUTIME_ID); }
double process_cpu_ms() { return cpu_ms(CLOCK_PROCESS_CPUTIME_ID); }

// The floor: only the tags of the same files, read with TagLib on one thread.
void taglib_loop(const std::vector<fs::path>& files) {
  for (const auto& file : files) {
    TagLib::FileRef ref(file.c_str(), true, TagLib::AudioProperties::Average);
    if (ref.isNull()) continue;
    benchmark::DoNotOptimize(ref.tag()->title().to8Bit(true));
    benchmark::DoNotOptimize(ref.tag()->artist().to8Bit(true));
    benchmark::DoNotOptimize(ref.tag()->album().to8Bit(true));
    benchmark::DoNotOptimize(ref.audioProperties()->lengthInMilliseconds());
  }
}

// The first scan of 5,000 files into a fresh library against the bare TagLib
// loop, the two taking turns in each round so that a busy machine weighs on
// both alike; each round runs both with the page cache dropped and then warm.
// Reports the median of each and the median of the per-round ratios.
void BM_FirstScanAgainstTagLib(benchmark::State& state) {
  const auto& files = scan_files();
  std::vector<double> scan_cold, scan_warm, loop_cold, loop_warm, ratio_cold, ratio_warm, upkeep_cold, upkeep_warm, cpu_cold,
      cpu_warm, all_cpu_cold, all_cpu_warm, loop_cpu_warm;
  int run = 0;
  auto timed = [](auto&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  // The scan ends with its final event; the upkeep it leaves to the
  // library's own thread (search index, order index, copying the journal
  // back) is timed on its own, waited for before anything else runs.
  auto first_scan = [&](std::vector<double>& upkeep, std::vector<double>& cpu, std::vector<double>& all_cpu) {
    const fs::path dir = root() / ("first-" + std::to_string(run++));
    auto fixture = std::make_unique<Fixture>(dir, root() / "scan");
    const double cpu_before = thread_cpu_ms();
    const double all_before = process_cpu_ms();
    const double ms = timed([&] {
      auto done = scan(fixture->app.app, fixture->folder, (root() / "scan").string());
      if (!done) state.SkipWithError(done.error().c_str());
    });
    cpu.push_back(thread_cpu_ms() - cpu_before);
    upkeep.push_back(timed([&] { fixture->library->settle(); }));
    all_cpu.push_back(process_cpu_ms() - all_before);
    fixture.reset();
    fs::remove_all(dir);
    return ms;
  };
  for (auto _ : state) {
    drop_cached(files);
    const double sc = first_scan(upkeep_cold, cpu_cold, all_cpu_cold);
    drop_cached(files);
    const double lc = timed([&] { taglib_loop(files); });
    const double loop_cpu_before = thread_cpu_ms();
    const double lw = timed([&] { taglib_loop(files); });
    loop_cpu_warm.push_back(thread_cpu_ms() - loop_cpu_before);
    const double sw = first_scan(upkeep_warm, cpu_warm, all_cpu_warm);
    scan_cold.push_back(sc);
    loop_cold.push_back(lc);
    scan_warm.push_back(sw);
    loop_warm.push_back(lw);
    ratio_cold.push_back(sc / lc);
    ratio_warm.push_back(sw / lw);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["scan_cold_ms"] = median(scan_cold);
  state.counters["taglib_cold_ms"] = median(loop_cold);
  state.counters["ratio_cold"] = median(ratio_cold);
  state.counters["scan_warm_ms"] = median(scan_warm);
  state.counters["taglib_warm_ms"] = median(loop_warm);
  state.counters["ratio_warm"] = median(ratio_warm);
  state.counters["upkeep_cold_ms"] = median(upkeep_cold);
  state.counters["upkeep_warm_ms"] = median(upkeep_warm);
  state.counters["scan_cpu_cold_ms"] = median(cpu_cold);
  state.counters["scan_cpu_warm_ms"] = median(cpu_warm);
  state.counters["scan_all_cpu_cold_ms"] = median(all_cpu_cold);
  state.counters["scan_all_cpu_warm_ms"] = median(all_cpu_warm);
  state.counters["taglib_cpu_warm_ms"] = median(loop_cpu_warm);
}
BENCHMARK(BM_FirstScanAgainstTagLib)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// What the scan reads of each file, without the database.
void BM_ReadTagsLoop(benchmark::State& state) {
  const auto& files = scan_files();
  for (auto _ : state) {
    for (const auto& file : files) {
      benchmark::DoNotOptimize(file_stamp(file.string()));
      benchmark::DoNotOptimize(read_tags(file));
      benchmark::DoNotOptimize(local_id(file));
    }
  }
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(files.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadTagsLoop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Rescan(benchmark::State& state) {
  static const auto files = make_files(root() / "rescan", 20000, false);
  const fs::path music = root() / "rescan";
  Fixture fixture(root() / "rescan-db", music);
  if (auto first = scan(fixture.app.app, fixture.folder, music.string()); !first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto done = scan(fixture.app.app, fixture.folder, music.string());
    if (!done) state.SkipWithError(done.error().c_str());
  }
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(files.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Rescan)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// A reader of the library while a large drop or scan runs: about every
// millisecond it looks up one row (as the stem separation does for its
// track's folder of stems), through the reading connection as the library's
// readers do, or under the library lock that writers take (`writer_lock`).
// Reports the longest wait for the lock and the 99th percentile; the goal is
// under one frame at 60 Hz (16 ms).
class Reader {
 public:
  Reader(Library& library, bool writer_lock)
      : library_(library), writer_lock_(writer_lock), thread_([this] { run(); }) {}
  ~Reader() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::vector<double> waits_ms;

 private:
  void run() {
    while (!stop_.load()) {
      const auto start = std::chrono::steady_clock::now();
      {
        auto db = writer_lock_ ? library_.lock() : library_.read();
        waits_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(db->query_text("SELECT dir FROM stems WHERE track_id = ?1", {"local:none"}));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  Library& library_;
  const bool writer_lock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const std::vector<fs::path>& drop_files() {
  static const auto files = make_files(root() / "drop", 3000, true);
  return files;
}

void report_waits(benchmark::State& state, std::vector<double> waits) {
  std::sort(waits.begin(), waits.end());
  if (waits.empty()) return;
  state.counters["reads"] = static_cast<double>(waits.size());
  state.counters["longest_wait_ms"] = waits.back();
  state.counters["p99_wait_ms"] = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
}

// A drop of 3,000 tagged files into a fresh library, the reader beside it.
void BM_ReaderWaitDuringDrop(benchmark::State& state, bool writer_lock) {
  std::vector<std::string> paths;
  for (const auto& file : drop_files()) paths.push_back(file.string());
  std::vector<double> waits;
  static int round = 0;
  for (auto _ : state) {
    Fixture f(root() / ("drop-db-" + std::to_string(round++)), root() / "unused");
    Reader reader(*f.library, writer_lock);
    auto answer = library::answer(library_drop(*f.library, paths));
    reader.stop();
    if (!answer.is_ok() || answer.value()["tracks"].size() != paths.size()) state.SkipWithError("the drop failed");
    waits.insert(waits.end(), reader.waits_ms.begin(), reader.waits_ms.end());
    f.library->settle();
  }
  report_waits(state, std::move(waits));
}
BENCHMARK_CAPTURE(BM_ReaderWaitDuringDrop, reading, false)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReaderWaitDuringDrop, writer_lock, true)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The first scan of the same 3,000 files, the reader beside it.
void BM_ReaderWaitDuringScan(benchmark::State& state, bool writer_lock) {
  drop_files();
  std::vector<double> waits;
  static int round = 0;
  for (auto _ : state) {
    Fixture f(root() / ("scan-wait-db-" + std::to_string(round++)), root() / "drop");
    Reader reader(*f.library, writer_lock);
    auto scanned = scan(f.app.app, f.folder, (root() / "drop").string());
    reader.stop();
    if (!scanned) state.SkipWithError(scanned.error().c_str());
    waits.insert(waits.end(), reader.waits_ms.begin(), reader.waits_ms.end());
    f.library->settle();
  }
  report_waits(state, std::move(waits));
}
BENCHMARK_CAPTURE(BM_ReaderWaitDuringScan, reading, false)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReaderWaitDuringScan, writer_lock, true)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The floor: the same reader for 300 ms with nothing else using the library
// (the lock is always free, so this is the cost of taking it).
void BM_ReaderWaitIdle(benchmark::State& state) {
  std::vector<double> waits;
  static int round = 0;
  for (auto _ : state) {
    Fixture f(root() / ("idle-db-" + std::to_string(round++)), root() / "unused");
    Reader reader(*f.library, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    reader.stop();
    waits.insert(waits.end(), reader.waits_ms.begin(), reader.waits_ms.end());
  }
  report_waits(state, std::move(waits));
}
BENCHMARK(BM_ReaderWaitIdle)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// `count` recorded tracks with titles, artists and albums from a small
// vocabulary, so that a word matches a share of them. The vocabulary holds
// words with %, _ and a backslash, accented letters and Persian words, for
// the table of queries below.
Fixture& big_library(int count) {
  static std::map<int, std::unique_ptr<Fixture>> made;
  auto& slot = made[count];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>(root() / ("search-db-" + std::to_string(count)), "/music");
  Fixture& f = *slot;
  static const char* words[] = {"love", "night", "blue", "fire", "dance", "river", "gold", "echo", "storm",
                                "summer", "shadow", "light", "heart", "road", "dream", "city", "rain", "star",
                                "ocean", "wild", "silver", "moon", "ghost", "velvet", "neon", "midnight",
                                "50%", "a_b", "AC\\DC", "caf\xC3\xA9", "\xC3\x89toile",
                                "\xD8\xB9\xD8\xB4\xD9\x82",                    // عشق
                                "\xD8\xB4\xD8\xA8",                            // شب
                                "\xD8\xB3\xD8\xAA\xD8\xA7\xD8\xB1\xD9\x87"};  // ستاره
  std::mt19937 rng(7);
  auto word = [&] { return std::string(words[rng() % std::size(words)]); };
  auto db = f.library->lock();
  db->execute_batch("BEGIN");
  for (int i = 0; i < count; ++i) {
    const std::string title = word() + " " + word() + " " + std::to_string(i);
    const std::string artist = word() + " " + word();
    const std::string album = word() + " " + std::to_string(i % 500);
    db->execute("INSERT INTO local_tracks VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, 1)",
                {"local:" + std::to_string(i), f.folder, "/music/" + std::to_string(i) + ".mp3", title, artist,
                 album, std::int64_t{180000 + i % 60000}});
  }
  db->execute_batch("COMMIT");
  fold_search_index(*db);  // as a scan does at its end
  return f;
}

// Every core kept busy by threads of this process while it lives.
class BusyMachine {
 public:
  BusyMachine() {
    const unsigned n = std::max(1U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        std::uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        benchmark::DoNotOptimize(x);
      });
  }
  ~BusyMachine() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// One search, timed per call, against the plain scan of the whole table with
// every match sorted (`indexed` false): the benchmark fails when an answer
// differs from that reference. `busy` keeps every core busy meanwhile.
void track_search(benchmark::State& state, int count, const char* query, bool indexed, bool busy) {
  Fixture& f = big_library(count);
  const std::string reference = library::answer(library_tracks(*f.library, std::nullopt, std::string(query), false)).value().dump();
  std::optional<BusyMachine> load;
  if (busy) load.emplace();
  std::vector<double> ms;
  std::size_t answered = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = library::answer(library_tracks(*f.library, std::nullopt, std::string(query), indexed));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    answered = answer.value().size();
    if (answer.value().dump() != reference) state.SkipWithError("the answer differs from the plain scan's");
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["answered"] = static_cast<double>(answered);
}

#define SEARCH(name, count, query, indexed, busy, n) \
  BENCHMARK_CAPTURE(track_search, name, count, query, indexed, busy)->Unit(benchmark::kMillisecond)->Iterations(n)->UseRealTime()

SEARCH(100k_one_letter, 100000, "e", true, false, 100);
SEARCH(100k_one_letter_busy, 100000, "e", true, true, 100);
SEARCH(100k_one_letter_plain_busy, 100000, "e", false, true, 20);
SEARCH(100k_two_letters_rare_busy, 100000, "zq", true, true, 50);
SEARCH(100k_two_words, 100000, "velvet neon", true, false, 100);
// At a million tracks: selective, unselective and special queries.
SEARCH(1m_two_words, 1000000, "velvet neon", true, false, 40);
SEARCH(1m_two_words_plain, 1000000, "velvet neon", false, false, 5);
SEARCH(1m_word, 1000000, "love", true, false, 40);
SEARCH(1m_word_upper, 1000000, "LOVE", true, false, 40);
SEARCH(1m_three_letters, 1000000, "ove", true, false, 40);
SEARCH(1m_word_and_digit, 1000000, "neon 4", true, false, 40);
SEARCH(1m_number, 1000000, "4711", true, false, 40);
SEARCH(1m_nothing_matches, 1000000, "zzzz", true, false, 40);
SEARCH(1m_percent, 1000000, "50%", true, false, 40);
SEARCH(1m_underscore, 1000000, "a_b", true, false, 40);
SEARCH(1m_backslash, 1000000, "AC\\DC", true, false, 40);
SEARCH(1m_accent, 1000000, "caf\xC3\xA9", true, false, 40);
SEARCH(1m_accent_upper, 1000000, "\xC3\x89TOILE", true, false, 40);
SEARCH(1m_persian, 1000000, "\xD8\xB9\xD8\xB4\xD9\x82", true, false, 40);
SEARCH(1m_persian_two_words, 1000000, "\xD8\xB4\xD8\xA8 \xD8\xB3\xD8\xAA\xD8\xA7\xD8\xB1\xD9\x87", true, false, 40);
SEARCH(1m_one_letter, 1000000, "e", true, false, 40);
SEARCH(1m_word_busy, 1000000, "love", true, true, 40);
SEARCH(1m_two_words_busy, 1000000, "velvet neon", true, true, 40);

}  // namespace
}  // namespace lorvane::library

BENCHMARK_MAIN();
