/*
 * Validates and repairs UTF-8. utf8_character_at judges the sequence at one position from its lead
 * byte and a range for the second byte. lossy_utf8 and is_utf8 walk the input with it, and
 * utf8_decode reads a sequence it has already accepted.
 */
#include "core/text.h"

namespace lorvane::core {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// Needs i < s.size(). Example "a\xE2\x82b" at i=1: E2 asks for 3 bytes and 82 fits, so valid
// becomes 2; 'b' then fails, so it returns 0 with valid 2.
std::size_t utf8_character_at(std::string_view s, std::size_t i, std::size_t& valid) {
  const auto b = static_cast<unsigned char>(s[i]);
  valid = 1;
  if (b < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b == 0xE0) {
    length = 3, low = 0xA0;  // no overlong forms
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    length = 3;
  } else if (b == 0xED) {
    length = 3, high = 0x9F;  // no surrogates
  } else if (b == 0xF0) {
    length = 4, low = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    length = 4;
  } else if (b == 0xF4) {
    length = 4, high = 0x8F;  // nothing past U+10FFFF
  } else {
    // C0, C1, F5..FF and bare continuation bytes start nothing; valid stays 1.
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) return 0;
    const auto c = static_cast<unsigned char>(s[i + k]);
    const bool fits = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!fits) return 0;
    valid = k + 1;
  }
  return length;
}

char32_t utf8_decode(std::string_view s, std::size_t i, std::size_t length) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (length == 1) return b;
  // Keeps only the lead byte's payload bits: for length 3 the mask is 0x0F.
  char32_t c = b & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t valid;
    const std::size_t length = utf8_character_at(bytes, i, valid);
    if (length) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      // valid is at least 1, so the loop always advances.
      i += valid;
    }
  }
  return out;
}

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t valid;
    const std::size_t length = utf8_character_at(bytes, i, valid);
    if (!length) return false;
    i += length;
  }
  return true;
}

}  // namespace lorvane::core
