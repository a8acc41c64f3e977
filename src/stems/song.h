#pragma once

// A song split into four stems by the separation model, and the song brought
// to the model's rate and layout before.

#include <array>
#include <functional>
#include <optional>

#include "audio/decode/track.h"
#include "core/app.h"
#include "core/result.h"
#include "stems/separate/transforms.h"
#include "stems/session.h"

namespace lorvane::stems {

inline constexpr double kModelRate = 44100.0;

// The song as two planar channels at 44100 Hz, by linear interpolation
// (floor(frames × 44100 / rate) samples each, computed as frames ÷ (rate ÷
// 44100) in double precision). The rate must be positive; a song without one
// answers nothing. Any thread.
separate::Planar to_model_rate(const audio::decode::Track& track);

// The model's stems in its own order: drums, bass, other, vocals.
using FourStems = std::array<separate::Planar, 4>;

// Asked before every segment with the fraction of segments done (k / count);
// answers whether to go on. May wait (a paused run waits inside it).
using Progress = std::function<bool(float fraction)>;

// Splits a song (two channels at 44100 Hz, taken over and normalised in
// place) into four stems of the same length: overlapping segments of
// 343980 samples run through the model ("mix" and "spec" in, "freq" and
// "time" out), blended with triangular weights. Answers the stems, nothing
// when `progress` said stop (everything is dropped), or an error text: the
// poisoned-lock text, ONNX Runtime's text, or ours for a model without the
// expected outputs. After the first successful model run of a call the
// graphics trial marker is removed. Holds the session's mutex for one segment
// at a time, never while calling `progress`. A worker thread.
Result<std::optional<FourStems>> separate_song(const core::AppHandle& app, const SharedSession& session,
                                               separate::Planar song, const Progress& progress);

}  // namespace lorvane::stems
