#include "audio/decode/decode.h"
#include "audio/decode/frames.h"
#include "audio/decode/huge_pages.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "core/av/input.h"

namespace lorvane::audio::decode {

namespace {

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// No codec compresses audio below this many frames per byte of file, so a
// container that announces a longer duration is not believed when reserving.
constexpr std::uint64_t kMaxFramesPerByte = 1024;

// The sample conversions match FFmpeg's own conversion to 32-bit float, so
// that lossless files decode to exactly what the ffmpeg tool writes.
inline float to_float(std::uint8_t v) { return static_cast<float>(static_cast<int>(v) - 0x80) * 0x1p-7f; }
inline float to_float(std::int16_t v) { return static_cast<float>(v) * 0x1p-15f; }
inline float to_float(std::int32_t v) { return static_cast<float>(v) * 0x1p-31f; }
inline float to_float(std::int64_t v) { return static_cast<float>(v) * 0x1p-63f; }
inline float to_float(float v) { return v; }
inline float to_float(double v) { return static_cast<float>(v); }

// Writes each frame's first two channels (or its one channel twice).
template <class S>
void append_planar(const AVFrame& f, int channels, float* out) {
  const auto* left = reinterpret_cast<const S*>(f.extended_data[0]);
  const auto* right = reinterpret_cast<const S*>(f.extended_data[channels > 1 ? 1 : 0]);
  for (int i = 0; i < f.nb_samples; ++i) {
    out[2 * i] = to_float(left[i]);
    out[2 * i + 1] = to_float(right[i]);
  }
}

template <class S>
void append_packed(const AVFrame& f, int channels, float* out) {
  const auto* in = reinterpret_cast<const S*>(f.data[0]);
  const int second = channels > 1 ? 1 : 0;
  for (int i = 0; i < f.nb_samples; ++i) {
    const S* frame = in + static_cast<std::ptrdiff_t>(i) * channels;
    out[2 * i] = to_float(frame[0]);
    out[2 * i + 1] = to_float(frame[second]);
  }
}

bool write_frame(const AVFrame& f, float* out) {
  const int channels = std::max(f.ch_layout.nb_channels, 1);
  switch (static_cast<AVSampleFormat>(f.format)) {
    case AV_SAMPLE_FMT_U8: append_packed<std::uint8_t>(f, channels, out); break;
    case AV_SAMPLE_FMT_S16: append_packed<std::int16_t>(f, channels, out); break;
    case AV_SAMPLE_FMT_S32: append_packed<std::int32_t>(f, channels, out); break;
    case AV_SAMPLE_FMT_S64: append_packed<std::int64_t>(f, channels, out); break;
    case AV_SAMPLE_FMT_FLT: append_packed<float>(f, channels, out); break;
    case AV_SAMPLE_FMT_DBL: append_packed<double>(f, channels, out); break;
    case AV_SAMPLE_FMT_U8P: append_planar<std::uint8_t>(f, channels, out); break;
    case AV_SAMPLE_FMT_S16P: append_planar<std::int16_t>(f, channels, out); break;
    case AV_SAMPLE_FMT_S32P: append_planar<std::int32_t>(f, channels, out); break;
    case AV_SAMPLE_FMT_S64P: append_planar<std::int64_t>(f, channels, out); break;
    case AV_SAMPLE_FMT_FLTP: append_planar<float>(f, channels, out); break;
    case AV_SAMPLE_FMT_DBLP: append_planar<double>(f, channels, out); break;
    default: return false;
  }
  return true;
}

bool known_format(const AVFrame& f) {
  switch (static_cast<AVSampleFormat>(f.format)) {
    case AV_SAMPLE_FMT_U8: case AV_SAMPLE_FMT_S16: case AV_SAMPLE_FMT_S32: case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_FLT: case AV_SAMPLE_FMT_DBL: case AV_SAMPLE_FMT_U8P: case AV_SAMPLE_FMT_S16P:
    case AV_SAMPLE_FMT_S32P: case AV_SAMPLE_FMT_S64P: case AV_SAMPLE_FMT_FLTP: case AV_SAMPLE_FMT_DBLP:
      return true;
    default:
      return false;
  }
}

// Damaged or unreadable data in one packet: skip the packet and go on. The
// codecs report damage with many codes (AVERROR_INVALIDDATA, AVERROR(EIO), and
// some with codes of their own, such as the AAC decoder for a damaged frame
// header), so only what is not about the packet ends decoding: exhausted
// memory, a feature the codec lacks, and internal faults.
bool skippable(int err) {
  return err != AVERROR(ENOMEM) && err != AVERROR(ENOSYS) && err != AVERROR_PATCHWELCOME &&
         err != AVERROR_BUG && err != AVERROR_BUG2;
}

// The whole song's interleaved stereo samples from the container's duration,
// 0 when it announces none. Only a hint: a wrong or missing duration just
// lets the output grow as it fills.
std::size_t expected_samples(const AVFormatContext& fmt, const AVStream& stream, int rate, std::size_t file_bytes) {
  double seconds = 0.0;
  if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
    seconds = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
  } else if (fmt.duration != AV_NOPTS_VALUE && fmt.duration > 0) {
    seconds = static_cast<double>(fmt.duration) / AV_TIME_BASE;
  }
  if (!(seconds > 0.0) || rate <= 0) return 0;
  const double frames = std::min(std::ceil(seconds * rate), static_cast<double>(file_bytes) * kMaxFramesPerByte);
  return static_cast<std::size_t>(frames) * 2;
}

// Reserves the whole song once, so the output does not grow by copying.
void reserve(std::size_t samples, std::vector<float>& out) {
  if (samples == 0) return;
  try {
    out.reserve(frames::with_room(samples));
  } catch (const std::bad_alloc&) {
    // Left to grow while decoding.
    return;
  }
  advise_huge_pages(out);
}

}  // namespace

