/*
 * Tests for listing output devices, parsing device id text and finding a device by id, all run
 * against in-process test hosts. `Machine` builds a two-host system, with "alsa" first and "jack"
 * second, where some devices cannot play. Several tests list once, then change a host's devices,
 * error or default, and list again. This shows which host is read afresh on each call and which is
 * kept.
 */
#include <gtest/gtest.h>

#include "audio/host.h"
#include "audio/output.h"
#include "support/test_host.h"

namespace lorvane::audio {
namespace {

using testing::TestHost;
using testing::TestSystem;

// Reduces a listing to its id texts in listed order, so tests can compare order and membership
// without descriptions, rates or default marks.
std::vector<std::string> ids_of(const std::vector<OutputDevice>& list) {
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.id);
  return ids;
}

// A default host with a default device, devices to skip, and a second host.
struct Machine {
  std::shared_ptr<TestHost> main = std::make_shared<TestHost>("alsa");
  std::shared_ptr<TestHost> jack = std::make_shared<TestHost>("jack");
  // `main` comes first in the host list, so its devices are expected ahead of those of `jack`.
  TestSystem system{{main, jack}};

  Machine() {
    main->add({.name = "speakers", .channels = 2, .sample_rate = 48000});
    // "mic" (not an output) and "unplugged" (config error) are both absent from the expected
    // listing.
    main->add({.name = "mic", .output = false});
    main->add({.name = "unplugged", .config_error = "Device unavailable"});
    main->add({.name = "usb", .description = "USB DAC", .channels = 4, .sample_rate = 44100,
               .format = SampleFormat::I24});
    // The default is the fourth device added, yet the listing keeps add order: speakers before
    // usb.
    main->set_default("usb");
    jack->add({.name = "system", .channels = 2, .sample_rate = 48000});
    jack->set_default("system");
  }
};

TEST(ListOutputs, DefaultHostFirstThenTheOthersSkippingWhatCannotPlay) {
  Machine m;
  auto list = list_outputs(m.system);
  ASSERT_TRUE(list.ok()) << list.error();
  // The display text falls back to the id when no description is set; "usb" shows "USB DAC"
  // instead.
  const std::vector<OutputDevice> want{
      {"alsa:speakers", "alsa:speakers", false, 2, 48000},
      {"alsa:usb", "USB DAC", true, 4, 44100},
      {"jack:system", "jack:system", false, 2, 48000},  // only the default host's default is marked
  };
  EXPECT_EQ(*list, want);
}

// The other hosts are listed once and kept; the default host is listed anew
// every time.
TEST(ListOutputs, OtherHostsAreListedOnceAndKept) {
  Machine m;
  ASSERT_TRUE(list_outputs(m.system).ok());
  const std::size_t opens = m.system.opens();
  EXPECT_EQ(opens, 1u);
  // "late" joins the kept host and must not appear; "hdmi" joins the default host and must appear,
  // with no further open counted.
  m.jack->add({.name = "late"});
  m.main->add({.name = "hdmi"});
  auto again = list_outputs(m.system);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(ids_of(*again),
            (std::vector<std::string>{"alsa:speakers", "alsa:usb", "alsa:hdmi", "jack:system"}));
  EXPECT_EQ(m.system.opens(), opens);
}

TEST(ListOutputs, FailuresOfTheDefaultHostAnswerTheirTextOthersAreLeftOut) {
  {
    Machine m;
    // An error from the default host fails the whole listing with its text.
    m.main->set_list_error("Host error");
    auto list = list_outputs(m.system);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), "Host error");
  }
  {
    Machine m;
    // An error from another host only drops that host's devices.
    m.jack->set_list_error("Host error");
    auto list = list_outputs(m.system);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(ids_of(*list), (std::vector<std::string>{"alsa:speakers", "alsa:usb"}));
  }
}

TEST(ListOutputs, OneDeviceIsTheDefaultOneWithoutADefaultNoneIsMarked) {
  auto host = std::make_shared<TestHost>("alsa");
  TestSystem system{{host}};
  host->add({.name = "default"});
  host->set_default("default");
  auto list = list_outputs(system);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(list->front().is_default);

  // An empty name clears the default, so the single device is no longer marked.
  host->set_default("");
  list = list_outputs(system);
  ASSERT_TRUE(list.ok());
  EXPECT_FALSE(list->front().is_default);
}

TEST(DeviceId, TextFormNamesTheHostAndParsesBack) {
  struct Case {
    const char* text;
    std::optional<DeviceId> id;
  };
  // The host ends at the first colon, so later colons belong to the name; an empty host or name,
  // or no colon at all, parses to nothing.
  const Case cases[] = {
      {"alsa:default", DeviceId{"alsa", "default"}},
      {"jack:system", DeviceId{"jack", "system"}},
      {"alsa:HDA Intel PCH: ALC892 Analog (hw:0,0)", DeviceId{"alsa", "HDA Intel PCH: ALC892 Analog (hw:0,0)"}},
      {"alsa:pulse #2", DeviceId{"alsa", "pulse #2"}},
      {"default", std::nullopt},
      {"", std::nullopt},
      {":system", std::nullopt},
      {"jack:", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto id = DeviceId::parse(c.text);
    EXPECT_EQ(id, c.id) << c.text;
    if (id) {
      EXPECT_EQ(id->text(), c.text);
    }
  }
}

// An id is looked up in the host it names: a listed device of another host
// is found there, not silently replaced by a device of the default host.
TEST(FindOutput, LooksInTheHostTheIdNames) {
  Machine m;
  struct Case {
    const char* text;
    const char* found;  // id text of the device found, or null
  };
  // "alsa:system" and "jack:usb" name real devices of the other host, so each must be missed.
  const Case cases[] = {
      {"alsa:usb", "alsa:usb"},     {"jack:system", "jack:system"}, {"alsa:system", nullptr},
      {"jack:usb", nullptr},        {"oss:usb", nullptr},           {"usb", nullptr},
      {"alsa:", nullptr},           {"", nullptr},
  };
  for (const Case& c : cases) {
    auto device = find_output(m.system, c.text);
    if (c.found) {
      ASSERT_TRUE(device) << c.text;
      EXPECT_EQ(device->id().text(), c.found);
    } else {
      EXPECT_FALSE(device) << c.text;
    }
  }
  // With no id given, the default host's default device is returned.
  auto fallback = default_output(m.system);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->id().text(), "alsa:usb");
}

}  // namespace
}  // namespace lorvane::audio
