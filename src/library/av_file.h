#pragma once

// An FFmpeg container opened over a file descriptor, read as a stream: only
// what the demuxer asks for is read, never the whole file at once.

#include <memory>
#include <string>

struct AVFormatContext;
struct AVIOContext;

namespace lorvane::library {

class AvFile {
 public:
  // Opens the container in the descriptor, which it takes over (closed in
  // every case). `name` is a hint for probing; empty probes by content alone.
  // Null when FFmpeg does not recognise the contents.
  static std::unique_ptr<AvFile> open(int fd, const std::string& name);

  ~AvFile();
  AvFile(const AvFile&) = delete;
  AvFile& operator=(const AvFile&) = delete;

  AVFormatContext* context() const { return ctx_; }

 private:
  AvFile() = default;
  int fd_ = -1;
  AVIOContext* io_ = nullptr;
  AVFormatContext* ctx_ = nullptr;
};

}  // namespace lorvane::library
