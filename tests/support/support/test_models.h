#pragma once

// Small ONNX models made by tests/support/make_models.py (Debian's
// python3-onnx), with the names and shapes of the program's real models: key,
// beats, vocals and separation. Link lorvane_test_models to use them.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/process.h"

namespace lorvane::test {

// The folder of the test models, made on first use in the build tree (and
// again when the script is newer than what it made).
inline std::filesystem::path test_models() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path out = LORVANE_TEST_MODEL_DIR;
    std::error_code ec;
    const auto script = std::filesystem::last_write_time(LORVANE_MAKE_MODELS_SCRIPT);
    // Written last by the script: its presence means the set is complete.
    const auto made = std::filesystem::last_write_time(out / "separation-time.onnx", ec);
    if (ec || made < script) {
      if (run_program({"/usr/bin/python3", LORVANE_MAKE_MODELS_SCRIPT, out.string()}) != 0) {
        throw std::runtime_error("make_models.py failed");
      }
    }
    return out;
  }();
  return dir;
}

inline std::filesystem::path onnxruntime_library() { return LORVANE_ONNXRUNTIME_LIBRARY; }

}  // namespace lorvane::test
