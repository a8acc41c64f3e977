/*
 * Implements the fake MIDI backend over one Shared record that MidiSystem and every client,
 * connection and watch it hands out hold through shared_ptr, so objects kept by the code under
 * test stay valid as the system changes. Input connections are Wire records that Shared tracks
 * weakly. deliver copies out the matching wires under the shared mutex, then calls each receiver
 * under that wire's own mutex, so closing a FakeInput waits for a delivery in progress. Outputs
 * spot a vanished port by comparing the generation they captured with the port's current one.
 * Port-list changes update under the shared mutex, then call watchers outside it.
 */
#include "support/midi_backend.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace lorvane::testing {

namespace {

// One open input connection. Closing waits for a delivery in progress, and
// no delivery starts after it: the library's promise.
struct Wire {
  // Position in the input list at connect time; deliver and set_inputs match wires on it.
  std::size_t port = 0;
  // Held for each receive call and for every change to open or receive, which is how closing waits
  // for a delivery in progress.
  std::mutex mutex;
  // Cleared by FakeInput's destructor, or by set_inputs when this port's place changed name;
  // deliver skips closed wires.
  bool open = true;
  deck::midi::Receiver receive;
};

}  // namespace

// One watch: called while registered; unregistering waits for a call in
// progress.
struct Watcher {
  std::mutex mutex;
  deck::midi::Changed changed;
};

// One mutex guards every field. Where this code also takes a Wire's or Watcher's own mutex while
// holding it, the shared mutex is always taken first.
struct MidiSystem::Shared {
  mutable std::mutex mutex;
  // Weak, so a dropped FakeWatch's Watcher expires; expired entries are skipped but never removed.
  std::vector<std::weak_ptr<Watcher>> watchers;
  // Output connections by port; a gone port's go dead.
  std::map<std::size_t, std::size_t> output_generation;
  // Position is the port's handle; nullopt lists a port whose name cannot be read.
  std::vector<std::optional<std::string>> inputs;
  std::vector<std::optional<std::string>> outputs;
  Faults faults;
  // Every input connection made so far, held weakly; a Wire lives while its FakeInput (or a
  // deliver call's local copy) holds it.
  std::vector<std::weak_ptr<Wire>> wires;
  // Only accepted sends to a live port are recorded; rejected sends and sends to a gone port leave
  // no entry.
  std::map<std::size_t, std::vector<deck::midi::Bytes>> sent;
  std::size_t open_outputs = 0;
  // Successful input and output clients counted together; refused ones are not counted.
  int clients = 0;
  int watches_asked = 0;
};

namespace {

using Shared = MidiSystem::Shared;

// Each handle is the port's position, so it names the same port only while the list keeps that
// place.
std::vector<deck::midi::ListedPort> listed(const std::vector<std::optional<std::string>>& names) {
  std::vector<deck::midi::ListedPort> out;
  for (std::size_t i = 0; i < names.size(); ++i) out.push_back(deck::midi::ListedPort{names[i], i});
  return out;
}

class FakeInput final : public deck::midi::Input {
 public:
  explicit FakeInput(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
  // Taking the wire mutex waits out a receive in progress. Dropping the receiver also releases
  // what it captured, though the Wire may outlive this object in deliver's local list.
  ~FakeInput() override {
    std::lock_guard lock(wire_->mutex);
    wire_->open = false;
    wire_->receive = nullptr;
  }

 private:
  std::shared_ptr<Wire> wire_;
};

class FakeOutput final : public deck::midi::Output {
 public:
  FakeOutput(std::shared_ptr<Shared> shared, std::size_t port)
      : shared_(std::move(shared)), port_(port), generation_(shared_->output_generation[port]) {}
  ~FakeOutput() override {
    std::lock_guard lock(shared_->mutex);
    --shared_->open_outputs;
  }
  lorvane::Status send(const deck::midi::Bytes& bytes) override {
    std::lock_guard lock(shared_->mutex);
    // Checked before the generation, so a rejecting system fails sends even to a gone port.
    if (shared_->faults.reject_sends) return Failure{"the system rejected the message"};
    // Sent into nothing, as a system does to a port that went away.
    if (shared_->output_generation[port_] != generation_) return {};
    shared_->sent[port_].push_back(bytes);
    return {};
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::size_t port_;
  std::size_t generation_;
};

class FakeWatch final : public deck::midi::Watch {
 public:
  explicit FakeWatch(std::shared_ptr<Watcher> watcher) : watcher_(std::move(watcher)) {}
  // Nulling changed under the watcher mutex waits for a call in progress and stops later ones;
  // watches() counts only watchers still set.
  ~FakeWatch() override {
    std::lock_guard lock(watcher_->mutex);
    watcher_->changed = nullptr;
  }

