// Stem separation around the model, on a five-minute song at 48000 Hz:
// decoding, bringing it to 44100 Hz, the transforms and overlap-add of every
// segment, the four WAV files and attaching them to a deck. The model is a
// small stand-in with the real inputs and outputs whose own run time is
// measured apart and taken off. Prints seconds per minute of audio and the
// peak memory of the run above what the process held before it.
//
// Usage: stems_bench MODEL.onnx

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "audio/decode/decode.h"
#include "deck/song/read.h"
#include "stems/song.h"
#include "stems/stems.h"
#include "support/audio_fixtures.h"
#include "support/test_app.h"

namespace {

using namespace lorvane;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Resident memory now and at its peak, in bytes.
std::pair<long, long> memory() {
  std::ifstream in("/proc/self/status");
  std::string line;
  long rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6)) * 1024;
    if (line.starts_with("VmHWM:")) hwm = std::stol(line.substr(6)) * 1024;
  }
  return {rss, hwm};
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stems_bench MODEL.onnx\n");
    return 2;
  }
  const auto song_file = lorvane::testing::ffmpeg_fixture(
      "stems_bench_5min.flac", {"-f", "lavfi", "-i", "sine=frequency=220:sample_rate=48000:duration=300", "-f",
                                "lavfi", "-i", "anoisesrc=r=48000:a=0.1:d=300", "-filter_complex", "amix=inputs=2",
                                "-ac", "2"});
  test::TestApp t;
  auto state = std::make_shared<deck::commands::AudioState>(audio::Engine::create(256));
  t.app->manage(state);

  auto rt = analysis::onnx::Runtime::shared(*t.app);
  if (!rt) {
    std::fprintf(stderr, "%s\n", rt.error().c_str());
    return 1;
  }
  auto loaded = (*rt)->load(argv[1]);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  auto session = std::make_shared<stems::Session>(std::shared_ptr<const analysis::onnx::Session>(*loaded));

  // The stand-in model's own time per segment, on zero inputs.
  using stems::separate::kSegment;
  const std::vector<float> mix(2 * kSegment), spec(4 * 2048 * 336);
  double model_seconds_each = 0.0;
  {
    const std::vector<analysis::onnx::Input> inputs = {{"mix", {1, 2, static_cast<std::int64_t>(kSegment)}, mix},
                                                       {"spec", {1, 4, 2048, 336}, spec}};
    auto noop = [](const auto&) -> Status { return {}; };
    (void)(*loaded)->run_with(inputs, {"freq", "time"}, noop);
    const auto t0 = Clock::now();
    for (int i = 0; i < 5; ++i) (void)(*loaded)->run_with(inputs, {"freq", "time"}, noop);
    model_seconds_each = since(t0) / 5;
  }

  const auto [base_rss, base_hwm] = memory();
  (void)base_hwm;
  reset_peak();
  const auto start = Clock::now();

  double rate_s = 0.0;
  auto bytes = deck::song::read_song_file(song_file);
  auto t_decode = Clock::now();
  stems::separate::Planar song;
  {
    auto decoded = audio::decode::decode(std::move(*bytes));
    if (!decoded.is_ok()) {
      std::fprintf(stderr, "%s\n", decoded.error().c_str());
      return 1;
    }
    const double decode_s = since(t_decode);
    const auto t_rate = Clock::now();
    song = stems::to_model_rate(decoded.track());
    rate_s = since(t_rate);
    std::printf("decode %.3f s, to 44100 Hz %.3f s\n", decode_s, rate_s);
  }
  const double minutes = static_cast<double>(song.size()) / 44100.0 / 60.0;
  const std::size_t segments = stems::separate::plan(song.size()).starts.size();

  const auto t_sep = Clock::now();
  auto separated = stems::separate_song(t.app, session, std::move(song), [](float) { return true; });
  if (!separated || !*separated) {
    std::fprintf(stderr, "separation failed\n");
    return 1;
  }
  const double separate_s = since(t_sep);
  const double model_s = model_seconds_each * static_cast<double>(segments);

  const auto t_write = Clock::now();
  const auto dir = t.app->paths().data / "stems" / "bench.htdemucs";
  std::filesystem::create_directories(dir);
  auto stems = std::move(**separated);
  const std::pair<const char*, std::size_t> files[] = {
      {"vocals.wav", 3}, {"drums.wav", 0}, {"bass.wav", 1}, {"other.wav", 2}};
  for (const auto& [name, index] : files) {
    if (!stems::write_wav(dir / name, stems[index])) return 1;
    stems[index] = {};
  }
  const double write_s = since(t_write);

  const auto t_attach = Clock::now();
  if (!stems::attach(t.app, state->engine, 0, dir)) return 1;
  const double attach_s = since(t_attach);
  const double total_s = since(start);
  const auto [rss, hwm] = memory();
  (void)rss;

  // The transforms of every segment without any model: one spectrogram and
  // four inverse ones, as separate_song does them.
  const auto t_transforms = Clock::now();
  {
    std::vector<float> a0(kSegment), a1(kSegment);
    const std::vector<float> block(4 * 2048 * 336, 0.001f);
    for (std::size_t k = 0; k < segments; ++k) {
      auto sp = stems::separate::spec(std::span<const float>(mix.data(), kSegment),
                                      std::span<const float>(mix.data() + kSegment, kSegment));
      for (int st = 0; st < 4; ++st) stems::separate::ispec_into(block, 336, kSegment, a0.data(), a1.data());
    }
  }
  const double transforms_s = since(t_transforms);
  std::printf("transforms alone %.3f s; separate_song less the stand-in's measured runs %.3f s\n", transforms_s,
              separate_s - model_s);
  const double ours = rate_s + transforms_s + write_s;
  std::printf("song %.2f min, %zu segments\n", minutes, segments);
  std::printf("separate_song %.3f s, of which the stand-in model %.3f s (%.4f s each)\n", separate_s, model_s,
              model_seconds_each);
  std::printf("write 4 WAV files %.3f s, attach %.3f s, whole run %.3f s\n", write_s, attach_s, total_s);
  std::printf("ours around the model (resampling, transforms, WAV writing): %.3f s per minute of audio = %.4f of real time\n",
              ours / minutes, ours / minutes / 60.0);
  std::printf("peak memory of the run above the process before it: %.3f GB (process peak %.3f GB)\n",
              static_cast<double>(hwm - base_rss) / 1e9, static_cast<double>(hwm) / 1e9);
  return 0;
}
