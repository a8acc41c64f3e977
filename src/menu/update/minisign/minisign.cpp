/*
 * Reads minisign public-key and signature files and checks Ed25519 signatures through OpenSSL's
 * EVP interface, using a base64 codec of its own. Each reader first base64-decodes the whole file
 * text, splits the result into lines, and decodes single lines again into fixed-size fields.
 * verify then compares the key ids and checks the signature over the data, or over its BLAKE2b-512
 * hash when prehashed. Last, it checks the global signature over the signature plus the trusted
 * comment.
 */
#include "menu/update/minisign/minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace lorvane::menu::update::minisign {

namespace {

// Maps a standard-alphabet character to its 6-bit value. Any other character, including '=', '-',
// '_' and whitespace, gives -1, which makes base64_decode fail.
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strips only spaces, tabs, CR and LF, and only at the two ends.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The lines of a text, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  // A final newline yields no empty last line: "a\nb\n" gives "a" and "b", while "a\n\nb" keeps
  // the empty middle line. An empty text gives no lines.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Decodes the outer base64 layer that wraps the whole file text. Trimming first lets that text
// arrive with a trailing newline.
std::optional<std::string> decoded_text(std::string_view base64_file) {
  auto bytes = base64_decode(trim(base64_file));
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Builds a key from the 32 raw bytes and verifies in one shot with no digest given, as Ed25519 in
// EVP needs. It always reads 64 signature bytes, so callers must pass a buffer of that size.
bool ed25519_verify(const PublicKey& key, const std::uint8_t* signature, const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature, 64, data, size) == 1;
}

}  // namespace

// Trailing '=' are stripped first. A remaining length of 4k+1 is refused, because a lone 6-bit
// group cannot complete a byte. Each character adds 6 bits, and a byte is emitted whenever 8 are
// held. "TWE" gives 18 bits, so two bytes, "Ma", with 2 bits dropped.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value_of(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// Three bytes become four characters. A tail of one byte gives two characters and "==", and a tail
// of two bytes gives three characters and "=". {0x4D} encodes as "TQ==".
std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < size; i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (i < size) {
    std::uint32_t v = data[i] << 16;
    if (i + 1 < size) v |= data[i + 1] << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < size ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The first line that is neither blank nor an untrusted comment must decode to 42 bytes: "Ed", an
// 8-byte id, then a 32-byte key. Any other content there fails at once instead of moving on to the
// next line.
Result<PublicKey> read_public_key(std::string_view base64_file) {
  const Failure bad{"the update key is not readable"};
  auto text = decoded_text(base64_file);
  if (!text) return bad;
  for (std::string_view line : lines_of(*text)) {
    line = trim(line);
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    auto bytes = base64_decode(line);
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return bad;
    PublicKey key;
    std::memcpy(key.id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
  }
  return bad;
}

Result<Signature> read_signature(std::string_view base64_file) {
  const Failure bad{"the signature is not readable"};
  auto text = decoded_text(base64_file);
  if (!text) return bad;
  auto lines = lines_of(*text);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:")) return bad;
  Signature sig;
  auto first = base64_decode(trim(lines[1]));
  if (!first || first->size() != 74 || (*first)[0] != 'E') return bad;
  // 'D' marks a signature over the data's BLAKE2b-512 hash, and 'd' one over the data itself.
  if ((*first)[1] == 'D') sig.prehashed = true;
  else if ((*first)[1] != 'd') return bad;
  std::memcpy(sig.key_id.data(), first->data() + 2, 8);
  std::memcpy(sig.signature.data(), first->data() + 10, 64);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return bad;
  // Kept exactly as it follows the prefix, without trimming, since the global signature covers
  // these bytes. lines_of has already removed a trailing CR.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) return bad;
  std::memcpy(sig.global.data(), global->data(), 64);
  for (std::size_t i = 4; i < lines.size(); ++i) {
    if (!trim(lines[i]).empty()) return bad;
  }
  return sig;
}

Status verify(const PublicKey& key, const Signature& sig, const std::uint8_t* data, std::size_t size) {
  // The ids are compared first, so a signature made with another key gets its own message before
  // any cryptography runs.
  if (key.id != sig.key_id) return Failure{"the package was signed with another key"};
  bool ok;
  if (sig.prehashed) {
    std::uint8_t hash[64];
    unsigned int length = 0;
    // The digest is 64 bytes, which is what ed25519_verify is handed as the message here.
    if (EVP_Digest(data, size, hash, &length, EVP_blake2b512(), nullptr) != 1 || length != 64)
      return Failure{"the package could not be hashed"};
    ok = ed25519_verify(key, sig.signature.data(), hash, sizeof hash);
  } else {
    ok = ed25519_verify(key, sig.signature.data(), data, size);
  }
  if (!ok) return Failure{"the package signature does not verify"};
  // Rebuilds the message of the global signature: the 64 signature bytes followed by the comment
  // text. Its check ties the trusted comment to this very signature.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(key, sig.global.data(), global.data(), global.size()))
    return Failure{"the signature's comment does not verify"};
  return {};
}

}  // namespace lorvane::menu::update::minisign
