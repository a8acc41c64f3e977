// The readers of the self-updater's input: the release manifest
// ("/downloads/desktop/latest.json"), the minisign signature and key texts it
// carries, and the version order. Input: a manifest body; its signatures are
// read and checked against a fixed key over the body's own bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "menu/update/minisign/minisign.h"
#include "menu/update/updater.h"

namespace {

// Base64 of a minisign public key file (a key of no value beyond this target).
constexpr const char* kKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkKUldRQUFRSURCQVVHQjNxT0p5VGhvdDJWZnR0bGZxTmx2MzlUVVJ3V29H"
    "cXZ0SUJZSnNIOVp2M0cK";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lorvane::menu::update;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  static const auto key = minisign::read_public_key(kKey);
  auto manifest = read_manifest(body);
  if (manifest) {
    (void)semver_newer(manifest->version, "0.3.9");
    for (const auto& [platform, entry] : manifest->platforms) {
      auto sig = minisign::read_signature(entry.signature);
      if (sig && key) (void)minisign::verify(*key, *sig, data, size);
    }
    if (manifest->everywhere) (void)minisign::read_signature(manifest->everywhere->signature);
  }
  // The body as a signature or key text itself.
  if (auto sig = minisign::read_signature(body); sig && key) (void)minisign::verify(*key, *sig, data, size);
  (void)minisign::read_public_key(body);
  (void)semver_newer(body, "1.0.0-rc.1");
  return 0;
}
