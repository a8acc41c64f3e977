// The RtMidi adapter for real: a JACK server on the dummy driver, started
// here, and a device of this test program (virtual ports made through the
// same library) that sends to our input and receives from our output.

#include <gtest/gtest.h>
#include <rtmidi/RtMidi.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include "deck/midi/midi.h"
#include "deck/midi/native.h"
#include "deck_rig.h"
#include "support/sound_servers.h"
#include "support/test_app.h"
#include "support/threads.h"
#include "support/wait.h"

namespace lorvane::deck::midi {
namespace {

using namespace std::chrono_literals;

// A MIDI device on the JACK server, as two clients: "midi-test-pads:pads"
// sends, "midi-test-lights:lights" receives.
// Made and dropped under JACK's client lock, as the program's own clients.
struct Device {
  std::unique_lock<std::mutex> making{jack_client_lock()};
  RtMidiOut out{RtMidi::UNIX_JACK, "midi-test-pads"};
  RtMidiIn in{RtMidi::UNIX_JACK, "midi-test-lights"};
  std::mutex mutex;
  std::vector<Bytes> received;

  ~Device() {
    making.lock();
    in.closePort();
    out.closePort();
  }

  Device() {
    out.openVirtualPort("pads");
    in.ignoreTypes(false, false, false);
    in.setCallback(
        [](double, std::vector<unsigned char>* m, void* self) {
          auto* d = static_cast<Device*>(self);
          std::lock_guard lock(d->mutex);
          d->received.emplace_back(m->begin(), m->end());
        },
        this);
    in.openVirtualPort("lights");
    making.unlock();
  }
  void send(Bytes bytes) { out.sendMessage(bytes.data(), bytes.size()); }
  std::vector<Bytes> got() {
    std::lock_guard lock(mutex);
    return received;
  }
};

std::vector<std::string> names(const std::vector<NamedPort>& ports) {
  std::vector<std::string> out;
  for (const auto& p : ports) out.push_back(p.id);
  return out;
}

class MidiJack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::hide_other_sound_servers(); }
};

