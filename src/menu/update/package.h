#pragma once

// An update package on the disk: unpacking the signed .tar.gz, and swapping
// it in for the program's install folder.
//
// Threads: any but the page's thread, as every call waits on the disk. The
// calls keep no state of their own; the update flow runs one install at a time.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.h"
#include "menu/update/update.h"

namespace lorvane::menu::update {

// Unpacks a .tar.gz into `destination` (an empty folder): regular files,
// folders and links that stay inside; no absolute path, no "..", no hard
// link or device; at most `cap` bytes and 100000 entries.
Status unpack_package(const Bytes& package, const std::filesystem::path& destination, std::uint64_t cap);

// The list of what an install put into the install folder, written inside it.
inline constexpr const char* kInstalledList = ".lorvane-installed";

// Whether an update may replace the whole of `install_dir`: it holds only what
// the last install listed, or (before any install) nothing but the program
// and its module.
Status folder_is_the_programs(const std::filesystem::path& install_dir, const std::string& program,
                              const std::string& module);

// Fails when a link below `root` leads out of it, or nowhere, once resolved
// as the file system resolves it (links through links included).
Status links_stay_inside(const std::filesystem::path& root);

// Unpacks the package beside `install_dir`, checks that it holds `program`
// (executable) and `module`, lists its files, syncs it and swaps it in with
// one exchange of the two folders; the old folder is removed. On any failure
// the install folder is left as it was. `exchange` false does what is done
// where the file system cannot exchange two folders: the entries are moved
// in one by one (every file replaced by one rename, the program last), so
// the folder and the program never cease to exist.
Status install_package(const Bytes& package, const std::filesystem::path& install_dir, const std::string& program,
                       const std::string& module, std::uint64_t cap, bool exchange = true);

// Removes what an interrupted install left beside `install_dir`.
void remove_interrupted_installs(const std::filesystem::path& install_dir);

}  // namespace lorvane::menu::update