 private:
  std::shared_ptr<Watcher> watcher_;
};

// The places whose name changed from `before` to `after`.
std::vector<std::size_t> changed_places(const std::vector<std::optional<std::string>>& before,
                                        const std::vector<std::optional<std::string>>& after) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < before.size(); ++i) {
    // Only places of `before` are checked, so appended ports are not reported. Example: before
    // {a,b,c}, after {a,x} gives {1,2}.
    if (i >= after.size() || after[i] != before[i]) out.push_back(i);
  }
  return out;
}

void tell_watchers(Shared& shared) {
  // Watchers are copied out under the shared mutex and called after releasing it, so a callback
  // may call ports() or other members without deadlocking.
  std::vector<std::shared_ptr<Watcher>> watchers;
  {
    std::lock_guard lock(shared.mutex);
    for (auto& weak : shared.watchers) {
      if (auto w = weak.lock()) watchers.push_back(w);
    }
  }
  for (auto& w : watchers) {
    std::lock_guard lock(w->mutex);
    if (w->changed) w->changed();
  }
}

class FakeInputClient final : public deck::midi::InputClient {
 public:
  explicit FakeInputClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::vector<deck::midi::ListedPort> ports() override {
    std::lock_guard lock(shared_->mutex);
    return listed(shared_->inputs);
  }
  lorvane::Result<std::unique_ptr<deck::midi::Input>> connect(std::size_t handle, deck::midi::Receiver receive) override {
    std::lock_guard lock(shared_->mutex);
    // The fault is checked before the handle, so it applies even to a bad handle.
    if (shared_->faults.connect_error) return Failure{*shared_->faults.connect_error};
    // Checked against the current list, not the one the caller listed earlier.
    if (handle >= shared_->inputs.size()) return Failure{"no such port"};
    auto wire = std::make_shared<Wire>();
    wire->port = handle;
    wire->receive = std::move(receive);
    shared_->wires.push_back(wire);
    return std::unique_ptr<deck::midi::Input>(new FakeInput(wire));
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class FakeOutputClient final : public deck::midi::OutputClient {
 public:
  explicit FakeOutputClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::vector<deck::midi::ListedPort> ports() override {
    std::lock_guard lock(shared_->mutex);
    return listed(shared_->outputs);
  }
  lorvane::Result<std::unique_ptr<deck::midi::Output>> connect(std::size_t handle) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->faults.connect_error) return Failure{*shared_->faults.connect_error};
    if (handle >= shared_->outputs.size()) return Failure{"no such port"};
    // Undone by FakeOutput's destructor.
    ++shared_->open_outputs;
    return std::unique_ptr<deck::midi::Output>(new FakeOutput(shared_, handle));
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

MidiSystem::MidiSystem() : shared_(std::make_shared<Shared>()) {}

void MidiSystem::set_inputs(std::vector<std::optional<std::string>> names) {
  {
    std::lock_guard lock(shared_->mutex);
    const auto gone = changed_places(shared_->inputs, names);
    for (auto& weak : shared_->wires) {
      auto wire = weak.lock();
      // Wires of a changed place are closed but kept; a later connect to that index gets a fresh
      // open wire.
      if (!wire || std::find(gone.begin(), gone.end(), wire->port) == gone.end()) continue;
      std::lock_guard wire_lock(wire->mutex);
      wire->open = false;
    }
    shared_->inputs = std::move(names);
  }
  tell_watchers(*shared_);
}

void MidiSystem::set_outputs(std::vector<std::optional<std::string>> names) {
  {
    std::lock_guard lock(shared_->mutex);
    // Bumping the generation makes every FakeOutput made before for that place drop its sends
    // silently.
    for (std::size_t place : changed_places(shared_->outputs, names)) ++shared_->output_generation[place];
    shared_->outputs = std::move(names);
  }
  // Called on every set, even when no name changed.
  tell_watchers(*shared_);
}

void MidiSystem::set_faults(Faults faults) {
  std::lock_guard lock(shared_->mutex);
  shared_->faults = std::move(faults);
}

std::size_t MidiSystem::deliver(std::size_t index, const deck::midi::Bytes& bytes) {
  // Collected under the shared mutex, then delivered without it, so a receiver may call back into
  // the system.
  std::vector<std::shared_ptr<Wire>> wires;
  {
    std::lock_guard lock(shared_->mutex);
    for (auto& weak : shared_->wires) {
      if (auto wire = weak.lock(); wire && wire->port == index) wires.push_back(wire);
    }
  }
  std::size_t received = 0;
  for (auto& wire : wires) {
    std::lock_guard lock(wire->mutex);
    if (!wire->open) continue;
    // Runs on the caller's thread with only this wire's mutex held.
    wire->receive(bytes.data(), bytes.size());
    ++received;
  }
  return received;
}

std::vector<deck::midi::Bytes> MidiSystem::sent(std::size_t index) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->sent.find(index);
  // Answers a copy; a port never sent to gives an empty list.
  return it == shared_->sent.end() ? std::vector<deck::midi::Bytes>{} : it->second;
}

int MidiSystem::clients_made() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->clients;
}

std::size_t MidiSystem::open_inputs() const {
  std::lock_guard lock(shared_->mutex);
  std::size_t n = 0;
  for (auto& weak : shared_->wires) {
    if (auto wire = weak.lock()) {
      std::lock_guard wire_lock(wire->mutex);
      n += wire->open;
    }
  }
  return n;
}

std::size_t MidiSystem::open_outputs() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->open_outputs;
}

