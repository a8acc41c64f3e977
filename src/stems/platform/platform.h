#pragma once

// What stem separation needs of the platform beyond ONNX Runtime itself.

#include <optional>

#include "analysis/onnx/onnx.h"

namespace lorvane::stems::platform {

// The execution provider of the graphics path: CoreML on macOS (model format
// "NeuralNetwork", compute units "CPUAndGPU", static input shapes). Linux has
// no such provider, so the graphics path appends nothing and runs on the
// processor; the environment variable LORVANE_STEMS_APPEND_COREML=1 (for
// tests) appends it anyway, so that ONNX Runtime's refusal can be seen.
std::optional<analysis::onnx::SessionOptions::Provider> graphics_provider();

// Lowers the calling thread to background priority (the utility class of
// work that the user waits for but does not watch).
void background_thread();

}  // namespace lorvane::stems::platform
