#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/decode/no_init.h"
#include "core/app.h"
#include "core/channel.h"
#include "core/result.h"

// Reading a song source's bytes: for deck loading, stem separation and
// analysis alike.
//
// Threads: any thread but the page's and the render thread: reading waits on
// disk and network.
//
// A song source is, by the first rule that matches: a source with a finished
// offline download (its file); "/api/" and a path of the service;
// "local-track:" and a local track id; "file://" and a path (taken as it
// stands); anything else, a file path.

namespace lorvane::deck::song {

inline constexpr const char* kNotInFolders = "this song is no longer in your folders";
inline constexpr const char* kOutOfMemory = "not enough memory for this song";
// Reading a file never reserves more than this from its reported size in one
// go; a larger file still reads whole, growing as it comes.
inline constexpr std::size_t kReserveCap = std::size_t{512} << 20;
// The largest song file read: a longer one is refused with kSongFileTooLarge
// before its bytes are, and so is one that grows beyond it while read.
inline constexpr std::uint64_t kMaxSongFile = std::uint64_t{4} << 30;
inline constexpr const char* kSongFileTooLarge = "this song's file is too large (over 4 GiB)";

// Where a source's bytes come from: a file, or the service.
struct FromFile {
  std::filesystem::path path;
  bool downloaded;  // a finished offline download
};
struct FromService {};
using Origin = std::variant<FromFile, FromService>;

// Where `source`'s bytes come from, by the rules above. Error: "this song is
// no longer in your folders" for a local track id that names no file.
lorvane::Result<Origin> origin_of(const core::AppHandle& app, const std::string& source);

// A service path's bytes through the service client registered in
// SongSources; "not available yet" when there is none. Progress (0..1) on
// `progress` when given; `current`, when given, is asked before each piece
// is kept, and the fetch fails once it answers false.
lorvane::Result<std::vector<std::uint8_t>> fetch(const core::AppHandle& app, const std::string& path,
                                                 const core::Channel* progress,
                                                 const std::function<bool()>& current = {});

// The whole bytes of a song source, read on the calling thread. Errors as
// deck_load's: "this song is no longer in your folders", for service paths
// "audio " + status + reason or the HTTP client's text ("not available yet"
// when no service client is registered), read_song_file's texts for files.
lorvane::Result<std::vector<std::uint8_t>> song_bytes(const core::AppHandle& app, const std::string& source);

// A whole file, opened without waiting (a named pipe or a device is refused,
// whatever its name). Errors: the system's text, "not a regular file",
// kSongFileTooLarge, or "not enough memory for this song".
lorvane::Result<std::vector<std::uint8_t>> read_song_file(const std::filesystem::path& path);

// The same into a buffer that is never zeroed before the file overwrites it.
using FileBytes = std::vector<std::uint8_t, audio::decode::NoInitAllocator<std::uint8_t>>;
lorvane::Result<FileBytes> read_song_file_unzeroed(const std::filesystem::path& path);

// A song file opened for reading; closed with it unless released.
class SongFile {
 public:
  explicit SongFile(int fd) : fd_(fd) {}
  SongFile(SongFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SongFile& operator=(SongFile&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~SongFile();

  int fd() const { return fd_; }
  // Hands the descriptor over to the caller.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A song file opened as read_song_file opens it, with its errors, without
// reading it.
lorvane::Result<SongFile> open_song_file(const std::filesystem::path& path);

// The whole of an opened song file, from its start, as
// read_song_file_unzeroed reads it; what a later reader of the descriptor
// reads next stays as it was.
lorvane::Result<FileBytes> read_song_file_unzeroed(const SongFile& file);

}  // namespace lorvane::deck::song
