#include "stems/runs.h"
#include "core/page_thread.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <stop_token>
#include <system_error>
#include <thread>

#include "analysis/memory.h"
#include "audio/decode/decode.h"
#include "deck/song/read.h"
#include "library/registry.h"
#include "stems/platform/platform.h"
#include "stems/service.h"
#include "stems/session.h"
#include "stems/song.h"
#include "stems/stems.h"

namespace lorvane::stems {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPausePoll = 150ms;
constexpr auto kTick = 1s;

// A float as the page reads it: its shortest text, 0 when it is not finite.
double shortest_or_zero(float value) { return std::isfinite(value) ? core::shortest(value) : 0.0; }

bool present(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// What a run holds at its peak for each sample of the song at the model's
// rate: the song's two channels and the four stems' two (floats).
constexpr std::uint64_t kBytesPerModelFrame = 10 * sizeof(float);

// Whether the separation of `track` fits in the memory the process can still
// have, counted before anything of it is allocated: a song far too long, or
// one declaring an absurd rate (1 Hz would make the resampling ask for 44100
// samples per frame), is refused instead.
bool within_reach(const audio::decode::Track& track) {
  if (track.rate == 0) return true;  // nothing to resample: the song is empty
  const double frames = static_cast<double>(track.samples.size() / 2) * kModelRate / track.rate;
  const double need = frames * static_cast<double>(kBytesPerModelFrame);
  return need < static_cast<double>(analysis::memory_within_reach());
}

struct Run {
  Service* service;  // joins the run before it goes
  core::AppHandle app;
  std::uint64_t deck;
  std::uint64_t generation;
  fs::path dir;
  fs::path song_file;
  std::optional<std::string> track;
  std::optional<std::string> source;
  std::shared_ptr<deck::commands::EngineLock> engine;
  std::shared_ptr<deck::commands::AudioState> state;  // for the deck's load generation
  std::uint64_t number;
  bool processor;
  ModelSource model;
  Clock::time_point start;

  void send(const char* status, float progress, std::optional<float> song_seconds = std::nullopt,
            std::optional<std::string> message = std::nullopt) const {
    if (service->stopping()) return;  // the page hears nothing once the service stops
    Event e;
    e.deck = deck;
    e.track = track;
    e.status = status;
    e.progress = progress;
    e.seconds = std::chrono::duration<float>(Clock::now() - start).count();
    e.song_seconds = song_seconds;
    e.message = std::move(message);
    e.device = service->sessions().device();
    try {
      app->emit("stems", to_json(e));
    } catch (...) {
      // A failure to send is ignored.
    }
  }
  void fail(const std::string& text) const { send("failed", 0.0f, std::nullopt, text); }
  // fail(), for the steps below that answer what the run goes on with.
  std::nullopt_t failed(const std::string& text) const {
    fail(text);
    return std::nullopt;
  }
  bool current() const { return service->current(deck, number); }
  bool same_load() const { return state->load_generation[deck].load() == generation; }

  // Asked before each segment: waits while paused, then says whether to go on.
  bool progress(float fraction) const {
    if (service->paused(deck) && current()) {
      send("paused", fraction);
      do {
        core::sleep_for(kPausePoll);
        service->looked_at_pause();
      } while (service->paused(deck) && current());
    }
    if (!current()) return false;
    send("working", fraction);
    return true;
  }

  // The steps of a run, in order. Each step that answers nothing has ended
  // the run: it said "failed", or the run was superseded and says nothing.
  void work();
  // The four stem files stored for the song, attached as they are ("ready",
  // "cached"); false when one of them is missing.
  bool use_stored() const;
  // The model file, downloaded when it is missing ("downloading").
  std::optional<fs::path> model_file() const;
  // The session to separate with, built when needed ("preparing").
  std::optional<SharedSession> session(const fs::path& model_path) const;
  // The song read again (the kept copy, or its source) and decoded, at the
  // model's rate.
  std::optional<separate::Planar> song_at_model_rate() const;
  // Writes the four stem files, records them and attaches them to the deck.
  void store_and_attach(FourStems stems, float song_seconds) const;
  // Hands the stems of `dir` to the deck and says "ready", or "failed".
  void attach_and_say(std::optional<float> song_seconds, std::optional<std::string> message) const;

  // work(), with anything it throws turned into the run's "failed" event
  // (said only while the run is still the deck's latest).
  void work_guarded() {
    std::string text;
    try {
      work();
      return;
    } catch (const std::bad_alloc&) {
      text = deck::song::kOutOfMemory;
    } catch (const std::length_error&) {
      text = deck::song::kOutOfMemory;
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      text = "the separation failed";
    }
    try {
      if (current()) fail(text);
    } catch (...) {
      // Nothing more can be said.
    }
  }
};

void Run::work() {
  platform::background_thread();
  start = Clock::now();
  if (!current()) return;  // superseded before it started
  if (!processor && use_stored()) return;

  auto model_path = model_file();
  if (!model_path) return;
  auto built = session(*model_path);
  if (!built) return;
  // A newer request (or a cancel) came while the model and session were
  // made ready: the song is neither read nor decoded for nothing.
  if (!current()) return;

  auto song = song_at_model_rate();
  if (!song) return;
  const float song_seconds = static_cast<float>(song->size()) / 44100.0f;
  auto separated = separate_song(app, *built, std::move(*song), [this](float f) { return progress(f); });
  if (!separated) return fail(separated.error());
  if (!*separated) return;  // cancelled: nothing written, nothing said
  store_and_attach(std::move(**separated), song_seconds);
}

bool Run::use_stored() const {
  for (auto name : kStemNames) {
    if (!present(dir / (std::string(name) + ".wav"))) return false;
  }
  if (track) library::remember_stems(app, *track, dir);
  if (!same_load()) return true;
  auto lock = service->directory_lock(dir);
  std::lock_guard hold(*lock);
  attach_and_say(std::nullopt, std::string("cached"));
  return true;
}

std::optional<fs::path> Run::model_file() const {
  // A download under way ends when the service stops.
  analysis::models::Patience patience = model.patience;
  if (!patience.stopped) patience.stopped = [owner = service] { return owner->stopping(); };
  auto path = analysis::models::ensure(
      app, model.model,
      [this](float fraction, std::uint64_t total) {
        send("downloading", fraction, std::nullopt, std::to_string(total / 1000000) + " MB");
      },
      patience);
  if (!path) return failed(path.error());
  return std::move(*path);
}

std::optional<SharedSession> Run::session(const fs::path& model_path) const {
  // "preparing" every second while the session is built (at least once,
  // however soon the ticker gets to run).
  std::optional<std::jthread> ticker;
  try {
    ticker.emplace([this](std::stop_token stop) {
      do {
        send("preparing", 0.0f);
        for (auto waited = 0ms; waited < kTick && !stop.stop_requested(); waited += 50ms) {
          core::sleep_for(50ms);
        }
      } while (!stop.stop_requested());
    });
  } catch (const std::system_error&) {
    // No ticker: the run goes on without "preparing".
  }
  auto built = processor ? service->sessions().processor(app, model_path) : service->sessions().shared(app, model_path);
  ticker.reset();
  if (!built) return failed(built.error());
  return std::move(*built);
}

std::optional<separate::Planar> Run::song_at_model_rate() const {
  // The song's bytes: the kept copy, or the source again.
  auto bytes = deck::song::read_song_file(song_file);
  if (!bytes) {
    if (!source) return failed(kSongGone);
    bytes = deck::song::song_bytes(app, *source);
    if (!bytes) return failed(bytes.error());
    std::error_code ec;
    fs::create_directories(song_file.parent_path(), ec);
    (void)write_file(song_file, *bytes);
  }
  if (!current()) return std::nullopt;
  auto decoded = audio::decode::decode(std::move(*bytes));
  if (!decoded.is_ok()) return failed(decoded.error());
  if (!current()) return std::nullopt;
  const audio::decode::Track& decoded_song = decoded.track();
  if (!within_reach(decoded_song)) return failed(deck::song::kOutOfMemory);
  return to_model_rate(decoded_song);
}

void Run::store_and_attach(FourStems stems, float song_seconds) const {
  auto lock = service->directory_lock(dir);
  std::lock_guard hold(*lock);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  // The model's order is drums, bass, other, vocals; the files' vocals first.
  const std::pair<const char*, std::size_t> files[] = {
      {"vocals.wav", 3}, {"drums.wav", 0}, {"bass.wav", 1}, {"other.wav", 2}};
  for (const auto& [name, index] : files) {
    auto written = write_wav(dir / name, stems[index]);
    if (!written) return fail(written.error());
    stems[index] = {};
  }
  if (track) library::remember_stems(app, *track, dir);
  if (!same_load()) return;
  attach_and_say(song_seconds, std::nullopt);
}

void Run::attach_and_say(std::optional<float> song_seconds, std::optional<std::string> message) const {
  auto attached = attach(app, engine, deck, dir);
  if (attached) {
    send("ready", 1.0f, song_seconds, std::move(message));
  } else {
    fail(attached.error());
  }
}

}  // namespace

Json to_json(const Event& e) {
  Json j = Json::object();
  j["deck"] = e.deck;
  j["track"] = e.track ? Json(*e.track) : Json(nullptr);
  j["model"] = kModelName;
  j["status"] = e.status;
  j["progress"] = shortest_or_zero(e.progress);
  j["seconds"] = shortest_or_zero(e.seconds);
  j["song_seconds"] = e.song_seconds ? Json(shortest_or_zero(*e.song_seconds)) : Json(nullptr);
  j["message"] = e.message ? Json(*e.message) : Json(nullptr);
  j["device"] = e.device ? Json(*e.device) : Json(nullptr);
  return j;
}

Status Service::begin(Separate& request) {
  // The deck was checked, and its song and load generation taken, as the
  // request arrived.
  if (request.refused) return Failure{*request.refused};
  const std::uint64_t deck = request.request.deck;
  deck::commands::AudioState& state = *request.state;
  const core::AppHandle& app = request.app;
  auto root = folder(app, "stems");
  if (!root) return Failure{root.error()};
  fs::path dir = *root / request.song_file.filename();
  dir.replace_extension(kModelName);
  const auto& track = request.request.track;
  if (track) {
    if (auto recorded = library::stems_dir(app, *track)) dir = *recorded;
  }

  auto run = std::make_shared<Run>();
  run->number = numbers_[deck].fetch_add(1) + 1;
  paused_[deck].store(false);
  run->service = this;
  run->app = app;
  run->deck = deck;
  run->generation = request.generation;
  run->engine = state.engine;
  run->dir = dir;
  run->song_file = request.song_file;
  run->track = track;
  run->source = request.song_source;
  run->processor = request.request.processor;
  run->model = request.request.source;
  run->state = request.state;
  if (!runs_.start([run] { run->work_guarded(); })) {
    std::lock_guard lock(start_failure_mutex_);
    if (start_failure_.empty()) return Failure{kStopped};
    return Failure{std::exchange(start_failure_, {})};
  }
  return {};
}

}  // namespace lorvane::stems
