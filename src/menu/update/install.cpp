// Swapping an unpacked package in for the install folder, and the checks
// before it.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/files.h"
#include "menu/update/package.h"

namespace lorvane::menu::update {

namespace fs = std::filesystem;

namespace {

// The program's resource folder beside it.
constexpr std::string_view kResourceFolder = "resources";

// The name an install unpacks into beside the folder: ".<folder>.update-XXXXXX".
std::string staging_prefix(const fs::path& install_dir) { return "." + install_dir.filename().string() + ".update-"; }

bool is_real_directory(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every path below root, relative to it and with "/" between names; none when
// the folder cannot be read.
std::optional<std::set<std::string>> tree_of(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    out.insert(it->path().lexically_relative(root).generic_string());
  }
  if (ec) return std::nullopt;
  return out;
}

// The names in a folder; none when it cannot be read.
std::optional<std::vector<std::string>> names_of(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    out.push_back(it->path().filename().string());
  }
  if (ec) return std::nullopt;
  return out;
}

bool sync_path(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Syncs every file and folder of the tree, the root last.
bool sync_tree(const fs::path& root) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) return false;
    if ((S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && !sync_path(it->path())) return false;
  }
  return !ec && sync_path(root);
}

// Writes the list of the tree's paths into it, synced.
bool write_installed_list(const fs::path& root, const std::set<std::string>& paths) {
  std::string text;
  for (const auto& p : paths) {
    if (p == kInstalledList) continue;
    text += p;
    text += '\n';
  }
  return core::write_file_safely(root / kInstalledList, text).ok();
}

// The paths of an install list; none when it is not one (too large, or not
// plain lines).
std::optional<std::set<std::string>> read_installed_list(const fs::path& file) {
  constexpr std::size_t kLargest = 4 * 1024 * 1024;
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kLargest;
  if (ok) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    text.resize(done);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  std::set<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.emplace(text, start, end - start);
    start = end + 1;
  }
  return out;
}

bool regular_file(const fs::path& p, bool executable) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (!executable || (st.st_mode & S_IXUSR));
}

// Moves the new entries into the install folder one by one, the program last;
// what the new version no longer has goes to `trash`.
bool move_entries(const fs::path& staged, const fs::path& install_dir, const fs::path& trash,
                  const std::string& program) {
  auto fresh_names = names_of(staged), old_names = names_of(install_dir);
  if (!fresh_names || !old_names) return false;
  std::vector<std::string> fresh = std::move(*fresh_names), old = std::move(*old_names);
  std::stable_partition(fresh.begin(), fresh.end(), [&](const std::string& n) { return n != program; });
  for (const auto& name : fresh) {
    const fs::path from = staged / name, to = install_dir / name;
    struct stat st{};
    // A folder is never replaced by a rename over it (nor a file by a folder).
    if (::lstat(to.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || is_real_directory(from))) {
      if (::rename(to.c_str(), (trash / name).c_str()) != 0) return false;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
  }
  for (const auto& name : old) {
    if (std::find(fresh.begin(), fresh.end(), name) != fresh.end()) continue;
    if (::rename((install_dir / name).c_str(), (trash / name).c_str()) != 0) return false;
  }
  return sync_path(install_dir);
}

}  // namespace

Status folder_is_the_programs(const fs::path& install_dir, const std::string& program, const std::string& module) {
  const Failure shared{"the program's folder holds other files, and an update replaces the whole folder: "
                       "install the program in a folder of its own to update it"};
  auto present = tree_of(install_dir);
  if (!present) return Failure{"the program's folder cannot be read"};
  struct stat st{};
  if (::lstat((install_dir / kInstalledList).c_str(), &st) == 0) {
    auto listed = read_installed_list(install_dir / kInstalledList);
    if (!listed) return Failure{"the list of the program's files is damaged"};
    for (const auto& p : *present)
      if (p != kInstalledList && !listed->count(p)) return shared;
    return {};
  }
  // Before any install: the program, its module and its resource folder
  // (ONNX Runtime), nothing else.
  for (const auto& p : *present)
    if (p != program && p != module && p != kResourceFolder && !p.starts_with(std::string(kResourceFolder) + "/"))
      return shared;
  return {};
}

Status install_package(const Bytes& package, const fs::path& install_dir, const std::string& program,
                       const std::string& module, std::uint64_t cap, bool exchange) {
  if (install_dir.empty() || !install_dir.has_filename()) return Failure{"no install folder"};
  if (auto own = folder_is_the_programs(install_dir, program, module); !own) return own;
  const fs::path parent = fs::absolute(install_dir).parent_path();
  auto make_beside = [&]() -> std::optional<fs::path> {
    std::string pattern = (parent / (staging_prefix(install_dir) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    return fs::path(pattern);
  };
  auto made = make_beside();
  if (!made) return Failure{"no room beside the install folder"};
  const fs::path staged = *made;
  std::error_code ec;
  auto discard = [&] { fs::remove_all(staged, ec); };

  if (auto unpacked = unpack_package(package, staged, cap); !unpacked) {
    discard();
    return unpacked;
  }
  if (auto links = links_stay_inside(staged); !links) {
    discard();
    return links;
  }
  if (!regular_file(staged / program, true)) {
    discard();
    return Failure{"the package holds no program"};
  }
  if (!regular_file(staged / module, false)) {
    discard();
    return Failure{"the package lacks " + module + ", which the program needs"};
  }
  ::chmod(staged.c_str(), 0755);
  auto paths = tree_of(staged);
  // What is swapped in must be on the disk first, or a power cut could leave
  // a renamed folder of empty files.
  if (!paths || !write_installed_list(staged, *paths) || !sync_tree(staged)) {
    discard();
    return Failure{"the update could not be written to the disk"};
  }

  // One exchange of the two folders: the install folder is whole before and after.
  if (exchange) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) == 0) {
      sync_path(parent);
      discard();  // now the old folder
      return {};
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
      const int error = errno;
      discard();
      return Failure{std::string("the install folder could not be replaced: ") + std::strerror(error)};
    }
  }
  // No exchange: the folder stays in place and its entries are replaced.
  auto trash = make_beside();
  if (!trash) {
    discard();
    return Failure{"no room beside the install folder"};
  }
  const bool moved = move_entries(staged, install_dir, *trash, program);
  discard();
  fs::remove_all(*trash, ec);
  if (!moved) return Failure{"the install folder could not be replaced"};
  return {};
}

void remove_interrupted_installs(const fs::path& install_dir) {
  if (install_dir.empty() || !install_dir.has_filename()) return;
  const fs::path parent = fs::absolute(install_dir).parent_path();
  const std::string prefix = staging_prefix(install_dir);
  const std::string older = "." + install_dir.filename().string() + ".old";  // the name earlier versions used
  auto names = names_of(parent);
  if (!names) return;
  std::error_code ec;
  for (const auto& name : *names) {
    const bool staged = name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0;
    if ((staged || name == older) && is_real_directory(parent / name)) fs::remove_all(parent / name, ec);
  }
}

}  // namespace lorvane::menu::update