namespace frames {

std::size_t stereo_samples(const AVFrame& frame) { return 2 * static_cast<std::size_t>(std::max(frame.nb_samples, 0)); }

bool to_stereo_floats(const AVFrame& frame, float* out) { return write_frame(frame, out); }

std::size_t with_room(std::size_t samples) { return samples + samples / 256 + 8192; }

namespace {

// Decodes from an opened input of `file_bytes` bytes.
std::optional<std::string> run_input(core::av::Input* input, const std::string& error, std::size_t file_bytes,
                                     const Sink& sink) {
  if (!input) return "unsupported file: " + error;
  AVFormatContext* fmt = input->format();

  // Fills in stream parameters that the container headers leave open (raw
  // MPEG and AAC streams); a failure here leaves what the headers said.
  avformat_find_stream_info(fmt, nullptr);

  const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) {
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
      if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return "no audio parameters";
    }
    return "no audio track";
  }
  AVStream* stream = fmt->streams[index];
  const AVCodecParameters* par = stream->codecpar;
  if (par->codec_id == AV_CODEC_ID_NONE && par->codec_tag == 0) return "no audio parameters";

  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return "unsupported codec: " + core::av::error_text(AVERROR_DECODER_NOT_FOUND);
  std::unique_ptr<AVCodecContext, CodecContextFree> dec(avcodec_alloc_context3(codec));
  if (!dec) return "unsupported codec: " + core::av::error_text(AVERROR(ENOMEM));
  if (int r = avcodec_parameters_to_context(dec.get(), par); r < 0) return "unsupported codec: " + core::av::error_text(r);
  dec->pkt_timebase = stream->time_base;
  dec->thread_count = 1;
  if (int r = avcodec_open2(dec.get(), codec, nullptr); r < 0) return "unsupported codec: " + core::av::error_text(r);

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) return core::av::error_text(AVERROR(ENOMEM));

  std::optional<std::size_t> expected;

  // Takes every frame the decoder has ready. Answers 0, kStop, or a fatal
  // error.
  auto drain = [&]() -> int {
    for (;;) {
      const int r = avcodec_receive_frame(dec.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
      if (r < 0) return skippable(r) ? 0 : r;
      if (!expected) expected = expected_samples(*fmt, *stream, frame->sample_rate, file_bytes);
      const int s = known_format(*frame) ? sink(*frame, *expected) : AVERROR_PATCHWELCOME;
      av_frame_unref(frame.get());
      if (s != kGoOn) return s;
    }
  };

  for (;;) {
    const int r = av_read_frame(fmt, packet.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) return core::av::error_text(r);
    if (packet->stream_index != index) {
      av_packet_unref(packet.get());
      continue;
    }
    int sent = avcodec_send_packet(dec.get(), packet.get());
    if (sent == AVERROR(EAGAIN)) {
      // The decoder wants its ready frames taken before this packet.
      if (int d = drain(); d < 0) return core::av::error_text(d);
      else if (d == kStop) return std::nullopt;
      sent = avcodec_send_packet(dec.get(), packet.get());
    }
    av_packet_unref(packet.get());
    if (sent < 0) {
      if (skippable(sent)) continue;
      return core::av::error_text(sent);
    }
    if (int d = drain(); d < 0) return core::av::error_text(d);
    else if (d == kStop) return std::nullopt;
  }

  // End of stream: flush the decoder so that its last frames are not lost.
  if (avcodec_send_packet(dec.get(), nullptr) >= 0) {
    if (int d = drain(); d < 0) return core::av::error_text(d);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> run(std::span<const std::uint8_t> bytes, const Sink& sink) {
  std::string error;
  auto input = core::av::Input::from_memory(bytes, error);
  return run_input(input.get(), error, bytes.size(), sink);
}

std::optional<std::string> run(int fd, const Sink& sink) {
  struct stat info {};
  const std::size_t size =
      ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : std::size_t{0};
  std::string error;
  auto input = core::av::Input::from_fd(fd, error);
  return run_input(input.get(), error, size, sink);
}

}  // namespace frames

Decoded decode(std::span<const std::uint8_t> bytes) {
  Track track;
  bool reserved = false;
  auto error = frames::run(bytes, [&](const AVFrame& f, std::size_t expected) {
    if (!reserved) {
      reserve(expected, track.samples);
      reserved = true;
    }
    if (f.sample_rate > 0) track.rate = static_cast<std::uint32_t>(f.sample_rate);
    const std::size_t start = track.samples.size();
    track.samples.resize(start + frames::stereo_samples(f));
    write_frame(f, track.samples.data() + start);
    return frames::kGoOn;
  });
  if (error) return Decoded::fail(std::move(*error));
  if (track.samples.empty()) return Decoded::fail("no audio decoded");
  return Decoded::ok(std::move(track));
}

Decoded decode(std::vector<std::uint8_t> bytes) { return decode(std::span<const std::uint8_t>(bytes)); }

}  // namespace lorvane::audio::decode
