/*
 * An audio system that lives inside the test process: TestSystem hands out TestHost objects, a
 * host lists TestDevice objects, and a device builds TestStream objects on request. Each built
 * stream gets a TestStreamPort that the device records. While the stream exists, it points that
 * port at its callback, so the test drives the callback through pump or report_error. The port's
 * mutex guards the callback pointer, the config and the started flag; both the port's calls and
 * the stream's constructor, destructor and start take it. Setup error strings inject failures.
 */
#include "support/test_host.h"

#include <algorithm>
#include <thread>

namespace lorvane::testing {

using audio::DeviceCallback;
using audio::StreamConfig;

bool TestStreamPort::pump(std::span<std::byte> buffer, std::size_t frames, audio::StreamTimes times) {
  // The lock is held across fill, so a TestStream being destroyed waits until the callback
  // returns.
  std::lock_guard lock(mutex_);
  if (!callback_ || !started_) return false;
  const std::size_t samples = frames * config_.channels;
  // The size check is in bytes: 256 frames of 2 channels in a 4-byte format need at least 512
  // samples, which is 2048 bytes.
  if (buffer.size() < samples * audio::bytes_per_sample(config_.format)) return false;
  // The callback receives the sample count (frames × channels), not the frame count.
  callback_->fill(buffer.data(), samples, times);
  return true;
}

std::vector<std::byte> TestStreamPort::pump(std::size_t frames, audio::StreamTimes times) {
  const StreamConfig c = config();
  std::vector<std::byte> buffer(frames * c.channels * audio::bytes_per_sample(c.format));
  if (!pump(buffer, frames, times)) return {};
  return buffer;
}

void TestStreamPort::report_error(const char* what) {
  std::lock_guard lock(mutex_);
  // Does nothing when no stream is open.
  if (callback_) callback_->failed(what);
}

StreamConfig TestStreamPort::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

bool TestStreamPort::open() const {
  std::lock_guard lock(mutex_);
  return callback_ != nullptr;
}

bool TestStreamPort::started() const {
  std::lock_guard lock(mutex_);
  return callback_ != nullptr && started_;
}

// A stream of a test device: owns the callback; the port only borrows it
// while the stream is open.
class TestStream final : public audio::OutputStream {
 public:
  TestStream(std::shared_ptr<TestStreamPort> port, std::unique_ptr<DeviceCallback> callback, std::string start_error)
      : port_(std::move(port)), callback_(std::move(callback)), start_error_(std::move(start_error)) {
    std::lock_guard lock(port_->mutex_);
    // The stream keeps ownership of the callback. The destructor body clears this pointer before
    // the callback_ member is destroyed, so pump never reaches a freed callback.
    port_->callback_ = callback_.get();
  }
  ~TestStream() override {
    std::lock_guard lock(port_->mutex_);
    port_->callback_ = nullptr;
    port_->started_ = false;
  }
  Status start() override {
    // A start error fails every start and leaves started_ false, so pump keeps returning false.
    if (!start_error_.empty()) return Failure{start_error_};
    std::lock_guard lock(port_->mutex_);
    port_->started_ = true;
    return {};
  }

 private:
  std::shared_ptr<TestStreamPort> port_;
  std::unique_ptr<DeviceCallback> callback_;
  std::string start_error_;
};

TestDevice::TestDevice(std::string host, TestDeviceSetup setup)
    : id_{std::move(host), setup.name}, setup_(std::move(setup)) {}

Result<audio::DeviceConfig> TestDevice::default_output_config() const {
  if (!setup_.config_error.empty()) return Failure{setup_.config_error};
  return audio::DeviceConfig{setup_.channels, setup_.sample_rate, setup_.format, setup_.buffer_range};
}

Result<std::unique_ptr<audio::OutputStream>> TestDevice::build_output_stream(
    const StreamConfig& config, std::unique_ptr<DeviceCallback> callback) {
  // opening_ is true only while the delay sleeps; with a zero delay it never becomes true.
  if (setup_.open_delay.count() > 0) {
    opening_.store(true);
    std::this_thread::sleep_for(setup_.open_delay);
    opening_.store(false);
  }
  // This check comes after the delay and before any port exists, so ports() lists only built
  // streams. The callback is destroyed along with the argument.
  if (!setup_.build_error.empty()) return Failure{setup_.build_error};
  auto port = std::make_shared<TestStreamPort>();
  // The config is set before the port is shared, so it needs no lock.
  port->config_ = config;
  {
    std::lock_guard lock(mutex_);
    ports_.push_back(port);
  }
  return std::unique_ptr<audio::OutputStream>(
      std::make_unique<TestStream>(std::move(port), std::move(callback), setup_.start_error));
}

std::vector<std::shared_ptr<TestStreamPort>> TestDevice::ports() const {
  std::lock_guard lock(mutex_);
  return ports_;
}

std::shared_ptr<TestStreamPort> TestDevice::port() const {
  std::lock_guard lock(mutex_);
  // Null before any stream has been built.
  return ports_.empty() ? nullptr : ports_.back();
}

std::shared_ptr<TestDevice> TestHost::add(TestDeviceSetup setup) {
  auto device = std::make_shared<TestDevice>(name_, std::move(setup));
  std::lock_guard lock(mutex_);
  devices_.push_back(device);
  return device;
}

void TestHost::set_default(std::string name) {
  std::lock_guard lock(mutex_);
  default_ = std::move(name);
}

void TestHost::set_list_error(std::string text) {
  std::lock_guard lock(mutex_);
  list_error_ = std::move(text);
}

std::shared_ptr<audio::Device> TestHost::default_output_device() {
  std::lock_guard lock(mutex_);
  for (const auto& device : devices_) {
    // The first device with the default name that supports output is returned. A matching device
    // without output is skipped, and the result may then be null.
    if (device->id().name == default_ && device->supports_output()) return device;
  }
  return nullptr;
}

Result<std::vector<std::shared_ptr<audio::Device>>> TestHost::devices() {
  std::lock_guard lock(mutex_);
  if (!list_error_.empty()) return Failure{list_error_};
  return std::vector<std::shared_ptr<audio::Device>>(devices_.begin(), devices_.end());
}

Result<std::shared_ptr<audio::Host>> TestSystem::default_host() {
  // The first host is the default one.
  if (hosts_.empty()) return Failure{"no audio host"};
  return std::shared_ptr<audio::Host>(hosts_.front());
}

std::vector<std::string> TestSystem::host_names() {
  std::vector<std::string> names;
  for (const auto& host : hosts_) names.push_back(host->name());
  return names;
}

Result<std::shared_ptr<audio::Host>> TestSystem::open_host(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    // The call is counted before the lookup, so lookups of unknown names count too.
    ++opens_;
  }
  for (const auto& host : hosts_) {
    if (host->name() == name) return std::shared_ptr<audio::Host>(host);
  }
  return Failure{"no such audio host: " + name};
}

std::size_t TestSystem::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

}  // namespace lorvane::testing
