#pragma once

#include <chrono>
#include <memory>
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
// priority where the system allows it. A stream asks the server for a
// latency of a few of its buffers. When the server goes away, the stream
// ends and reports it once as a problem of the running stream.
//
// Threads: everything here is called on control threads; the callbacks run
// on the streams' main-loop threads.

namespace lorvane::audio {

inline constexpr const char* kPulseHostName = "pulse";

// Device buffers a pulse stream asks the server to keep queued (the target
// latency), and how long connecting may take before it counts as no answer.
inline constexpr unsigned kPulseQueuedBuffers = 6;
inline constexpr std::chrono::milliseconds kPulseConnectTimeout{2000};

// Connects to the sound server and lists its sinks. Errors: the library's
// text when no server answers ("Connection refused"...), or the server's text
// when the listing fails.
Result<std::shared_ptr<Host>> open_pulse_host();

}  // namespace lorvane::audio
