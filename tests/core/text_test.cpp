#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace lorvane::core {
namespace {

const std::string R = "\xEF\xBF\xBD";

// One table for every place that shows outside bytes: a port name, a tag and
// a file name with these bytes read as this text. Each maximal part of an
// ill-formed sequence is one U+FFFD; a byte that can begin no character is
// one U+FFFD of its own.
TEST(LossyUtf8, EachMaximalIllFormedPartIsOneReplacement) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is a character
      {"a\xFF" "b", "a" + R + "b"},
      {"a\xE2\x82", "a" + R},                       // cut short at the end
      {"\xE2\x82x", R + "x"},                       // cut short before a character
      {"end\xF0\x9F\x98", "end" + R},
      {"\xF0\x9F\xC3\xA9", R + "\xC3\xA9"},         // cut short before a two-byte character
      {"\x80\x80\x80", R + R + R},                  // lone continuation bytes
      {"\xC0\x80", R + R},                          // overlong: C0 begins nothing
      {"\xE0\x80\x80", R + R + R},                  // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},                  // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},          // above U+10FFFF
      {"\xF5\x80\x80", R + R + R},                  // F5 begins nothing
      {"\xF8\x88\x80\x80\x80", R + R + R + R + R},  // nor does F8
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(Json(text).dump());
    EXPECT_EQ(lossy_utf8(bytes), text);
    EXPECT_EQ(is_utf8(bytes), bytes == text);
    EXPECT_TRUE(is_utf8(lossy_utf8(bytes)));
    EXPECT_EQ(lossy_utf8(text), text);  // repaired text stays as it is
  }
}

TEST(LossyUtf8, CharactersDecodeToTheirCodePoints) {
  const std::vector<std::pair<std::string, char32_t>> cases{
      {"A", U'A'}, {"\xC3\xA9", U'\u00E9'}, {"\xE2\x82\xAC", U'\u20AC'}, {"\xF4\x8F\xBF\xBF", U'\U0010FFFF'}};
  for (const auto& [bytes, code] : cases) {
    std::size_t broken = 0;
    const std::size_t length = utf8_character_at(bytes, 0, broken);
    ASSERT_EQ(length, bytes.size());
    EXPECT_EQ(utf8_decode(bytes, 0, length), code);
  }
}

}  // namespace
}  // namespace lorvane::core
