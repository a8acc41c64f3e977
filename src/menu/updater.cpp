/*
 * Reads the release manifest, compares versions, downloads the package and checks its minisign
 * signature, then installs it by unpacking a checked .tar.gz beside the install folder and
 * swapping it in. A SelfUpdater runs the steps obtain, check, download and install; each uses the
 * shared Settings and hands the optional cancel flag to its HTTP transfers, and install verifies
 * the signature again before it writes anything. install_package first makes sure the folder holds
 * only the program's files, judged by the installed list. It then unpacks into a mkdtemp folder in
 * the same parent, rejects links that lead out, writes the list, syncs the tree and exchanges the
 * two folders, or moves the entries one by one where exchange is not supported.
 * remove_interrupted_installs deletes staging folders that a crash left behind.
 */
#include "menu/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <cstring>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "menu/http.h"
#include "menu/minisign.h"

namespace lorvane::update {

namespace fs = std::filesystem;

namespace {

// A parsed version: the three numbers and the dot-separated pre-release identifiers, with build
// metadata already dropped.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The 19-digit limit keeps stoull from overflowing: 9999999999999999999 still fits below 2^64,
// about 1.8e19. Leading zeros such as "01" are accepted.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || s.size() > 19) return std::nullopt;
  return std::stoull(std::string(s));
}

// Worked example: "v1.2.3-rc.1+build" drops the "v", cuts "+build", keeps "rc.1" as the
// pre-release text and parses "1.2.3". The result is {1,2,3,["rc","1"]}.
std::optional<SemVer> parse_semver(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  // The split happens at the first dash only, so later dashes stay inside the pre-release
  // identifiers. A trailing dash with nothing after it is rejected.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  SemVer v;
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  // Empty identifiers are rejected, so "1.0.0-a..b" and "1.0.0-a." are not versions.
  while (!pre.empty()) {
    auto dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty()) return std::nullopt;
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

// Returns -1, 0 or 1. Example ordering: 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0.
int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release comes before its release.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  // Numeric identifiers compare as numbers and rank below alphanumeric ones. Alphanumeric
  // identifiers compare as byte strings.
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const bool an = all_digits(a.pre[i]), bn = all_digits(b.pre[i]);
    if (an && bn) {
      auto x = number(a.pre[i]), y = number(b.pre[i]);
      if (x && y && *x != *y) return *x < *y ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    } else if (a.pre[i] != b.pre[i]) {
      return a.pre[i] < b.pre[i] ? -1 : 1;
    }
  }
  // When every shared identifier is equal, the longer list ranks higher: "alpha.1" is above
  // "alpha".
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

// Returns none unless both "url" and "signature" are present and are strings. Other keys are
// ignored.
std::optional<Manifest::Entry> read_entry(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto url = v.find("url"), signature = v.find("signature");
  if (url == v.end() || signature == v.end() || !url->is_string() || !signature->is_string()) return std::nullopt;
  return Manifest::Entry{url->get<std::string>(), signature->get<std::string>()};
}

// Lexically checked relative path: components without "." and "..".
std::optional<fs::path> safe_relative(std::string_view name) {
  // Repeated slashes and "." parts are dropped, so "a//./b" becomes "a/b". Any ".." part rejects
  // the whole name, even "a/../a".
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
  // A name made only of "." parts, such as "./", yields no path here. unpack_package handles the
  // root entry itself.
  if (out.empty()) return std::nullopt;
  return out;
}

// A link target, read from the folder of the link, must stay inside the tree.
bool link_stays_inside(const fs::path& link, std::string_view target) {
  // Depth starts as the number of folders above the link and changes with each part of the target.
  // Example: for link "a/b/l", "../../x" reaches depth 0 and passes, while "../../../x" would fall
  // below the root and fails. The check is lexical; resolves_inside later checks the links on
  // disk.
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

// These wrappers free the libarchive handles on every early return of unpack_package.
struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};
struct ArchiveWriter {
  archive* a = archive_write_disk_new();
  ~ArchiveWriter() { archive_write_free(a); }
};

}  // namespace

// The top-level entry applies only when the manifest lists no platforms. If any platform is
// listed, an unlisted platform gets nullptr.
const Manifest::Entry* Manifest::entry_for(const std::string& platform) const {
  if (auto it = platforms.find(platform); it != platforms.end()) return &it->second;
  if (platforms.empty() && everywhere) return &*everywhere;
  return nullptr;
}

