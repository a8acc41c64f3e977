// Byte ranges from the song cache under load: 40 clients at once, each asking
// for random ranges of 3 songs that are cached whole, as the page's players
// do. Reports answers per second, the 99th percentile latency and the bytes
// served per second, against copying the same slices from plain memory with
// the same threads (the floor).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/origin.h"
#include "proxy/api_proxy/ranges.h"
#include "proxy/media_cache/media_cache.h"
#include "support/fake_http.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace {

using namespace lorvane;
using Clock = std::chrono::steady_clock;

// Each run makes kClients × kAnswersPerClient = 40 × 400 = 16,000 answers.
constexpr int kClients = 40;
constexpr int kAnswersPerClient = 400;
// Each song is 12 MiB and each range at most 4 MiB long.
constexpr std::size_t kSongBytes = 12 << 20;
constexpr std::size_t kSongs = 3;
constexpr std::uint64_t kLongestRange = 4 << 20;

// One range request; end is inclusive, as in an HTTP Range header.
struct Ask {
  std::size_t song;
  std::uint64_t start, end;
};

// The same random ranges for both runs.
std::vector<std::vector<Ask>> plan() {
  std::vector<std::vector<Ask>> out(kClients);
  for (int c = 0; c < kClients; ++c) {
    // Each client's generator is seeded with its own index plus one, so every call to plan yields
    // the same ranges and both runs serve identical work.
    std::mt19937_64 random(static_cast<std::uint64_t>(c) + 1);
    for (int i = 0; i < kAnswersPerClient; ++i) {
      const std::size_t song = random() % kSongs;
      const std::uint64_t start = random() % kSongBytes;
      // The length runs from 1 to kLongestRange, and the end is clamped to the last byte: a start
      // 100 bytes before the end with length 1000 gives end = kSongBytes - 1.
      const std::uint64_t length = 1 + random() % kLongestRange;
      out[c].push_back({song, start, std::min<std::uint64_t>(start + length, kSongBytes) - 1});
    }
  }
  return out;
}

struct Figures {
  double seconds = 0;
  std::uint64_t answers = 0, bytes = 0;
  std::vector<double> latencies_ms;
};

template <class Serve>
Figures run(const std::vector<std::vector<Ask>>& asks, Serve serve) {
  // Each thread writes only its own slot of latencies and bytes, so no lock is needed; they are
  // read only after every join.
  std::vector<std::vector<double>> latencies(kClients);
  std::vector<std::uint64_t> bytes(kClients, 0);
  // The wall clock starts before any thread is created, so thread start-up counts in the seconds.
  const auto begun = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    // Everything is captured by reference except c, which each thread needs as its own copy.
    threads.emplace_back([&, c] {
      for (const Ask& ask : asks[c]) {
        const auto t0 = Clock::now();
        bytes[c] += serve(ask);
        latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  for (int c = 0; c < kClients; ++c) {
    f.answers += latencies[c].size();
    f.bytes += bytes[c];
    f.latencies_ms.insert(f.latencies_ms.end(), latencies[c].begin(), latencies[c].end());
  }
  // Sorted so that print can read percentiles by index.
  std::sort(f.latencies_ms.begin(), f.latencies_ms.end());
  return f;
}

void print(const char* name, const Figures& f) {
  // Percentiles by index into the sorted list: with 16,000 latencies, p50 is element 8,000 and p99
  // element 15,840.
  const double p50 = f.latencies_ms[f.latencies_ms.size() / 2];
  const double p99 = f.latencies_ms[f.latencies_ms.size() * 99 / 100];
  std::printf("%-14s %8.0f answers/s  p50 %6.2f ms  p99 %6.2f ms  %7.2f GB/s  (%llu answers, %.2f s)\n", name,
              static_cast<double>(f.answers) / f.seconds, p50, p99, static_cast<double>(f.bytes) / f.seconds / 1e9,
              static_cast<unsigned long long>(f.answers), f.seconds);
}

}  // namespace

int main() {
  test::FakeHttp server;
  core::Origins origins = core::Origins::built_in();
  // Points the service origin at the fake server, so the cache fetches songs from it.
  origins.service = *core::parse_loopback_origin(server.origin());
  test::TestApp t(origins);

  std::vector<std::shared_ptr<const std::string>> songs;
  std::vector<std::shared_ptr<proxy::media_cache::Song>> cached;
  for (std::size_t s = 0; s < kSongs; ++s) {
    // Each song gets its own pattern (seeded s × 1000) and is routed under /api/mp3/bench-s before
    // the cache is asked to fetch it.
    songs.push_back(std::make_shared<const std::string>(test::pattern_bytes(kSongBytes, s * 1000)));
    const std::string path = "/api/mp3/bench-" + std::to_string(s);
    server.route(path, test::song(songs.back()));
    cached.push_back(proxy::media_cache::song(*t.app, path));
  }
  for (auto& song : cached) {
    // Both runs need every song cached whole; a song not done within 30 seconds ends the program
    // with status 1.
    if (!test::wait_for(std::chrono::seconds(30), [&] { return song->done.load(); })) {
      std::fprintf(stderr, "a song did not arrive\n");
      return 1;
    }
  }
  const auto asks = plan();

  // Sends the range as a Range header through the same path the page uses; any answer other than
  // 206 Partial Content aborts the whole benchmark.
  auto cache_answer = [&](const Ask& ask) -> std::uint64_t {
    proxy::api_proxy::Request request{"GET",
                                      "lorvane-api://localhost/api/mp3/bench-" + std::to_string(ask.song),
                                      {{"range", "bytes=" + std::to_string(ask.start) + "-" + std::to_string(ask.end)}},
                                      {}};
    auto answer = proxy::api_proxy::from_media_cache(t.app, request);
    if (!answer || answer->status != 206) std::abort();
    return answer->body.size();
  };
  auto memory_copy = [&](const Ask& ask) -> std::uint64_t {
    const std::string& song = *songs[ask.song];
    // The slice stops one past the inclusive end, clamped to the song's size.
    const std::uint64_t stop = std::min<std::uint64_t>({ask.end + 1, song.size(), ask.start + kLongestRange});
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(song.data());
    std::vector<std::uint8_t> copy(bytes + ask.start, bytes + stop);
    return copy.size();
  };
  // One round of each first, so that both measured rounds find the
  // allocator and the page tables warmed up alike.
  run(asks, memory_copy);
  // The warm-up rounds' figures are discarded.
  run(asks, cache_answer);
  auto from_memory = run(asks, memory_copy);
  auto from_cache = run(asks, cache_answer);

  std::printf("%d clients, %d ranges each of up to %llu bytes, %zu songs of %zu bytes\n", kClients, kAnswersPerClient,
              static_cast<unsigned long long>(kLongestRange), kSongs, kSongBytes);
  print("song cache", from_cache);
  print("memory floor", from_memory);
  // Forgets every key the cache lists before exiting.
  for (const auto& key : proxy::media_cache::keys(*t.app)) proxy::media_cache::forget(*t.app, key);
  return 0;
}
