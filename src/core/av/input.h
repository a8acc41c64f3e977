#pragma once

// Every FFmpeg opening of the program goes through Input: files in a music
// folder and songs from the network are untrusted, so the opener
//  - accepts only the containers the program plays (no playlists, no
//    concatenation lists, no image sequences),
//  - refuses every nested open (a container may not open another file or an
//    address: an HLS playlist never connects, a concatenation list never opens
//    a named pipe),
//  - and, once per process, caps FFmpeg's own allocations and silences its
//    console lines (see init()).
//
// Threads: init() from any thread, any number of times. An Input belongs to
// the thread that uses it; different Inputs are used on different threads at
// once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVIOContext;

namespace lorvane::core::av {

// The largest single allocation FFmpeg may make. Decoded songs live in the
// program's own buffers, never in FFmpeg's; what FFmpeg allocates is its
// read-ahead, packets, frames, index tables and attached pictures, which stay
// far below this even for hours-long songs and big covers. A header that
// declares more (a 1.9 GB RIFF LIST chunk in a 2 KB file) is refused at once
// instead of being allocated and filled.
inline constexpr std::size_t kMaxAllocation = 256u * 1024 * 1024;

// Once per process, before any other FFmpeg call: FFmpeg's log level to
// quiet (problems come back as error texts; scans and cover lookups print
// nothing of their own) and its allocation cap. Called at start-up; every
// opening calls it too, so the order of first uses changes nothing.
void init();

// The readable text of an FFmpeg error code.
std::string error_text(int code);

// An opened container. The container is recognised from the content alone.
class Input {
 public:
  // Over bytes held in memory, with seeking and a 64 KiB read-ahead; `bytes`
  // must outlive the input. Null with `error` set to FFmpeg's text.
  static std::unique_ptr<Input> from_memory(std::span<const std::uint8_t> bytes, std::string& error);

  // Over an open file descriptor, read as a stream (only what the demuxer
  // asks for). Takes the descriptor over: it is closed in every case.
  static std::unique_ptr<Input> from_fd(int fd, std::string& error);

  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  AVFormatContext* format() const { return format_; }

 private:
  struct Memory {
    const std::uint8_t* data = nullptr;
    std::int64_t size = 0;
    std::int64_t pos = 0;
  };

  Input() = default;
  static std::unique_ptr<Input> open(std::unique_ptr<Input> in, std::string& error);

  static int read_memory(void* opaque, std::uint8_t* buf, int size);
  static std::int64_t seek_memory(void* opaque, std::int64_t offset, int whence);
  static int read_fd(void* opaque, std::uint8_t* buf, int size);
  static std::int64_t seek_fd(void* opaque, std::int64_t offset, int whence);

  Memory memory_{};
  int fd_ = -1;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
};

// A picture attached to a container.
struct AttachedPicture {
  std::string mime;  // the container's media type for it, else its image format's
  std::vector<std::uint8_t> bytes;
};

// The container's attached picture: the first front cover, else the first
// picture of any kind; none without pictures.
std::optional<AttachedPicture> attached_picture(const AVFormatContext& format);

}  // namespace lorvane::core::av
