#include "deck/commands/loading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>

#include "audio/decode/deck_audio.h"
#include "audio/decode/huge_pages.h"
#include "library/registry.h"
#include "library/regular_file.h"
#include "deck/commands/audio_json.h"
#include "deck/commands/sources.h"
#include "core/runtime.h"

namespace lorvane::commands {

namespace {

constexpr std::string_view kApi = "/api/";
constexpr std::string_view kLocalTrack = "local-track:";
constexpr std::string_view kFileScheme = "file://";
constexpr std::size_t kChunk = 64 * 1024;

std::string system_text(int error) { return std::system_category().message(error); }

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Where a source's bytes come from.
struct FromFile {
  std::filesystem::path path;
  bool downloaded;  // a finished offline download: read on the caller's task
};
struct FromService {};
using Origin = std::variant<FromFile, FromService>;

std::shared_ptr<SongSources> sources_of(const core::AppHandle& app) { return app->state<SongSources>(); }

lorvane::Result<Origin> resolve(const core::AppHandle& app, const std::string& source) {
  if (auto sources = sources_of(app); sources && sources->downloaded) {
    if (auto file = sources->downloaded(app, source)) return Origin{FromFile{*file, true}};
  }
  if (source.starts_with(kApi)) return Origin{FromService{}};
  if (source.starts_with(kLocalTrack)) {
    auto path = library::local_path(app, source.substr(kLocalTrack.size()));
    if (!path) return Failure{kNotInFolders};
    return Origin{FromFile{*path, false}};
  }
  if (source.starts_with(kFileScheme)) return Origin{FromFile{source.substr(kFileScheme.size()), false}};
  return Origin{FromFile{source, false}};
}

// Runs `job` on the runtime's blocking pool and waits for its answer. The
// caller is a task of the runtime's other pool, or a thread of its own.
template <class T, class Job>
lorvane::Result<T> on_blocking_pool(core::Runtime& runtime, Job job) {
  auto promise = std::make_shared<std::promise<lorvane::Result<T>>>();
  auto answer = promise->get_future();
  try {
    runtime.spawn_blocking([promise, job = std::move(job)]() mutable {
      try {
        promise->set_value(job());
      } catch (const std::bad_alloc&) {
        promise->set_value(Failure{kOutOfMemory});
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return answer.get();
  } catch (const std::bad_alloc&) {
    return Failure{kOutOfMemory};
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }
}

// A service path's bytes through the service client; "not available yet"
// when no client is registered.
lorvane::Result<std::vector<std::uint8_t>> fetch_service(const core::AppHandle& app, const std::string& path,
                                                         const core::Channel* progress,
                                                         const std::function<bool()>& current = {}) {
  auto sources = sources_of(app);
  if (!sources || !sources->fetch) return Failure{"not available yet"};
  return sources->fetch(app, path, progress, current);
}

struct Decoded {
  SharedPcm song;
  Loaded loaded;
};

lorvane::Result<Decoded> decode_song(std::span<const std::uint8_t> bytes) {
  auto decoded = audio::decode::decode_for_deck(bytes);
  if (!decoded) return Failure{decoded.error()};
  Decoded out;
  out.loaded.duration = decoded->duration();
  out.loaded.peaks = std::move(decoded->peaks);
  out.song = std::make_shared<const audio::decode::Pcm>(std::move(decoded->pcm));
  return out;
}

}  // namespace

Json to_json(const Loaded& loaded) {
  Json j = Json::object();
  j["duration"] = loaded.duration;
  j["peaks"] = to_json(loaded.peaks);
  return j;
}

namespace {

template <class Bytes>
lorvane::Result<Bytes> read_whole(const std::filesystem::path& path) {
  Fd file{library::open_regular(path)};
  if (file.fd < 0) return Failure{errno != 0 ? system_text(errno) : std::string(library::kNotRegularFile)};
  try {
    Bytes bytes;
    struct stat info {};
    std::size_t expected = 0;
    if (::fstat(file.fd, &info) == 0 && info.st_size > 0) {
      if (static_cast<std::uint64_t>(info.st_size) > kMaxSongFile) return Failure{kSongFileTooLarge};
      expected = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), kReserveCap));
    }
    // One byte more than reported, so that the end shows without growing; in
    // huge pages, where a song's megabytes cost a few page faults instead of
    // thousands.
    bytes.reserve(expected + 1);
    audio::decode::advise_huge_pages(bytes);
    bytes.resize(expected + 1);
    std::size_t used = 0;
    for (;;) {
      if (used == bytes.size()) {
        if (used > kMaxSongFile) return Failure{kSongFileTooLarge};
        bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::max(bytes.size() * 2, kChunk), kMaxSongFile + 1)));
      }
      const ssize_t n = ::read(file.fd, bytes.data() + used, bytes.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failure{system_text(errno)};
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    if (bytes.capacity() - used > used / 8) bytes.shrink_to_fit();
    return bytes;
  } catch (const std::bad_alloc&) {
    return Failure{kOutOfMemory};
  } catch (const std::length_error&) {
    return Failure{kOutOfMemory};
  }
}

}  // namespace

