#pragma once

// The neural model files that analysis and stem separation run: fetched on
// first use from the model host into the "models" folder of the application
// data directory, resumed across attempts and runs, checked by SHA-256.
//
// Threads: ensure() blocks, so it is called from worker threads (the analysis
// worker, the stems runs), never the page's; two of them asking for one file
// at once are serialised by the application's lock of that file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/result.h"

namespace lorvane::analysis::models {

// One entry of the model table.
struct Model {
  std::string file;    // file name in the models folder
  std::string url;     // where it is downloaded from; empty: the application's model host (url())
  std::string sha256;  // digest of the published file, 64 lowercase hex digits; empty when the build has none
};

// The five model files, in this order: stem separation, the beat tracker's
// mel front end, the beat tracker, the vocal model, the key model, with the
// build's digests; each is downloaded from the application's model host.
class Table {
 public:
  const Model& operator[](std::size_t i) const;
  const Model* begin() const;
  const Model* end() const;
  static constexpr std::size_t size() { return 5; }
  // The entry of a file name; throws std::out_of_range for an unknown name.
  const Model& by_file(std::string_view file) const;
};
inline constexpr Table ALL{};

// Where `model` is downloaded from: its url, or else the application's model
// host's origin + "/desktop/models/" + its file.
std::string url(const core::App& app, const Model& model);

inline constexpr std::string_view SEPARATION = "htdemucs-v2-fp16.onnx";
inline constexpr std::string_view BEAT_MEL = "beat-this-mel-v1.onnx";
inline constexpr std::string_view BEAT = "beat-this-v1.onnx";
inline constexpr std::string_view VOCAL = "firered-aed-v1.onnx";
inline constexpr std::string_view KEY = "skey-v1.onnx";

// The models folder, created with any missing parents on every call.
Result<std::filesystem::path> folder(const core::AppHandle& app);

// Removes every file of the models folder that is neither a model of ALL, nor
// the part file of one, nor a marker file ("intel-gpu-" …). Never fails.
void drop_old(const core::AppHandle& app);

// Fraction downloaded (0..1) and the expected total size in bytes (0 when the
// server announces none). Called on the downloading thread.
using Progress = std::function<void(float fraction, std::uint64_t total)>;

// How hard one download tries. The defaults are the program's; tests shorten them.
struct Patience {
  int attempts = 8;
  std::chrono::milliseconds pause_after_send_failure{2000};
  long connect_timeout_seconds = 30;  // a host that does not answer
  long stall_seconds = 60;            // less than one byte a second for this long
  // Asked while the transfer runs (about once a second, also while nothing
  // comes) and before each attempt: once true, the download ends with
  // kDownloadStopped and its part file is kept for the next call. None: never.
  std::function<bool()> stopped;
};

inline constexpr const char* kDownloadStopped = "the model download was stopped";

// Makes sure the model file is in the models folder and answers its path. An
// existing file is trusted as it is. Without a digest for it, the error
// names the missing file and the models folder. Otherwise it is downloaded into its part
// file (resumed with "Range" from what an earlier attempt or run left), up to
// `attempts` times, and renamed into place only when its SHA-256 matches. Two
// calls for the same model in this process never download at once: the second
// waits and then finds the file. Blocks the calling (worker) thread until
// done or, with `patience.stopped`, until stopped.
Result<std::filesystem::path> ensure(const core::AppHandle& app, const Model& model, const Progress& progress,
                                     const Patience& patience = {});

// Lowercase hexadecimal SHA-256 of bytes.
std::string sha256_hex(const void* data, std::size_t size);

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
std::string_view reason_phrase(long status);

}  // namespace lorvane::analysis::models
