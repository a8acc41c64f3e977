// The MIDI commands through the dispatcher, on an in-process MIDI system:
// port ids, inputs whose messages drive the decks and reach the page in
// batches, mappings, outputs, page loads, and the faults of each.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "deck/midi/midi.h"
#include "deck_rig.h"
#include "shell/dispatcher.h"
#include "support/alloc_guard.h"
#include "support/midi_backend.h"
#include "support/test_app.h"
#include "support/threads.h"
#include "support/wait.h"

namespace lorvane::deck::midi {
namespace {

using namespace std::chrono_literals;

struct Shell {
  test::TestApp t;
  deck_test::Rig rig;
  std::shared_ptr<testing::MidiSystem> system = std::make_shared<testing::MidiSystem>();
  std::shared_ptr<MidiState> midi = std::make_shared<MidiState>(system);

  Shell() {
    t.app->manage(std::shared_ptr<deck::commands::AudioState>(rig.engine, &rig.state));
    t.app->manage(midi);
    system->set_inputs({"Pads", "Mixer"});
    system->set_outputs({"Pads", "Lights"});
  }

  core::Answer call(const std::string& name, Json args = Json::object()) {
    std::promise<core::Answer> answer;
    auto future = answer.get_future();
    shell::dispatch(t.app, name, std::move(args), t.frontend->generation(),
                    [&answer](core::Answer a) { answer.set_value(std::move(a)); });
    if (future.wait_for(20s) != std::future_status::ready) return core::Answer::fail("no answer");
    return future.get();
  }

  // midi_listen on `id`, forwarding on channel `channel`.
  core::Answer listen(const std::string& id, std::uint64_t channel = 1) {
    return call("midi_listen", {{"id", id}, {"onMessage", {{core::kChannelKey, channel}}}});
  }