lorvane::Result<std::unique_ptr<deck::midi::InputClient>> MidiSystem::input_client() {
  std::chrono::milliseconds delay{0};
  std::function<void()> before;
  {
    std::lock_guard lock(shared_->mutex);
    delay = shared_->faults.client_delay;
    before = shared_->faults.before_client;
  }
  if (before) before();
  std::this_thread::sleep_for(delay);
  std::lock_guard lock(shared_->mutex);
  if (shared_->faults.client_error) return Failure{*shared_->faults.client_error};
  ++shared_->clients;
  return std::unique_ptr<deck::midi::InputClient>(new FakeInputClient(shared_));
}

lorvane::Result<std::unique_ptr<deck::midi::Watch>> MidiSystem::watch(deck::midi::Changed changed) {
  std::lock_guard lock(shared_->mutex);
  // Counted before the fault check, so refused watches are included.
  ++shared_->watches_asked;
  if (shared_->faults.watch_error) return Failure{*shared_->faults.watch_error};
  auto watcher = std::make_shared<Watcher>();
  watcher->changed = std::move(changed);
  shared_->watchers.push_back(watcher);
  return std::unique_ptr<deck::midi::Watch>(new FakeWatch(watcher));
}

int MidiSystem::watches_asked() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->watches_asked;
}

std::size_t MidiSystem::watches() const {
  std::lock_guard lock(shared_->mutex);
  std::size_t n = 0;
  for (auto& weak : shared_->watchers) {
    if (auto w = weak.lock()) {
      std::lock_guard watcher_lock(w->mutex);
      n += w->changed != nullptr;
    }
  }
  return n;
}

lorvane::Result<std::unique_ptr<deck::midi::OutputClient>> MidiSystem::output_client() {
  std::chrono::milliseconds delay{0};
  std::function<void()> before;
  {
    // Same order as input_client: hook and delay run unlocked, the error is read afterwards.
    std::lock_guard lock(shared_->mutex);
    delay = shared_->faults.client_delay;
    before = shared_->faults.before_client;
  }
  if (before) before();
  std::this_thread::sleep_for(delay);
  std::lock_guard lock(shared_->mutex);
  if (shared_->faults.client_error) return Failure{*shared_->faults.client_error};
  ++shared_->clients;
  return std::unique_ptr<deck::midi::OutputClient>(new FakeOutputClient(shared_));
}

}  // namespace lorvane::testing
