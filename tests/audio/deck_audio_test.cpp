#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "audio/decode/convert.h"
#include "audio/decode/deck_audio.h"
#include "audio/decode/decode.h"
#include "audio/decode/peaks.h"
#include "one_processor.h"
#include "support/audio_fixtures.h"
#include "support/temp_dir.h"

namespace lorvane::audio::decode {
namespace {

using lorvane::testing::ffmpeg_fixture;
using lorvane::testing::read_bytes;

// decode_file_for_deck over a file opened here.
lorvane::Result<DeckAudio> decode_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure{"cannot open " + path.string()};
  return decode_file_for_deck(fd);
}

// A 32-bit float WAV file holding `samples` as they are (NaN and values
// beyond full scale included).
std::vector<std::uint8_t> float_wav(const std::vector<float>& samples, std::uint16_t channels, std::uint32_t rate) {
  std::vector<std::uint8_t> out;
  auto put = [&out](const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  };
  auto u32 = [&put](std::uint32_t v) { put(&v, 4); };
  auto u16 = [&put](std::uint16_t v) { put(&v, 2); };
  const auto data = static_cast<std::uint32_t>(samples.size() * 4);
  put("RIFF", 4);
  u32(36 + data);
  put("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(channels);
  u32(rate);
  u32(rate * channels * 4);
  u16(static_cast<std::uint16_t>(channels * 4));
  u16(32);
  put("data", 4);
  u32(data);
  put(samples.data(), data);
  return out;
}

// Interleaved stereo: a quiet two-tone signal of `frames` frames.
std::vector<float> quiet(std::size_t frames, float amplitude = 0.4f) {
  std::vector<float> s(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const float t = static_cast<float>(i) / 44100.0f;
    s[2 * i] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * t);
    s[2 * i + 1] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * 660.0f * t);
  }
  return s;
}

// What the deck held before it was built while decoding: the whole float
// track, then its deck audio and overview.
struct Reference {
  Pcm pcm;
  Peaks peaks;
  double duration;
};
Reference reference(const std::vector<std::uint8_t>& bytes) {
  Decoded d = decode(std::span<const std::uint8_t>(bytes));
  EXPECT_TRUE(d.is_ok()) << d.error();
  return {Pcm::from_track(d.track()), compute_peaks(d.track()),
          static_cast<double>(d.track().frames()) / d.track().rate};
}

struct Case {
  std::string name;
  std::vector<std::uint8_t> bytes;
  float scale;  // the deck audio's expected factor, or kLoud: above 1/32768
};
constexpr float kLoud = -1.0f;

