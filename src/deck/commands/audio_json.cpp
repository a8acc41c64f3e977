/*
 * Writes three engine records as JSON objects, with one key per field under the field's own name.
 * Each call builds a fresh object and changes nothing.
 */
#include "deck/commands/audio_json.h"

namespace lorvane::deck::commands {

Json to_json(const audio::Status& s) {
  Json j = Json::object();
  // Per-deck pairs: element 0 is deck 0, element 1 is deck 1.
  j["positions"] = Json::array({s.positions[0], s.positions[1]});
  j["playing"] = Json::array({s.playing[0], s.playing[1]});
  j["master_rate"] = s.master_rate;
  // A missing headset rate becomes null rather than a missing key, so every status has the same
  // keys.
  j["headset_rate"] = s.headset_rate ? Json(*s.headset_rate) : Json(nullptr);
  j["master_reported_ms"] = s.master_reported_ms;
  j["headset_reported_ms"] = s.headset_reported_ms;
  j["master_callback_frames"] = s.master_callback_frames;
  j["headset_callback_frames"] = s.headset_callback_frames;
  j["master_callbacks"] = s.master_callbacks;
  j["stream_errors"] = s.stream_errors;
  j["headset_underruns"] = s.headset_underruns;
  j["master_underruns"] = s.master_underruns;
  j["rendered_blocks"] = s.rendered_blocks;
  j["key_lock_latency_ms"] = s.key_lock_latency_ms;
  return j;
}

Json to_json(const audio::OutputDevice& device) {
  Json j = Json::object();
  j["id"] = device.id;
  j["name"] = device.name;
  j["is_default"] = device.is_default;
  j["channels"] = device.channels;
  j["sample_rate"] = device.sample_rate;
  return j;
}

Json to_json(const audio::decode::Peaks& peaks) {
  Json j = Json::object();
  j["low"] = peaks.low;
  j["mid"] = peaks.mid;
  j["high"] = peaks.high;
  return j;
}

}  // namespace lorvane::deck::commands
