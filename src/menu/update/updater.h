#pragma once

// The self-updater: the release manifest on the update host, the signed
// package, and its installation in place of the program's install folder
// (package.h).
//
// Threads: the readers of texts, any. A `SelfUpdater` serves one step of the
// flow on one thread, never the main one, as its calls block; the `cancel`
// flag it was given may be set from any thread and ends its transfers at once.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "menu/update/update.h"

namespace lorvane::menu::update {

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
  // The body of a 2xx answer to a GET over https (redirects too); 0 seconds:
  // no time limit.
  Result<std::string> fetch(const std::string& url, long timeout_seconds, std::size_t cap) const;
  std::shared_ptr<const Settings> settings_;
  const std::atomic<bool>* cancel_ = nullptr;
};

}  // namespace lorvane::menu::update