  // Every message forwarded on `channel` so far, batches joined.
  std::vector<Json> forwarded(std::uint64_t channel = 1) const {
    std::vector<Json> out;
    for (const auto& [id, batch] : t.frontend->channel_values()) {
      if (id != channel) continue;
      for (const auto& m : batch) out.push_back(m);
    }
    return out;
  }
};

testing::MidiSystem::Faults faults(std::optional<std::string> client, std::optional<std::string> connect,
                                   bool reject_sends) {
  testing::MidiSystem::Faults f;
  f.client_error = std::move(client);
  f.connect_error = std::move(connect);
  f.reject_sends = reject_sends;
  return f;
}

Json mapping(const std::string& id) {
  return {{"id", id},
          {"bindings", Json::array({{{"s", 176}, {"n", 7}, {"key", "volume:0"}},
                                    {{"s", 176}, {"n", 8}, {"key", "master"}},
                                    {{"s", 176}, {"n", 6}, {"l", 38}, {"key", "crossfader"}}})},
          {"jogTicks", 0}};
}

TEST(MidiPorts, IdsCountPortsOfTheSameNameInTheSystemsOrder) {
  Shell s;
  s.system->set_inputs({"Pad", std::nullopt, "Mixer", "Pad"});
  s.system->set_outputs({"Pad", "Pad"});
  auto ports = s.call("midi_ports");
  ASSERT_TRUE(ports.is_ok()) << ports.error();
  EXPECT_EQ(ports.value().dump(),
            R"({"inputs":[{"id":"Pad#1","name":"Pad"},{"id":"Mixer#1","name":"Mixer"},{"id":"Pad#2","name":"Pad"}],)"
            R"("outputs":[{"id":"Pad#1","name":"Pad"},{"id":"Pad#2","name":"Pad"}]})");
  s.system->set_inputs({});
  s.system->set_outputs({});
  EXPECT_EQ(s.call("midi_ports").value().dump(), R"({"inputs":[],"outputs":[]})");
  // No MIDI system: its own text, from every command that needs a client.
  s.system->set_faults(faults("no sequencer here", std::nullopt, false));
  EXPECT_EQ(s.call("midi_ports").error(), "MIDI is not available: no sequencer here");
  EXPECT_EQ(s.listen("Pad#1").error(), "MIDI is not available: no sequencer here");
  EXPECT_EQ(s.call("midi_send", {{"id", "Pad#1"}, {"bytes", {144, 1, 1}}}).error(),
            "MIDI is not available: no sequencer here");
}

// A name that is not valid UTF-8 is repaired as a file name or a tag would
// be, so that the id the page reads back from its JSON opens the port.
TEST(MidiPorts, NamesThatAreNotUtf8StillOpen) {
  Shell s;
  s.system->set_inputs({std::string("Pad \xFF\xC3"), "Pad \xC3\xA9", "Pad \xE2\x82"});
  auto ports = s.call("midi_ports");
  ASSERT_TRUE(ports.is_ok()) << ports.error();
  // As the page sees it: through JSON text whose bad bytes would be replaced.
  const Json seen = Json::parse(ports.value().dump(-1, ' ', false, Json::error_handler_t::replace));
  EXPECT_EQ(seen["inputs"][0], (Json{{"id", "Pad \uFFFD\uFFFD#1"}, {"name", "Pad \uFFFD\uFFFD"}}));
  EXPECT_EQ(seen["inputs"][1]["id"], "Pad \u00E9#1");
  // A character cut short is one U+FFFD, as in a file name.
  EXPECT_EQ(seen["inputs"][2], (Json{{"id", "Pad \uFFFD#1"}, {"name", "Pad \uFFFD"}}));
  EXPECT_TRUE(s.listen(seen["inputs"][0]["id"].get<std::string>()).is_ok());
  EXPECT_EQ(s.system->deliver(0, {144, 1, 1}), 1u);
}

TEST(MidiInput, MessagesDriveTheDecksAndReachThePageNumbered) {
  Shell s;
  ASSERT_TRUE(s.call("midi_route", mapping("Mixer#1")).is_ok());
  ASSERT_TRUE(s.listen("Mixer#1").is_ok());
  // The count belongs to the MIDI state: a new one starts from nothing.
  const std::uint64_t before = s.midi->messages.load();
  EXPECT_EQ(before, 0u);
  EXPECT_EQ(s.system->deliver(1, {176, 7, 127}), 1u);  // channel fader of deck 0 up
  EXPECT_EQ(s.system->deliver(1, {0xF8}), 1u);          // clock: forwarded only
  EXPECT_EQ(s.system->deliver(1, {0xF0, 1, 2, 0xF7}), 1u);
  EXPECT_EQ(s.system->deliver(1, {128, 7, 0}), 1u);     // note-off: no binding
  s.rig.apply();
  EXPECT_EQ(s.rig.channel(0).fader.target, 1.0f);
  {
    auto desk = s.rig.state.desk->lock();
    EXPECT_EQ(desk->strip_stamp(0, deck::desk::StripControl::Fader), before + 1);
  }
  ASSERT_TRUE(test::wait_for(5s, [&] { return s.forwarded().size() == 4; }));
  const auto got = s.forwarded();
  EXPECT_EQ(got[0], Json::array({before + 1, {176, 7, 127}}));
  EXPECT_EQ(got[1], Json::array({before + 2, {0xF8}}));
  EXPECT_EQ(got[2], Json::array({before + 3, {0xF0, 1, 2, 0xF7}}));
  EXPECT_EQ(got[3], Json::array({before + 4, {128, 7, 0}}));

  // The page's fader message made before it saw the controller's is dropped
  // for that control.
  auto sent = s.call("audio_send_many",
                     {{"messages", Json::array({{{"type", "mix"}, {"deck", 0}, {"trim", 1}, {"highDb", 0},
                                                 {"midDb", 0}, {"lowDb", 0}, {"lowpass", 20000}, {"highpass", 10},
                                                 {"channel", 0.2}}})},
                      {"seen", {before}}});
  ASSERT_TRUE(sent.is_ok()) << sent.error();
  s.rig.apply();
  EXPECT_EQ(s.rig.channel(0).fader.target, 1.0f);
}

// Bytes with the top bit set in data positions move no control past its
// end: the trim stops at +12 dB, the fader at 1.
TEST(MidiInput, OutOfRangeDataBytesStayWithinTheControls) {
  Shell s;
  Json m = mapping("Mixer#1");
  m["bindings"].push_back({{"s", 176}, {"n", 9}, {"key", "gain:0"}});
  m["bindings"].push_back({{"s", 176}, {"n", 10}, {"l", 42}, {"key", "volume:1"}});
  ASSERT_TRUE(s.call("midi_route", m).is_ok());
  ASSERT_TRUE(s.listen("Mixer#1").is_ok());
  for (Bytes b : std::vector<Bytes>{{176, 9, 0xFF}, {176, 7, 0xFF}, {176, 10, 0xFF}, {176, 42, 0xFF}}) {
    s.system->deliver(1, b);
  }
  s.rig.apply();
  EXPECT_NEAR(s.rig.channel(0).trim.target, 3.98107f, 1e-4);
  EXPECT_EQ(s.rig.channel(0).fader.target, 1.0f);
  EXPECT_EQ(s.rig.channel(1).fader.target, 1.0f);
}

TEST(MidiInput, RoutingWhileOpenTakesEffectAtTheNextMessageAndForgetsHeldBytes) {
  Shell s;
  ASSERT_TRUE(s.listen("Mixer#1").is_ok());
  s.system->deliver(1, {176, 8, 127});  // no mapping yet
  s.rig.apply();
  EXPECT_EQ(s.rig.state.desk->lock()->master_stamp, 0u);
  ASSERT_TRUE(s.call("midi_route", mapping("Mixer#1")).is_ok());
  s.system->deliver(1, {176, 8, 127});
  EXPECT_NE(s.rig.state.desk->lock()->master_stamp, 0u);
  // A high byte held, then a new mapping: the low byte starts from 0 again.
  s.system->deliver(1, {176, 6, 127});
  EXPECT_EQ(s.midi->routes("Mixer#1")->lock()->held.size(), 1u);
  ASSERT_TRUE(s.call("midi_route", mapping("Mixer#1")).is_ok());
  EXPECT_TRUE(s.midi->routes("Mixer#1")->lock()->held.empty());
  // A refused pad block changes nothing.
  Json bad = mapping("Mixer#1");
  bad["bindings"] = Json::array();
  bad["pads"] = {{"status", {144, 145, 146}}, {"cues", 16}};
  EXPECT_TRUE(s.call("midi_route", bad).error().starts_with("invalid argument `pads`"));
  EXPECT_EQ(s.midi->routes("Mixer#1")->lock()->routes.size(), 4u);
}

TEST(MidiInput, ListenStopAndPageLoads) {
  Shell s;
  EXPECT_EQ(s.listen("Mixer#2").error(), kInputGone);
  EXPECT_TRUE(s.midi->inputs.lock()->empty());

  ASSERT_TRUE(s.listen("Mixer#1", 1).is_ok());
  auto mapping_object = s.midi->routes("Mixer#1");
  auto first = s.midi->inputs.lock()->at("Mixer#1").outbox;
  ASSERT_TRUE(s.listen("Mixer#1", 2).is_ok());  // replaces the first
  EXPECT_EQ(s.system->open_inputs(), 1u);
  EXPECT_EQ(s.system->deliver(1, {144, 1, 1}), 1u);
  ASSERT_TRUE(test::wait_for(5s, [&] { return s.forwarded(2).size() == 1; }));
  // The first input's forwarding thread has ended, after its last batch.
  ASSERT_TRUE(test::wait_for(5s, [&] {
    std::lock_guard lock(first->mutex);
    return first->ended;
  }));
  EXPECT_TRUE(s.forwarded(1).empty());
  EXPECT_EQ(s.midi->routes("Mixer#1"), mapping_object);  // the same mapping both times

  // Stopping closes the input, keeps the mapping; stopping again is no error.
  EXPECT_TRUE(s.call("midi_stop", {{"id", "Mixer#1"}}).is_ok());
  EXPECT_EQ(s.system->open_inputs(), 0u);
  EXPECT_EQ(s.system->deliver(1, {144, 1, 1}), 0u);
  EXPECT_TRUE(s.call("midi_stop", {{"id", "Mixer#1"}}).is_ok());
  EXPECT_EQ(s.midi->routes("Mixer#1"), mapping_object);

  // A page load closes the inputs and forgets the mappings; an output
  // opened before it is used again without listing the ports.
  ASSERT_TRUE(s.listen("Pads#1").is_ok());
  ASSERT_TRUE(s.call("midi_send", {{"id", "Lights#1"}, {"bytes", {144, 1, 1}}}).is_ok());
  const int clients = s.system->clients_made();
  s.midi->release();
  EXPECT_EQ(s.system->open_inputs(), 0u);
  EXPECT_TRUE(s.midi->inputs.lock()->empty());
  EXPECT_TRUE(s.midi->mappings.lock()->empty());
  EXPECT_EQ(s.call("midi_ports").value()["inputs"][0]["id"], "Pads#1");
  ASSERT_TRUE(s.call("midi_send", {{"id", "Lights#1"}, {"bytes", {144, 1, 0}}}).is_ok());
  EXPECT_EQ(s.system->clients_made(), clients + 2);  // only the listing's two clients
  EXPECT_EQ(s.system->sent(1).size(), 2u);
}

// A MIDI system slow to make clients: each command leaves the calling
// (page's) thread at once and answers later, in the order they were given;
// a page load's release is done in that order too.
TEST(MidiInput, CommandsNeverWaitForTheSystemOnTheCallingThread) {
  Shell s;
  auto slow = faults(std::nullopt, std::nullopt, false);
  slow.client_delay = 300ms;
  s.system->set_faults(slow);
  std::mutex mutex;
  std::vector<std::pair<std::string, core::Answer>> answers;
  auto start = [&](const std::string& name, Json args) {
    const auto before = std::chrono::steady_clock::now();
    auto inside = std::make_shared<std::atomic<bool>>(true);
    shell::dispatch(s.t.app, name, std::move(args), s.t.frontend->generation(), [&, inside, name](core::Answer a) {
      std::lock_guard lock(mutex);
      EXPECT_FALSE(inside->load()) << name << " answered on the calling thread";
      answers.emplace_back(name, std::move(a));
    });
    inside->store(false);
    // Held by the system, the call would take its whole delay.
    EXPECT_LT(std::chrono::steady_clock::now() - before, slow.client_delay) << name;
  };
  start("midi_ports", Json::object());
  start("midi_listen", {{"id", "Pads#1"}, {"onMessage", {{core::kChannelKey, std::uint64_t{1}}}}});
  start("midi_send", {{"id", "Lights#1"}, {"bytes", {144, 1, 1}}});
  start("midi_stop", {{"id", "Pads#1"}});
  start("midi_route", mapping("Pads#1"));
  s.midi->queue_release();
  start("midi_route", mapping("Mixer#1"));
  start("midi_listen", {{"id", "Mixer#1"}, {"onMessage", {{core::kChannelKey, std::uint64_t{2}}}}});
  ASSERT_TRUE(test::wait_for(10s, [&] {
    std::lock_guard lock(mutex);
    return answers.size() == 7;
  }));
  std::lock_guard lock(mutex);
  std::vector<std::string> order;
  for (const auto& [name, answer] : answers) {
    EXPECT_TRUE(answer.is_ok()) << name << ": " << answer.error();
    order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"midi_ports", "midi_listen", "midi_send", "midi_stop", "midi_route",
                                             "midi_route", "midi_listen"}));
  EXPECT_EQ(s.system->open_inputs(), 1u);
  // The release forgot the mapping given before it, not the one after it.
  {
    auto mappings = s.midi->mappings.lock();
    ASSERT_EQ(mappings->size(), 1u);
    ASSERT_TRUE(mappings->contains("Mixer#1"));
    EXPECT_NE(mappings->at("Mixer#1")->lock()->find(176, 7), nullptr);
  }
  EXPECT_EQ(s.system->sent(1).size(), 1u);
}

TEST(MidiInput, FailuresRecordNothing) {
  Shell s;
  s.system->set_faults(faults(std::nullopt, "port busy", false));
  EXPECT_EQ(s.listen("Pads#1").error(), "port busy");
  EXPECT_TRUE(s.midi->inputs.lock()->empty());
  s.system->set_faults({});
  s.rig.state.engine->poison();
  EXPECT_EQ(s.listen("Pads#1").error(), kPoisonedLock);
  EXPECT_EQ(s.system->open_inputs(), 0u);
  EXPECT_TRUE(s.midi->inputs.lock()->empty());
}

TEST(MidiInput, PoisonedLocksInTheCallbackStillForward) {
  Shell s;
  for (const char* id : {"Mixer#1", "Pads#1"}) ASSERT_TRUE(s.call("midi_route", mapping(id)).is_ok());
  ASSERT_TRUE(s.listen("Mixer#1", 1).is_ok());
  ASSERT_TRUE(s.listen("Pads#1", 2).is_ok());
  // A poisoned mapping maps nothing, though the desk would take it.
  s.midi->routes("Mixer#1")->poison();
  s.system->deliver(1, {176, 7, 127});
  s.rig.apply();
  EXPECT_NE(s.rig.channel(0).fader.target, 1.0f);
  // A poisoned desk takes nothing from a mapping that works.
  s.rig.state.desk->poison();
  s.system->deliver(0, {176, 7, 127});
  s.rig.apply();
  EXPECT_NE(s.rig.channel(0).fader.target, 1.0f);
  ASSERT_TRUE(test::wait_for(5s, [&] { return s.forwarded(1).size() == 1 && s.forwarded(2).size() == 1; }));
}

// What an input delivers is cut into messages: a system exclusive message
// left open ends at the next status byte that is not real-time, real-time
// bytes inside one come out at once, and one longer than the page is sent
// is dropped whole.
TEST(MidiInput, SystemExclusiveMessagesEndAtTheNextStatusByte) {
  Bytes long_sysex(kLongestMessage + 1, 0x11);
  long_sysex.front() = 0xF0;
  long_sysex.back() = 0xF7;
  Bytes open_sysex = long_sysex;
  open_sysex.back() = 0x11;
  Bytes longest(kLongestMessage, 0x22);
  longest.front() = 0xF0;
  longest.back() = 0xF7;
  struct Case {
    const char* what;
    std::vector<Bytes> delivered;
    std::vector<Bytes> forwarded;
  };
  const std::vector<Case> cases = {
      {"left open, then fader moves",
       {{0xF0, 1, 2, 3}, {176, 7, 100}, {176, 7, 127}},
       {{0xF0, 1, 2, 3}, {176, 7, 100}, {176, 7, 127}}},
      {"in pieces with a clock inside", {{0xF0, 1}, {2, 0xF8, 3}, {4, 0xF7}}, {{0xF8}, {0xF0, 1, 2, 3, 4, 0xF7}}},
      {"glued to the message that ended it", {{0xF0, 1, 2, 176, 7, 127}}, {{0xF0, 1, 2}, {176, 7, 127}}},
      {"a new one ends the open one", {{0xF0, 1}, {0xF0, 2, 0xF7}}, {{0xF0, 1}, {0xF0, 2, 0xF7}}},
      {"too long, in two pieces",
       {Bytes(long_sysex.begin(), long_sysex.begin() + 10), Bytes(long_sysex.begin() + 10, long_sysex.end()),
        {144, 1, 1}},
       {{144, 1, 1}}},
      {"too long and left open", {open_sysex, {144, 1, 1}}, {{144, 1, 1}}},
      {"the longest kept", {longest}, {longest}},
  };
  for (const auto& c : cases) {
    Shell s;
    ASSERT_TRUE(s.call("midi_route", mapping("Mixer#1")).is_ok());
    ASSERT_TRUE(s.listen("Mixer#1").is_ok());
    for (const auto& d : c.delivered) s.system->deliver(1, d);
    // Stopping sends what had arrived and joins the forwarding thread.
    s.midi->stop();
    std::vector<Bytes> got;
    for (const auto& m : s.forwarded()) got.push_back(m[1].get<Bytes>());
    EXPECT_EQ(got, c.forwarded) << c.what;
    EXPECT_EQ(s.midi->messages.load(), c.forwarded.size()) << c.what;
  }
  // The fader moves after the open message were mapped at once.
  Shell s;
  ASSERT_TRUE(s.call("midi_route", mapping("Mixer#1")).is_ok());
  ASSERT_TRUE(s.listen("Mixer#1").is_ok());
  s.system->deliver(1, {0xF0, 1, 2, 3});
  s.system->deliver(1, {176, 7, 127});
  s.rig.apply();
  EXPECT_EQ(s.rig.channel(0).fader.target, 1.0f);
}

// Memory running out on the MIDI thread loses what it was needed for, never
// the process, and the input goes on.
TEST(MidiInput, NoMemoryOnTheMidiThreadLosesOnlyThatMessage) {
  if (!testing::allocations_can_fail()) GTEST_SKIP() << "a sanitizer owns the allocator";
  Shell s;
  ASSERT_TRUE(s.call("midi_route", mapping("Mixer#1")).is_ok());
  ASSERT_TRUE(s.listen("Mixer#1").is_ok());
  Bytes sysex(4000, 0x11);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  Bytes long_message(4000, 0x11);
  long_message.front() = 0xE0;
  {
    testing::FailingAllocations failing(1024);
    EXPECT_NO_THROW(s.system->deliver(1, sysex));
    EXPECT_NO_THROW(s.system->deliver(1, long_message));
  }
  s.system->deliver(1, {176, 7, 127});
  s.rig.apply();
  EXPECT_EQ(s.rig.channel(0).fader.target, 1.0f);
  s.midi->stop();  // sends what had arrived and joins the forwarding thread
  ASSERT_EQ(s.forwarded().size(), 1u);
  EXPECT_EQ(s.forwarded()[0][1], Json::array({176, 7, 127}));
}

// Two inputs delivering at once never share a number and leave none out.
TEST(MidiInput, NumbersAreUniqueAcrossInputs) {
  Shell s;
  ASSERT_TRUE(s.listen("Pads#1", 1).is_ok());
  ASSERT_TRUE(s.listen("Mixer#1", 2).is_ok());
  constexpr int kEach = 500;
  const std::uint64_t before = s.midi->messages.load();
  std::thread a([&] {
    for (int i = 0; i < kEach; ++i) s.system->deliver(0, {144, 1, 1});
  });
  std::thread b([&] {
    for (int i = 0; i < kEach; ++i) s.system->deliver(1, {144, 2, 1});
  });
  a.join();
  b.join();
  ASSERT_TRUE(test::wait_for(5s, [&] { return s.forwarded(1).size() + s.forwarded(2).size() == 2 * kEach; }));
  std::set<std::uint64_t> numbers;
  for (int channel : {1, 2}) {
    std::uint64_t last = 0;
    for (const auto& m : s.forwarded(channel)) {
      const auto n = m[0].get<std::uint64_t>();
      EXPECT_GT(n, last);  // in arrival order on each input
      last = n;
      numbers.insert(n);
    }
  }
  EXPECT_EQ(numbers.size(), 2u * kEach);
  EXPECT_EQ(*numbers.begin(), before + 1);
  EXPECT_EQ(*numbers.rbegin(), before + 2 * kEach);
}

// Once the page that listened is gone, its forwarding thread ends; messages
// that keep arriving on the still open input are mapped but no longer kept.
TEST(MidiInput, MessagesAfterTheForwardingThreadEndedDoNotPileUp) {
  Shell s;
  ASSERT_TRUE(s.call("midi_route", mapping("Mixer#1")).is_ok());
  ASSERT_TRUE(s.listen("Mixer#1").is_ok());
  auto outbox = s.midi->inputs.lock()->at("Mixer#1").outbox;
  s.t.frontend->page.store(2);  // the channel's page load is gone
  s.system->deliver(1, {144, 1, 1});
  ASSERT_TRUE(test::wait_for(5s, [&] {
    std::lock_guard lock(outbox->mutex);
    return outbox->ended;
  }));
  for (int i = 0; i < 10000; ++i) s.system->deliver(1, {176, 8, static_cast<std::uint8_t>(i % 128)});
  {
    std::lock_guard lock(outbox->mutex);
    EXPECT_TRUE(outbox->messages.empty());
  }
  // The input stays open and keeps being mapped.
  EXPECT_EQ(s.rig.state.desk->lock()->master_stamp, s.midi->messages.load());
}

// The forwarding threads belong to the MIDI state. Once it stops (at quit)
// none is left, every input is closed and nothing more reaches the page; a
// state that goes without a stop ends its threads as well.
TEST(MidiInput, NoForwardingThreadOutlivesTheStateOrItsStop) {
  const char* kName = "lorvane-midi-in";
  {
    Shell s;
    ASSERT_TRUE(s.listen("Mixer#1", 1).is_ok());
    ASSERT_TRUE(s.listen("Pads#1", 2).is_ok());
    ASSERT_TRUE(s.listen("Pads#1", 3).is_ok());  // replaces the second; its thread ends on its own
    EXPECT_EQ(s.system->deliver(1, {144, 1, 1}), 1u);
    ASSERT_TRUE(test::wait_for(5s, [&] { return s.forwarded(1).size() == 1; }));
    s.midi->stop();
    EXPECT_TRUE(test::no_threads_named(kName));
    EXPECT_EQ(s.midi->forwarding.size(), 0u);
    EXPECT_EQ(s.system->open_inputs(), 0u);
    // Every forwarding thread is joined: what reaches the page now is final.
    const auto sent = s.t.frontend->channel_values().size();
    EXPECT_EQ(s.system->deliver(1, {144, 1, 1}), 0u);
    EXPECT_EQ(s.t.frontend->channel_values().size(), sent);
  }
  {
    test::TestApp t;
    deck_test::Rig rig;
    auto system = std::make_shared<testing::MidiSystem>();
    system->set_inputs({"Pads"});
    auto midi = std::make_unique<MidiState>(system);
    ASSERT_TRUE(midi_listen(*midi, rig.state, "Pads#1", core::Channel(t.app, t.frontend->page.load(), 1)));
    ASSERT_TRUE(test::wait_for(5s, [&] { return test::threads_named(kName) == 1; }));
    midi.reset();
    EXPECT_TRUE(test::no_threads_named(kName));
  }
}

// At quit the command under way finishes; the commands waiting behind it,
// and those sent afterwards, are answered that MIDI has stopped. The command
// thread is held while quitting begins.
TEST(MidiInput, CommandsWaitingOrSentAtQuitAnswerThatMidiHasStopped) {
  Shell s;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> held{false};
  // The listing of the ports holds the command thread in the system.
  auto faults = testing::MidiSystem::Faults{};
  faults.before_client = [&held, opened] {
    held = true;
    opened.wait();
  };
  s.system->set_faults(faults);
  s.midi->list_ports(Reply<lorvane::Result<Ports>>([](lorvane::Result<Ports>) {}));
  ASSERT_TRUE(test::wait_for(10s, [&] { return held.load(); }));

  std::mutex mutex;
  std::vector<std::pair<std::string, core::Answer>> answers;
  auto start = [&](const std::string& name, Json args) {
    shell::dispatch(s.t.app, name, std::move(args), s.t.frontend->generation(), [&, name](core::Answer a) {
      std::lock_guard lock(mutex);
      answers.emplace_back(name, std::move(a));
    });
  };
  start("midi_send", {{"id", "Lights#1"}, {"bytes", {144, 1, 1}}});
  start("midi_listen", {{"id", "Pads#1"}, {"onMessage", {{core::kChannelKey, std::uint64_t{1}}}}});
  std::thread quitting([&] { s.midi->stop(); });
  // Quitting has begun once a job posted is dropped at once.
  ASSERT_TRUE(test::wait_for(10s, [&] {
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    s.midi->list_ports(Reply<lorvane::Result<Ports>>(
        [dropped](lorvane::Result<Ports> ports) { *dropped = !ports && ports.error() == kStopped; }));
    return dropped->load();
  }));
  gate.set_value();
  quitting.join();
  s.system->set_faults({});
  start("midi_ports", Json::object());
  start("midi_stop", {{"id", "Pads#1"}});
  ASSERT_TRUE(test::wait_for(10s, [&] {
    std::lock_guard lock(mutex);
    return answers.size() == 4;
  }));
  std::lock_guard lock(mutex);
  std::vector<std::string> order;
  for (const auto& [name, answer] : answers) {
    order.push_back(name);
    EXPECT_EQ(answer.is_ok() ? "ok" : answer.error(), "MIDI has stopped") << name;
  }
  // The two that waited, in either order, then the two sent afterwards.
  std::sort(order.begin(), order.begin() + 2);
  EXPECT_EQ(order, (std::vector<std::string>{"midi_listen", "midi_send", "midi_ports", "midi_stop"}));
  EXPECT_EQ(s.system->open_inputs(), 0u);
  EXPECT_TRUE(s.system->sent(1).empty());
}

// A controller unplugged while open and plugged in again: its input loses
// its connection, not its place, and is connected again on the same channel
// with the same mapping; its output is closed and opened again. The system
// tells of both without a send failing first.
TEST(MidiPortsThatComeBack, InputsAndOutputsAreOpenedAgain) {
  Shell s;
  ASSERT_TRUE(s.call("midi_route", mapping("Mixer#1")).is_ok());
  ASSERT_TRUE(s.listen("Mixer#1").is_ok());
  ASSERT_TRUE(s.listen("Pads#1", 2).is_ok());
  ASSERT_TRUE(s.call("midi_send", {{"id", "Lights#1"}, {"bytes", {144, 1, 1}}}).is_ok());
  ASSERT_TRUE(test::wait_for(5s, [&] { return s.system->watches() == 1; }));
  auto connected = [&](const std::string& id) {
    auto in = s.midi->inputs.lock();
    return in->contains(id) && in->at(id).connection != nullptr;
  };
  auto output_open = [&] { return s.midi->outputs.lock()->contains("Lights#1"); };

  s.system->set_inputs({"Pads"});
  s.system->set_outputs({"Pads"});
  ASSERT_TRUE(test::wait_for(5s, [&] { return !connected("Mixer#1") && !output_open(); }));
  EXPECT_TRUE(connected("Pads#1"));
  EXPECT_EQ(s.call("midi_ports").value().dump(),
            R"({"inputs":[{"id":"Pads#1","name":"Pads"}],"outputs":[{"id":"Pads#1","name":"Pads"}]})");
  EXPECT_EQ(s.call("midi_send", {{"id", "Lights#1"}, {"bytes", {144, 1, 2}}}).error(), kOutputGone);
  ASSERT_TRUE(s.call("midi_stop", {{"id", "Pads#1"}}).is_ok());  // stopped while its port is there: stays stopped

  s.system->set_inputs({"Pads", "Mixer"});
  s.system->set_outputs({"Pads", "Lights"});
  ASSERT_TRUE(test::wait_for(5s, [&] { return connected("Mixer#1") && output_open(); }));
  EXPECT_EQ(s.system->open_inputs(), 1u);
  EXPECT_EQ(s.system->deliver(1, {176, 7, 127}), 1u);
  s.rig.apply();
  EXPECT_EQ(s.rig.channel(0).fader.target, 1.0f);  // the mapping came along
  ASSERT_TRUE(test::wait_for(5s, [&] { return s.forwarded(1).size() == 1; }));
  ASSERT_TRUE(s.call("midi_send", {{"id", "Lights#1"}, {"bytes", {144, 1, 3}}}).is_ok());
  EXPECT_EQ(s.system->open_outputs(), 1u);
  EXPECT_EQ(s.system->sent(1), (std::vector<Bytes>{{144, 1, 1}, {144, 1, 3}}));

  // A page load while a port is gone: nothing comes back for the old page.
  // An input of the new page, gone and back with it, shows when the watch
  // has followed the return: the inputs are connected again in the order of
  // their ids, the old one before it.
  s.system->set_inputs({"Pads"});
  ASSERT_TRUE(test::wait_for(5s, [&] { return !connected("Mixer#1"); }));
  s.midi->release();
  ASSERT_TRUE(s.listen("Pads#1", 3).is_ok());
  s.system->set_inputs({});
  ASSERT_TRUE(test::wait_for(5s, [&] { return !connected("Pads#1"); }));
  s.system->set_inputs({"Pads", "Mixer"});
  ASSERT_TRUE(test::wait_for(5s, [&] { return connected("Pads#1"); }));
  EXPECT_EQ(s.system->open_inputs(), 1u);
  EXPECT_FALSE(s.midi->inputs.lock()->contains("Mixer#1"));
}

// A system that will not be watched now is asked again; the inputs work
// meanwhile.
TEST(MidiPortsThatComeBack, ARefusedWatchIsTriedAgain) {
  Shell s;
  testing::MidiSystem::Faults refused;
  refused.watch_error = "not now";
  s.system->set_faults(refused);
  ASSERT_TRUE(s.listen("Mixer#1").is_ok());
  EXPECT_EQ(s.system->deliver(1, {144, 1, 1}), 1u);
  // Refused, then asked again.
  ASSERT_TRUE(test::wait_for(10s, [&] { return s.system->watches_asked() >= 2; }));
  EXPECT_EQ(s.system->watches(), 0u);
  s.system->set_faults({});
  ASSERT_TRUE(test::wait_for(5s, [&] { return s.system->watches() == 1; }));
  s.system->set_inputs({"Pads"});
  ASSERT_TRUE(test::wait_for(5s, [&] { return s.midi->inputs.lock()->at("Mixer#1").connection == nullptr; }));
}

// ---------------------------------------------------------------------------
// Output

TEST(MidiOutput, OpensOnceSendsAndReopensAfterARejectedSend) {
  Shell s;
  EXPECT_EQ(s.call("midi_send", {{"id", "Lights#2"}, {"bytes", {144, 1, 1}}}).error(), kOutputGone);
  EXPECT_TRUE(s.midi->outputs.lock()->empty());

  ASSERT_TRUE(s.call("midi_send", {{"id", "Lights#1"}, {"bytes", {144, 1, 127}}}).is_ok());
  const int clients = s.system->clients_made();
  ASSERT_TRUE(s.call("midi_send", {{"id", "Lights#1"}, {"bytes", Json::array()}}).is_ok());
  EXPECT_EQ(s.system->clients_made(), clients);  // reused, not listed again
  EXPECT_EQ(s.system->sent(1), (std::vector<Bytes>{{144, 1, 127}, {}}));

  // The system rejects a send: the command still succeeds, the output is
  // closed and the next send opens it anew.
  s.system->set_faults(faults(std::nullopt, std::nullopt, true));
  EXPECT_TRUE(s.call("midi_send", {{"id", "Lights#1"}, {"bytes", {144, 1, 0}}}).is_ok());
  EXPECT_EQ(s.system->open_outputs(), 0u);
  s.system->set_faults({});
  ASSERT_TRUE(s.call("midi_send", {{"id", "Lights#1"}, {"bytes", {144, 1, 0}}}).is_ok());
  EXPECT_EQ(s.system->clients_made(), clients + 1);
  EXPECT_EQ(s.system->open_outputs(), 1u);

  // Refused arguments and a refused connection.
  EXPECT_TRUE(s.call("midi_send", {{"id", "Pads#1"}, {"bytes", {256}}}).error().starts_with("invalid argument"));
  s.system->set_faults(faults(std::nullopt, "port busy", false));
  EXPECT_EQ(s.call("midi_send", {{"id", "Pads#1"}, {"bytes", {1}}}).error(), "port busy");
  s.midi->outputs.poison();
  EXPECT_EQ(s.call("midi_send", {{"id", "Lights#1"}, {"bytes", {1}}}).error(), kPoisonedLock);
}

}  // namespace
}  // namespace lorvane::deck::midi
