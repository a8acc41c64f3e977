// Controller latency: from a MIDI message's arrival at the input callback to
// its engine commands being queued on the render thread's ring, at 1,000
// messages a second (goal: median under 100 µs, 99th percentile under 1 ms).
//
// The messages come from the in-process MIDI system on this thread, as the
// library's MIDI thread would deliver them; the callback maps them through a
// controller mapping and the desk, queues the commands, and hands the raw
// message to the forwarding thread, which sends batches to a page. A render
// stand-in applies the queued commands every 5.3 ms (256 frames at 48 kHz).
// The second run adds the page's own deck messages, 60 a second, which meet
// the controller at the desk and engine locks.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "deck/commands/message_path.h"
#include "deck/commands/state.h"
#include "deck/midi/midi.h"
#include "support/midi_backend.h"
#include "support/test_app.h"

namespace {

using namespace lorvane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kMessages = 10000;
constexpr auto kEvery = 1ms;

struct Figures {
  double median_us;
  double p99_us;
  double max_us;
};

Figures run(bool with_page) {
  test::TestApp t;
  auto engine = audio::Engine::create(256);
  deck::commands::AudioState audio(engine);
  auto system = std::make_shared<testing::MidiSystem>();
  system->set_inputs({"Controller"});
  deck::midi::MidiState state(system);

  std::vector<deck::desk::Binding> bindings;
  const char* keys[] = {"volume:0", "volume:1", "eqHigh:0", "filter:1", "crossfader", "master", "tempo:0"};
  std::uint8_t n = 0;
  for (const char* key : keys) bindings.push_back(deck::desk::Binding{0xB0, n++, {}, {}, {}, key});
  if (!deck::midi::midi_route(state, "Controller#1", bindings, 720, std::nullopt)) throw std::runtime_error("route");
  if (!deck::midi::midi_listen(state, audio, "Controller#1", core::Channel(t.app, 1, 1))) throw std::runtime_error("listen");
  {
    // The tempo fader acts only once the page told the desk how rates are made.
    Json rate = {{"type", "rate"}, {"deck", 0}, {"rate", 1.0}, {"keyLock", false}, {"tempoRange", 8}, {"base", 1},
                 {"nudge", 0}, {"correction", 0}, {"scale", 1}, {"lock", false}};
    (void)deck::commands::audio_send(audio, deck::protocol::Message::read(rate));
  }

  std::atomic<bool> done{false};
  std::thread render([&] {
    while (!done.load()) {
      engine->mixer()->lock()->apply();
      std::this_thread::sleep_for(std::chrono::microseconds(5333));
    }
  });
  std::thread page;
  if (with_page) {
    page = std::thread([&] {
      while (!done.load()) {
        Json mix = {{"type", "mix"}, {"deck", 1},       {"trim", 1},        {"highDb", 0}, {"midDb", 0},
                    {"lowDb", 0},    {"lowpass", 20000}, {"highpass", 10}, {"channel", 0.5}};
        std::vector<deck::protocol::Message> one;
        one.push_back(deck::protocol::Message::read(mix));
        (void)deck::commands::audio_send_many(audio, std::move(one), std::vector<std::uint64_t>{state.messages.load()},
                                        std::nullopt);
        std::this_thread::sleep_for(16ms);
      }
    });
  }

  std::vector<double> latencies;
  latencies.reserve(kMessages);
  auto next = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    std::this_thread::sleep_until(next);
    next += kEvery;
    const deck::midi::Bytes message{0xB0, static_cast<std::uint8_t>(i % 7), static_cast<std::uint8_t>(i % 128)};
    const auto arrived = Clock::now();
    system->deliver(0, message);
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - arrived).count());
  }
  done.store(true);
  render.join();
  if (page.joinable()) page.join();
  state.release();

  std::sort(latencies.begin(), latencies.end());
  return {latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100], latencies.back()};
}

}  // namespace

int main() {
  for (bool with_page : {false, true}) {
    const Figures f = run(with_page);
    std::printf("%-40s median %7.1f us   p99 %7.1f us   max %8.1f us\n",
                with_page ? "controller + page messages (60/s)" : "controller alone", f.median_us, f.p99_us,
                f.max_us);
  }
  return 0;
}
