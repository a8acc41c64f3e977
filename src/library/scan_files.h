#pragma once

// The files a scan finds: the audio files under a folder, in the order the
// scan takes them, and the size and time that tell a changed file.
//
// Threads: any but the page's (all wait on the disk); walk shares only the
// library's stopping flag.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace lorvane::library {

class Library;

// True when the path's extension, ASCII lower-cased, is one the library takes.
bool is_audio_path(std::string_view path);

// A file's size in bytes and modification time in whole Unix seconds,
// symbolic links followed; (0, 0) when they cannot be read, and a time before
// 1970 is 0.
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t modified = 0;
};
FileStamp file_stamp(const std::string& path);
// The same from a file's status already read.
FileStamp stamp_of(const struct stat& st);

// The audio files under root, in the order the walk finds them. Entries whose
// names begin with "." are skipped at every depth below the root; directories
// are followed through symbolic links, except into a directory that is
// already on the current path. Fails only when the root itself cannot be
// listed (a subdirectory that cannot be listed contributes nothing), or with
// kScanStopped once the library is stopping.
Result<std::vector<std::string>> walk(const std::string& root, const Library& library);

// The order a scan takes its files in: component by component, the separator
// before every other byte.
bool path_less(const std::string& a, const std::string& b);

}  // namespace lorvane::library
