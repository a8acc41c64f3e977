#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/host.h"
#include "core/result.h"

// The desktop's sound server as a host of our own, on libpulse's asynchronous
// API: PulseAudio, or PipeWire speaking its protocol. Unlike the ALSA host,
// which reaches the server only as one "pulse" device, every sink of the
// server is a device here, so master and headphones can go to two different
// outputs (speakers and a headset).
//
// Host name "pulse"; device ids "pulse:" and the sink's name; the device's
// description is the sink's. A sink's default configuration is its own
// channel count, rate and sample format (32-bit float for the formats the
// engine does not write: the server converts them), with no buffer range.
//
// Each stream has its own connection and its own main-loop thread, which
// calls the stream's callback with whole buffers of the frames asked for
// (several in a row when the server wants more) and runs at real-time
// priority where the system allows it. A stream asks the server to queue a
// few of its buffers, two or more at a time (each request wakes the
// stream's thread and, through the callback, the render thread; each block
// the server hands back once played wakes the stream's thread again); a
// request the engine cannot meet at once from what it has rendered is met in
// part and finished moments later, so that the queue, not silence, covers a
// render thread that is a little late. A stream calls nothing before it is
// started: the server's first request is met with silence. When the server
// goes away, the stream ends and reports it once as a problem of the running
// stream.
//
// While the engine is idle (nothing but silence for a second), a stream goes
// quiet: it asks the server for a queue about 200 ms longer, in requests of
// about 100 ms, and meets them with silence of its own, calling nobody, so
// that the server wakes it about ten times a second and the render thread
// not at all. The engine's first sound rings the callback's sound_fd(),
// which the stream's main loop watches: the stream goes back to its usual
// queue at once and writes what the engine has ready over the silence still
// queued, so that the sound is heard no later than from a stream that never
// went quiet.
//
// Threads: everything here is called on control threads; the callbacks run
// on the streams' main-loop threads.

namespace lorvane::audio {

inline constexpr const char* kPulseHostName = "pulse";

// Device buffers a pulse stream asks the server to keep queued (the target
// latency): five still queued when the server asks for more, and the two it
// asks for; and how long connecting may take before it counts as no answer.
inline constexpr unsigned kPulseQueuedBuffers = 7;
inline constexpr std::chrono::milliseconds kPulseConnectTimeout{2000};

// Connects to the sound server and lists its sinks. Errors: the library's
// text when no server answers ("Connection refused"...), or the server's text
// when the listing fails.
Result<std::shared_ptr<Host>> open_pulse_host();

// The sample rate of a sink of a sound server: `server` as a client names it
// ("unix:/run/...", empty for the default one) and the sink's name (empty for
// the server's default sink). None when no server answers or it has no such
// sink. For the devices of other hosts that play into the server (ALSA's
// pulse plugin), so that they open at the rate the sink plays at.
std::optional<std::uint32_t> pulse_sink_rate(const std::string& server, const std::string& sink);

}  // namespace lorvane::audio