lorvane::Result<std::vector<std::uint8_t>> read_song_file(const std::filesystem::path& path) {
  return read_whole<std::vector<std::uint8_t>>(path);
}

lorvane::Result<FileBytes> read_song_file_unzeroed(const std::filesystem::path& path) {
  return read_whole<FileBytes>(path);
}

lorvane::Result<std::vector<std::uint8_t>> song_bytes(const core::AppHandle& app, const std::string& source) {
  auto origin = resolve(app, source);
  if (!origin) return Failure{origin.error()};
  if (std::holds_alternative<FromService>(*origin)) return fetch_service(app, source, nullptr);
  return read_song_file(std::get<FromFile>(*origin).path);
}

lorvane::Result<std::optional<Loaded>> deck_load(const core::AppHandle& app, AudioState& state, std::uint64_t deck,
                                                 const std::string& source, const core::Channel& on_progress) {
  if (deck >= kDecks) return Failure{kNoSuchDeck};
  const std::uint64_t n = state.supersede(deck);

  auto origin = resolve(app, source);
  if (!origin) return Failure{origin.error()};
  // A service song comes whole from the client; a file is read here into a
  // buffer that is not zeroed first.
  lorvane::Result<std::vector<std::uint8_t>> fetched = std::vector<std::uint8_t>{};
  lorvane::Result<FileBytes> read = FileBytes{};
  std::span<const std::uint8_t> bytes;
  std::string error;
  if (std::holds_alternative<FromService>(*origin)) {
    fetched = fetch_service(app, source, &on_progress, [&state, deck, n] { return state.load_generation[deck].load() == n; });
    if (fetched) bytes = *fetched;
    else error = fetched.error();
  } else {
    const FromFile& file = std::get<FromFile>(*origin);
    read = file.downloaded ? read_song_file_unzeroed(file.path)
                           : on_blocking_pool<FileBytes>(app->runtime(),
                                                         [path = file.path] { return read_song_file_unzeroed(path); });
    if (read) bytes = *read;
    else error = read.error();
  }
  // A load superseded while its bytes came answers nothing, whatever stopped it.
  if (!fetched || !read) {
    if (state.load_generation[deck].load() != n) return std::optional<Loaded>{};
    return Failure{error};
  }

  // Kept for a later separation; stored below only if this load stages.
  std::optional<std::filesystem::path> kept;
  if (auto sources = sources_of(app); sources && sources->keep) kept = sources->keep(app, deck, bytes);

  auto decoded = on_blocking_pool<Decoded>(app->runtime(), [bytes] { return decode_song(bytes); });
  if (!decoded) return Failure{decoded.error()};

  // Checked and stored under the deck's staging lock: a newer load stages
  // only after this one has stored all of its result, and a release waits
  // for it before it forgets the deck's song.
  std::lock_guard staging(state.staging[deck]);
  if (state.load_generation[deck].load() != n) return std::optional<Loaded>{};
  {
    auto engine = state.engine->lock();
    if (engine.poisoned()) return Failure{kPoisonedLock};
    (*engine)->stage_song(deck, decoded->song);
  }
  forget_song(state, deck);
  {
    auto songs = state.songs.lock();
    if (!songs.poisoned()) (*songs)[deck] = decoded->song;
  }
  {
    auto files = state.song_files.lock();
    if (!files.poisoned()) (*files)[deck] = std::move(kept);
  }
  {
    auto sources = state.sources.lock();
    if (!sources.poisoned()) (*sources)[deck] = source;
  }
  return std::optional<Loaded>(std::move(decoded->loaded));
}

}  // namespace lorvane::commands
