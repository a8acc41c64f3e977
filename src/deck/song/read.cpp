/*
 * Turns a song source into its bytes. origin_of() applies the source rules, a service path goes to
 * the fetch registered in SongSources, and a file goes through open_song_file() and read_all().
 * read_all() sizes its buffer from fstat, reads with pread until end of file, and refuses a file
 * beyond kMaxSongFile whether it reports that size or grows to it while read.
 */
#include "deck/song/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "audio/decode/huge_pages.h"
#include "deck/song/sources.h"
#include "library/registry.h"
#include "library/regular_file.h"

namespace lorvane::deck::song {

namespace {

constexpr std::string_view kApi = "/api/";
constexpr std::string_view kLocalTrack = "local-track:";
constexpr std::string_view kFileScheme = "file://";
constexpr std::size_t kChunk = 64 * 1024;

std::string system_text(int error) { return std::system_category().message(error); }

// This is null when no SongSources is registered; each use checks it before calling a member.
std::shared_ptr<SongSources> sources_of(const core::AppHandle& app) { return app->state<SongSources>(); }

// The file's size as it reports it, 0 when it reports none; fails with
// kSongFileTooLarge beyond kMaxSongFile.
lorvane::Result<std::uint64_t> reported_size(int fd) {
  struct stat info {};
  // A failed fstat or a size of 0 or less gives 0, so the read starts small and grows.
  if (::fstat(fd, &info) != 0 || info.st_size <= 0) return std::uint64_t{0};
  if (static_cast<std::uint64_t>(info.st_size) > kMaxSongFile) return Failure{kSongFileTooLarge};
  return static_cast<std::uint64_t>(info.st_size);
}

// The whole file from its start, leaving where `fd` stands as it was.
template <class Bytes>
lorvane::Result<Bytes> read_all(int fd) {
  try {
    Bytes bytes;
    auto size = reported_size(fd);
    if (!size) return Failure{size.error()};
    const auto expected = static_cast<std::size_t>(std::min<std::uint64_t>(*size, kReserveCap));
    // One byte more than reported, so that the end shows without growing; in
    // huge pages, where a song's megabytes cost a few page faults instead of
    // thousands.
    bytes.reserve(expected + 1);
    audio::decode::advise_huge_pages(bytes);
    // For example, a 10 MB file gets 10 MB + 1 bytes. The first pread fills 10 MB, the second has
    // one byte of room and returns 0, so the loop ends without a resize.
    bytes.resize(expected + 1);
    std::size_t used = 0;
    for (;;) {
      if (used == bytes.size()) {
        if (used > kMaxSongFile) return Failure{kSongFileTooLarge};
        // The buffer doubles, is at least 64 KiB, and never exceeds kMaxSongFile + 1. A file
        // longer than the limit fills that last buffer exactly, so the check above refuses it,
        // while a file of exactly kMaxSongFile bytes ends on the spare byte.
        bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::max(bytes.size() * 2, kChunk), kMaxSongFile + 1)));
      }
      // Each read starts at offset `used`, so it continues where the last stopped. An interrupted
      // call is retried; any other error ends the read with the system's text.
      const ssize_t n = ::pread(fd, bytes.data() + used, bytes.size() - used, static_cast<off_t>(used));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failure{system_text(errno)};
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    // Spare room of more than an eighth of the bytes read is handed back, e.g. 80 MB read into a
    // 128 MB buffer.
    if (bytes.capacity() - used > used / 8) bytes.shrink_to_fit();
    return bytes;
  } catch (const std::bad_alloc&) {
    return Failure{kOutOfMemory};
  } catch (const std::length_error&) {
    return Failure{kOutOfMemory};
  }
}

template <class Bytes>
lorvane::Result<Bytes> read_whole(const std::filesystem::path& path) {
  auto file = open_song_file(path);
  if (!file) return Failure{file.error()};
  return read_all<Bytes>(file->fd());
}

}  // namespace

SongFile::~SongFile() {
  if (fd_ >= 0) ::close(fd_);
}

lorvane::Result<SongFile> open_song_file(const std::filesystem::path& path) {
  SongFile file(library::open_regular(path));
  // A negative descriptor with errno 0 is reported as kNotRegularFile.
  if (file.fd() < 0) return Failure{errno != 0 ? system_text(errno) : std::string(library::kNotRegularFile)};
  // Checking the size here refuses an oversized file before any byte is read; `file` closes the
  // descriptor on that path.
  if (auto size = reported_size(file.fd()); !size) return Failure{size.error()};
  return file;
}

lorvane::Result<std::vector<std::uint8_t>> read_song_file(const std::filesystem::path& path) {
  return read_whole<std::vector<std::uint8_t>>(path);
}

lorvane::Result<FileBytes> read_song_file_unzeroed(const std::filesystem::path& path) {
  return read_whole<FileBytes>(path);
}

lorvane::Result<FileBytes> read_song_file_unzeroed(const SongFile& file) { return read_all<FileBytes>(file.fd()); }

lorvane::Result<Origin> origin_of(const core::AppHandle& app, const std::string& source) {
  // A finished download is asked first, so it wins over every prefix rule below, even for an
  // "/api/" path.
  if (auto sources = sources_of(app); sources && sources->downloaded) {
    if (auto file = sources->downloaded(app, source)) return Origin{FromFile{*file, true}};
  }
  if (source.starts_with(kApi)) return Origin{FromService{}};
  if (source.starts_with(kLocalTrack)) {
    auto path = library::local_path(app, source.substr(kLocalTrack.size()));
    if (!path) return Failure{kNotInFolders};
    return Origin{FromFile{*path, false}};
  }
  if (source.starts_with(kFileScheme)) return Origin{FromFile{source.substr(kFileScheme.size()), false}};
  return Origin{FromFile{source, false}};
}

lorvane::Result<std::vector<std::uint8_t>> fetch(const core::AppHandle& app, const std::string& path,
                                                 const core::Channel* progress, const std::function<bool()>& current) {
  auto sources = sources_of(app);
  if (!sources || !sources->fetch) return Failure{"not available yet"};
  return sources->fetch(app, path, progress, current);
}

lorvane::Result<std::vector<std::uint8_t>> song_bytes(const core::AppHandle& app, const std::string& source) {
  auto origin = origin_of(app, source);
  if (!origin) return Failure{origin.error()};
  // This fetch has no progress channel and no `current` check, so it runs to its end or fails.
  if (std::holds_alternative<FromService>(*origin)) return fetch(app, source, nullptr);
  return read_song_file(std::get<FromFile>(*origin).path);
}

}  // namespace lorvane::deck::song
