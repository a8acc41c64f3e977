// The RtMidi adapter for real: a JACK server on the dummy driver, started
// here, and a device of this test program (virtual ports made through the
// same library) that sends to our input and receives from our output.

#include <gtest/gtest.h>
#include <rtmidi/RtMidi.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "deck/midi/midi.h"
#include "deck_rig.h"
#include "support/sound_servers.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace lorvane::midi {
namespace {

using namespace std::chrono_literals;

// A MIDI device on the JACK server, as two clients: "midi-test-pads:pads"
// sends, "midi-test-lights:lights" receives.
struct Device {
  RtMidiOut out{RtMidi::UNIX_JACK, "midi-test-pads"};
  RtMidiIn in{RtMidi::UNIX_JACK, "midi-test-lights"};
  std::mutex mutex;
  std::vector<Bytes> received;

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

// No server: an answer, not RtMidi's crash. No sequencer device: ALSA's own
// text.
TEST_F(MidiJack, WithoutASystemTheClientsAnswerWhy) {
  auto jack = rtmidi_backend(RtApi::Jack);
  auto in = jack->input_client();
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error(), "JACK server not running");
  EXPECT_EQ(midi_ports(*jack).error(), "JACK server not running");

  if (std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "this machine has an ALSA sequencer";
  auto alsa = rtmidi_backend(RtApi::Alsa);
  auto out = alsa->output_client();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "MidiOutAlsa::initialize: error creating ALSA sequencer client object.");
  MidiState state(alsa);
  EXPECT_EQ(midi_send(state, "Pad#1", {144, 1, 1}).error(), out.error());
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

  ASSERT_TRUE(midi_route(midi, "midi-test-pads:pads#1", {desk::Binding{176, 8, {}, {}, {}, "master"}}, 0, {}));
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

  // Stopping the input: no more messages reach the page.
  ASSERT_TRUE(midi_stop(midi, "midi-test-pads:pads#1"));
  const auto count = t.frontend->channel_values().size();
  device.send({0x90, 36, 127});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(t.frontend->channel_values().size(), count);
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
}  // namespace lorvane::midi
