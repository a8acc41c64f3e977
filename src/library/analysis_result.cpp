/*
 * Builds the JSON tree of an analysis result, the form that is stored and answered.
 * AnalysisResult::to_json fills the outer object and calls Features::to_json for its "features"
 * member. or_null turns each absent optional value into null.
 */
#include "library/analysis_result.h"

namespace lorvane::library {

namespace {

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// Members are inserted in ascending byte order of their names: Json keeps the
// order of insertion, and that order is the stored text's.
Json Features::to_json() const {
  // The pitch class and the mode are written only as a pair. If either is absent, both become
  // null: pitch class 9 with no mode writes two nulls.
  const bool key = key_pitch_class.has_value() && key_mode.has_value();
  Json f = Json::object();
  f["analysisVersion"] = analysis_version;
  f["audioHash"] = audio_hash;
  f["bpm"] = or_null(bpm);
  f["energy"] = or_null(energy);
  f["integratedLufs"] = or_null(integrated_lufs);
  f["keyMode"] = key ? Json(*key_mode) : Json(nullptr);
  f["keyPitchClass"] = key ? Json(*key_pitch_class) : Json(nullptr);
  f["sourceGeneration"] = source_generation;
  f["truePeakDbtp"] = or_null(true_peak_dbtp);
  return f;
}

Json AnalysisResult::to_json() const {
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

  // The insertion order here is the sorted order. "features" goes between "durationMs" and
  // "hotCues", so any new member must be inserted where its name sorts.
  Json out = Json::object();
  out["audioEndMs"] = audio_end_ms;
  out["audioStartMs"] = audio_start_ms;
  out["beatsMs"] = beats_ms;
  out["downbeatsMs"] = downbeats_ms;
  out["durationMs"] = duration_ms;
  out["features"] = features.to_json();
  out["hotCues"] = std::move(cues);
  out["tempoRegions"] = nullptr;
  out["transitionWindows"] = nullptr;
  out["vocalRegions"] = std::move(vocals);
  return out;
}

}  // namespace lorvane::library
