// The engine's records as the page reads them: keys in their fixed order,
// values from the plain structures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deck/commands/audio_json.h"

namespace lorvane::deck::commands {
namespace {

// Lists an object's keys in iteration order, so the test checks the order to_json writes them in,
// not just the set.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  return keys;
}

TEST(AudioJson, StatusKeysInTheirOrderAndEveryValueFromItsField) {
  // Every field gets a distinct value, so a key that read the wrong field would show in the dump.
  audio::Status s;
  s.positions = {1.5, 2.25};
  s.playing = {true, false};
  s.master_rate = 44100;
  s.master_reported_ms = 5.5;
  s.headset_reported_ms = 6.5;
  s.master_callback_frames = 256;
  s.headset_callback_frames = 235;
  s.master_callbacks = 10;
  s.stream_errors = 11;
  s.headset_underruns = 12;
  s.master_underruns = 13;
  s.rendered_blocks = 14;
  s.key_lock_latency_ms = 23.2;
  Json j = to_json(s);
  // headset_rate is unset here yet keeps its place in the order, written as null until it is set
  // to 48000 below.
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"positions", "playing", "master_rate", "headset_rate",
                                                  "master_reported_ms", "headset_reported_ms",
                                                  "master_callback_frames", "headset_callback_frames",
                                                  "master_callbacks", "stream_errors", "headset_underruns",
                                                  "master_underruns", "rendered_blocks", "key_lock_latency_ms"}));
  // The dump pins number formatting too: 2.25 and 23.2 come out as written, and integer fields
  // come out without a decimal point.
  EXPECT_EQ(j.dump(),
            R"({"positions":[1.5,2.25],"playing":[true,false],"master_rate":44100,"headset_rate":null,)"
            R"("master_reported_ms":5.5,"headset_reported_ms":6.5,"master_callback_frames":256,)"
            R"("headset_callback_frames":235,"master_callbacks":10,"stream_errors":11,"headset_underruns":12,)"
            R"("master_underruns":13,"rendered_blocks":14,"key_lock_latency_ms":23.2})");
  s.headset_rate = 48000;
  EXPECT_EQ(to_json(s)["headset_rate"], 48000);
}

TEST(AudioJson, OutputDeviceAndPeaks) {
  // The positional fields of OutputDevice map, in declaration order, to id, name, is_default,
  // channels and sample_rate.
  EXPECT_EQ(to_json(audio::OutputDevice{"alsa:usb", "USB DAC", true, 4, 44100}).dump(),
            R"({"id":"alsa:usb","name":"USB DAC","is_default":true,"channels":4,"sample_rate":44100})");
  // Peaks write their three bands as arrays named low, mid and high, each value as a plain number.
  EXPECT_EQ(to_json(audio::decode::Peaks{{1, 2}, {3, 4}, {5, 255}}).dump(),
            R"({"low":[1,2],"mid":[3,4],"high":[5,255]})");
}

}  // namespace
}  // namespace lorvane::deck::commands