Result<Manifest> read_manifest(std::string_view body) {
  const Failure bad{"the release manifest is not readable"};
  Json v = parse_json(body);
  if (v.is_discarded() || !v.is_object()) return bad;
  Manifest m;
  auto version = v.find("version");
  if (version == v.end() || !version->is_string()) return bad;
  m.version = version->get<std::string>();
  if (auto it = v.find("notes"); it != v.end() && it->is_string()) m.notes = it->get<std::string>();
  if (auto it = v.find("pub_date"); it != v.end() && it->is_string()) m.pub_date = it->get<std::string>();
  // When a "platforms" key is present, malformed entries are skipped silently and the top-level
  // url is ignored. If every entry is malformed, the result has no entry at all, and check then
  // reports no update.
  if (auto it = v.find("platforms"); it != v.end()) {
    if (!it->is_object()) return bad;
    for (const auto& [key, entry] : it->items()) {
      if (auto e = read_entry(entry)) m.platforms.emplace(key, *e);
    }
  } else {
    m.everywhere = read_entry(v);
    if (!m.everywhere) return bad;
  }
  return m;
}

// True only when a is strictly newer than b; equal versions give false.
std::optional<bool> semver_newer(std::string_view a, std::string_view b) {
  auto x = parse_semver(a), y = parse_semver(b);
  if (!x || !y) return std::nullopt;
  return compare(*x, *y) > 0;
}

// The key is parsed here only to fail early. verify parses it again on each call.
Result<SelfUpdater> SelfUpdater::obtain(std::shared_ptr<const Settings> settings, const std::atomic<bool>* cancel) {
  if (!settings || settings->public_key.empty()) return Failure{"this build has no update key"};
  if (!minisign::read_public_key(settings->public_key)) return Failure{"the update key is not readable"};
  if (settings->files.scheme != "https") return Failure{"the update host is not https"};
  return SelfUpdater(std::move(settings), cancel);
}

// Fetches the manifest with a 30-second limit and the manifest size cap. It compares the
// manifest's version with the running version from the settings.
Result<std::optional<Update>> SelfUpdater::check() const {
  auto url = settings_->files.join("/downloads/desktop/latest.json");
  if (!url) return Failure{"no address for the release manifest"};
  http::Get get;
  get.url = *url;
  get.timeout_seconds = 30;
  get.cap = settings_->manifest_cap;
  get.ca_file = settings_->ca_file;
  get.cancel = cancel_;
  get.https_only = true;
  auto answer = http::get(get);
  if (!answer) return Failure{answer.error()};
  if (answer->status < 200 || answer->status > 299) return Failure{"HTTP " + std::to_string(answer->status)};
  auto manifest = read_manifest(answer->body);
  if (!manifest) return Failure{manifest.error()};
  const Manifest::Entry* entry = manifest->entry_for(settings_->platform);
  // A manifest without this platform counts as "no update", not as a failure. An unreadable
  // version, though, is a failure.
  if (!entry) return std::optional<Update>{};
  auto newer = semver_newer(manifest->version, settings_->version);
  if (!newer) return Failure{"the release's version is not readable"};
  if (!*newer) return std::optional<Update>{};
  return std::optional<Update>(Update{manifest->version, entry->url, entry->signature, settings_});
}

// No time limit applies here because the package can be large. The size cap comes from the
// settings, and the cancel flag can still stop the transfer.
Result<Bytes> SelfUpdater::download(const Update& update) const {
  http::Get get;
  get.url = update.url;
  get.timeout_seconds = 0;  // a large package on a slow line; a stalled one still ends
  get.cap = settings_->package_cap;
  get.ca_file = settings_->ca_file;
  get.cancel = cancel_;
  get.https_only = true;
  auto answer = http::get(get);
  if (!answer) return Failure{answer.error()};
  if (answer->status < 200 || answer->status > 299) return Failure{"HTTP " + std::to_string(answer->status)};
  Bytes package(answer->body.begin(), answer->body.end());
  // The bytes are returned only after their signature checks out.
  if (auto verified = verify(update, package); !verified) return Failure{verified.error()};
  return package;
}

// Fails when the built-in key or the release's signature text cannot be parsed, or when the
// signature does not match the bytes.
Status SelfUpdater::verify(const Update& update, const Bytes& package) const {
  auto key = minisign::read_public_key(settings_->public_key);
  if (!key) return Failure{key.error()};
  auto signature = minisign::read_signature(update.signature);
  if (!signature) return Failure{signature.error()};
  return minisign::verify(*key, *signature, package.data(), package.size());
}

