#pragma once

// Small separation models made by tests/stems/make_models.py (Debian's
// python3-onnx), with the real model's input and output names and shapes.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/process.h"

namespace lorvane::test {

inline std::filesystem::path stem_models() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path out = LORVANE_STEM_MODEL_DIR;
    std::error_code ec;
    const auto script = std::filesystem::last_write_time(LORVANE_MAKE_STEM_MODELS_SCRIPT);
    const auto made = std::filesystem::last_write_time(out / "separation-time.onnx", ec);
    if (ec || made < script) {
      if (run_program({"/usr/bin/python3", LORVANE_MAKE_STEM_MODELS_SCRIPT, out.string()}) != 0) {
        throw std::runtime_error("make_models.py failed");
      }
    }
    return out;
  }();
  return dir;
}

}  // namespace lorvane::test
