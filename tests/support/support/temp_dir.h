/*
 * Gives each test a private directory made by mkdtemp under the system temporary folder and
 * removes it with everything inside when the object goes; it also lists the program's leftover
 * export part-files in a folder. Copying is deleted, so one object owns each directory.
 */
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace lorvane::test {

// A fresh directory under the temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lorvane-test-XXXXXX").string();
    // mkdtemp rewrites the X's in place, so pattern then holds the created path; on failure it
    // throws before path_ is set.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The program's temporary export files (".lorvane-export-….part") in a
// folder, sorted.
inline std::vector<std::filesystem::path> export_leftovers(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename();
    // rfind at position 0 only matches a prefix; the name must also end in ".part".
    if (name.rfind(".lorvane-export-", 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".part")
      out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace lorvane::test
