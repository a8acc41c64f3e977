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

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::shared_ptr<SongSources> sources_of(const core::AppHandle& app) { return app->state<SongSources>(); }

template <class Bytes>
lorvane::Result<Bytes> read_whole(const std::filesystem::path& path) {
  Fd file{library::open_regular(path)};
  if (file.fd < 0) return Failure{errno != 0 ? system_text(errno) : std::string(library::kNotRegularFile)};
  try {
    Bytes bytes;
    struct stat info {};
    std::size_t expected = 0;
    if (::fstat(file.fd, &info) == 0 && info.st_size > 0) {
      if (static_cast<std::uint64_t>(info.st_size) > kMaxSongFile) return Failure{kSongFileTooLarge};
      expected = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), kReserveCap));
    }
    // One byte more than reported, so that the end shows without growing; in
    // huge pages, where a song's megabytes cost a few page faults instead of
    // thousands.
    bytes.reserve(expected + 1);
    audio::decode::advise_huge_pages(bytes);
    bytes.resize(expected + 1);
    std::size_t used = 0;
    for (;;) {
      if (used == bytes.size()) {
        if (used > kMaxSongFile) return Failure{kSongFileTooLarge};
        bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::max(bytes.size() * 2, kChunk), kMaxSongFile + 1)));
      }
      const ssize_t n = ::read(file.fd, bytes.data() + used, bytes.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failure{system_text(errno)};
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    if (bytes.capacity() - used > used / 8) bytes.shrink_to_fit();
    return bytes;
  } catch (const std::bad_alloc&) {
    return Failure{kOutOfMemory};
  } catch (const std::length_error&) {
    return Failure{kOutOfMemory};
  }
}

}  // namespace

lorvane::Result<std::vector<std::uint8_t>> read_song_file(const std::filesystem::path& path) {
  return read_whole<std::vector<std::uint8_t>>(path);
}

lorvane::Result<FileBytes> read_song_file_unzeroed(const std::filesystem::path& path) {
  return read_whole<FileBytes>(path);
}

lorvane::Result<Origin> origin_of(const core::AppHandle& app, const std::string& source) {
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
  if (std::holds_alternative<FromService>(*origin)) return fetch(app, source, nullptr);
  return read_song_file(std::get<FromFile>(*origin).path);
}

}  // namespace lorvane::deck::song
