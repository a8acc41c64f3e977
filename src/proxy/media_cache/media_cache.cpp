#include "proxy/media_cache/media_cache.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "core/mutex.h"
#include "core/page_thread.h"
#include "proxy/http/client.h"

namespace lorvane::proxy::media_cache {

namespace {

using Entries = std::deque<std::pair<std::string, std::shared_ptr<Song>>>;

// An application's cache: oldest first.
struct Cache {
  Mutex<Entries> songs;
};

Mutex<Entries>& songs_of(core::App& app) { return app.obtain<Cache>()->songs; }

void remove(Cache& cache, const std::string& key) {
  auto songs = cache.songs.lock();
  std::erase_if(*songs, [&](const auto& entry) { return entry.first == key; });
}

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void fail(Cache& cache, const std::string& key, Song& song, std::uint16_t status) {
  song.status.store(status);
  remove(cache, key);
  song.wake();
}

// Downloads the song from byte 0 into its buffer until the end, a failure, or
// no one but the fill holds the song any more. Runs on the client's thread,
// each time more of the body has arrived.
struct Fill {
  std::shared_ptr<Cache> cache;
  std::string key;
  std::shared_ptr<Song> song;
  std::optional<http::Response> answer;
  std::uint64_t total = 0;

  void end() {
    // The answer goes last: its transfer holds this fill.
    auto last = std::move(answer);
    answer.reset();
  }

