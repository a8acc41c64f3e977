#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What a PulseAudio sink plays, recorded from its monitor through the
// server's own timing: every recorded frame is stamped with the instant (on
// the monotonic clock) at which the sink played it, which for a null sink is
// when it is heard. Sharp onsets (clicks) are found while recording, per
// channel, so that a long recording keeps only them and never the samples.
//
//   HeardRecording rec(server.address(), "lorvane_master", 48000, 2, 0.1f);
//   ... play ...
//   for (const auto& onset : rec.stop().onsets) use(onset.channel, onset.heard_ns);

namespace lorvane::testing {

class HeardRecording {
 public:
  struct Onset {
    std::uint16_t channel = 0;
    std::uint64_t frame = 0;     // in the recording
    std::int64_t heard_ns = 0;   // monotonic instant the sink played it
  };
  struct Result {
    std::vector<Onset> onsets;
    std::uint64_t frames = 0;
    // Spread of the per-read estimates of the recording's start around their
    // running median (how steady the server's timing was), in ms.
    double timing_spread_ms = 0.0;
    std::vector<float> peaks;  // per channel, the largest magnitude recorded
  };

  // Connects to the server at `address` ("unix:..."), records
  // `<sink>.monitor` as 32-bit floats at `rate`, and waits until samples
  // arrive. An onset is a sample whose magnitude reaches `threshold` after at
  // least 40 ms below half of it on that channel. Throws std::runtime_error
  // when the monitor cannot be recorded.
  HeardRecording(const std::string& address, const std::string& sink, std::uint32_t rate, std::uint16_t channels,
                 float threshold);
  ~HeardRecording();
  HeardRecording(const HeardRecording&) = delete;
  HeardRecording& operator=(const HeardRecording&) = delete;

  // Ends the recording; the onsets with their heard instants.
  Result stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace lorvane::testing
