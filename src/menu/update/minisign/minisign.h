#pragma once

// Signatures in the minisign format (Ed25519), checked with OpenSSL.
//
// Public key file: "untrusted comment: ..." then base64 of
//   "Ed" | key id (8 bytes) | Ed25519 public key (32 bytes).
// Signature file: "untrusted comment: ...", base64 of
//   "Ed" or "ED" | key id (8) | signature (64)
// (over the data itself, or with "ED" over its BLAKE2b-512 hash), then
// "trusted comment: <text>" and base64 of the global signature (64) over the
// signature followed by the comment text.
// The key and signature reach us as base64 of the whole file text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace lorvane::menu::update::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global{};
};

Result<PublicKey> read_public_key(std::string_view base64_file);
Result<Signature> read_signature(std::string_view base64_file);

// Succeeds when both the signature of the data and the global signature
// verify with the key.
Status verify(const PublicKey& key, const Signature& signature, const std::uint8_t* data, std::size_t size);

// Standard base64, padding optional; none for any other character.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::string base64_encode(const std::uint8_t* data, std::size_t size);

}  // namespace lorvane::menu::update::minisign
