#include "analysis/pipeline.h"

#include <exception>
#include <future>
#include <system_error>
#include <new>

#include "analysis/background/background.h"
#include "analysis/hot_cues.h"
#include "analysis/key/key.h"
#include "analysis/measure.h"
#include "analysis/memory.h"
#include "analysis/onnx/onnx.h"
#include "analysis/queue.h"
#include "analysis/result.h"
#include "analysis/vocals/vocals.h"
#include "audio/decode/decode.h"
#include "core/mutex.h"
#include "deck/song/read.h"
#include "deck/song/sources.h"

namespace lorvane::analysis {

namespace {

constexpr std::string_view kLocalTrack = "local-track:";
constexpr std::string_view kApi = "/api/";

// The record of a model file: the registered one for tests, else the table's.
models::Model model_record(const core::AppHandle& app, std::string_view file) {
  if (auto source = app->state<ModelSource>()) {
    for (const auto& m : source->models) {
      if (m.file == file) return m;
    }
  }
  return models::ALL.by_file(file);
}

// The registered patience, or the program's; a download ends when the
// analysis service stops.
models::Patience patience(const core::AppHandle& app) {
  auto source = app->state<ModelSource>();
  models::Patience p = source ? source->patience : models::Patience{};
  if (auto service = app->state<Service>()) {
    std::weak_ptr<Service> weak = service;
    p.stopped = [weak] {
      auto s = weak.lock();
      return !s || s->stopping();
    };
  }
  return p;
}

// Makes sure of a model file, reporting its download as "working" with
// `message` at base + span × fraction.
Result<std::filesystem::path> ensure(const core::AppHandle& app, std::string_view id, std::string_view file,
                                     const char* message, float base, float span) {
  const std::string item(id);
  return models::ensure(
      app, model_record(app, file),
      [&app, &item, message, base, span](float fraction, std::uint64_t) {
        tell(app, item, WORKING, std::string(message), base + span * fraction);
      },
      patience(app));
}

// What the analysis of a track holds at its peak beside the track: a few
// mono copies at the song's own rate, and the song at the models' rate
// (22050 Hz, for the beats and the key) with what is made of it. Counted
// before anything is allocated or fetched, so that a song far too long, or
// one declaring an absurd rate (1 Hz would make the resampling ask for 22050
// samples per frame), is refused at once.
bool within_reach(const audio::decode::Track& track) {
  const double frames = static_cast<double>(track.frames());
  const double at_model_rate = frames * 22050.0 / track.rate;
  const double need = frames * 12.0 + at_model_rate * 8.0;
  return need < static_cast<double>(memory_within_reach());
}

// A stage boundary: its progress, then the pause point. False when the
// analysis is to end.
bool report(const core::AppHandle& app, std::string_view id, float progress) {
  tell(app, id, WORKING, std::nullopt, progress);
  return pause_point(app);
}

}  // namespace

std::string request_path(std::string_view source) {
  const auto scheme = source.find("://");
  if (scheme == std::string_view::npos) return std::string(source);
  const auto rest = source.substr(scheme + 3);
  const auto slash = rest.find('/');
  return std::string(slash == std::string_view::npos ? rest : rest.substr(slash));
}

Result<std::vector<std::uint8_t>> song_bytes(const core::AppHandle& app, const std::string& source) {
  if (source.starts_with(kLocalTrack)) return deck::song::song_bytes(app, source);
  const std::string path = request_path(source);
  if (auto sources = app->state<deck::song::SongSources>(); sources && sources->downloaded) {
    if (auto file = sources->downloaded(app, path)) return deck::song::read_song_file(*file);
  }
  if (path.starts_with(kApi)) return deck::song::song_bytes(app, path);
  return Failure{kNoWay};
}

bool pause_point(const core::AppHandle& app) {
  auto service = app->state<Service>();
  return !service || service->hold();
}

Result<beats::Beats> find_beats(const core::AppHandle& app, std::string_view id, std::span<const float> mono,
                                std::uint32_t rate) {
  auto loaded = app->obtain<beats::Loaded>();
  auto model = loaded->tracker.lock();
  if (model.poisoned()) return Failure{kPoisonedLock};
  // Nothing may leave by an exception while the tracker's lock is held: it
  // would poison the lock, and every later analysis would fail.
  try {
    if (!*model) {
      auto mel_file = ensure(app, id, models::BEAT_MEL, "downloading the beat model", 0.25f, 0.1f);
      if (!mel_file) return Failure{mel_file.error()};
      auto beat_file = ensure(app, id, models::BEAT, "downloading the beat model", 0.25f, 0.1f);
      if (!beat_file) return Failure{beat_file.error()};
      auto runtime = onnx::Runtime::shared(*app);
      if (!runtime) return Failure{runtime.error()};
      auto mel = (*runtime)->load(*mel_file);
      if (!mel) return Failure{mel.error()};
      auto beat = (*runtime)->load(*beat_file);
      if (!beat) return Failure{beat.error()};
      auto tracker = beats::Tracker::make(*mel, *beat, beats::kFrameRate);
      if (!tracker) return Failure{tracker.error()};
      *model = *tracker;
    }
    return (*model)->track(mono, rate, background::pool(*app).get());
  } catch (const std::bad_alloc&) {
    return Failure{deck::song::kOutOfMemory};
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }
}

Result<std::vector<std::pair<std::int64_t, std::int64_t>>> vocal_regions(const core::AppHandle& app,
                                                                          std::string_view id,
                                                                          const audio::decode::Track& track) {
  auto file = ensure(app, id, models::VOCAL, "downloading the vocal model", 0.9f, 0.05f);
  if (!file) return Failure{file.error()};
  auto runtime = onnx::Runtime::shared(*app);
  if (!runtime) return Failure{runtime.error()};
  return vocals::regions(**runtime, *file, vocals::to_input(track, background::pool(*app).get()));
}

Result<std::optional<MusicalKey>> musical_key(const core::AppHandle& app, std::string_view id,
                                              const audio::decode::Track& track) {
  auto file = ensure(app, id, models::KEY, "downloading the key model", 0.95f, 0.04f);
  if (!file) return Failure{file.error()};
  auto runtime = onnx::Runtime::shared(*app);
  if (!runtime) return Failure{runtime.error()};
  auto found = key::detect(**runtime, *file, track, background::pool(*app).get());
  if (!found) return Failure{found.error()};
  if (!*found) return std::optional<MusicalKey>{};
  return std::optional<MusicalKey>(MusicalKey{(*found)->pitch_class, (*found)->mode});
}

Result<Json> analyse_track(const core::AppHandle& app, const Item& item, const audio::decode::Track& track) {
  if (track.rate == 0) return Failure{kNoRate};
  if (!within_reach(track)) return Failure{deck::song::kOutOfMemory};
  const std::uint32_t rate = track.rate;
  AnalysisResult r;
  r.features.audio_hash = item.id;
  r.duration_ms = duration_ms(track.frames(), rate);

  // The meter runs beside the next stages, on a thread of its own; its
  // answer is first needed for the energy.
  std::future<Loudness> metered;
  try {
    metered = std::async(std::launch::async, [&track] { return loudness(track); });
  } catch (const std::system_error&) {
    metered = std::async(std::launch::deferred, [&track] { return loudness(track); });
  }
  {
    const auto span = audible_span(mono(track), rate, r.duration_ms);
    r.audio_start_ms = span.start_ms;
    r.audio_end_ms = span.end_ms;
  }
  if (!report(app, item.id, 0.25f)) return Failure{kStopped};

  beats::Beats found;
  {
    auto beats = find_beats(app, item.id, mono(track), rate);
    if (!beats) return Failure{beats.error()};
    found = std::move(*beats);
  }
  r.features.bpm = tempo(found.beats);
  for (float t : found.beats) r.beats_ms.push_back(seconds_to_ms(t));
  for (float t : found.downbeats) r.downbeats_ms.push_back(seconds_to_ms(t));
  if (!report(app, item.id, 0.85f)) return Failure{kStopped};

  const Loudness loud = metered.get();
  r.features.integrated_lufs = loud.integrated_lufs;
  r.features.true_peak_dbtp = loud.true_peak_dbtp;
  r.features.energy = energy(mono(track), rate, r.features.integrated_lufs, found.beats.size());
  if (!report(app, item.id, 0.9f)) return Failure{kStopped};

  auto regions = vocal_regions(app, item.id, track);
  if (!regions) return Failure{regions.error()};
  for (const auto& [start, end] : *regions) r.vocal_regions.push_back({start, end});
  if (!report(app, item.id, 0.95f)) return Failure{kStopped};

  auto key = musical_key(app, item.id, track);
  if (!key) return Failure{key.error()};
  if (*key) {
    r.features.key_pitch_class = (*key)->pitch_class;
    r.features.key_mode = (*key)->mode;
  }

  for (const auto& cue : hot_cues(found.downbeats, track, r.audio_start_ms, r.audio_end_ms, *regions)) {
    r.hot_cues.push_back({cue.ms, std::string(cue.label)});
  }
  return r.to_json();
}

Result<Json> analyse(const core::AppHandle& app, const Item& item) {
  auto bytes = song_bytes(app, item.source);
  if (!bytes) return Failure{bytes.error()};
  if (!report(app, item.id, 0.1f)) return Failure{kStopped};
  auto decoded = audio::decode::decode(std::move(*bytes));
  if (!decoded.is_ok()) return Failure{decoded.error()};
  const audio::decode::Track track = std::move(decoded).track();
  return analyse_track(app, item, track);
}

}  // namespace lorvane::analysis
