// Meter reports from an engine without devices: the meters are only what
// the test writes into them, as the render thread would.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "deck/commands/meters.h"
#include "deck_rig.h"
#include "support/test_app.h"
#include "support/threads.h"
#include "support/wait.h"

namespace lorvane::deck::commands {
namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "lorvane-meters";

// Waits until the report thread sleeps on the meters until the writer
// changes them: after a second of still meters it sends nothing more, so
// every report it was to send is in.
bool asleep(const audio::mixer::Meters& meters) {
  return test::wait_for(90s, [&] { return test::thread_waits_on(kName, &meters.reader_parked); });
}

struct Subscriber {
  test::TestApp t;
  deck_test::Rig rig;

  core::Channel channel(std::uint64_t id) { return core::Channel(t.app, t.frontend->page.load(), id); }
  std::vector<Json> reports(std::uint64_t id) {
    std::vector<Json> out;
    for (const auto& [channel, value] : t.frontend->channel_values()) {
      if (channel == id) out.push_back(value);
    }
    return out;
  }
  ~Subscriber() { rig.state.report_epoch->fetch_add(1); }
};

TEST(MeterReports, FirstReportThenOnlyChanges) {
  Subscriber s;
  auto& meters = *s.rig.engine->meters();
  ASSERT_TRUE(audio_subscribe(s.rig.state, s.channel(1)));
  ASSERT_TRUE(asleep(meters));
  auto reports = s.reports(1);
  ASSERT_EQ(reports.size(), 1u) << "a silent, stopped mixer sends only the first report";
  EXPECT_EQ(reports[0].dump(),
            R"({"decks":[{"position":0.0,"seq":0,"ended_seq":0,"peak":0.0,"pre_peak":0.0},)"
            R"({"position":0.0,"seq":0,"ended_seq":0,"peak":0.0,"pre_peak":0.0}],"master_peak":0.0})");

  meters.decks[1].ended_seq.store(4);
  meters.decks[1].peak.store(0.1f);
  meters.master_peak.store(0.5f);
  meters.wake_reader_on_change();
  ASSERT_TRUE(test::wait_for(90s, [&] { return s.reports(1).size() >= 2; }));
  ASSERT_TRUE(asleep(meters));
  reports = s.reports(1);
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[1]["decks"][1]["ended_seq"], 4);
  EXPECT_EQ(reports[1]["decks"][1]["peak"].dump(), "0.1");
  EXPECT_EQ(reports[1]["master_peak"].dump(), "0.5");
  // The peaks were taken: the next tick reads 0 again, one more report.
  EXPECT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2]["decks"][1]["peak"].dump(), "0.0");
}

// Standing, silent meters: after a second of unchanged reports the thread
// sleeps instead of ticking 30 times a second; the writer's next change
// wakes it and is reported; a stop ends the sleeping thread.
TEST(MeterReports, StillMetersLetTheThreadSleepUntilTheWriterChangesThem) {
  Subscriber s;
  auto& meters = *s.rig.engine->meters();
  ASSERT_TRUE(audio_subscribe(s.rig.state, s.channel(1)));
  ASSERT_TRUE(test::wait_for(2000ms, [&] { return !s.reports(1).empty(); }));
  // Not ticking: blocked on the meters' word until the writer changes it.
  ASSERT_TRUE(asleep(meters)) << "the report thread never went to sleep on still meters";
  EXPECT_EQ(meters.reader_parked.load(), 1u);

  // What the render thread does after a block: publish, then wake.
  meters.decks[0].position.store(7.25);
  meters.decks[0].peak.store(0.25f);
  meters.wake_reader_on_change();
  ASSERT_TRUE(test::wait_for(2000ms, [&] {
    const auto r = s.reports(1);
    return r.size() >= 2 && r.back()["decks"][0]["position"] == 7.25;
  }));
  EXPECT_EQ(s.reports(1)[1]["decks"][0]["peak"].dump(), "0.25");

  // Asleep again, the thread still ends with the state's stop.
  ASSERT_TRUE(asleep(meters));
  s.rig.state.stop();
  EXPECT_TRUE(test::no_threads_named(kName));
}

