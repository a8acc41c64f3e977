#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/host.h"

// An audio host inside the test process, for the device formats and channel
// counts no sound server offers (64-bit float, 24-bit packed, mono, four
// channels...). Its devices are declared by the test; its streams do not run
// on their own: the test plays the device's side, pumping buffers through a
// stream's callback from whichever thread it likes.
//
//   auto host = std::make_shared<TestHost>("test");
//   auto dac = host->add({.name = "dac", .channels = 4, .format = SampleFormat::F64});
//   TestSystem system({host});
//   ... build_output(*dac, config, callback, timing) ...; stream->start();
//   std::vector<std::byte> bytes = dac->port()->pump(256);

namespace lorvane::testing {

struct TestDeviceSetup {
  std::string name;
  std::optional<std::string> description;
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  audio::SampleFormat format = audio::SampleFormat::F32;
  std::optional<audio::BufferRange> buffer_range;
  bool output = true;
  std::string config_error;  // when set, reading the default configuration fails with it
  std::string build_error;   // when set, building a stream fails with it
  std::string start_error;   // when set, starting a stream fails with it
  std::chrono::milliseconds open_delay{0};  // building a stream takes this long, as a slow device does
};

// The device's end of one stream built on a test device.
class TestStreamPort {
 public:
  // Plays `frames` frames: the stream's callback fills `buffer` (at least
  // frames × channels × bytes per sample, in the stream's format). False, and
  // nothing called, when the stream is closed or not started. No allocation.
  bool pump(std::span<std::byte> buffer, std::size_t frames, audio::StreamTimes times = {});
  // The same into a new buffer; empty when the stream does not play.
  std::vector<std::byte> pump(std::size_t frames, audio::StreamTimes times = {});
  // Reports a problem of the running stream, as the library would.
  void report_error(const char* what);

  audio::StreamConfig config() const;
  bool open() const;
  bool started() const;

 private:
  friend class TestDevice;
  friend class TestStream;
  mutable std::mutex mutex_;
  audio::DeviceCallback* callback_ = nullptr;
  audio::StreamConfig config_;
  bool started_ = false;
};

class TestDevice final : public audio::Device {
 public:
  TestDevice(std::string host, TestDeviceSetup setup);

  const audio::DeviceId& id() const override { return id_; }
  std::optional<std::string> description() const override { return setup_.description; }
  bool supports_output() const override { return setup_.output; }
  Result<audio::DeviceConfig> default_output_config() const override;
  Result<std::unique_ptr<audio::OutputStream>> build_output_stream(
      const audio::StreamConfig& config, std::unique_ptr<audio::DeviceCallback> callback) override;

  // Every stream built on the device, in order; the last one.
  std::vector<std::shared_ptr<TestStreamPort>> ports() const;
  std::shared_ptr<TestStreamPort> port() const;
  // True while a stream is being built (during its open delay).
  bool opening() const { return opening_.load(); }

 private:
  std::atomic<bool> opening_{false};
  audio::DeviceId id_;
  TestDeviceSetup setup_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<TestStreamPort>> ports_;
};

class TestHost final : public audio::Host {
 public:
  explicit TestHost(std::string name) : name_(std::move(name)) {}

  // Adds a device (after the others, in the host's order).
  std::shared_ptr<TestDevice> add(TestDeviceSetup setup);
  // Makes the device of that name the default output (none when empty).
  void set_default(std::string name);
  // When set, listing the devices fails with this text.
  void set_list_error(std::string text);

  const std::string& name() const override { return name_; }
  std::shared_ptr<audio::Device> default_output_device() override;
  Result<std::vector<std::shared_ptr<audio::Device>>> devices() override;

 private:
  std::string name_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<TestDevice>> devices_;
  std::string default_;
  std::string list_error_;
};

// Hosts of the test; the first is the default one.
class TestSystem final : public audio::AudioSystem {
 public:
  explicit TestSystem(std::vector<std::shared_ptr<TestHost>> hosts) : hosts_(std::move(hosts)) {}

  Result<std::shared_ptr<audio::Host>> default_host() override;
  std::vector<std::string> host_names() override;
  Result<std::shared_ptr<audio::Host>> open_host(const std::string& name) override;

  // How many times open_host was called.
  std::size_t opens() const;

 private:
  std::vector<std::shared_ptr<TestHost>> hosts_;
  mutable std::mutex mutex_;
  std::size_t opens_ = 0;
};

}  // namespace lorvane::testing
