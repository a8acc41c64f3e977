#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lorvane::testing {

// Runs a program (no shell) with its output thrown away; answers its exit code.
int run_program(const std::vector<std::string>& args);

// The folder where fixtures are kept (in the build tree), created on demand.
std::filesystem::path fixture_dir();

// The path of fixture `name`, made once by `ffmpeg` with `args` placed between
// "-y" and the output path. Concurrent test processes may race to make the
// same file: each writes its own temporary file and renames it into place.
std::filesystem::path ffmpeg_fixture(const std::string& name, const std::vector<std::string>& args);

// A file's whole contents.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// What the ffmpeg tool decodes from `file`: interleaved 32-bit floats in the
// file's own channel count (`-f f32le`). Cached beside the fixtures.
std::vector<float> ffmpeg_float_output(const std::filesystem::path& file);

}  // namespace lorvane::testing