// No server: an answer, not RtMidi's crash. No sequencer device: the reason
// in words, not RtMidi's. The commands say that MIDI is not available.
TEST_F(MidiJack, WithoutASystemTheClientsAnswerWhy) {
  auto jack = rtmidi_backend(RtApi::Jack);
  for (auto error : {jack->input_client().error(), jack->output_client().error(), jack->watch([] {}).error()}) {
    EXPECT_EQ(error, "JACK server not running");
  }
  EXPECT_EQ(midi_ports(*jack).error(), "MIDI is not available: JACK server not running");

  if (std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "this machine has an ALSA sequencer";
  auto alsa = rtmidi_backend(RtApi::Alsa);
  const std::string why = "the ALSA sequencer cannot be opened (No such file or directory)";
  for (auto error : {alsa->input_client().error(), alsa->output_client().error(), alsa->watch([] {}).error()}) {
    EXPECT_EQ(error, why);
  }
  MidiState state(alsa);
  EXPECT_EQ(midi_send(state, "Pad#1", {144, 1, 1}).error(), "MIDI is not available: " + why);
  EXPECT_EQ(midi_ports(*alsa).error(), "MIDI is not available: " + why);
}

TEST_F(MidiJack, ListensSendsAndLeavesItsOwnPortsOut) {
  testing::JackServer server;
  server.use_in_this_process();
  test::TestApp t;
  deck_test::Rig rig;
  MidiState midi(rtmidi_backend(RtApi::Jack));
  Device device;

  auto ports = midi_ports(*midi.backend);
  ASSERT_TRUE(ports) << ports.error();
  ASSERT_EQ(ports->inputs.size(), 1u);
  EXPECT_EQ(ports->inputs[0].id, "midi-test-pads:pads#1");
  EXPECT_EQ(ports->outputs.at(0).name, "midi-test-lights:lights");

  ASSERT_TRUE(midi_route(midi, "midi-test-pads:pads#1", {deck::desk::Binding{176, 8, {}, {}, {}, "master"}}, 0, {}));
  ASSERT_TRUE(midi_listen(midi, rig.state, "midi-test-pads:pads#1", core::Channel(t.app, 1, 1)));
  // A second client of ours is named "Lorvane-01" by JACK: still ours.
  ASSERT_TRUE(midi_send(midi, "midi-test-lights:lights#1", {0xB0, 1, 2}));
  auto inputs = input_ports(*midi.backend);
  ASSERT_TRUE(inputs);
  EXPECT_EQ(names(inputs->ports), std::vector<std::string>{"midi-test-pads:pads#1"});
  auto outputs = output_ports(*midi.backend);
  ASSERT_TRUE(outputs);
  EXPECT_EQ(names(outputs->ports), std::vector<std::string>{"midi-test-lights:lights#1"});

  // Everything arrives: notes, controllers, sysex, clock, active sensing.
  const std::vector<Bytes> sent = {{0x90, 36, 127}, {0xB0, 8, 127}, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, {0xF8},
                                   {0xFE}};
  for (const auto& m : sent) device.send(m);
  std::vector<Bytes> arrived;
  ASSERT_TRUE(test::wait_for(5s, [&] {
    arrived.clear();
    for (const auto& [id, batch] : t.frontend->channel_values()) {
      for (const auto& m : batch) arrived.push_back(m[1].get<Bytes>());
    }
    return arrived.size() >= sent.size();
  }));
  EXPECT_EQ(arrived, sent);
  EXPECT_NE(rig.state.desk->lock()->master_stamp, 0u);  // the controller moved the master volume

  // Our output reaches the device, in order.
  ASSERT_TRUE(midi_send(midi, "midi-test-lights:lights#1", {0x90, 60, 1}));
  ASSERT_TRUE(midi_send(midi, "midi-test-lights:lights#1", {0xF0, 1, 2, 3, 0xF7}));
  ASSERT_TRUE(test::wait_for(5s, [&] { return device.got().size() == 3; }));
  EXPECT_EQ(device.got(), (std::vector<Bytes>{{0xB0, 1, 2}, {0x90, 60, 1}, {0xF0, 1, 2, 3, 0xF7}}));

  // Stopping the input: no more messages reach the page, since no receiver
  // is left to hand one on.
  ASSERT_TRUE(midi_stop(midi, "midi-test-pads:pads#1"));
  EXPECT_TRUE(test::no_threads_named("lorvane-midi-rx"));
  const auto count = t.frontend->channel_values().size();
  device.send({0x90, 36, 127});
  EXPECT_EQ(t.frontend->channel_values().size(), count);
  midi.release();
}

// Every message of one channel of the page, in order.
std::vector<Bytes> arrived(test::TestApp& t) {
  std::vector<Bytes> out;
  for (const auto& [id, batch] : t.frontend->channel_values()) {
    for (const auto& m : batch) out.push_back(m[1].get<Bytes>());
  }
  return out;
}

// A system exclusive message left open ends at the next status byte: the
// fader moves after it are mapped and forwarded at once, not held back until
// some F7 arrives.
TEST_F(MidiJack, AnOpenSystemExclusiveMessageHoldsNothingBack) {
  testing::JackServer server;
  server.use_in_this_process();
  test::TestApp t;
  deck_test::Rig rig;
  MidiState midi(rtmidi_backend(RtApi::Jack));
  Device device;
  ASSERT_TRUE(midi_route(midi, "midi-test-pads:pads#1", {deck::desk::Binding{176, 8, {}, {}, {}, "master"}}, 0, {}));
  ASSERT_TRUE(midi_listen(midi, rig.state, "midi-test-pads:pads#1", core::Channel(t.app, 1, 1)));
  std::vector<Bytes> sent = {{0xF0, 1, 2, 3}};
  for (std::uint8_t v = 100; v < 105; ++v) sent.push_back({0xB0, 8, v});
  for (const auto& m : sent) device.send(m);
  ASSERT_TRUE(test::wait_for(5s, [&] { return arrived(t).size() >= sent.size(); }));
  EXPECT_EQ(arrived(t), sent);
  EXPECT_NE(rig.state.desk->lock()->master_stamp, 0u);
  midi.release();
}

// A controller unplugged and plugged in again: noticed without a send
// failing, its input connected again on the same channel, its output opened
// again, and the listing shows what is there meanwhile.
TEST_F(MidiJack, AControllerThatComesBackIsOpenedAgain) {
  testing::JackServer server;
  server.use_in_this_process();
  test::TestApp t;
  deck_test::Rig rig;
  MidiState midi(rtmidi_backend(RtApi::Jack));
  auto device = std::make_unique<Device>();
  const std::string pads = "midi-test-pads:pads#1";
  const std::string lights = "midi-test-lights:lights#1";
  ASSERT_TRUE(midi_listen(midi, rig.state, pads, core::Channel(t.app, 1, 1)));
  ASSERT_TRUE(midi_send(midi, lights, {0x90, 1, 1}));
  ASSERT_TRUE(test::wait_for(5s, [&] { return device->got().size() == 1; }));
  auto connected = [&] {
    auto in = midi.inputs.lock();
    return in->at(pads).connection != nullptr;
  };
  auto output_open = [&] { return midi.outputs.lock()->contains(lights); };

  // Clients that leave now and then make the test server lose the wake-up
  // of a cycle: the graph stalls for the server's client timeout (5 s) and
  // then goes on. The waits for the device to leave and come back outlast
  // two such stalls.
  constexpr auto kChange = 12s;
  device.reset();
  ASSERT_TRUE(test::wait_for(kChange, [&] { return !connected() && !output_open(); }));
  auto ports = midi_ports(*midi.backend);
  ASSERT_TRUE(ports) << ports.error();
  EXPECT_TRUE(ports->inputs.empty());
  EXPECT_TRUE(ports->outputs.empty());

  device = std::make_unique<Device>();
  ASSERT_TRUE(test::wait_for(kChange, [&] { return connected() && output_open(); }));
  // JACK joins a new connection to the graph a cycle or more after it is
  // made, and what is written before that is not delivered: the input is
  // connected again, and the output open again, when a send arrives within
  // a few tries.
  bool delivered = false;
  for (int tries = 0; tries < 25 && !delivered; ++tries) {
    device->send({0x90, 36, 127});
    delivered = test::wait_for(200ms, [&] { return !arrived(t).empty(); });
  }
  ASSERT_TRUE(delivered);
  for (const auto& got : arrived(t)) EXPECT_EQ(got, (Bytes{0x90, 36, 127}));
  delivered = false;
  for (int tries = 0; tries < 25 && !delivered; ++tries) {
    ASSERT_TRUE(midi_send(midi, lights, {0x90, 2, 2}));
    delivered = test::wait_for(200ms, [&] { return !device->got().empty(); });
  }
  ASSERT_TRUE(delivered);
  for (const auto& got : device->got()) EXPECT_EQ(got, (Bytes{0x90, 2, 2}));
  midi.release();
}

// The JACK server going away takes every port with it: the inputs lose
// their connections, the outputs close, and nothing waits on the dead server.
// JACK's own client threads then write into the server's closed pipes: a
// process with JACK clients ignores SIGPIPE.
TEST_F(MidiJack, AServerThatGoesAwayTakesThePortsAlong) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, nullptr), 0);
  auto server = std::make_unique<testing::JackServer>();
  server->use_in_this_process();
  test::TestApp t;
  deck_test::Rig rig;
  MidiState midi(rtmidi_backend(RtApi::Jack));
  auto device = std::make_unique<Device>();
  ASSERT_TRUE(midi_listen(midi, rig.state, "midi-test-pads:pads#1", core::Channel(t.app, 1, 1)));
  ASSERT_TRUE(midi_send(midi, "midi-test-lights:lights#1", {0x90, 1, 1}));
  server.reset();
  ASSERT_TRUE(test::wait_for(10s, [&] {
    auto in = midi.inputs.lock();
    return in->at("midi-test-pads:pads#1").connection == nullptr && midi.outputs.lock()->empty();
  }));
  EXPECT_EQ(midi_ports(*midi.backend).error(), "MIDI is not available: JACK server not running");
  device.reset();
  midi.release();
}

// A port that goes between listing and connecting: the library's complaint
// comes back through its error callback as the connection's error.
TEST_F(MidiJack, APortGoneBeforeConnectingAnswersTheLibrarysText) {
  testing::JackServer server;
  server.use_in_this_process();
  auto backend = rtmidi_backend(RtApi::Jack);
  auto device = std::make_unique<Device>();
  auto listing = output_ports(*backend);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->ports.size(), 1u);
  device.reset();
  auto connection = listing->client->connect(listing->ports[0].handle);
  ASSERT_FALSE(connection);
  EXPECT_FALSE(connection.error().empty());
}

}  // namespace
}  // namespace lorvane::deck::midi
