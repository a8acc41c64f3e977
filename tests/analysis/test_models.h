#pragma once

// Small ONNX models made by tests/analysis/make_models.py (Debian's
// python3-onnx), with the names and shapes of the program's real models.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/audio_fixtures.h"

namespace lorvane::test {

// The folder of the test models, made on first use in the build tree.
inline std::filesystem::path test_models() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path out = LORVANE_TEST_MODEL_DIR;
    std::error_code ec;
    const auto script = std::filesystem::last_write_time(LORVANE_MAKE_MODELS_SCRIPT);
    const auto made = std::filesystem::last_write_time(out / "beat-reversed.onnx", ec);
    if (ec || made < script) {
      if (testing::run_program({"/usr/bin/python3", LORVANE_MAKE_MODELS_SCRIPT, out.string()}) != 0) {
        throw std::runtime_error("make_models.py failed");
      }
    }
    return out;
  }();
  return dir;
}

inline std::filesystem::path onnxruntime_library() { return LORVANE_ONNXRUNTIME_LIBRARY; }

}  // namespace lorvane::test
