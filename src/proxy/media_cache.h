#pragma once

// The song cache: the last few songs that the page's player streams, each
// kept whole in memory and filled in the background by one download from
// byte 0, so that byte ranges can be answered as soon as their bytes arrive.
//
//   media_cache::song(app, "/api/mp3/42")  --fill task-->  Song::data grows
//   media_cache::read(*song, start, end)   <-- request tasks, many at once
//
// Threads: song() and forget() from any thread (the cache's lock is held only
// for the lookup); each fill runs on a thread of its own; read()
// blocks while it waits for bytes (call it from a task or worker thread).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>


namespace lorvane::media_cache {

// One streamed song, shared by the cache, its fill task and its readers.
struct Song {
  // The song's bytes from byte 0, as far as they have arrived; only ever
  // appended to. Readers take the lock shared, the fill task alone.
  mutable std::shared_mutex data_mutex;
  std::vector<std::uint8_t> data;
  // The announced length; 0 before the answer arrives or when it has none.
  std::atomic<std::uint64_t> total{0};
  // 0 while all is well; else the status the fill failed with (502 for
  // anything but an HTTP status).
  std::atomic<std::uint16_t> status{0};
  // The whole body has arrived.
  std::atomic<bool> done{false};

  std::uint64_t buffered() const;
};

// The cache holds at most this many songs.
inline constexpr std::size_t kSongs = 6;

// The song cached under `key` (a service path with query, "/api/mp3/..."), or
// a new one whose fill starts on a thread of its own; the oldest song leaves
// the cache once it holds more than kSongs. A poisoned cache lock throws
// std::runtime_error("media cache").
std::shared_ptr<Song> song(const std::string& key);

// Removes `key` from the cache; holders of its song keep it.
void forget(const std::string& key);

// The keys cached now, oldest first.
std::vector<std::string> keys();

// The status a failed fill records for an error text of the service client:
// the number after "audio " for "audio <status> <reason>", else 502.
std::uint16_t failure_status(std::string_view error);

// What one read from the cache gives.
struct Outcome {
  enum class Kind { Bytes, Ahead, Failed };
  Kind kind = Kind::Bytes;
  std::vector<std::uint8_t> bytes;  // Bytes: the slice from start
  std::uint64_t total = 0;          // Bytes: the song's length as known then (0: unknown)
  std::uint64_t range_end = 0;      // Ahead: the last byte of the direct range to ask for
  std::uint16_t status = 0;         // Failed: the status to answer
};

// How long read() waits for bytes and how often it looks.
struct Waits {
  std::chrono::milliseconds longest{30000};
  std::chrono::milliseconds poll{15};
};

inline constexpr std::uint64_t kSmallestSlice = 262144;
inline constexpr std::uint64_t kLargestSlice = 4194304;
inline constexpr std::uint64_t kAheadDistance = 786432;
inline constexpr std::uint64_t kDirectRange = 4194304;

// Waits until enough of [start, end] has arrived (256 KiB, or the smaller
// span asked for, or the rest of a shorter song) and answers a copy of at
// most 4 MiB from start; "ahead" when start lies more than 768 KiB past the
// bytes that have arrived; failed with the song's status, or 504 when nothing
// came for the longest wait. An end before start answers an empty slice.
Outcome read(const Song& song, std::uint64_t start, std::optional<std::uint64_t> end, Waits waits = {});

}  // namespace lorvane::media_cache
