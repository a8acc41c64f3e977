// Stored stems read back from disk, as a deck attaches them: four files in
// one folder. The input is the four files in the order vocals, drums, bass,
// other, each after its length as 4 bytes little-endian; a length beyond the
// input takes the rest, and missing files are empty.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "stems/stems.h"

namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-stem-files-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return std::filesystem::path(pattern);
  }();
  // Registered once the folder is made, so that it runs before the folder's
  // name is destroyed at exit.
  static const bool removed_at_exit = std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(folder(), ec);
  }) == 0;
  (void)removed_at_exit;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  for (auto name : lorvane::stems::kStemNames) {
    std::size_t length = 0;
    if (size - at >= 4) {
      length = std::size_t{data[at]} | std::size_t{data[at + 1]} << 8 | std::size_t{data[at + 2]} << 16 |
               std::size_t{data[at + 3]} << 24;
      at += 4;
    } else {
      at = size;
    }
    if (length > size - at) length = size - at;
    std::ofstream out(folder() / (std::string(name) + ".wav"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + at), static_cast<std::streamsize>(length));
    at += length;
  }
  (void)lorvane::stems::read_stems(folder());
  return 0;
}