// The signature is checked again, so a package that did not come from download is never unpacked
// without verification.
Status SelfUpdater::install(const Update& update, const Bytes& package) const {
  if (auto verified = verify(update, package); !verified) return verified;
  return install_package(package, settings_->install_dir, settings_->program, settings_->module,
                         settings_->unpacked_cap);
}

// libarchive is given gzip and tar support only. Each header is checked before it is written: the
// name must be relative with no "..", hard links are refused, links must stay inside lexically,
// and only files, folders and links are allowed.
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
    // The count includes folders and links, so the limit applies to entries of any type.
    if (++entries > kMaxEntries) return Failure{"the package holds too many files"};
    const char* name = archive_entry_pathname(entry);
    // A missing name is checked as the empty string, which is rejected.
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
    // The mask drops setuid, setgid, sticky and group/other write bits. For example, 4777 becomes
    // 0755.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    // The entry is rewritten to an absolute path under the destination before the writer sees it.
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
        // Only regular-file data counts toward the cap, and the cap is checked before each block
        // is written.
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

namespace {

// The program's resource folder beside it.
constexpr std::string_view kResourceFolder = "resources";

// The name an install unpacks into beside the folder: ".<folder>.update-XXXXXX".
std::string staging_prefix(const fs::path& install_dir) { return "." + install_dir.filename().string() + ".update-"; }

// Uses lstat, so a symlink that points to a folder does not count as one.
bool is_real_directory(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every path below root, relative to it and with "/" between names; none when
// the folder cannot be read.
std::optional<std::set<std::string>> tree_of(const fs::path& root) {
  // The iterator does not follow links to folders, so a link appears as a single path. The root
  // itself is not included.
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

// O_NOFOLLOW makes a symlink fail to open rather than sync whatever it points to.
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
    // Links and other types are skipped, since sync_path would fail on a link. Folders are synced
    // so that the names they hold reach the disk as well.
    if ((S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && !sync_path(it->path())) return false;
  }
  return !ec && sync_path(root);
}

// Writes the list of the tree's paths into it, synced.
bool write_installed_list(const fs::path& root, const std::set<std::string>& paths) {
  std::string text;
  for (const auto& p : paths) {
    // The list leaves out its own name. folder_is_the_programs skips that name in the same way.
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
  // O_NONBLOCK keeps a FIFO at this name from blocking the open. The fstat check that follows then
  // rejects anything that is not a regular file of at most 4 MiB.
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
      // A read interrupted by a signal is retried. A short read or early end of file keeps only
      // what was read.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    text.resize(done);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  std::set<std::string> out;
  // Empty lines are skipped, and a last line without a newline still counts.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.emplace(text, start, end - start);
    start = end + 1;
  }
  return out;
}

// Splits on "/" and drops empty parts. "." and ".." are kept for the caller to interpret.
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
  // Counts the first link as one hop, so the walk fails after 40 links.
  constexpr int kMostHops = 40;  // as the kernel's own limit on a path's links
  // Starts at the link's own folder, given relative to root.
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
  // An absolute target fails at once, like in any link met later.
  if (first.empty() || first.front() == '/') return false;
  push_target(first);
  int hops = 1;
  bool missing = false;  // past a name that does not exist: the rest is read as written
  // The names are walked in order. A link met on the way pushes its target's names in front of the
  // rest, relative to the folder reached so far.
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    // ".." pops the folder reached so far, even a name added after a missing part. Stepping above
    // root fails.
    if (name == "..") {
      if (here.empty()) return false;
      here.pop_back();
      continue;
    }
    fs::path at = root;
    for (const auto& h : here) at /= h;
    at /= name;
    struct stat st{};
    // Once a name is missing, no later name is looked up. The rest is followed lexically, so a
    // dangling link passes here as long as its spelled-out path stays inside.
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
    // Reaching a folder or a file extends the real path; a file in the middle of a path is not
    // rejected here.
    here.push_back(std::move(name));
  }
  return true;
}

