// The analysis result's JSON form: every member present, absent values null,
// the members of every object in ascending byte order of their names.

#include "analysis/result.h"

#include <gtest/gtest.h>

#include "library/library.h"

namespace lorvane {
namespace {

// True when the members of every object in `v`, at any depth, are in
// ascending byte order of their names.
bool sorted_everywhere(const Json& v) {
  // Checks each object's member names against the one before in iteration order. The test is
  // strict, so a repeated name fails just as a smaller one does. Each member's value is then
  // searched recursively.
  if (v.is_object()) {
    const std::string* last = nullptr;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // For example, the names "a", "b", "b" fail at the second "b", because "b" < "b" is false.
      if (last && !(*last < it.key())) return false;
      last = &it.key();
      if (!sorted_everywhere(it.value())) return false;
    }
  }
  // Arrays have no names of their own, but their elements may be objects, so each element is
  // checked too.
  if (v.is_array()) {
    for (const auto& e : v) {
      if (!sorted_everywhere(e)) return false;
    }
  }
  return true;
}

// Every field is set, yet the expected text also has analysisVersion 2 and sourceGeneration 0, and
// null for tempoRegions and transitionWindows. Those members are emitted even though the test
// never assigns them. bpm keeps its decimal form as 120.0.
TEST(AnalysisResult, StoredTextOfAFullRecord) {
  analysis::AnalysisResult r;
  r.features.bpm = 120.0;
  r.features.key_pitch_class = 9;
  r.features.key_mode = "minor";
  r.features.energy = 0.613;
  r.features.integrated_lufs = -9.25;
  r.features.true_peak_dbtp = -0.5;
  r.features.audio_hash = "local:0123456789abcdef0123";
  r.duration_ms = 60000;
  r.audio_start_ms = 100;
  r.audio_end_ms = 59900;
  r.beats_ms = {500, 1000};
  r.downbeats_ms = {500};
  r.vocal_regions = {{1000, 2000}};
  // Each hot cue becomes an object with "label" before "ms", because 'l' sorts before 'm'.
  r.hot_cues = {{500, "Start"}, {2500, "Drop"}};
  const Json j = r.to_json();
  EXPECT_TRUE(sorted_everywhere(j));
  EXPECT_EQ(library::compact(j),
            R"({"audioEndMs":59900,"audioStartMs":100,"beatsMs":[500,1000],"downbeatsMs":[500],"durationMs":60000,)"
            R"("features":{"analysisVersion":2,"audioHash":"local:0123456789abcdef0123","bpm":120.0,"energy":0.613,)"
            R"("integratedLufs":-9.25,"keyMode":"minor","keyPitchClass":9,"sourceGeneration":0,"truePeakDbtp":-0.5},)"
            R"("hotCues":[{"label":"Start","ms":500},{"label":"Drop","ms":2500}],"tempoRegions":null,)"
            R"("transitionWindows":null,"vocalRegions":[{"endMs":2000,"startMs":1000}]})");
}

// Only the hash is set. The optional features come out as null, the lists as [], and the
// millisecond counts as 0.
TEST(AnalysisResult, AbsentValuesAreNullAndTheFixedMembersAreAlwaysThere) {
  analysis::AnalysisResult r;
  r.features.audio_hash = "song-1";
  const Json j = r.to_json();
  EXPECT_TRUE(sorted_everywhere(j));
  EXPECT_EQ(library::compact(j),
            R"({"audioEndMs":0,"audioStartMs":0,"beatsMs":[],"downbeatsMs":[],"durationMs":0,)"
            R"("features":{"analysisVersion":2,"audioHash":"song-1","bpm":null,"energy":null,"integratedLufs":null,)"
            R"("keyMode":null,"keyPitchClass":null,"sourceGeneration":0,"truePeakDbtp":null},)"
            R"("hotCues":[],"tempoRegions":null,"transitionWindows":null,"vocalRegions":[]})");
}

}  // namespace
}  // namespace lorvane
