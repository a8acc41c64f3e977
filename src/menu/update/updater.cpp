/*
 * Reads the release manifest, orders semantic versions, and takes one release from discovery to
 * install for the self-updater. SelfUpdater::obtain first refuses settings without a readable
 * public key or with a files origin that is not https. check then fetches "latest.json", picks the
 * entry for the platform, and answers an Update only when the manifest's version is newer than the
 * running one. download fetches the package and checks its minisign signature before handing the
 * bytes out, and install checks them again before install_package swaps them in. Every transfer
 * goes through fetch, which passes on the settings' certificate file and the shared cancel flag.
 */
#include "menu/update/updater.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "menu/update/http/http.h"
#include "menu/update/minisign/minisign.h"
#include "menu/update/package.h"

namespace lorvane::menu::update {

namespace {

// A parsed version: three numbers and the dot-separated pre-release identifiers; build metadata is
// not kept.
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

// At most 19 digits, so the value always fits in 64 bits and stoull cannot overflow; leading zeros
// are accepted.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || s.size() > 19) return std::nullopt;
  return std::stoull(std::string(s));
}

// Accepts exactly MAJOR.MINOR.PATCH, with one optional leading "v", an optional "-pre" and an
// optional "+build". Example: "v1.2.3-rc.1+7" gives 1, 2 and 3 with pre ["rc", "1"]; "1.2.3-"
// fails for its empty pre-release.
std::optional<SemVer> parse_semver(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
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
  // Empty identifiers fail, whether between dots ("rc..1") or after a trailing dot ("rc.").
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

int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release comes before its release.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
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
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

// An entry needs both url and signature as strings; any other shape gives nothing.
std::optional<Manifest::Entry> read_entry(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto url = v.find("url"), signature = v.find("signature");
  if (url == v.end() || signature == v.end() || !url->is_string() || !signature->is_string()) return std::nullopt;
  return Manifest::Entry{url->get<std::string>(), signature->get<std::string>()};
}

}  // namespace

// An exact platform key wins. The top-level entry serves only when the manifest has no
// per-platform entries; otherwise a platform that is not listed gets null.
const Manifest::Entry* Manifest::entry_for(const std::string& platform) const {
  if (auto it = platforms.find(platform); it != platforms.end()) return &it->second;
  if (platforms.empty() && everywhere) return &*everywhere;
  return nullptr;
}

// The version must be a string, and notes and pub_date are taken only when they are strings. With
// a "platforms" object, entries that do not read are skipped, so if all of them fail no platform
// has an entry. Without that object, the url and signature at the top level are required.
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

// Empty when either side is not a full semantic version; true only when a is strictly greater.
std::optional<bool> semver_newer(std::string_view a, std::string_view b) {
  auto x = parse_semver(a), y = parse_semver(b);
  if (!x || !y) return std::nullopt;
  return compare(*x, *y) > 0;
}

// The key is only checked for readability here; verify reads it again for each package.
Result<SelfUpdater> SelfUpdater::obtain(std::shared_ptr<const Settings> settings, const std::atomic<bool>* cancel) {
  if (!settings || settings->public_key.empty()) return Failure{"this build has no update key"};
  if (!minisign::read_public_key(settings->public_key)) return Failure{"the update key is not readable"};
  if (settings->files.scheme != "https") return Failure{"the update host is not https"};
  return SelfUpdater(std::move(settings), cancel);
}

Result<std::string> SelfUpdater::fetch(const std::string& url, long timeout_seconds, std::size_t cap) const {
  http::Get get;
  get.url = url;
  get.timeout_seconds = timeout_seconds;
  get.cap = cap;
  get.ca_file = settings_->ca_file;
  get.cancel = cancel_;
  // https_only is set for every fetch, including a package url taken from the manifest.
  get.https_only = true;
  auto answer = http::get(get);
  if (!answer) return Failure{answer.error()};
  // A status outside 200-299 fails as "HTTP <code>", for example "HTTP 404", without the reason
  // text.
  if (answer->status < 200 || answer->status > 299) return Failure{"HTTP " + std::to_string(answer->status)};
  return std::move(answer->body);
}

// No entry for this platform, or a release that is not newer, gives an empty answer rather than a
// failure. A version on either side that is not a full semantic version fails, the running version
// included.
Result<std::optional<Update>> SelfUpdater::check() const {
  auto url = settings_->files.join("/downloads/desktop/latest.json");
  if (!url) return Failure{"no address for the release manifest"};
  auto body = fetch(*url, 30, settings_->manifest_cap);
  if (!body) return Failure{body.error()};
  auto manifest = read_manifest(*body);
  if (!manifest) return Failure{manifest.error()};
  const Manifest::Entry* entry = manifest->entry_for(settings_->platform);
  if (!entry) return std::optional<Update>{};
  auto newer = semver_newer(manifest->version, settings_->version);
  if (!newer) return Failure{"the release's version is not readable"};
  if (!*newer) return std::optional<Update>{};
  return std::optional<Update>(Update{manifest->version, entry->url, entry->signature, settings_});
}

Result<Bytes> SelfUpdater::download(const Update& update) const {
  // No time limit: a large package on a slow line; a stalled one still ends.
  auto body = fetch(update.url, 0, settings_->package_cap);
  if (!body) return Failure{body.error()};
  // The body is copied into bytes and checked before it is returned, so a caller only receives a
  // package whose signature verified.
  Bytes package(body->begin(), body->end());
  if (auto verified = verify(update, package); !verified) return Failure{verified.error()};
  return package;
}

Status SelfUpdater::verify(const Update& update, const Bytes& package) const {
  auto key = minisign::read_public_key(settings_->public_key);
  if (!key) return Failure{key.error()};
  auto signature = minisign::read_signature(update.signature);
  if (!signature) return Failure{signature.error()};
  return minisign::verify(*key, *signature, package.data(), package.size());
}

// Verifying again checks the very bytes that reach the disk, which may have been held since the
// download; install_package is called with its default exchange of the two folders.
Status SelfUpdater::install(const Update& update, const Bytes& package) const {
  if (auto verified = verify(update, package); !verified) return verified;
  return install_package(package, settings_->install_dir, settings_->program, settings_->module,
                         settings_->unpacked_cap);
}

}  // namespace lorvane::menu::update
