/*
 * These tests check that Args reads one named key of a JSON object as a typed value, and reports
 * any failure as an ArgError whose text names the argument and the command. read_as parses the
 * text, builds Args for command "cmd", reads key "k", and prints either the value as JSON or the
 * error text. check runs a table of such cases for one type. The last test reads channel handles,
 * which are objects carrying a numeric id.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/args.h"

namespace lorvane::core {
namespace {

// Reads key "k" of {"k": <value>} (or of {} when value is empty) as T; answers
// the value printed as JSON, or the error text.
template <class T>
std::string read_as(const std::string& object) {
  // Parsing sits outside the try, so only ArgError is turned into text; every case text here is
  // well-formed JSON.
  Json args = Json::parse(object);
  try {
    Args a(args, "cmd");
    T value = a.get<T>("k");
    // Optional types print "none" when empty, so an absent value is told apart from a Json null,
    // which prints as "null".
    if constexpr (is_optional<T>::value) {
      return value ? Json(*value).dump() : "none";
    } else {
      return Json(value).dump();
    }
  } catch (const ArgError& e) {
    return e.what();
  }
}

struct Case {
  std::string object;
  std::string want;
};

// The type label and the object text go into each failure message, so a failing row can be found
// in its table.
void check(const char* type, const std::vector<Case>& cases, std::string (*read)(const std::string&)) {
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.object), c.want) << type << " from " << c.object;
  }
}

// Shared by a required string read of {} and of a top-level value that is not an object.
const std::string kMissing = "invalid argument `k` of command `cmd`: missing";

TEST(ArgsTest, Scalars) {
  check("text", {{R"({"k":"a b"})", R"("a b")"},
                 {R"({"k":""})", R"("")"},
                 {R"({"k":5})", "invalid argument `k` of command `cmd`: expected a string"},
                 {R"({"k":null})", "invalid argument `k` of command `cmd`: expected a string"},
                 {R"({})", kMissing}},
        read_as<std::string>);
  check("bool", {{R"({"k":true})", "true"},
                 {R"({"k":0})", "invalid argument `k` of command `cmd`: expected true or false"},
                 {R"({"k":"true"})", "invalid argument `k` of command `cmd`: expected true or false"}},
        read_as<bool>);
  // The largest 64-bit value reads back exactly, while a negative number, a fraction and a numeric
  // string all get the same refusal.
  check("deck index", {{R"({"k":0})", "0"},
                       {R"({"k":2})", "2"},
                       {R"({"k":18446744073709551615})", "18446744073709551615"},
                       {R"({"k":-1})", "invalid argument `k` of command `cmd`: expected a non-negative integer"},
                       {R"({"k":1.5})", "invalid argument `k` of command `cmd`: expected a non-negative integer"},
                       {R"({"k":"1"})", "invalid argument `k` of command `cmd`: expected a non-negative integer"}},
        read_as<std::uint64_t>);
  // 4294967296 is one past the 32-bit maximum, so it is refused with the 32-bit wording.
  check("u32", {{R"({"k":4294967295})", "4294967295"},
                {R"({"k":4294967296})", "invalid argument `k` of command `cmd`: expected a non-negative integer of 32 bits"},
                {R"({"k":-3})", "invalid argument `k` of command `cmd`: expected a non-negative integer of 32 bits"}},
        read_as<std::uint32_t>);
  // 9223372036854775808 is one past the signed maximum, and 2.0 is refused even though its value
  // is whole.
  check("i64", {{R"({"k":-9223372036854775808})", "-9223372036854775808"},
                {R"({"k":9223372036854775807})", "9223372036854775807"},
                {R"({"k":9223372036854775808})", "invalid argument `k` of command `cmd`: expected an integer of 64 bits"},
                {R"({"k":2.0})", "invalid argument `k` of command `cmd`: expected an integer of 64 bits"}},
        read_as<std::int64_t>);
  // An integer read as a double is written back in floating form, "1.0".
  check("f64", {{R"({"k":1})", "1.0"},
                {R"({"k":-0.25})", "-0.25"},
                {R"({"k":"1"})", "invalid argument `k` of command `cmd`: expected a number"}},
        read_as<double>);
  // The expected text comes from Json itself, so it follows however a float is written.
  check("f32", {{R"({"k":0.1})", Json(0.1f).dump()}, {R"({"k":true})", "invalid argument `k` of command `cmd`: expected a number"}},
        read_as<float>);
}

TEST(ArgsTest, ListsBytesAndOptionals) {
  check("bytes", {{R"({"k":[0,127,255]})", "[0,127,255]"},
                  {R"({"k":[]})", "[]"},
                  {R"({"k":[256]})", "invalid argument `k` of command `cmd`: expected an array of bytes"},
                  {R"({"k":[-1]})", "invalid argument `k` of command `cmd`: expected an array of bytes"},
                  {R"({"k":"ab"})", "invalid argument `k` of command `cmd`: expected an array of bytes"}},
        read_as<std::vector<std::uint8_t>>);
  check("list of text", {{R"({"k":["a","b"]})", R"(["a","b"])"},
                         {R"({"k":["a",1]})",
                          "invalid argument `k` of command `cmd`: expected an array of which every element is a string"},
                         {R"({"k":{}})", "invalid argument `k` of command `cmd`: expected an array"}},
        read_as<std::vector<std::string>>);
  // Null and an absent key both give none, but a value of the wrong type is still an error, not
  // none.
  check("optional bool", {{R"({"k":null})", "none"}, {R"({})", "none"}, {R"({"k":false})", "false"},
                          {R"({"k":1})", "invalid argument `k` of command `cmd`: expected true or false"}},
        read_as<std::optional<bool>>);
  check("optional list of u64", {{R"({"k":null})", "none"}, {R"({"k":[1,2]})", "[1,2]"}},
        read_as<std::optional<std::vector<std::uint64_t>>>);
  // The expected text keeps "b" before "a", so members must come back in the order they were
  // written.
  check("JSON", {{R"({"k":{"b":1,"a":[null]}})", R"({"b":1,"a":[null]})"}, {R"({"k":null})", "null"}},
        read_as<Json>);
}

TEST(ArgsTest, UnknownKeysAreIgnoredAndNonObjectsHaveNoKeys) {
  EXPECT_EQ(read_as<std::string>(R"({"other":1,"k":"x","more":[1]})"), R"("x")");
  // A top-level array has no keys, so an optional read gives none and a required read reports the
  // key as missing.
  EXPECT_EQ(read_as<std::optional<std::string>>("[1]"), "none");
  EXPECT_EQ(read_as<std::string>("5"), kMissing);
}

TEST(ArgsTest, ChannelHandles) {
  // Only "ok" has the handle key with a non-negative integer; "bad" lacks the key and "neg" has a
  // negative id.
  Json args = Json::parse(R"({"ok":{"__lorvaneChannel":7},"bad":{"id":7},"neg":{"__lorvaneChannel":-7}})");
  Args a(args, "deck_load", {}, 3);
  EXPECT_EQ(a.channel("ok").id(), 7u);
  EXPECT_THROW(a.channel("bad"), ArgError);
  EXPECT_THROW(a.channel("neg"), ArgError);
  // The message is compared in full: an absent handle is reported as missing, under the command
  // name given to Args.
  try {
    a.channel("onProgress");
    FAIL();
  } catch (const ArgError& e) {
    EXPECT_STREQ(e.what(), "invalid argument `onProgress` of command `deck_load`: missing");
  }
}

}  // namespace
}  // namespace lorvane::core
