#include "deck/commands/loading.h"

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
#include "deck/commands/audio_json.h"
#include "deck/song/read.h"
#include "deck/song/sources.h"
#include "core/runtime.h"

namespace lorvane::deck::commands {

namespace {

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
        promise->set_value(Failure{song::kOutOfMemory});
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return answer.get();
  } catch (const std::bad_alloc&) {
    return Failure{song::kOutOfMemory};
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }
}

struct Decoded {
  SharedPcm song;
  Loaded loaded;
};

lorvane::Result<Decoded> decode_song(lorvane::Result<audio::decode::DeckAudio> decoded) {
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

lorvane::Result<std::optional<Loaded>> deck_load(const core::AppHandle& app, AudioState& state, std::uint64_t deck,
                                                 const std::string& source, const core::Channel& on_progress) {
  if (deck >= kDecks) return Failure{kNoSuchDeck};
  return deck_load(app, state, deck, state.supersede(deck), source, on_progress);
}

lorvane::Result<std::optional<Loaded>> deck_load(const core::AppHandle& app, AudioState& state, std::uint64_t deck,
                                                 std::uint64_t n, const std::string& source,
                                                 const core::Channel& on_progress) {
  if (deck >= kDecks) return Failure{kNoSuchDeck};

  auto origin = song::origin_of(app, source);
  if (!origin) return Failure{origin.error()};
  auto sources = app->state<song::SongSources>();
  const bool keeps = sources && sources->keep;
  // A service song comes whole from the client. A file is opened here and
  // decoded a little at a time, its bytes never held whole; only a copy kept
  // for a later separation reads it whole first, into a buffer that is not
  // zeroed, and lets it go before decoding.
  lorvane::Result<std::vector<std::uint8_t>> fetched = std::vector<std::uint8_t>{};
  lorvane::Result<song::SongFile> opened = song::SongFile(-1);
  song::FileBytes read;
  std::span<const std::uint8_t> bytes;
  std::string error;
  if (std::holds_alternative<song::FromService>(*origin)) {
    fetched = song::fetch(app, source, &on_progress,
                          [&state, deck, n] { return state.load_generation[deck].load() == n; });
    if (fetched) bytes = *fetched;
    else error = fetched.error();
  } else {
    const song::FromFile& file = std::get<song::FromFile>(*origin);
    auto open = [path = file.path, keeps, &read]() -> lorvane::Result<song::SongFile> {
      auto f = song::open_song_file(path);
      if (!f || !keeps) return f;
      auto whole = song::read_song_file_unzeroed(*f);
      if (!whole) return Failure{whole.error()};
      read = std::move(*whole);
      return f;
    };
    opened = file.downloaded ? open() : on_blocking_pool<song::SongFile>(app->runtime(), open);
    if (opened) bytes = read;
    else error = opened.error();
  }
  // A load superseded while its bytes came answers nothing, whatever stopped it.
  if (!fetched || !opened) {
    if (state.load_generation[deck].load() != n) return std::optional<Loaded>{};
    return Failure{error};
  }

  // Kept for a later separation; stored below only if this load stages.
  std::optional<std::filesystem::path> kept;
  if (keeps) kept = sources->keep(app, deck, bytes);
  sources.reset();
  song::FileBytes().swap(read);

  auto decoded =
      opened->fd() >= 0
          ? on_blocking_pool<Decoded>(app->runtime(),
                                      [file = std::make_shared<song::SongFile>(std::move(*opened))] {
                                        return decode_song(audio::decode::decode_file_for_deck(file->release()));
                                      })
          : on_blocking_pool<Decoded>(app->runtime(),
                                      [bytes] { return decode_song(audio::decode::decode_for_deck(bytes)); });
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
    state.song_generation[deck].store(n);
  }
  {
    auto sources = state.sources.lock();
    if (!sources.poisoned()) (*sources)[deck] = source;
  }
  return std::optional<Loaded>(std::move(decoded->loaded));
}

}  // namespace lorvane::deck::commands
