#pragma once

// Reading a user's audio file's tags through TagLib over a descriptor that
// open_regular opened.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <vector>
#include <string>
#include <utility>

#include <taglib/tiostream.h>

#include "library/regular_file.h"

namespace lorvane::library {

// A read-only TagLib stream over an open descriptor that keeps the file's
// name, so that TagLib recognises the format by its extension. Owns the
// descriptor once open; when it cannot be opened (isOpen() false) the caller
// keeps the descriptor and closes it. TagLib seeks, asks for the length and reads small pieces many
// times per file; here the position lives in memory, the length is taken once
// and small reads are served from one window of the file read with pread, so
// that reading a file's tags costs a few system calls rather than hundreds.
class NamedStream : public TagLib::IOStream {
 public:
  NamedStream(int fd, std::string name) : name_(std::move(name)) {
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0) take(fd, st.st_size);
  }
  // The same for a descriptor whose length the caller has just taken.
  NamedStream(int fd, std::string name, off_t length) : name_(std::move(name)) {
    if (fd >= 0) take(fd, length);
  }
  ~NamedStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  NamedStream(const NamedStream&) = delete;
  NamedStream& operator=(const NamedStream&) = delete;

  TagLib::FileName name() const override { return name_.c_str(); }
  bool isOpen() const override { return fd_ >= 0; }
  bool readOnly() const override { return true; }
  long tell() const override { return position_; }
  long length() override { return isOpen() ? length_ : 0; }

  void seek(long offset, Position from = Beginning) override {
    long base = 0;
    if (from == Current) base = position_;
    if (from == End) base = length_;
    if (offset > 0 && base > std::numeric_limits<long>::max() - offset) return;
    if (base + offset >= 0) position_ = base + offset;
  }

  TagLib::ByteVector readBlock(unsigned long size) override {
    if (!isOpen() || position_ >= length_ || size == 0) return {};
    const auto wanted = static_cast<long>(std::min<unsigned long>(size, static_cast<unsigned long>(length_ - position_)));
    TagLib::ByteVector out;
    if (wanted > kDirect) {
      out.resize(static_cast<unsigned int>(wanted));
      const long got = read_at(position_, out.data(), wanted);
      out.resize(static_cast<unsigned int>(got));
    } else {
      if (position_ < window_start_ || position_ + wanted > window_start_ + window_size_) fill(position_, wanted);
      const long available = std::max(0L, std::min(wanted, window_start_ + window_size_ - position_));
      out = TagLib::ByteVector(window_.data() + (position_ - window_start_), static_cast<unsigned int>(available));
    }
    position_ += static_cast<long>(out.size());
    return out;
  }

  // Reading only: changes are refused and leave the file as it is.
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long = 0, unsigned long = 0) override {}
  void removeBlock(unsigned long = 0, unsigned long = 0) override {}
  void truncate(long) override {}

 private:
  static constexpr long kWindow = 32 * 1024;
  static constexpr long kDirect = 16 * 1024;  // larger reads bypass the window
  static constexpr long kPage = 4096;

  void take(int fd, off_t length) {
    if (length < 0 ||
        static_cast<unsigned long long>(length) > static_cast<unsigned long long>(std::numeric_limits<long>::max()))
      return;
    fd_ = fd;
    length_ = static_cast<long>(length);
  }

  // Reads the window around [pos, pos + size): forward from the page holding
  // pos, or, when reading moves backwards, ending just after the read. A file
  // no longer than the window is read whole at once.
  void fill(long pos, long size) {
    long start = pos & ~(kPage - 1);
    if (length_ <= kWindow) {
      start = 0;
    } else if (pos < window_start_ && window_size_ > 0) {
      const long end = std::min(length_, ((pos + size + kPage - 1) / kPage) * kPage);
      start = std::max(0L, end - kWindow);
    }
    window_.resize(kWindow);
    window_start_ = start;
    window_size_ = read_at(start, window_.data(), std::min(kWindow, length_ - start));
  }

  long read_at(long pos, char* into, long size) const {
    long done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd_, into + done, static_cast<std::size_t>(size - done), static_cast<off_t>(pos + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
    }
    return done;
  }

  int fd_ = -1;
  std::string name_;
  long length_ = 0;
  long position_ = 0;
  std::vector<char> window_;
  long window_start_ = 0;
  long window_size_ = 0;
};

}  // namespace lorvane::library
