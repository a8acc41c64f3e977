// Tag reading and cover lookup of a file in a music folder. The first byte
// of the input picks the file's audio name (the tag reader chooses its format
// by the name), the rest is the file's content.

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "library/art.h"
#include "library/tags.h"

namespace {

constexpr std::array<const char*, 9> kExtensions = {"mp3", "wav", "aif", "aiff", "m4a", "aac", "ogg", "flac", "opus"};

// A folder of its own for the process, removed at exit.
struct Folder {
  std::filesystem::path path;
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lorvane-fuzz-tags-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const std::filesystem::path& folder() {
  static const Folder dir;
  return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::filesystem::path file = folder() / (std::string("song.") + kExtensions[data[0] % kExtensions.size()]);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  (void)lorvane::library::read_tags(file);
  (void)lorvane::library::read_art(file);
  std::filesystem::remove(file);
  return 0;
}