std::vector<Case> cases() {
  std::vector<Case> c;
  // Within full scale from start to end.
  c.push_back({"quiet_mp3",
               read_bytes(ffmpeg_fixture("deck_quiet.mp3", {"-f", "lavfi", "-i",
                                                            "aevalsrc=0.3*sin(2*PI*440*t)|0.3*sin(2*PI*550*t):s=44100:d=20",
                                                            "-c:a", "libmp3lame", "-b:a", "320k"})),
               0x1p-15f});
  // Quiet for 12 seconds, then beyond full scale.
  c.push_back({"loud_later_mp3",
               read_bytes(ffmpeg_fixture(
                   "deck_loud_later.mp3",
                   {"-f", "lavfi", "-i",
                    "aevalsrc=if(lt(t\\,12)\\,0.3\\,1.6)*sin(2*PI*440*t)|0.3*sin(2*PI*550*t):s=44100:d=15",
                    "-c:a", "libmp3lame", "-b:a", "320k"})),
               kLoud});
  {
    // The peak at the very last sample, beyond full scale.
    auto s = quiet(100'000);
    s.back() = -1.75f;
    c.push_back({"peak_at_last_sample", float_wav(s, 2, 44100), 1.75f * 0x1p-15f});
  }
  {
    // Full-scale square wave: the dither pushes the conversion past 16 bits
    // and it saturates at both ends.
    std::vector<float> s(2 * 50'000);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = ((i / 200) % 2) ? 1.0f : -1.0f;
    c.push_back({"clipping_full_scale", float_wav(s, 2, 48000), 0x1p-15f});
  }
  {
    // Non-finite samples are silence and count for no peak, in a loud song.
    auto s = quiet(30'000, 1.2f);
    s[1000] = std::numeric_limits<float>::quiet_NaN();
    s[20001] = std::numeric_limits<float>::infinity();
    s[40002] = -std::numeric_limits<float>::infinity();
    c.push_back({"non_finite", float_wav(s, 2, 44100), kLoud});
  }
  {
    // The same within full scale, where the overview, the peak and the
    // conversion share one pass: in the middle of a block, at its first and
    // last samples, and in the tail after the last whole block.
    auto s = quiet(70'001);
    for (std::size_t i : {std::size_t{5'000}, std::size_t{20'479}, std::size_t{20'480}, std::size_t{139'999}}) {
      s[i] = std::numeric_limits<float>::quiet_NaN();
    }
    s[60'001] = std::numeric_limits<float>::infinity();
    s[60'002] = -std::numeric_limits<float>::infinity();
    c.push_back({"non_finite_quiet", float_wav(s, 2, 44100), 0x1p-15f});
  }
  {
    // Loud from the first frame.
    auto s = quiet(70'000, 2.5f);
    c.push_back({"loud_from_start", float_wav(s, 2, 44100), kLoud});
  }
  {
    // Mono, doubled into both channels.
    std::vector<float> s(33'333);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.7f * std::sin(static_cast<float>(i) * 0.05f);
    c.push_back({"mono", float_wav(s, 1, 22050), 0x1p-15f});
  }
  {
    // Two MP3 streams back to back, at 44100 and then at 48000 frames a
    // second, the second beyond full scale: the overview goes by the last
    // rate, as the whole float track's does.
    auto first = read_bytes(ffmpeg_fixture(
        "deck_rate_first.mp3",
        {"-f", "lavfi", "-i", "sine=f=440:d=2:sample_rate=44100", "-c:a", "libmp3lame", "-b:a", "192k"}));
    const auto second = read_bytes(ffmpeg_fixture(
        "deck_rate_second.mp3", {"-f", "lavfi", "-i", "aevalsrc=1.5*sin(2*PI*330*t):s=48000:d=3", "-c:a",
                                 "libmp3lame", "-b:a", "192k", "-write_xing", "0", "-id3v2_version", "0"}));
    first.insert(first.end(), second.begin(), second.end());
    c.push_back({"rate_changes", std::move(first), kLoud});
  }
  {
    // Loud, with values that the song's store must give back as they came,
    // through every kind of block and across the stretches it keeps them in:
    // zeros of both signs, denormals, values far apart within a block (kept
    // as they are), and non-finite ones, spread over the whole song.
    auto s = quiet(150'000, 1.3f);
    const float denormal = std::numeric_limits<float>::denorm_min() * 77.0f;
    for (std::size_t i = 300; i < s.size(); i += 997) {
      switch ((i / 997) % 6) {
        case 0: s[i] = -0.0f; break;
        case 1: s[i] = denormal; break;
        case 2: s[i] = -1e-25f; break;
        case 3: s[i] = std::numeric_limits<float>::quiet_NaN(); break;
        case 4: s[i] = 0.0f; s[i + 1] = -std::numeric_limits<float>::infinity(); break;
        default: s[i] = 3e-9f; break;
      }
    }
    c.push_back({"every_kind_of_block", float_wav(s, 2, 44100), kLoud});
  }
  // Shorter than one conversion step, and shorter than one overview hop.
  c.push_back({"short", float_wav(quiet(300), 2, 44100), 0x1p-15f});
  c.push_back({"one_frame", float_wav(quiet(1), 2, 44100), 0x1p-15f});
  return c;
}

// Built while decoding, the deck audio, overview and duration are exactly
// what the whole float track gave, on all the processors and on one, from
// the bytes in memory and from a file.
TEST(DeckAudio, SameAsFromTheWholeTrack) {
  lorvane::test::TempDir dir;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Reference want = reference(c.bytes);
    lorvane::testing::write_bytes(dir / c.name, c.bytes);
    auto check = [&] {
      for (const bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "from the file" : "from memory");
        auto got = from_file ? decode_file(dir / c.name) : decode_for_deck(c.bytes);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->pcm.rate, want.pcm.rate);
        if (c.name == "rate_changes") {
          EXPECT_EQ(got->pcm.rate, 48000u);
        }
        EXPECT_EQ(got->pcm.scale, want.pcm.scale);
        if (c.scale == kLoud) {
          EXPECT_GT(got->pcm.scale, 0x1p-15f);
        } else {
          EXPECT_EQ(got->pcm.scale, c.scale);
        }
        ASSERT_EQ(got->pcm.samples.size(), want.pcm.samples.size());
        std::size_t differing = 0;
        for (std::size_t i = 0; i < want.pcm.samples.size(); ++i) {
          differing += got->pcm.samples[i] != want.pcm.samples[i];
        }
        EXPECT_EQ(differing, 0u);
        EXPECT_EQ(got->peaks.low, want.peaks.low);
        EXPECT_EQ(got->peaks.mid, want.peaks.mid);
        EXPECT_EQ(got->peaks.high, want.peaks.high);
        EXPECT_EQ(got->duration(), want.duration);
      }
    };
    {
      SCOPED_TRACE("all processors");
      check();
    }
    {
      SCOPED_TRACE("one processor");
      lorvane::test::on_one_processor(check);
    }
  }
}

// The deck audio as one serial pass over the whole float track gives it, by
// the definition and nothing shared with the code under test: the song
// divided by its largest finite value (when that is above 1), scaled to
// 32767, with two draws of the xorshift dither a sample, rounded half away
// from zero and saturated.
std::vector<std::int16_t> serial_deck_audio(const Track& track, float& scale) {
  float peak = 0.0f;
  for (float s : track.samples) {
    if (std::isfinite(s)) peak = std::max(peak, std::fabs(s));
  }
  const float divisor = std::max(peak, 1.0f);
  scale = divisor / 32768;
  std::uint32_t state = 0x9e3779b9u;
  auto unit = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<float>(state) * 0x1p-32f;
  };
  std::vector<std::int16_t> out(track.samples.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float s = track.samples[i];
    const float v = std::isfinite(s) ? s / divisor * 32767.0f : 0.0f;
    const float u1 = unit();
    const float u2 = unit();
    const float t = (u2 - 0.5f) + ((u1 - 0.5f) + v);
    out[i] = static_cast<std::int16_t>(std::clamp(std::round(t), -32768.0f, 32767.0f));
  }
  return out;
}

// MP3s like a DJ's crate: within full scale throughout, passing it halfway,
// and beyond it from the first frame, and a minute-long loud one whose
// conversion is split among threads. Each comes out bit for bit as the
// serial conversion of its whole decoded float track, with its overview,
// on all the processors and on one, from its bytes in memory and from its
// file read while it decodes.
TEST(DeckAudio, QuietAndLoudSongsAsTheSerialConversion) {
  struct Song {
    const char* name;
    const char* left_gain;
    const char* seconds;
    bool loud;
  };
  const Song songs[] = {{"quiet", "1", "20", false},
                        {"loud_half", "if(lt(t\\,10)\\,1\\,3)", "20", true},
                        {"loud", "3", "20", true},
                        {"loud_long", "if(lt(t\\,25)\\,1\\,3)", "60", true}};
  for (const Song& song : songs) {
    SCOPED_TRACE(song.name);
    const auto path = ffmpeg_fixture(
        std::string("deck_crate_") + song.name + ".mp3",
        {"-f", "lavfi", "-i",
         std::string("aevalsrc=exprs=") + song.left_gain +
             "*(0.2*(random(0)-0.5)+0.3*sin(2*PI*220*t)*sin(2*PI*0.5*t))|"
             "0.2*(random(1)-0.5)+0.3*sin(2*PI*330*t)*sin(2*PI*0.25*t):s=44100:d=" + song.seconds,
         "-c:a", "libmp3lame", "-b:a", "320k"});
    const auto bytes = read_bytes(path);
    Decoded track = decode(std::span<const std::uint8_t>(bytes));
    ASSERT_TRUE(track.is_ok()) << track.error();
    float scale = 0.0f;
    const std::vector<std::int16_t> want = serial_deck_audio(track.track(), scale);
    if (song.loud) {
      EXPECT_GT(scale, 1.2f / 32768);
    } else {
      EXPECT_EQ(scale, 1.0f / 32768);
    }
    const Peaks peaks = compute_peaks(track.track());

    auto check = [&] {
      for (const bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "from the file" : "from memory");
        auto got = from_file ? decode_file(path) : decode_for_deck(bytes);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->pcm.rate, track.track().rate);
        EXPECT_EQ(got->pcm.scale, scale);
        ASSERT_EQ(got->pcm.samples.size(), want.size());
        std::size_t differing = 0;
        for (std::size_t i = 0; i < want.size(); ++i) differing += got->pcm.samples[i] != want[i];
        EXPECT_EQ(differing, 0u);
        EXPECT_EQ(got->peaks.low, peaks.low);
        EXPECT_EQ(got->peaks.mid, peaks.mid);
        EXPECT_EQ(got->peaks.high, peaks.high);
      }
    };
    {
      SCOPED_TRACE("all processors");
      check();
    }
    {
      SCOPED_TRACE("one processor");
      lorvane::test::on_one_processor(check);
    }
  }
}

// The known answers at the edges: the last sample sets the scale and maps to
// full scale; a full-scale square saturates where the dither pushes it past
// 16 bits instead of wrapping round.
TEST(DeckAudio, EdgeSamples) {
  auto s = quiet(100'000);
  s.back() = -1.75f;
  auto last = decode_for_deck(float_wav(s, 2, 44100));
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->pcm.scale, 1.75f * 0x1p-15f);
  EXPECT_GE(last->pcm.samples.back(), -32768);
  EXPECT_LE(last->pcm.samples.back(), -32766);

  std::vector<float> square(2 * 50'000);
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = ((i / 200) % 2) ? 1.0f : -1.0f;
  auto clipped = decode_for_deck(float_wav(square, 2, 48000));
  ASSERT_TRUE(clipped) << clipped.error();
  std::size_t top = 0;
  for (std::size_t i = 0; i < square.size(); ++i) {
    const int v = clipped->pcm.samples[i];
    if (square[i] > 0) {
      ASSERT_GE(v, 32766) << i;
      top += v == 32767;
    } else {
      ASSERT_LE(v, -32766) << i;
    }
  }
  // Many saturated at the top (none wrapped round to the bottom above).
  EXPECT_GT(top, square.size() / 8);
}

// A block is converted at full scale before its peak is known, so samples far
// beyond it reach the rounding: they saturate with their own sign, on the
// scalar path (a short block) and the vector one (a long block) alike.
TEST(DeckAudio, FarBeyondFullScaleSaturates) {
  const float huge[] = {2.5e19f, -2.5e19f, 3.0e38f, -3.0e38f, 40000.0f, -40000.0f};
  for (std::size_t n : {std::size_t{2}, std::size_t{4096}}) {
    for (std::size_t k = 0; k < std::size(huge); ++k) {
      SCOPED_TRACE(std::to_string(n) + " samples, " + std::to_string(huge[k]));
      std::vector<float> in(n, 0.25f);
      in[n / 2] = huge[k];
      std::vector<std::int16_t> out(n);
      convert::run(in.data(), out.data(), n, 1.0f, convert::state_at(0));
      EXPECT_EQ(out[n / 2], huge[k] > 0 ? 32767 : -32768);
      EXPECT_EQ(convert::finite_peak(in.data(), n), std::fabs(huge[k]));
    }
  }
}

// The same texts from memory and from a file, whatever the file holds.
TEST(DeckAudio, ErrorsAreTheDecodersOwn) {
  lorvane::test::TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;  // null: decode()'s own text
  };
  const Case cases[] = {{"garbage", std::vector<std::uint8_t>(4096, 0x5a), nullptr},
                        {"empty_file", {}, nullptr},
                        {"no_frames", float_wav({}, 2, 44100), "no audio decoded"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = c.error ? c.error : decode(std::span<const std::uint8_t>(c.bytes)).error();
    ASSERT_FALSE(want.empty());
    auto got = decode_for_deck(c.bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), want);
    lorvane::testing::write_bytes(dir / c.name, c.bytes);
    auto from_file = decode_file(dir / c.name);
    ASSERT_FALSE(from_file);
    EXPECT_EQ(from_file.error(), want);
  }
}

}  // namespace
}  // namespace lorvane::audio::decode
