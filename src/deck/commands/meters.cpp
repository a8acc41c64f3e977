#include "deck/commands/meters.h"

#include <pthread.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "audio/mixer/meters.h"
#include "core/page_thread.h"

namespace lorvane::deck::commands {

namespace {

constexpr auto kTick = std::chrono::milliseconds(33);
// Ticks of unchanged reports (about a second) before the thread sleeps until
// the render thread sees a change.
constexpr int kQuietTicks = 30;

Report read(audio::mixer::Meters& meters) {
  Report r;
  for (std::size_t d = 0; d < 2; ++d) {
    auto& m = meters.decks[d];
    r.decks[d].position = m.position_now();
    r.decks[d].seq = m.seq.load(std::memory_order_relaxed);
    r.decks[d].ended_seq = m.ended_seq.load(std::memory_order_relaxed);
    r.decks[d].peak = meters.take_peak(d);
    r.decks[d].pre_peak = meters.take_pre_peak(d);
  }
  r.master_peak = meters.take_master_peak();
  return r;
}

// Whether the meters say anything other than `r` now, read without taking
// their peaks.
bool differs(const audio::mixer::Meters& meters, const Report& r) {
  if (meters.master_peak.load(std::memory_order_relaxed) > 0.0f) return true;
  for (std::size_t d = 0; d < 2; ++d) {
    const auto& m = meters.decks[d];
    if (m.position_now() != r.decks[d].position || m.seq.load(std::memory_order_relaxed) != r.decks[d].seq ||
        m.ended_seq.load(std::memory_order_relaxed) != r.decks[d].ended_seq ||
        m.peak.load(std::memory_order_relaxed) > 0.0f || m.pre_peak.load(std::memory_order_relaxed) > 0.0f) {
      return true;
    }
  }
  return false;
}

// Nothing moves and nothing sounds in `r`.
bool still(const Report& r) {
  if (r.master_peak != 0.0f) return false;
  for (const DeckReport& d : r.decks) {
    if (d.peak != 0.0f || d.pre_peak != 0.0f) return false;
  }
  return true;
}

void report_loop(const std::shared_ptr<std::atomic<std::uint64_t>>& epoch, std::uint64_t mine,
                 const std::shared_ptr<audio::mixer::Meters>& meters, const core::Channel& channel) {
  pthread_setname_np(pthread_self(), "lorvane-meters");
  // A failure ends the reports with a line in the log; the page subscribes
  // again when it loads.
  try {
    std::optional<Report> last;
    int quiet = 0;
    for (;;) {
      core::sleep_for(kTick);
      if (epoch->load() != mine) return;
      Report now = read(*meters);
      if (last && *last == now) {
        // A second of the same silent, standing meters: sleep until the
        // render thread publishes a change, or the reports end.
        if (++quiet < kQuietTicks || !still(now)) continue;
        quiet = 0;
        meters->note_parked();
        if (epoch->load() != mine || differs(*meters, now)) {
          meters->unpark();
          continue;
        }
        meters->wait_parked();
        continue;
      }
      quiet = 0;
      last = now;
      if (!channel.send(to_json(now))) return;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[audio] meter reports stopped: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[audio] meter reports stopped\n");
  }
}

}  // namespace

Json to_json(const Report& report) {
  Json decks = Json::array();
  for (const DeckReport& d : report.decks) {
    Json j = Json::object();
    j["position"] = d.position;
    j["seq"] = d.seq;
    j["ended_seq"] = d.ended_seq;
    j["peak"] = core::shortest(d.peak);
    j["pre_peak"] = core::shortest(d.pre_peak);
    decks.push_back(std::move(j));
  }
  Json j = Json::object();
  j["decks"] = std::move(decks);
  j["master_peak"] = core::shortest(report.master_peak);
  return j;
}

lorvane::Status audio_subscribe(AudioState& state, core::Channel on_report) {
  std::shared_ptr<audio::mixer::Meters> meters;
  {
    auto engine = state.engine->lock();
    if (engine.poisoned()) return Failure{kPoisonedLock};
    meters = (*engine)->meters();
  }
  const std::uint64_t mine = state.report_epoch->fetch_add(1) + 1;
  meters->wake_reader();  // an older thread sleeping on the meters sees its end
  const bool started = state.reports.start(
      [epoch = state.report_epoch, mine, meters = std::move(meters), channel = std::move(on_report)] {
        report_loop(epoch, mine, meters, channel);
      });
  if (!started) return Failure{kReportsStopped};
  return {};
}

}  // namespace lorvane::deck::commands