  void more() {
    if (!answer) return;
    bool grew = false;
    for (;;) {
      if (song.use_count() <= 1) return end();
      auto piece = answer->take();
      if (!piece.bytes.empty()) {
        try {
          std::unique_lock lock(song->data_mutex);
          auto& data = song->data;
          const std::uint64_t need = data.size() + piece.bytes.size();
          if (need > data.capacity()) {
            // The announced length is only a promise: room is made as the
            // bytes come, never beyond that length while the song keeps it.
            std::uint64_t room = std::max<std::uint64_t>(need, 2 * std::uint64_t{data.capacity()});
            if (total >= need) room = std::min(room, total);
            data.reserve(static_cast<std::size_t>(room));
          }
          data.insert(data.end(), piece.bytes.begin(), piece.bytes.end());
        } catch (const std::bad_alloc&) {
          fail(*cache, key, *song, 502);
          return end();
        }
        grew = true;
        continue;
      }
      if (piece.ended) {
        if (piece.error) {
          std::fprintf(stderr, "[media cache] %s: %s\n", key.c_str(), piece.error->c_str());
          fail(*cache, key, *song, 502);
        } else {
          song->done.store(true);
          song->wake();
        }
        return end();
      }
      break;
    }
    if (grew) song->wake();
  }
};

void begin_fill(core::App& app, const std::string& key, const std::shared_ptr<Song>& song) {
  auto cache = app.obtain<Cache>();
  http::start_range_download_then(app, key, 0, [cache, key, song](Result<http::Response> answer) {
    if (!answer) return fail(*cache, key, *song, failure_status(answer.error()));
    auto fill = std::make_shared<Fill>();
    fill->cache = cache;
    fill->key = key;
    fill->song = song;
    fill->total = answer->content_length().value_or(0);
    song->total.store(fill->total);
    fill->answer.emplace(std::move(*answer));
    fill->answer->watch([fill] { fill->more(); });
    fill->more();
  });
}

// What a read of [start, end] gives now; none while it must wait for bytes.
std::optional<Outcome> try_read(const Song& song, std::uint64_t start, std::optional<std::uint64_t> end) {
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
  return std::nullopt;
}

}  // namespace

std::uint64_t Song::buffered() const {
  std::shared_lock lock(data_mutex);
  return data.size();
}

std::uint16_t failure_status(std::string_view error) {
  auto status = http::status_of_error(error);
  // A status of 0 would read as "no failure" and leave readers waiting.
  if (!status || *status == 0) return 502;
  return static_cast<std::uint16_t>(*status);
}

std::shared_ptr<Song> song(core::App& app, const std::string& key) {
  std::shared_ptr<Song> made;
  {
    auto songs = songs_of(app).lock();
    if (songs.poisoned()) throw std::runtime_error("media cache");
    for (const auto& [k, s] : *songs) {
      if (k == key) return s;
    }
    made = std::make_shared<Song>();
    songs->emplace_back(key, made);
    if (songs->size() > kSongs) songs->pop_front();
  }
  // The fill waits on the network for as long as the song takes to arrive:
  // it is one of the client's transfers, holding no thread.
  try {
    begin_fill(app, key, made);
  } catch (const std::exception& e) {
    // Only the client's construction throws: the song fails like any fill.
    std::fprintf(stderr, "[media cache] %s: %s\n", key.c_str(), e.what());
    fail(*app.obtain<Cache>(), key, *made, 502);
  }
  return made;
}

void forget(core::App& app, const std::string& key) { remove(*app.obtain<Cache>(), key); }

std::vector<std::string> keys(core::App& app) {
  auto songs = songs_of(app).lock();
  std::vector<std::string> out;
  for (const auto& entry : *songs) out.push_back(entry.first);
  return out;
}

struct Song::Waiter {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;
  std::function<void(Outcome)> done;
};

void Song::wake() {
  std::vector<std::pair<std::shared_ptr<Waiter>, Outcome>> answered;
  {
    std::lock_guard lock(waiters_mutex);
    std::erase_if(waiters, [&](const std::shared_ptr<Waiter>& w) {
      auto outcome = try_read(*this, w->start, w->end);
      if (!outcome) return false;
      answered.emplace_back(w, std::move(*outcome));
      return true;
    });
  }
  for (auto& [w, outcome] : answered) w->done(std::move(outcome));
}

void read_then(core::App& app, const std::shared_ptr<Song>& song, std::uint64_t start, std::optional<std::uint64_t> end,
               Waits waits, std::function<void(Outcome)> done) {
  std::optional<Outcome> now;
  auto waiter = std::make_shared<Song::Waiter>();
  {
    // Looked at under the waiters' lock, which the fill takes after each
    // piece: a piece arrives either before this look or after the waiter is
    // in the list.
    std::lock_guard lock(song->waiters_mutex);
    now = try_read(*song, start, end);
    if (!now) {
      waiter->start = start;
      waiter->end = end;
      // The waiting read keeps its song, as a reader does, until answered.
      waiter->done = [song, done = std::move(done)](Outcome out) mutable { done(std::move(out)); };
      song->waiters.push_back(waiter);
    }
  }
  if (now) return done(std::move(*now));

  // At the longest wait, the read is answered as it stands: its bytes, or 504.
  auto expire = [weak_song = std::weak_ptr<Song>(song), weak_waiter = std::weak_ptr<Song::Waiter>(waiter)] {
    auto s = weak_song.lock();
    auto w = weak_waiter.lock();
    if (!s || !w) return;
    {
      std::lock_guard lock(s->waiters_mutex);
      auto it = std::find(s->waiters.begin(), s->waiters.end(), w);
      if (it == s->waiters.end()) return;  // answered already
      s->waiters.erase(it);
    }
    w->done(try_read(*s, w->start, w->end).value_or(Outcome{Outcome::Kind::Failed, {}, 0, 0, 504}));
  };
  try {
    http::client(app).at(std::chrono::steady_clock::now() + waits.longest, std::move(expire));
  } catch (const std::exception&) {
    expire();
  }
}

Outcome read(core::App& app, const std::shared_ptr<Song>& song, std::uint64_t start, std::optional<std::uint64_t> end,
             Waits waits) {
  std::promise<Outcome> answered;
  auto outcome = answered.get_future();
  read_then(app, song, start, end, waits, [&answered](Outcome out) { answered.set_value(std::move(out)); });
  return outcome.get();
}

std::size_t waiting_reads(core::App& app) {
  std::vector<std::shared_ptr<Song>> all;
  {
    auto songs = songs_of(app).lock();
    for (const auto& entry : *songs) all.push_back(entry.second);
  }
  std::size_t count = 0;
  for (const auto& song : all) {
    std::lock_guard lock(song->waiters_mutex);
    count += song->waiters.size();
  }
  return count;
}

}  // namespace lorvane::proxy::media_cache
