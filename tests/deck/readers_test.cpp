/*
 * Tests how deck protocol messages and sampler cues are read from JSON arguments. Each Message
 * kind is read in its object form, keyed by field name, and in its array form, which has the type
 * first and the fields in order. The cases check that both forms give the same value and that
 * every name in Message::kTypes has a case. Further tables pin down which inputs are accepted
 * leniently and the exact error text for each refused one. These reads go through core::Args as a
 * command's argument would, so each error names both the argument and the command. Failing
 * comparisons print messages through print.h's PrintTo.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "deck/protocol/message.h"
#include "deck/commands/sample_cue.h"
#include "print.h"
#include "core/args.h"

namespace lorvane::deck::protocol {
namespace {

using M = Message;
using std::nullopt;

// Reads argument `key` of a call of `command` whose arguments are `args`
// (JSON text) as T, the way the dispatcher does.
template <class T>
T read_arg(const std::string& args, const char* key, const char* command) {
  // The argument text becomes the object a command would receive; any text that is not JSON fails
  // here, before core::Args is involved.
  Json object = Json::parse(args);
  // core::Args is given the command name so that its errors can name both the argument and the
  // command, as kPrefix shows.
  core::Args a(object, command);
  // A refused value surfaces as core::ArgError, which the tests catch to compare its text.
  return a.get<T>(key);
}

// The error text of reading `message` of audio_send, or "read" when it reads.
std::string error_of(const std::string& message) {
  try {
    // The message text is spliced in unchanged, so it must itself be JSON; only core::ArgError is
    // caught, so any other failure escapes to googletest.
    read_arg<Message>(R"({"message":)" + message + "}", "message", "audio_send");
    // "read" never matches an expected error text, so an input that is wrongly accepted fails with
    // a readable difference.
    return "read";
  } catch (const core::ArgError& e) {
    return e.what();
  }
}

// Every refusal below is this prefix, then what was expected, then in parentheses what was found
// instead.
const std::string kPrefix = "invalid argument `message` of command `audio_send`: expected ";

// One message kind written both ways, with the one value both forms must read to.
struct ReadCase {
  const char* object;
  const char* array;  // the same message in array form
  Message want;
};

// Every kind, in both forms, with each field type exercised.
const std::vector<ReadCase> kEveryKind = {
    {R"({"type":"attach","deck":1,"seq":7})", R"(["attach",1,7])", M::Attach{1, 7}},
    {R"({"type":"unload","deck":0})", R"(["unload",0])", M::Unload{0}},
    {R"({"type":"play","deck":0,"seq":3})", R"(["play",0,3])", M::Play{0, 3}},
    {R"({"type":"pause","deck":1,"seq":18446744073709551615})", R"(["pause",1,18446744073709551615])",
     M::Pause{1, 18446744073709551615u}},
    {R"({"type":"seek","deck":0,"seconds":12,"seq":4})", R"(["seek",0,12,4])", M::Seek{0, 12.0, 4}},
    {R"({"type":"rate","deck":1,"rate":1.02,"keyLock":true,"tempoRange":8,"base":1.0,"nudge":0.02,
        "correction":0,"scale":1,"lock":true})",
     R"(["rate",1,1.02,true,8,1.0,0.02,0,1,true])", M::Rate{1, 1.02, true, 8.0, 1.0, 0.02, 0.0, 1.0, true}},
    {R"({"type":"deckInfo","deck":0,"ready":true,"padMode":"cues","cue":1.5,"hotCues":[12.5,null,null,30],
        "vinyl":false,"quant":true,"bpm":128,"loopSize":4,"loopIn":2.25})",
     R"(["deckInfo",0,true,"cues",1.5,[12.5,null,null,30],false,true,128,4,2.25])",
     M::DeckInfo{0, true, "cues", 1.5, {12.5, nullopt, nullopt, 30.0}, false, true, 128.0, 4.0, 2.25}},
    {R"({"type":"grid","deck":1,"beats":[0,468.75,937.5]})", R"(["grid",1,[0,468.75,937.5]])",
     M::Grid{1, {0.0, 468.75, 937.5}}},
    {R"({"type":"stopTime","deck":0,"seconds":0.5})", R"(["stopTime",0,0.5])", M::StopTime{0, 0.5}},
    {R"({"type":"reverse","deck":1,"on":true})", R"(["reverse",1,true])", M::Reverse{1, true}},
    {R"({"type":"pitch","deck":0,"semitones":-2})", R"(["pitch",0,-2])", M::Pitch{0, -2.0}},
    {R"({"type":"loop","deck":0,"start":10,"end":12,"beats":4})", R"(["loop",0,10,12,4])", M::Loop{0, 10.0, 12.0, 4.0}},
    {R"({"type":"scrubStart","deck":1,"seconds":3.25})", R"(["scrubStart",1,3.25])", M::ScrubStart{1, 3.25}},
    {R"({"type":"scrubMove","deck":1,"seconds":3.5})", R"(["scrubMove",1,3.5])", M::ScrubMove{1, 3.5}},
    {R"({"type":"scrubEnd","deck":1,"seq":9})", R"(["scrubEnd",1,9])", M::ScrubEnd{1, 9}},
    {R"({"type":"stemGains","deck":0,"gains":[1,0.5,0,0.1]})", R"(["stemGains",0,[1,0.5,0,0.1]])",
     M::StemGains{0, {1.0f, 0.5f, 0.0f, 0.1f}}},
    {R"({"type":"mix","deck":1,"trim":1,"highDb":-3,"midDb":0.1,"lowDb":-40,"lowpass":20000,"highpass":10,
        "channel":0.7225,"bassHeld":true})",
     R"(["mix",1,1,-3,0.1,-40,20000,10,0.7225,true])",
     M::Mix{1, 1.0f, -3.0f, 0.1f, -40.0f, 20000.0f, 10.0f, 0.7225f, true}},
    {R"({"type":"faderCurve","curve":"cut"})", R"(["faderCurve","cut"])", M::FaderCurve{"cut"}},
    {R"({"type":"cueSend","deck":0,"gain":1})", R"(["cueSend",0,1])", M::CueSend{0, 1.0f}},
    {R"({"type":"output","deck":1,"gain":0.7071})", R"(["output",1,0.7071])", M::Output{1, 0.7071f}},
    {R"({"type":"setFx","deck":0,"name":"echo"})", R"(["setFx",0,"echo"])", M::SetFx{0, "echo"}},
    {R"({"type":"fxParams","deck":1,"power":0.5,"x":-0.25,"beat":0.46875})", R"(["fxParams",1,0.5,-0.25,0.46875])",
     M::FxParams{1, 0.5f, -0.25f, 0.46875f}},
    {R"({"type":"fxHit","deck":0,"seconds":0.2})", R"(["fxHit",0,0.2])", M::FxHit{0, 0.2f}},
    {R"({"type":"volume","value":0.81})", R"(["volume",0.81])", M::Volume{0.81f}},
    {R"({"type":"limiter","on":false})", R"(["limiter",false])", M::Limiter{false}},
    {R"({"type":"headsetVolume","value":0.5})", R"(["headsetVolume",0.5])", M::HeadsetVolume{0.5f}},
    {R"({"type":"headsetMix","cue":1,"master":0})", R"(["headsetMix",1,0])", M::HeadsetMix{1.0f, 0.0f}},
};

// Each case is read in both forms and its expected kind is marked; a name in kTypes left unmarked
// fails with that name, so a kind added to Message without a case here is caught. The name printed
// is looked up by variant index, which relies on kTypes listing names in the same order as the
// variant's alternatives.
TEST(MessageReading, EveryKindInBothForms) {
  std::vector<bool> seen(M::kTypes.size(), false);
  for (const auto& c : kEveryKind) {
    // Message::read is called directly on the parsed value, without core::Args, so failures here
    // print the input and both messages rather than an error text.
    EXPECT_EQ(M::read(Json::parse(c.object)), c.want) << c.object;
    EXPECT_EQ(M::read(Json::parse(c.array)), c.want) << c.array;
    // kind.index() is the position of the held alternative in the variant, used to index both seen
    // and kTypes.
    seen[c.want.kind.index()] = true;
  }
  // Checking after the loop makes coverage independent of the order of kEveryKind.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "no case for " << M::kTypes[i];
}

// Every text here must read without error to its paired value. Each group shows a freedom the
// reader grants and that the desk has to cope with later.
TEST(MessageReading, LeniencyTheProtocolAllows) {
  // The last three cases show float narrowing: 0.1 lands on the float nearest it, the largest
  // finite float (about 3.4e38) survives unchanged, and 1e-50, below the smallest float, becomes 0
  // rather than being refused.
  const std::vector<std::pair<const char*, Message>> cases = {
      // Keys the kind does not have are ignored; "type" may stand anywhere.
      {R"({"type":"play","deck":0,"seq":3,"extra":true})", M::Play{0, 3}},
      {R"({"deck":0,"type":"unload"})", M::Unload{0}},
      {R"({"type":"volume","value":1,"deck":"not a deck"})", M::Volume{1.0f}},
      // Optional fields: absent or null are none; the desk decides what that means.
      {R"({"type":"rate","deck":1,"rate":1.02,"keyLock":false})",
       M::Rate{1, 1.02, false, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt}},
      {R"({"type":"rate","deck":1,"rate":1,"keyLock":false,"scale":null,"lock":false})",
       M::Rate{1, 1.0, false, nullopt, nullopt, nullopt, nullopt, nullopt, false}},
      {R"({"type":"loop","deck":0})", M::Loop{0, nullopt, nullopt, nullopt}},
      {R"(["loop",0,null,null,null])", M::Loop{0, nullopt, nullopt, nullopt}},
      {R"({"type":"deckInfo","deck":1,"ready":false,"padMode":"","cue":0,"hotCues":[],"vinyl":true,"quant":false,
          "loopSize":0.0625})",
       M::DeckInfo{1, false, "", 0.0, {}, true, false, nullopt, 0.0625, nullopt}},
      {R"({"type":"setFx","deck":0,"name":null})", M::SetFx{0, nullopt}},
      {R"({"type":"setFx","deck":0})", M::SetFx{0, nullopt}},
      {R"(["setFx",0,null])", M::SetFx{0, nullopt}},
      // bassHeld defaults to false, and may be left off the array.
      {R"({"type":"mix","deck":0,"trim":1,"highDb":0,"midDb":0,"lowDb":0,"lowpass":20000,"highpass":10,"channel":1})",
       M::Mix{0, 1.0f, 0.0f, 0.0f, 0.0f, 20000.0f, 10.0f, 1.0f, false}},
      {R"(["mix",0,1,0,0,0,20000,10,1])", M::Mix{0, 1.0f, 0.0f, 0.0f, 0.0f, 20000.0f, 10.0f, 1.0f, false}},
      // No range checks: decks, gains and times are judged later.
      {R"({"type":"output","deck":5,"gain":-2})", M::Output{5, -2.0f}},
      {R"({"type":"seek","deck":0,"seconds":-1e300,"seq":0})", M::Seek{0, -1e300, 0}},
      // 32-bit fields round to the nearest single-precision value, up to
      // the largest finite one.
      {R"({"type":"volume","value":0.1})", M::Volume{0.1f}},
      {R"({"type":"volume","value":3.4028234663852886e38})", M::Volume{3.4028234663852886e38f}},
      {R"({"type":"volume","value":1e-50})", M::Volume{0.0f}},
  };
  // A failure prints the input text and, through PrintTo, both messages as JSON objects.
  for (const auto& [json, want] : cases) EXPECT_EQ(M::read(Json::parse(json)), want) << json;
}

// Each refusal is checked through error_of, so the whole text is compared, including the
// parenthesised part that says what was found and, for lists, the index of the first bad element.
TEST(MessageReading, RefusalsNameWhatWasExpected) {
  // All 27 type names, in the order unknown-type errors list them, which is also the order of
  // kEveryKind.
  const std::string types = R"("attach", "unload", "play", "pause", "seek", "rate", "deckInfo", "grid", )"
                            R"("stopTime", "reverse", "pitch", "loop", "scrubStart", "scrubMove", "scrubEnd", )"
                            R"("stemGains", "mix", "faderCurve", "cueSend", "output", "setFx", "fxParams", "fxHit", )"
                            R"("volume", "limiter", "headsetVolume", "headsetMix")";
  // The seven fields mix needs besides deck and bassHeld, so a case can append just the one field
  // under test.
  const std::string mix7 = R"("trim":1,"highDb":0,"midDb":0,"lowDb":0,"lowpass":20000,"highpass":10,"channel":1)";
  // Integer fields are strict. 1e2 is refused as floating point `100.0` even though it equals 100.
  // 18446744073709551616, one past the largest 64-bit unsigned value, is read as floating point
  // and refused as such. The 32-bit float fields refuse anything beyond the float range, such as
  // 1e39 or -4e38, while 1e-50 above rounds to 0 instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Neither an object nor an array.
      {R"("play")", R"(a deck message, an object or an array (invalid type: string "play"))"},
      {"null", "a deck message, an object or an array (invalid type: null)"},
      // The tag.
      {R"({"deck":0})", "a deck message with the key `type` (missing field `type`)"},
      {R"({"type":"Play","deck":0,"seq":1})", "a message type, one of " + types + R"( (unknown variant "Play"))"},
      {R"({"type":3})", "a message type, one of " + types + " (invalid type: integer `3`)"},
      {R"([])", "a deck message, an array that starts with its type (invalid length 0)"},
      {R"([null,0])", "a message type, one of " + types + " (invalid type: null)"},
      // Integers: no fraction, no exponent, no sign.
      {R"({"type":"play","deck":0.0,"seq":1})",
       R"(a non-negative integer for `deck` of "play" (invalid type: floating point `0.0`))"},
      {R"({"type":"play","deck":0,"seq":-1})",
       R"(a non-negative integer for `seq` of "play" (invalid value: integer `-1`))"},
      {R"({"type":"play","deck":0,"seq":1e2})",
       R"(a non-negative integer for `seq` of "play" (invalid type: floating point `100.0`))"},
      {R"({"type":"play","deck":0,"seq":18446744073709551616})",
       R"(a non-negative integer for `seq` of "play" (invalid type: floating point `1.8446744073709552e+19`))"},
      {R"({"type":"attach","deck":"0","seq":1})",
       R"(a non-negative integer for `deck` of "attach" (invalid type: string "0"))"},
      // Missing fields; a value of the wrong type wins over a missing field.
      {R"({"type":"rate","deck":1,"rate":1.02})", R"(the field `keyLock` of "rate" (missing field `keyLock`))"},
      {R"({"type":"play"})", R"(the field `deck` of "play" (missing field `deck`))"},
      {R"({"type":"play","seq":"3"})", R"(a non-negative integer for `seq` of "play" (invalid type: string "3"))"},
      // Of two values of the wrong type, the first in field order is told.
      {R"({"seconds":"x","type":"seek","deck":"0"})",
       R"(a non-negative integer for `deck` of "seek" (invalid type: string "0"))"},
      {R"({"type":"deckInfo","deck":0,"ready":true,"padMode":"cues","cue":0,"hotCues":[],"vinyl":false,"quant":false})",
       R"(the field `loopSize` of "deckInfo" (missing field `loopSize`))"},
      {R"({"type":"faderCurve"})", R"(the field `curve` of "faderCurve" (missing field `curve`))"},
      // Wrong types of each kind of field.
      {R"({"type":"limiter","on":1})", R"(true or false for `on` of "limiter" (invalid type: integer `1`))"},
      {R"({"type":"seek","deck":0,"seconds":"12","seq":1})",
       R"(a number for `seconds` of "seek" (invalid type: string "12"))"},
      {R"({"type":"faderCurve","curve":2})", R"(a string for `curve` of "faderCurve" (invalid type: integer `2`))"},
      {R"({"type":"loop","deck":0,"start":"x"})",
       R"(a number or null for `start` of "loop" (invalid type: string "x"))"},
      {R"({"type":"setFx","deck":0,"name":5})",
       R"(a string or null for `name` of "setFx" (invalid type: integer `5`))"},
      {R"({"type":"rate","deck":0,"rate":1,"keyLock":true,"lock":"yes"})",
       R"(true or false or null for `lock` of "rate" (invalid type: string "yes"))"},
      {R"({"type":"mix","deck":0,)" + mix7 + R"(,"bassHeld":null})",
       R"(true or false for `bassHeld` of "mix" (invalid type: null))"},
      // Lists.
      {R"({"type":"stemGains","deck":0,"gains":[1,1,1]})",
       R"(an array of 4 numbers for `gains` of "stemGains" (invalid length 3))"},
      {R"({"type":"stemGains","deck":0,"gains":[1,1,1,1,1]})",
       R"(an array of 4 numbers for `gains` of "stemGains" (invalid length 5))"},
      {R"({"type":"stemGains","deck":0,"gains":{"0":1}})",
       R"(an array of 4 numbers for `gains` of "stemGains" (invalid type: map))"},
      {R"({"type":"stemGains","deck":0,"gains":[1,1,true,1]})",
       R"(an array of 4 numbers for `gains` of "stemGains" (invalid type: boolean `true` at index 2))"},
      {R"({"type":"grid","deck":0,"beats":[0,null]})",
       R"(an array of numbers for `beats` of "grid" (invalid type: null at index 1))"},
      {R"({"type":"grid","deck":0,"beats":7})",
       R"(an array of numbers for `beats` of "grid" (invalid type: integer `7`))"},
      {R"({"type":"deckInfo","deck":0,"ready":true,"padMode":"cues","cue":0,"hotCues":[1,"2"],"vinyl":false,
          "quant":false,"loopSize":4})",
       R"(an array of numbers or nulls for `hotCues` of "deckInfo" (invalid type: string "2" at index 1))"},
      // 32-bit values that are not finite in 32 bits never reach the mixer.
      {R"({"type":"mix","deck":0,"trim":1e39,"highDb":0,"midDb":0,"lowDb":0,"lowpass":20000,"highpass":10,"channel":1})",
       R"(a number that is finite as a 32-bit float for `trim` of "mix" (invalid value: floating point `1e+39`))"},
      {R"({"type":"mix","deck":0,"trim":1,"highDb":0,"midDb":0,"lowDb":0,"lowpass":-4e38,"highpass":10,"channel":1})",
       R"(a number that is finite as a 32-bit float for `lowpass` of "mix" (invalid value: floating point `-4e+38`))"},
      {R"({"type":"stemGains","deck":0,"gains":[1,1,1e39,1]})",
       R"(an array of 4 numbers for `gains` of "stemGains" (invalid value: floating point `1e+39` at index 2))"},
      {R"({"type":"volume","value":1e300})",
       R"(a number that is finite as a 32-bit float for `value` of "volume" (invalid value: floating point `1e+300`))"},
      {R"({"type":"headsetMix","cue":1,"master":-1e39})",
       R"(a number that is finite as a 32-bit float for `master` of "headsetMix" (invalid value: floating point `-1e+39`))"},
      {R"({"type":"cueSend","deck":0,"gain":1e39})",
       R"(a number that is finite as a 32-bit float for `gain` of "cueSend" (invalid value: floating point `1e+39`))"},
      // The array form: the exact number of elements, only bassHeld may be left off.
      {R"(["play",0])", R"(an array of 3 elements for "play" (invalid length 2))"},
      {R"(["play",0,1,2])", R"(an array of 3 elements for "play" (invalid length 4))"},
      {R"(["loop",0])", R"(an array of 5 elements for "loop" (invalid length 2))"},
      {R"(["mix",0,1,0,0,0,20000,10])", R"(an array of 9 or 10 elements for "mix" (invalid length 8))"},
      {R"(["mix",0,1,0,0,0,20000,10,1,false,0])", R"(an array of 9 or 10 elements for "mix" (invalid length 11))"},
      {R"(["play","0",1])", R"(a non-negative integer for `deck` of "play" (invalid type: string "0"))"},
      {R"(["seek",0,"12"])", R"(a number for `seconds` of "seek" (invalid type: string "12"))"},
      {R"(["setFx",0,7])", R"(a string or null for `name` of "setFx" (invalid type: integer `7`))"},
  };
  // Every text compared here must begin with kPrefix, so a change to the argument or command
  // naming fails every case at once.
  for (const auto& [json, want] : cases) EXPECT_EQ(error_of(json), kPrefix + want) << json;
}

// A list argument reads each element in either form and may mix the two. The first bad element's
// index goes into the error; a value that is not an array at all gets only the outer expectation.
TEST(MessageReading, AListFailsAtItsFirstBadElement) {
  // This name appears in every error text compared below.
  const char* command = "audio_send_many";
  auto read = [&](const std::string& messages) {
    // The vector is read as one argument, so its errors carry the list-level wording rather than
    // kPrefix.
    return read_arg<std::vector<Message>>(R"({"messages":)" + messages + "}", "messages", command);
  };
  EXPECT_EQ(read(R"([{"type":"attach","deck":0,"seq":1},["play",0,1]])"),
            (std::vector<Message>{M::Attach{0, 1}, M::Play{0, 1}}));
  // An empty array reads to an empty vector, not an error.
  EXPECT_TRUE(read("[]").empty());

  // The second message lacks seq, so the error names index 1 and then reuses the single-message
  // wording after "and at index 1".
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"([{"type":"play","deck":0,"seq":1},{"type":"pause","deck":0}])",
       R"(expected an array of deck messages, and at index 1 the field `seq` of "pause" (missing field `seq`))"},
      {R"({"type":"play","deck":0,"seq":1})", "expected an array of deck messages"},
  };
  // Each text must throw. ADD_FAILURE records a failure if read returns instead, and any exception
  // type other than core::ArgError propagates to googletest.
  for (const auto& [json, want] : refused) {
    try {
      read(json);
      ADD_FAILURE() << "read: " << json;
    } catch (const core::ArgError& e) {
      // The argument name here is `messages`, taken from the key read_arg was given, not from the
      // command.
      EXPECT_EQ(e.what(), "invalid argument `messages` of command `audio_send_many`: " + want);
    }
  }
}

// A sampler cue is an optional argument. null reads as none, an object needs deck and seconds in
// any order and ignores other keys, and an array holds exactly deck then seconds.
TEST(SampleCueReading, ObjectAndArrayForms) {
  // Success and failure both end as one string, so a single table compares either outcome.
  auto read = [](const std::string& cue) {
    try {
      auto value = read_arg<std::optional<commands::SampleCue>>(R"({"cue":)" + cue + "}", "cue", "sampler_play");
      // The expected "[2,10.0]" shows that the integer 10 was stored in a floating-point seconds
      // field.
      return value ? Json{value->deck, value->seconds}.dump() : std::string("none");
    } catch (const core::ArgError& e) {
      return std::string(e.what());
    }
  };
  // The cue's errors say "of the cue" where a message's errors name the message type.
  const std::string prefix = "invalid argument `cue` of command `sampler_play`: expected ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"deck":1,"seconds":12.5})", "[1,12.5]"},
      {R"([1,12.5])", "[1,12.5]"},
      {R"({"seconds":10,"deck":2,"other":"x"})", "[2,10.0]"},
      {"null", "none"},
      {R"({"deck":1})", prefix + "the field `seconds` of the cue (missing field `seconds`)"},
      {R"({"deck":-1,"seconds":1})",
       prefix + "a non-negative integer for `deck` of the cue (invalid value: integer `-1`)"},
      {R"({"deck":1.5,"seconds":1})",
       prefix + "a non-negative integer for `deck` of the cue (invalid type: floating point `1.5`)"},
      {R"({"deck":1,"seconds":"1"})", prefix + R"(a number for `seconds` of the cue (invalid type: string "1"))"},
      {"[1]", prefix + "an array of 2 elements for the cue (invalid length 1)"},
      {"[1,2,3]", prefix + "an array of 2 elements for the cue (invalid length 3)"},
      {"12.5", prefix + "a cue, an object or an array (invalid type: floating point `12.5`)"},
  };
  // A case that is wrongly accepted fails as a mismatch between the printed cue and the expected
  // error text.
  for (const auto& [json, want] : cases) EXPECT_EQ(read(json), want) << json;
}

}  // namespace
}  // namespace lorvane::deck::protocol
