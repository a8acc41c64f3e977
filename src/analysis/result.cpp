#include "analysis/result.h"

namespace lorvane::analysis {

namespace {

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// Members are inserted in ascending byte order of their names: Json keeps the
// order of insertion, and that order is the stored text's.
Json AnalysisResult::to_json() const {
  Json f = Json::object();
  f["analysisVersion"] = features.analysis_version;
  f["audioHash"] = features.audio_hash;
  f["bpm"] = or_null(features.bpm);
  f["energy"] = or_null(features.energy);
  f["integratedLufs"] = or_null(features.integrated_lufs);
  f["keyMode"] = or_null(features.key_mode);
  f["keyPitchClass"] = or_null(features.key_pitch_class);
  f["sourceGeneration"] = features.source_generation;
  f["truePeakDbtp"] = or_null(features.true_peak_dbtp);

  Json cues = Json::array();
  for (const auto& c : hot_cues) {
    Json cue = Json::object();
    cue["label"] = c.label;
    cue["ms"] = c.ms;
    cues.push_back(std::move(cue));
  }
  Json vocals = Json::array();
  for (const auto& r : vocal_regions) {
    Json region = Json::object();
    region["endMs"] = r.end_ms;
    region["startMs"] = r.start_ms;
    vocals.push_back(std::move(region));
  }

  Json out = Json::object();
  out["audioEndMs"] = audio_end_ms;
  out["audioStartMs"] = audio_start_ms;
  out["beatsMs"] = beats_ms;
  out["downbeatsMs"] = downbeats_ms;
  out["durationMs"] = duration_ms;
  out["features"] = std::move(f);
  out["hotCues"] = std::move(cues);
  out["tempoRegions"] = nullptr;
  out["transitionWindows"] = nullptr;
  out["vocalRegions"] = std::move(vocals);
  return out;
}

}  // namespace lorvane::analysis
