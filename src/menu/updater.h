#pragma once

// The self-updater: the release manifest on the update host, the signed
// package, and its installation in place of the program's install folder.
// Every call blocks: never on the main thread.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "menu/update.h"

namespace lorvane::update {

// "/downloads/desktop/latest.json": the version and, per platform or for all,
// the package's address and signature.
struct Manifest {
  struct Entry {
    std::string url;
    std::string signature;
  };
  std::string version;
  std::string notes;
  std::string pub_date;
  std::map<std::string, Entry> platforms;
  std::optional<Entry> everywhere;  // `url` and `signature` at the top level

  const Entry* entry_for(const std::string& platform) const;
};

Result<Manifest> read_manifest(std::string_view body);

// Semantic-version precedence; none when either text is not a version
// ("v" before it allowed).
std::optional<bool> semver_newer(std::string_view a, std::string_view b);

class SelfUpdater {
 public:
  // Fails without a public key, with an unreadable one, or when the update
  // host is not https. A set `cancel` ends its transfers at once.
  static Result<SelfUpdater> obtain(std::shared_ptr<const Settings> settings,
                                    const std::atomic<bool>* cancel = nullptr);

  // The newer release for this platform, or none.
  Result<std::optional<Update>> check() const;
  // The package, verified.
  Result<Bytes> download(const Update& update) const;
  Status verify(const Update& update, const Bytes& package) const;
  // Verifies, unpacks beside the install folder and swaps it in.
  Status install(const Update& update, const Bytes& package) const;

 private:
  SelfUpdater(std::shared_ptr<const Settings> settings, const std::atomic<bool>* cancel)
      : settings_(std::move(settings)), cancel_(cancel) {}
  std::shared_ptr<const Settings> settings_;
  const std::atomic<bool>* cancel_ = nullptr;
};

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

}  // namespace lorvane::update