// When executable is set, only the owner's execute bit is checked.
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
  // The program goes last and every other name keeps its order. Everything the program needs is in
  // place before the program itself is replaced.
  std::stable_partition(fresh.begin(), fresh.end(), [&](const std::string& n) { return n != program; });
  for (const auto& name : fresh) {
    const fs::path from = staged / name, to = install_dir / name;
    struct stat st{};
    // A folder is never replaced by a rename over it (nor a file by a folder).
    if (::lstat(to.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || is_real_directory(from))) {
      // rename onto a folder fails unless it is empty, and a file cannot replace a folder. So the
      // old entry goes to trash first, which leaves a short gap for that one name.
      if (::rename(to.c_str(), (trash / name).c_str()) != 0) return false;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
  }
  // Old names the package lacks are moved to trash, so the folder ends up holding exactly the new
  // tree. If a rename fails, the moves already done stay in place.
  for (const auto& name : old) {
    if (std::find(fresh.begin(), fresh.end(), name) != fresh.end()) continue;
    if (::rename((install_dir / name).c_str(), (trash / name).c_str()) != 0) return false;
  }
  return sync_path(install_dir);
}

}  // namespace

// With a list present, every path present must be listed, though listed paths may be missing.
// Without one, only the program, the module and the resources tree are allowed.
Status folder_is_the_programs(const fs::path& install_dir, const std::string& program, const std::string& module) {
  const Failure shared{"the program's folder holds other files, and an update replaces the whole folder: "
                       "install the program in a folder of its own to update it"};
  auto present = tree_of(install_dir);
  if (!present) return Failure{"the program's folder cannot be read"};
  struct stat st{};
  // lstat only tests whether the list exists. read_installed_list then refuses a link or a special
  // file there as damaged.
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

// Walks the whole tree and runs resolves_inside on each symlink, with the link's path made
// relative to root.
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

// The install folder is not written to until the staged copy has been unpacked, checked, listed
// and synced. Each earlier failure removes the staging folder.
Status install_package(const Bytes& package, const fs::path& install_dir, const std::string& program,
                       const std::string& module, std::uint64_t cap, bool exchange) {
  // A path ending in "/" has no filename, and staging_prefix and the parent both need one.
  if (install_dir.empty() || !install_dir.has_filename()) return Failure{"no install folder"};
  if (auto own = folder_is_the_programs(install_dir, program, module); !own) return own;
  // Staging goes in the same parent, because rename and renameat2 cannot cross file systems.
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
  // fs::remove_all is given an error code, so a failure to remove never throws and is ignored.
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
  // Next the staged folder is opened up from mkdtemp's 0700 to 0755, so it ends up with the mode
  // of an ordinary install folder.
  if (!regular_file(staged / module, false)) {
    discard();
    return Failure{"the package lacks " + module + ", which the program needs"};
  }
  ::chmod(staged.c_str(), 0755);
  // The list is made from the staged tree before it is written, so it covers every unpacked path
  // but not itself.
  auto paths = tree_of(staged);
  // What is swapped in must be on the disk first, or a power cut could leave
  // a renamed folder of empty files.
  if (!paths || !write_installed_list(staged, *paths) || !sync_tree(staged)) {
    discard();
    return Failure{"the update could not be written to the disk"};
  }

  // One exchange of the two folders: the install folder is whole before and after.
  if (exchange) {
    // After the exchange, the staged path names the old install folder.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) == 0) {
      // The parent is synced so that the swap of the two names reaches the disk; its result is not
      // checked.
      sync_path(parent);
      discard();  // now the old folder
      return {};
    }
    // These errors mean the system or the file system cannot exchange folders, and the
    // entry-by-entry move follows. Any other error fails and leaves the install folder untouched.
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
  // The trash folder has the staging prefix, so remove_interrupted_installs would also clear it
  // after a crash. Both the staging folder and the trash are removed whether or not the move
  // worked.
  const bool moved = move_entries(staged, install_dir, *trash, program);
  discard();
  fs::remove_all(*trash, ec);
  if (!moved) return Failure{"the install folder could not be replaced"};
  return {};
}

// Only entries in the parent are considered, and only real folders are removed, never links.
void remove_interrupted_installs(const fs::path& install_dir) {
  if (install_dir.empty() || !install_dir.has_filename()) return;
  const fs::path parent = fs::absolute(install_dir).parent_path();
  const std::string prefix = staging_prefix(install_dir);
  const std::string older = "." + install_dir.filename().string() + ".old";  // the name earlier versions used
  auto names = names_of(parent);
  if (!names) return;
  std::error_code ec;
  for (const auto& name : *names) {
    // Six characters after the prefix match the XXXXXX that mkdtemp fills in, so names that are
    // merely similar are left alone.
    const bool staged = name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0;
    if ((staged || name == older) && is_real_directory(parent / name)) fs::remove_all(parent / name, ec);
  }
}

}  // namespace lorvane::update
