#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct AVFormatContext;
struct AVIOContext;

namespace lorvane::audio::decode {

// An opened container over a file held whole in memory. The container is
// recognised from the content alone, through a custom reader with seeking
// (MP4 files with their index at the end need it) and a 64 KiB read-ahead
// buffer. Only the containers the program plays are accepted, and the
// container may not open any further file or address.
class MemoryInput {
 public:
  // The opened input, or null with `error` set to the decoder's text.
  // `bytes` must outlive the input.
  static std::unique_ptr<MemoryInput> open(std::span<const std::uint8_t> bytes, std::string& error);

  ~MemoryInput();
  MemoryInput(const MemoryInput&) = delete;
  MemoryInput& operator=(const MemoryInput&) = delete;

  AVFormatContext* format() const { return format_; }

  // The readable text of an FFmpeg error code.
  static std::string error_text(int code);

 private:
  struct Source {
    const std::uint8_t* data;
    std::int64_t size;
    std::int64_t pos;
  };

  MemoryInput() = default;

  static int read(void* opaque, std::uint8_t* buf, int size);
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

  Source source_{};
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
};

}  // namespace lorvane::audio::decode
