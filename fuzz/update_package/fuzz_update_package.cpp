// The update package's unpacking and installation: paths, links, file types
// and sizes. Input: either a .tar.gz package as downloaded (it starts with the
// gzip magic), or lines that describe one, which the target packs into a
// valid .tar.gz so that every input reaches the checks past the archive's
// own format:
//   F name content      a file      X name content   an executable file
//   D name              a folder    L name target    a symbolic link
//   H name target       a hard link P name           a named pipe
//   S name count        a file of `count` bytes (sizes above the cap)
// Each input is installed into a fresh install folder holding the program and
// its module; whatever the outcome, nothing may be left beside that folder,
// a refused package leaves it as it was, and an installed one holds no link
// that leads out of it.

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "menu/update/package.h"

namespace {

namespace fs = std::filesystem;
using lorvane::menu::update::Bytes;

constexpr std::uint64_t kCap = 1 << 20;

struct Entry {
  char type = 'F';
  std::string name, text;
};

std::vector<Entry> read_lines(std::string_view in) {
  std::vector<Entry> out;
  while (!in.empty() && out.size() < 64) {
    auto nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    if (line.size() < 3 || line[1] != ' ') continue;
    Entry e;
    e.type = line[0];
    line.remove_prefix(2);
    auto space = line.find(' ');
    e.name = std::string(line.substr(0, space));
    if (space != std::string_view::npos) e.text = std::string(line.substr(space + 1));
    out.push_back(std::move(e));
  }
  return out;
}

Bytes pack(const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  std::size_t room = 64 * 1024;
  for (const auto& e : entries) room += (e.type == 'S' ? 2 * kCap : e.text.size()) + 2048;
  Bytes out(room);
  std::size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, 0644);
    std::string content;
    switch (e.type) {
      case 'X':
        archive_entry_set_perm(entry, 0755);
        [[fallthrough]];
      case 'F':
        content = e.text;
        break;
      case 'S':
        content.assign(std::min<std::uint64_t>(std::strtoull(e.text.c_str(), nullptr, 10), 2 * kCap), 'x');
        break;
      case 'D': archive_entry_set_filetype(entry, AE_IFDIR); break;
      case 'L':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.text.c_str());
        break;
      case 'H':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.text.c_str());
        break;
      case 'P': archive_entry_set_filetype(entry, AE_IFIFO); break;
      default: archive_entry_free(entry); continue;
    }
    if (e.type == 'F' || e.type == 'X' || e.type == 'S') {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    }
    archive_write_header(a, entry);
    if (!content.empty()) archive_write_data(a, content.data(), content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string what = e.is_symlink() ? "<link>" : e.is_regular_file() ? read_all(e.path()) : "<dir>";
    out[e.path().lexically_relative(dir).string()] = what;
  }
  return out;
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A folder of this process's own for the installs, removed at exit.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "lorvane-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& root() {
  static const Scratch scratch;
  return scratch.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lorvane::menu::update;
  const bool raw = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  const Bytes package = raw ? Bytes(data, data + size)
                            : pack(read_lines(std::string_view(reinterpret_cast<const char*>(data), size)));
  const fs::path sandbox = root() / "s";
  const fs::path dir = sandbox / "lorvane";
  std::error_code ec;
  fs::remove_all(sandbox, ec);
  fs::create_directories(dir);
  write(dir / "lorvane_desktop", "old program");
  ::chmod((dir / "lorvane_desktop").c_str(), 0755);
  write(dir / "liblorvane_program.so", "old module");
  const auto before = snapshot(dir);

  const auto st = install_package(package, dir, "lorvane_desktop", "liblorvane_program.so", kCap);
  std::vector<std::string> beside;
  for (auto& e : fs::directory_iterator(sandbox)) beside.push_back(e.path().filename().string());
  if (beside != std::vector<std::string>{"lorvane"}) std::abort();
  if (!st.ok() && snapshot(dir) != before) std::abort();
  if (st.ok() && !links_stay_inside(dir).ok()) std::abort();
  fs::remove_all(sandbox, ec);
  return 0;
}
