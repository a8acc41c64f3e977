// JSON from outside the program: malformed and over-deep text is refused
// without a crash, and a caller's own callback still sees the document.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/json.h"

namespace lorvane {
namespace {

std::string nested(int depth, char open, char close, const std::string& inner = "") {
  return std::string(static_cast<std::size_t>(depth), open) + inner + std::string(static_cast<std::size_t>(depth), close);
}

std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  text += std::string(static_cast<std::size_t>(depth), '}');
  return text;
}

TEST(JsonInput, NestingUpToTheLimitReadsAndDeeperIsRefused) {
  struct Case {
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {nested(kJsonDepthLimit, '[', ']'), true},
      {nested_objects(kJsonDepthLimit), true},
      {nested(kJsonDepthLimit + 1, '[', ']'), false},
      {nested_objects(kJsonDepthLimit + 1), false},
      // Deep in one branch only, after a harmless first member.
      {R"({"ok":1,"deep":)" + nested(kJsonDepthLimit, '[', ']') + "}", false},
      // Brackets inside strings are text, however many; an escaped
      // backslash ends before the quote that closes its string.
      {"[\"" + std::string(100'000, '[') + "\"]", true},
      {R"(["\\",)" + nested(kJsonDepthLimit, '[', ']') + "]", false},
      {R"(["a\"[[",)" + nested(kJsonDepthLimit, '[', ']') + "]", false},
      {R"(["a\"[[",)" + nested(kJsonDepthLimit - 1, '[', ']') + "]", true},
      // Far beyond any stack: refused, not a crash.
      {nested(1'000'000, '[', ']'), false},
      {nested_objects(200'000), false},
      // Unclosed and malformed text.
      {nested(100'000, '[', ' '), false},
      {R"({"a":)", false},
      {"", false},
      {"nul", false},
  };
  for (const auto& c : cases) {
    const Json value = parse_json(c.text);
    EXPECT_EQ(!value.is_discarded(), c.readable) << c.text.substr(0, 40) << " (" << c.text.size() << " bytes)";
  }
  // The deepest accepted value copies and writes back as it came.
  const std::string deepest = nested(kJsonDepthLimit, '[', ']', "7");
  const Json value = parse_json(deepest);
  const Json copy = value;
  EXPECT_EQ(copy.dump(), deepest);
  // The plain form of the library's values reads the same way.
  EXPECT_TRUE(parse_json<nlohmann::json>(nested(kJsonDepthLimit + 1, '[', ']')).is_discarded());
  EXPECT_EQ(parse_json<nlohmann::json>(R"({"b":1,"a":2})").dump(), R"({"a":2,"b":1})");
}

TEST(JsonInput, TheCallersCallbackSeesEveryEventAndMayDropParts) {
  std::vector<std::string> keys;
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event != Json::parse_event_t::key) return true;
    keys.push_back(parsed.get<std::string>());
    return parsed != "secret";
  };
  const Json value = parse_json(R"({"a":1,"secret":2,"b":[3]})", watch);
  EXPECT_EQ(value.dump(), R"({"a":1,"b":[3]})");
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "secret", "b"}));
}

// Floats reach the page as their shortest text, as every event writes them.
TEST(JsonFloats, WrittenAsTheirShortestText) {
  const std::vector<std::pair<float, std::string>> cases{
      {0.1f, "0.1"},   {0.02f, "0.02"}, {1.0f / 3.0f, "0.33333334"}, {0.0f, "0.0"},
      {-0.25f, "-0.25"}, {1e-7f, "1e-07"}, {std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(Json(core::shortest(value)).dump(), text) << value;
}

}  // namespace
}  // namespace lorvane
