#include "audio/decode/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include <sys/resource.h>

#include "fixtures.h"

namespace lorvane::audio::decode {
namespace {

using namespace lorvane::audio::test;

struct FormatCase {
  const char* label;
  const char* file;
  std::vector<std::string> args;  // after the input
  int channels;                   // of the file, as ffmpeg decodes it
  std::uint32_t rate;
};

std::ostream& operator<<(std::ostream& os, const FormatCase& c) { return os << c.label; }

const char* kMono = "aevalsrc=exprs=0.6*sin(2*PI*330*t):s=44100:d=2";
const char* kSix =
    "aevalsrc=exprs=0.5*sin(2*PI*200*t)|0.4*sin(2*PI*300*t)|0.3*sin(2*PI*400*t)|0.2*sin(2*PI*50*t)|"
    "0.1*sin(2*PI*600*t)|0.05*sin(2*PI*700*t):s=48000:d=2:channel_layout=5.1";

std::vector<std::string> source(const FormatCase& c) {
  if (std::string(c.label) == "mono") return {"-f", "lavfi", "-i", kMono};
  if (std::string(c.label) == "six_channels") return {"-f", "lavfi", "-i", kSix};
  return stereo_tone();
}

class DecodeFormats : public ::testing::TestWithParam<FormatCase> {};

// Every container and codec the program plays decodes to exactly what the
// ffmpeg tool writes for the same file (first two channels, mono doubled),
// with no frame lost at the end.
TEST_P(DecodeFormats, MatchesTheFfmpegToolSampleForSample) {
  const FormatCase& c = GetParam();
  const auto path = ffmpeg_fixture(c.file, with(source(c), c.args));
  const auto reference = ffmpeg_float_output(path);
  ASSERT_EQ(reference.size() % c.channels, 0u);
  const std::size_t frames = reference.size() / c.channels;
  ASSERT_GT(frames, 0u);

  Decoded d = decode(read_bytes(path));
  ASSERT_TRUE(d.is_ok()) << d.error();
  const Track& t = d.track();
  EXPECT_EQ(t.rate, c.rate);
  ASSERT_EQ(t.frames(), frames);
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const float left = reference[i * c.channels];
    const float right = reference[i * c.channels + (c.channels > 1 ? 1 : 0)];
    if (std::memcmp(&t.samples[2 * i], &left, sizeof(float)) != 0 ||
        std::memcmp(&t.samples[2 * i + 1], &right, sizeof(float)) != 0) {
      ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, DecodeFormats,
    ::testing::Values(
        FormatCase{"mp3", "tone.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, 2, 44100},
        FormatCase{"aac_index_at_start", "tone_faststart.m4a", {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"}, 2, 44100},
        FormatCase{"aac_index_at_end", "tone_index_end.m4a", {"-c:a", "aac", "-b:a", "128k"}, 2, 44100},
        FormatCase{"aac_adts", "tone.aac", {"-c:a", "aac", "-b:a", "128k"}, 2, 44100},
        FormatCase{"alac", "tone_alac.m4a", {"-c:a", "alac"}, 2, 44100},
        FormatCase{"flac", "tone.flac", {"-c:a", "flac"}, 2, 44100},
        FormatCase{"vorbis", "tone.ogg", {"-c:a", "libvorbis"}, 2, 44100},
        FormatCase{"opus", "tone.opus", {"-c:a", "libopus", "-b:a", "96k"}, 2, 48000},
        FormatCase{"webm_opus", "tone.webm", {"-c:a", "libopus", "-b:a", "96k"}, 2, 48000},
        FormatCase{"wav_16", "tone_s16.wav", {"-c:a", "pcm_s16le"}, 2, 44100},
        FormatCase{"wav_24", "tone_s24.wav", {"-c:a", "pcm_s24le"}, 2, 44100},
        FormatCase{"wav_float", "tone_f32.wav", {"-c:a", "pcm_f32le"}, 2, 44100},
        FormatCase{"wav_double", "tone_f64.wav", {"-c:a", "pcm_f64le"}, 2, 44100},
        FormatCase{"wav_u8", "tone_u8.wav", {"-c:a", "pcm_u8"}, 2, 44100},
        FormatCase{"wav_adpcm", "tone_adpcm.wav", {"-c:a", "adpcm_ms"}, 2, 44100},
        FormatCase{"caf", "tone.caf", {"-c:a", "pcm_s24le"}, 2, 44100},
        FormatCase{"aiff", "tone.aiff", {"-c:a", "pcm_s16be"}, 2, 44100},
        FormatCase{"mono", "mono.flac", {"-c:a", "flac"}, 1, 44100},
        FormatCase{"six_channels", "six.flac", {"-c:a", "flac"}, 6, 48000}),
    [](const auto& info) { return std::string(info.param.label); });

// The MP4 fixtures really differ in where their index sits, so one of them
// can only be read by seeking to the end of the memory.
TEST(Decode, Mp4FixturesHoldTheirIndexAtStartAndAtEnd) {
  auto index_before_data = [](const std::vector<std::uint8_t>& b) {
    const std::string s(b.begin(), b.end());
    return s.find("moov") < s.find("mdat");
  };
  EXPECT_TRUE(index_before_data(read_bytes(ffmpeg_fixture(
      "tone_faststart.m4a", with(stereo_tone(), {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"})))));
  EXPECT_FALSE(index_before_data(
      read_bytes(ffmpeg_fixture("tone_index_end.m4a", with(stereo_tone(), {"-c:a", "aac", "-b:a", "128k"})))));
}

TEST(Decode, MonoIsDoubledAndSixChannelsKeepTheFirstTwo) {
  Decoded mono = decode(read_bytes(ffmpeg_fixture("mono.flac", {"-f", "lavfi", "-i", kMono, "-c:a", "flac"})));
  ASSERT_TRUE(mono.is_ok()) << mono.error();
  EXPECT_EQ(mono.track().frames(), 88200u);
  for (std::size_t i = 0; i < mono.track().frames(); ++i) {
    ASSERT_EQ(mono.track().samples[2 * i], mono.track().samples[2 * i + 1]) << i;
  }

  Decoded six = decode(read_bytes(ffmpeg_fixture("six.flac", {"-f", "lavfi", "-i", kSix, "-c:a", "flac"})));
  ASSERT_TRUE(six.is_ok()) << six.error();
  EXPECT_EQ(six.track().frames(), 96000u);
  // Front left is the 200 Hz tone at 0.5, front right the 300 Hz tone at 0.4.
  float left_peak = 0, right_peak = 0;
  for (std::size_t i = 0; i < six.track().frames(); ++i) {
    left_peak = std::max(left_peak, std::fabs(six.track().samples[2 * i]));
    right_peak = std::max(right_peak, std::fabs(six.track().samples[2 * i + 1]));
  }
  EXPECT_NEAR(left_peak, 0.5f, 1e-3f);
  EXPECT_NEAR(right_peak, 0.4f, 1e-3f);
}

std::vector<std::uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Files that are no audio at all, or point elsewhere, answer the error texts
// and nothing else.
TEST(Decode, RefusesWhatIsNotAnAudioFile) {
  const auto flac = ffmpeg_fixture("tone.flac", with(stereo_tone(), {"-c:a", "flac"})).string();
  std::mt19937 rng(7);
  std::vector<std::uint8_t> noise(64 * 1024);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());

  struct Case {
    const char* label;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"random bytes", noise},
      {"plain text", text_bytes("hello, this is not audio\n")},
      // Playlists and concatenation lists would make the decoder open other
      // files; they are not audio files of their own.
      {"playlist", text_bytes("#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2.0,\nfile://" + flac +
                              "\n#EXT-X-ENDLIST\n")},
      {"concat list", text_bytes("ffconcat version 1.0\nfile '" + flac + "'\n")},
  };
  for (const auto& c : cases) {
    Decoded d = decode(c.bytes);
    ASSERT_FALSE(d.is_ok()) << c.label;
    EXPECT_EQ(d.error().rfind("unsupported file: ", 0), 0u) << c.label << ": " << d.error();
    EXPECT_GT(d.error().size(), std::string("unsupported file: ").size()) << c.label;
  }
}

TEST(Decode, AVideoWithoutSoundHasNoAudioTrack) {
  const auto path = ffmpeg_fixture("video_only.mp4", {"-f", "lavfi", "-i", "color=c=blue:s=32x32:d=1", "-c:v", "mpeg4"});
  Decoded d = decode(read_bytes(path));
  ASSERT_FALSE(d.is_ok());
  EXPECT_EQ(d.error(), "no audio track");
}

TEST(Decode, AnUnknownCodecIsUnsupported) {
  auto bytes = read_bytes(ffmpeg_fixture("tone_s16.wav", with(stereo_tone(), {"-c:a", "pcm_s16le"})));
  ASSERT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "fmt ");
  bytes[20] = 0x34;  // format tag 0x1234: no such codec
  bytes[21] = 0x12;
  Decoded d = decode(bytes);
  ASSERT_FALSE(d.is_ok());
  EXPECT_EQ(d.error().rfind("unsupported codec: ", 0), 0u) << d.error();
}

// Offset and length of the payload of the MP4 "mdat" box.
std::pair<std::size_t, std::size_t> mdat_payload(const std::vector<std::uint8_t>& b) {
  const std::string s(b.begin(), b.end());
  const std::size_t at = s.find("mdat");
  const std::size_t size = (std::size_t{b[at - 4]} << 24) | (std::size_t{b[at - 3]} << 16) |
                           (std::size_t{b[at - 2]} << 8) | b[at - 1];
  return {at + 4, size - 8};
}

TEST(Decode, DamagedPacketsAreSkipped) {
  const auto bytes =
      read_bytes(ffmpeg_fixture("tone_faststart.m4a", with(stereo_tone(), {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"})));
  Decoded clean = decode(bytes);
  ASSERT_TRUE(clean.is_ok()) << clean.error();
  const auto [start, length] = mdat_payload(bytes);

  // A few damaged packets in the middle, with random bytes or with bytes the
  // AAC decoder reports with an error code of its own: the song decodes
  // without them.
  std::mt19937 rng(3);
  for (bool random : {true, false}) {
    auto some = bytes;
    for (std::size_t i = 0; i < 1500; ++i) {
      some[start + length / 2 + i] = random ? static_cast<std::uint8_t>(rng()) : 0xff;
    }
    Decoded partly = decode(some);
    ASSERT_TRUE(partly.is_ok()) << partly.error();
    EXPECT_GT(partly.track().frames(), clean.track().frames() * 8 / 10);
    EXPECT_LT(partly.track().frames(), clean.track().frames());
  }

  // Every packet damaged: nothing to play.
  auto all = bytes;
  for (std::size_t i = 0; i < length; ++i) all[start + i] = 0xff;
  Decoded none = decode(all);
  ASSERT_FALSE(none.is_ok());
  EXPECT_EQ(none.error(), "no audio decoded");
}

TEST(Decode, ATruncatedFileDecodesWhatItHolds) {
  auto bytes = read_bytes(ffmpeg_fixture("tone.mp3", with(stereo_tone(), {"-c:a", "libmp3lame", "-b:a", "192k"})));
  bytes.resize(bytes.size() / 2);
  Decoded d = decode(bytes);
  ASSERT_TRUE(d.is_ok()) << d.error();
  EXPECT_NEAR(static_cast<double>(d.track().frames()), 44100.0, 44100.0 * 0.1);
}

}  // namespace
}  // namespace lorvane::audio::decode

namespace lorvane::audio::decode {
namespace {

long peak_rss_mib() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// A 1,795-byte WAV whose LIST chunk declares 1.9 GB: the decoder does not
// allocate what the header declares, and the audio before it still decodes.
TEST(Decode, DeclaredHugeChunkIsNotAllocated) {
  const auto bytes = lorvane::testing::read_bytes(std::filesystem::path(LORVANE_HOSTILE_DIR) / "list-1.9gb.wav");
  ASSERT_EQ(bytes.size(), 1795u);
  const long before = peak_rss_mib();
  Decoded d = decode(bytes);
  EXPECT_LT(peak_rss_mib() - before, 256) << "MiB more at the peak";
  ASSERT_TRUE(d.is_ok()) << d.error();
  EXPECT_EQ(d.track().samples.size(), 2u * 512);
}

}  // namespace
}  // namespace lorvane::audio::decode
