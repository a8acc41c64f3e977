#include "proxy/media_cache.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "core/mutex.h"
#include "core/page_thread.h"
#include "proxy/http_client.h"

namespace lorvane::media_cache {

namespace {

using Entries = std::deque<std::pair<std::string, std::shared_ptr<Song>>>;

// The cache: oldest first. Never destroyed: fills may still run at exit.
Mutex<Entries>& SONGS() {
  static auto* songs = new Mutex<Entries>();
  return *songs;
}

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void fail(const std::string& key, Song& song, std::uint16_t status) {
  song.status.store(status);
  forget(key);
}

// Downloads the song from byte 0 into its buffer until the end, a failure, or
// no one but this task holds the song any more.
void fill(const std::string& key, const std::shared_ptr<Song>& song) {
  auto answer = api_proxy::start_range_download(key, 0);
  if (!answer) {
    fail(key, *song, failure_status(answer.error()));
    return;
  }
  // The announced length is only a promise: room is made as the bytes come,
  // never beyond that length while the song keeps it.
  const std::uint64_t total = answer->content_length().value_or(0);
  song->total.store(total);
  for (;;) {
    if (song.use_count() <= 1) return;
    auto chunk = answer->next_chunk();
    if (!chunk) {
      std::fprintf(stderr, "[media cache] %s: %s\n", key.c_str(), chunk.error().c_str());
      fail(key, *song, 502);
      return;
    }
    if (!*chunk) {
      song->done.store(true);
      return;
    }
    try {
      std::unique_lock lock(song->data_mutex);
      auto& data = song->data;
      const std::uint64_t need = data.size() + (*chunk)->size();
      if (need > data.capacity()) {
        std::uint64_t room = std::max<std::uint64_t>(need, 2 * std::uint64_t{data.capacity()});
        if (total >= need) room = std::min(room, total);
        data.reserve(static_cast<std::size_t>(room));
      }
      data.insert(data.end(), (*chunk)->begin(), (*chunk)->end());
    } catch (const std::bad_alloc&) {
      fail(key, *song, 502);
      return;
    }
  }
}

}  // namespace

std::uint64_t Song::buffered() const {
  std::shared_lock lock(data_mutex);
  return data.size();
}

std::uint16_t failure_status(std::string_view error) {
  auto status = api_proxy::http::status_of_error(error);
  // A status of 0 would read as "no failure" and leave readers waiting.
  if (!status || *status == 0) return 502;
  return static_cast<std::uint16_t>(*status);
}

std::shared_ptr<Song> song(const std::string& key) {
  std::shared_ptr<Song> made;
  {
    auto songs = SONGS().lock();
    if (songs.poisoned()) throw std::runtime_error("media cache");
    for (const auto& [k, s] : *songs) {
      if (k == key) return s;
    }
    made = std::make_shared<Song>();
    songs->emplace_back(key, made);
    if (songs->size() > kSongs) songs->pop_front();
  }
  // The fill waits on the network for as long as the song takes to arrive:
  // it runs on a thread of its own, never holding one of the runtime's.
  try {
    std::thread([key, song = made] {
      try {
        fill(key, song);
      } catch (const std::exception& e) {
        // Only the client's construction throws: the song fails like any fill.
        std::fprintf(stderr, "[media cache] %s: %s\n", key.c_str(), e.what());
        fail(key, *song, 502);
      }
    }).detach();
  } catch (const std::system_error&) {
    fail(key, *made, 502);
  }
  return made;
}

void forget(const std::string& key) {
  auto songs = SONGS().lock();
  std::erase_if(*songs, [&](const auto& entry) { return entry.first == key; });
}

std::vector<std::string> keys() {
  auto songs = SONGS().lock();
  std::vector<std::string> out;
  for (const auto& entry : *songs) out.push_back(entry.first);
  return out;
}

Outcome read(const Song& song, std::uint64_t start, std::optional<std::uint64_t> end, Waits waits) {
  const auto begun = std::chrono::steady_clock::now();
  for (;;) {
    if (const std::uint16_t status = song.status.load(); status != 0) {
      return Outcome{Outcome::Kind::Failed, {}, 0, 0, status};
    }
    const bool done = song.done.load();
    const std::uint64_t buffered = song.buffered();
    const std::uint64_t total = done ? buffered : song.total.load();

    std::uint64_t wanted = kSmallestSlice;
    if (end) {
      const std::uint64_t past_end = add(*end, 1);
      wanted = std::min(past_end < start ? 0 : past_end - start, kSmallestSlice);
    }
    std::uint64_t need = add(start, wanted);
    if (total != 0) need = std::min(need, total);

    if (buffered >= need && (done || buffered > start)) {
      Outcome out{Outcome::Kind::Bytes, {}, total, 0, 0};
      if (buffered <= start) return out;
      std::uint64_t stop = end ? std::min(add(*end, 1), buffered) : buffered;
      stop = std::min(stop, add(start, kLargestSlice));
      // An end before start: an empty slice, never a backwards one.
      if (stop <= start) return out;
      std::shared_lock lock(song.data_mutex);
      out.bytes.assign(song.data.begin() + static_cast<std::ptrdiff_t>(start),
                       song.data.begin() + static_cast<std::ptrdiff_t>(stop));
      return out;
    }
    if (start > add(buffered, kAheadDistance)) {
      const std::uint64_t direct = add(start, kDirectRange - 1);
      return Outcome{Outcome::Kind::Ahead, {}, 0, end ? std::min(*end, direct) : direct, 0};
    }
    if (std::chrono::steady_clock::now() - begun > waits.longest) {
      return Outcome{Outcome::Kind::Failed, {}, 0, 0, 504};
    }
    core::sleep_for(waits.poll);
  }
}

}  // namespace lorvane::media_cache