// A newer subscription, a page load and a dropped channel each end the
// thread that sends on the older channel.
TEST(MeterReports, NewerSubscriptionReleaseAndClosedChannelEndTheReports) {
  Subscriber s;
  auto& meters = *s.rig.engine->meters();
  ASSERT_TRUE(audio_subscribe(s.rig.state, s.channel(1)));
  ASSERT_TRUE(test::wait_for(90s, [&] { return !s.reports(1).empty(); }));
  ASSERT_TRUE(audio_subscribe(s.rig.state, s.channel(2)));
  ASSERT_TRUE(test::wait_for(90s, [&] { return !s.reports(2).empty(); }));
  // The older thread has ended: nothing more can come on its channel.
  ASSERT_TRUE(test::wait_for(90s, [&] { return test::threads_named(kName) == 1; }));
  const auto first = s.reports(1).size();
  meters.decks[0].position.store(1.5);
  meters.wake_reader_on_change();
  ASSERT_TRUE(test::wait_for(90s, [&] { return s.reports(2).size() >= 2; }));
  EXPECT_EQ(s.reports(1).size(), first);
  ASSERT_FALSE(s.reports(2).empty());
  EXPECT_EQ(s.reports(2).back()["decks"][0]["position"], 1.5);

  release(s.rig.state);
  const auto second = s.reports(2).size();
  meters.decks[0].position.store(2.5);
  ASSERT_TRUE(test::wait_for(90s, [&] { return test::threads_named(kName) == 0; }));
  EXPECT_EQ(s.reports(2).size(), second);

  // The page went away: the send fails and the thread ends; a later page's
  // reports need a new subscription.
  ASSERT_TRUE(audio_subscribe(s.rig.state, s.channel(3)));
  ASSERT_TRUE(test::wait_for(90s, [&] { return !s.reports(3).empty(); }));
  s.t.frontend->page.store(2);
  meters.decks[0].position.store(3.5);
  meters.wake_reader_on_change();
  ASSERT_TRUE(test::wait_for(90s, [&] { return test::threads_named(kName) == 0; }));
  for (const auto& r : s.reports(3)) EXPECT_NE(r["decks"][0]["position"], 3.5);
}

// The report threads belong to the deck state. Once it stops (at quit) no
// report thread is left, nothing more is sent and no new subscription
// starts; a state that goes without a stop ends its threads as well.
TEST(MeterReports, NoReportThreadOutlivesTheStateOrItsStop) {
  {
    Subscriber s;
    ASSERT_TRUE(audio_subscribe(s.rig.state, s.channel(1)));
    ASSERT_TRUE(audio_subscribe(s.rig.state, s.channel(2)));  // the first one's thread ends on its own
    ASSERT_TRUE(test::wait_for(2000ms, [&] { return !s.reports(2).empty(); }));
    s.rig.state.stop();
    EXPECT_TRUE(test::no_threads_named(kName));
    EXPECT_EQ(s.rig.state.reports.size(), 0u);
    const auto sent = s.t.frontend->channel_values().size();
    s.rig.engine->meters()->decks[0].position.store(4.5);
    s.rig.engine->meters()->wake_reader_on_change();  // no thread is left to see it
    EXPECT_EQ(s.t.frontend->channel_values().size(), sent);
    auto again = audio_subscribe(s.rig.state, s.channel(3));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kReportsStopped);
  }
  {
    test::TestApp t;
    auto rig = std::make_unique<deck_test::Rig>();
    ASSERT_TRUE(audio_subscribe(rig->state, core::Channel(t.app, t.frontend->page.load(), 1)));
    ASSERT_TRUE(test::wait_for(2000ms, [&] { return test::threads_named(kName) == 1; }));
    rig.reset();
    EXPECT_TRUE(test::no_threads_named(kName));
  }
}

TEST(MeterReports, APoisonedEngineStartsNoReports) {
  Subscriber s;
  s.rig.state.engine->poison();
  auto answer = audio_subscribe(s.rig.state, s.channel(1));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kPoisonedLock);
  EXPECT_EQ(s.rig.state.report_epoch->load(), 0u);
}

}  // namespace
}  // namespace lorvane::deck::commands
