// Unpacking a package into a folder, and the check that its links stay
// inside it.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "menu/update/package.h"

namespace lorvane::menu::update {

namespace fs = std::filesystem;

namespace {

// Lexically checked relative path: components without "." and "..".
std::optional<fs::path> safe_relative(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path out;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A link target, read from the folder of the link, must stay inside the tree.
bool link_stays_inside(const fs::path& link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  long depth = 0;
  for (auto it = link.begin(); it != link.end(); ++it) ++depth;
  depth -= 1;  // the link's own folder
  std::size_t start = 0;
  while (start <= target.size()) {
    auto slash = target.find('/', start);
    std::string_view part =
        target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};
struct ArchiveWriter {
  archive* a = archive_write_disk_new();
  ~ArchiveWriter() { archive_write_free(a); }
};

std::vector<std::string> names_in(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty()) out.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// Resolves the link at `link` (relative to root) as the file system would,
// following links on the way, without ever looking above root. True when the
// result stays inside.
bool resolves_inside(const fs::path& root, const fs::path& link) {
  constexpr int kMostHops = 40;  // as the kernel's own limit on a path's links
  std::vector<std::string> here;  // the real folder reached so far, below root
  for (const auto& part : link.parent_path()) here.push_back(part.string());
  std::error_code ec;
  std::string first = fs::read_symlink(root / link, ec).string();
  if (ec) return false;
  std::vector<std::string> todo;  // names still to walk, the next one last
  auto push_target = [&](const std::string& target) {
    auto names = names_in(target);
    todo.insert(todo.end(), names.rbegin(), names.rend());
  };
  if (first.empty() || first.front() == '/') return false;
  push_target(first);
  int hops = 1;
  bool missing = false;  // past a name that does not exist: the rest is read as written
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (here.empty()) return false;
      here.pop_back();
      continue;
    }
    fs::path at = root;
    for (const auto& h : here) at /= h;
    at /= name;
    struct stat st{};
    if (missing || ::lstat(at.c_str(), &st) != 0) {
      missing = true;
      here.push_back(std::move(name));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++hops > kMostHops) return false;
      std::string target = fs::read_symlink(at, ec).string();
      if (ec || target.empty() || target.front() == '/') return false;
      push_target(target);
      continue;
    }
    here.push_back(std::move(name));
  }
  return true;
}

}  // namespace

Status unpack_package(const Bytes& package, const fs::path& destination, std::uint64_t cap) {
  constexpr std::size_t kMaxEntries = 100000;
  ArchiveReader in;
  ArchiveWriter out;
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  // Names are checked above and then made absolute under the destination, so
  // the writer's own check of absolute names cannot be on.
  archive_write_disk_set_options(out.a,
                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_TIME);
  if (archive_read_open_memory(in.a, package.data(), package.size()) != ARCHIVE_OK)
    return Failure{"the package is not a .tar.gz"};
  std::uint64_t total = 0;
  std::size_t entries = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(in.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return Failure{"the package is damaged"};
    if (++entries > kMaxEntries) return Failure{"the package holds too many files"};
    const char* name = archive_entry_pathname(entry);
    auto relative = safe_relative(name ? name : "");
    if (!relative) {
      // "./" alone names the root itself.
      if (name && (std::string_view(name) == "." || std::string_view(name) == "./")) continue;
      return Failure{"the package holds a path outside its folder"};
    }
    if (archive_entry_hardlink(entry)) return Failure{"the package holds a hard link"};
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*relative, target)) return Failure{"the package holds a link out of its folder"};
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return Failure{"the package holds a special file"};
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_set_pathname(entry, (destination / *relative).c_str());
    if (archive_write_header(out.a, entry) != ARCHIVE_OK) return Failure{"the package could not be unpacked"};
    if (type == AE_IFREG) {
      const void* block;
      size_t size;
      la_int64_t offset;
      for (;;) {
        rc = archive_read_data_block(in.a, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return Failure{"the package is damaged"};
        total += size;
        if (total > cap) return Failure{"the package unpacks larger than allowed"};
        if (archive_write_data_block(out.a, block, size, offset) != ARCHIVE_OK)
          return Failure{"the package could not be unpacked"};
      }
    }
    if (archive_write_finish_entry(out.a) != ARCHIVE_OK) return Failure{"the package could not be unpacked"};
  }
  if (archive_write_close(out.a) != ARCHIVE_OK) return Failure{"the package could not be unpacked"};
  return {};
}

Status links_stay_inside(const fs::path& root) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return Failure{"the package could not be unpacked"};
  for (; it != end; it.increment(ec)) {
    if (ec) return Failure{"the package could not be unpacked"};
    if (!it->is_symlink(ec)) continue;
    if (!resolves_inside(root, it->path().lexically_relative(root)))
      return Failure{"the package holds a link out of its folder"};
  }
  if (ec) return Failure{"the package could not be unpacked"};
  return {};
}

}  // namespace lorvane::menu::update
