#pragma once

// The song cache of an application: the last few songs that the page's player
// streams, each kept whole in memory and filled in the background by one
// download from byte 0, so that byte ranges can be answered as soon as their
// bytes arrive.
//
//   media_cache::song(app, "/api/mp3/42")  --fill on the client's thread-->  Song::data grows
//   media_cache::read_then(app, song, start, end, done)  <-- answered when the bytes are there
//
// Threads: song() and forget() from any thread (the cache's lock is held only
// for the lookup); each fill is a transfer of the service client, driven on
// the client's own thread with every other, so no fill holds a thread.
// read_then() never waits: a read whose bytes have not arrived is answered
// from the fill as they arrive, holding no thread meanwhile; read() waits for
// that answer on the calling thread (a task or worker thread, never the main
// one).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"

namespace lorvane::proxy::media_cache {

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

  // Reads waiting for bytes, answered by the fill as they arrive or by the
  // client's timer at their longest wait.
  struct Waiter;
  std::mutex waiters_mutex;
  std::vector<std::shared_ptr<Waiter>> waiters;
  // Answers the waiting reads that can be answered now (the fill calls it
  // after each piece, at the end and on failure).
  void wake();
};

// The cache holds at most this many songs.
inline constexpr std::size_t kSongs = 6;

// The song cached under `key` (a service path with query, "/api/mp3/..."), or
// a new one whose fill starts on a thread of its own; the oldest song leaves
// the cache once it holds more than kSongs. A poisoned cache lock throws
// std::runtime_error("media cache").
std::shared_ptr<Song> song(core::App& app, const std::string& key);

// Removes `key` from the cache; holders of its song keep it.
void forget(core::App& app, const std::string& key);

// The keys cached now, oldest first.
std::vector<std::string> keys(core::App& app);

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

// How long a read waits for bytes.
struct Waits {
  std::chrono::milliseconds longest{30000};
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
Outcome read(core::App& app, const std::shared_ptr<Song>& song, std::uint64_t start, std::optional<std::uint64_t> end,
             Waits waits = {});

// The same without waiting: `done` gets the outcome at once on the calling
// thread when it is known now, else later on the service client's thread,
// once, when the bytes arrive, the fill fails, or the longest wait is over.
// `done` must not wait.
void read_then(core::App& app, const std::shared_ptr<Song>& song, std::uint64_t start, std::optional<std::uint64_t> end,
               Waits waits, std::function<void(Outcome)> done);

// The reads waiting now on fills, over every song.
std::size_t waiting_reads(core::App& app);

}  // namespace lorvane::proxy::media_cache
