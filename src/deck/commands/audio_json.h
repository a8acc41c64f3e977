#pragma once

#include "audio/decode/peaks.h"
#include "audio/engine.h"
#include "audio/host.h"
#include "core/json.h"

// The audio engine's records in the page's format. The engine speaks plain
// structures; deck control, which answers the page, writes them out here.

namespace lorvane::deck::commands {

// {"positions", "playing", "master_rate", "headset_rate" (null when none),
// "master_reported_ms", "headset_reported_ms", "master_callback_frames",
// "headset_callback_frames", "master_callbacks", "stream_errors",
// "headset_underruns", "master_underruns", "rendered_blocks",
// "key_lock_latency_ms"}, in this order.
Json to_json(const audio::Status& status);

// {"id", "name", "is_default", "channels", "sample_rate"}, in this order.
Json to_json(const audio::OutputDevice& device);

// {"low": [...], "mid": [...], "high": [...]}, in that order.
Json to_json(const audio::decode::Peaks& peaks);

}  // namespace lorvane::deck::commands
