// JACK reached directly: inputs that hand over every event as it comes, and
// a watch on the server's ports.

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <semaphore>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "deck/midi/native.h"

namespace lorvane::deck::midi {

namespace {

// Room for the events the reader has not taken yet: far more than a period
// of JACK brings.
constexpr std::size_t kRingBytes = std::size_t{1} << 20;
// The reader looks at its stop flag at least this often.
constexpr auto kReaderWait = std::chrono::milliseconds(200);

// Deleter for Client; closing takes jack_client_lock like opening, activating and deactivating
// below, so no two of these calls run at once.
struct CloseClient {
  void operator()(jack_client_t* client) const {
    std::lock_guard lock(jack_client_lock());
    jack_client_close(client);
  }
};

// Activates or deactivates under the client lock.
int activate(jack_client_t* client) {
  std::lock_guard lock(jack_client_lock());
  return jack_activate(client);
}

void deactivate(jack_client_t* client) {
  std::lock_guard lock(jack_client_lock());
  jack_deactivate(client);
}
using Client = std::unique_ptr<jack_client_t, CloseClient>;

// Deleter for the NULL-terminated array jack_get_ports returns, which is released with jack_free.
struct FreePorts {
  void operator()(const char** ports) const { jack_free(static_cast<void*>(ports)); }
};

// JackNoStartServer keeps JACK from launching a server; the status is not examined, so every
// failure reads as no server running.
lorvane::Result<Client> open_client() {
  jack_status_t status{};
  jack_client_t* client = nullptr;
  {
    std::lock_guard lock(jack_client_lock());
    client = jack_client_open(kClientName, JackNoStartServer, &status);
  }
  if (!client) return Failure{"JACK server not running"};
  return Client(client);
}

// The full names of the MIDI ports that send, in the server's order.
std::vector<std::string> sources(jack_client_t* client) {
  std::vector<std::string> out;
  std::unique_ptr<const char*, FreePorts> ports(
      jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput));
  if (!ports) return out;
  // The array ends at a null pointer; each name is copied before FreePorts frees it.
  for (const char** p = ports.get(); *p; ++p) out.emplace_back(*p);
  return out;
}

// One open input. JACK's process thread copies each event into a ring, with
// its size in front; the reader thread takes them out and hands them on.
class JackInput final : public Input {
 public:
  JackInput(Client client, Receiver receive) : client_(std::move(client)), receive_(std::move(receive)) {}

  // Order: deactivating ends process(), which writes ring_; the release wakes the reader without
  // waiting out kReaderWait; ring_ is freed only once neither thread can touch it. Each step
  // checks what was made, so a half-done open() is undone too.
  ~JackInput() override {
    // No process callback after deactivating; no delivery after the join.
    if (active_) deactivate(client_.get());
    if (reader_.joinable()) {
      stop_.store(true);
      ready_.release();
      reader_.join();
    }
    client_.reset();
    if (ring_) jack_ringbuffer_free(ring_);
  }

  // The callback is set before activation, and the reader is started before the first period can
  // write; connecting comes last, on the active client. A failure returns at once and leaves what
  // was made to the destructor, which runs when the caller drops the input.
  lorvane::Status open(const std::string& source) {
    port_ = jack_port_register(client_.get(), kInputConnection, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!port_) return Failure{std::string("JACK refused the port ") + kInputConnection};
    ring_ = jack_ringbuffer_create(kRingBytes);
    if (!ring_) return Failure{"not enough memory for a MIDI input"};
    if (jack_set_process_callback(client_.get(), &JackInput::process, this) != 0) {
      return Failure{"JACK refused the MIDI input's process callback"};
    }
    try {
      reader_ = std::thread([this] { read(); });
    } catch (const std::system_error& e) {
      return Failure{e.what()};
    }
    if (activate(client_.get()) != 0) return Failure{"JACK refused to activate the MIDI input"};
    active_ = true;
    if (jack_connect(client_.get(), source.c_str(), jack_port_name(port_)) != 0) {
      return Failure{"JACK cannot connect " + source};
    }
    return {};
  }

 private:
  // Runs on JACK's process thread each period. Each event is written as its size (4 bytes) and
  // then its bytes, so a 3-byte note-on needs 7 free bytes; an event that does not fit whole is
  // dropped and counted in lost_, never written in part. Returning 0 keeps the client running.
  static int process(jack_nframes_t frames, void* self) {
    auto* in = static_cast<JackInput*>(self);
    void* buffer = jack_port_get_buffer(in->port_, frames);
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    bool wrote = false;
    for (std::uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) != 0) continue;
      const auto size = static_cast<std::uint32_t>(event.size);
      if (jack_ringbuffer_write_space(in->ring_) < sizeof size + size) {
        in->lost_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      jack_ringbuffer_write(in->ring_, reinterpret_cast<const char*>(&size), sizeof size);
      jack_ringbuffer_write(in->ring_, reinterpret_cast<const char*>(event.buffer), size);
      wrote = true;
    }
    // One wake per period with events, not one per event; each wake drains the whole ring.
    if (wrote) in->ready_.release();
    return 0;
  }

  // Each turn waits for a wake or kReaderWait and then drains either way, so the stop flag is seen
  // within that time; drops are reported once, because exchange resets the count.
  void read() {
    pthread_setname_np(pthread_self(), "lorvane-midi-rx");
    std::vector<std::uint8_t> event;
    while (!stop_.load()) {
      (void)ready_.try_acquire_for(kReaderWait);
      drain(event);
      if (const std::size_t lost = lost_.exchange(0, std::memory_order_relaxed)) {
        std::fprintf(stderr, "[midi] %zu MIDI events lost: the input's reader fell behind\n", lost);
      }
    }
  }

  // Takes whole records in write order and passes each to receive_ on this thread; the size is
  // peeked, so an early return leaves the ring aligned.
  void drain(std::vector<std::uint8_t>& event) {
    std::uint32_t size = 0;
    while (jack_ringbuffer_read_space(ring_) >= sizeof size) {
      jack_ringbuffer_peek(ring_, reinterpret_cast<char*>(&size), sizeof size);
      // An event whose bytes are not all written yet comes with the next wake.
      if (jack_ringbuffer_read_space(ring_) < sizeof size + size) return;
      jack_ringbuffer_read_advance(ring_, sizeof size);
      try {
        // If the buffer cannot grow, the payload is skipped so the next read still starts at a
        // size.
        event.resize(size);
      } catch (const std::bad_alloc&) {
        jack_ringbuffer_read_advance(ring_, size);
        continue;
      }
      jack_ringbuffer_read(ring_, reinterpret_cast<char*>(event.data()), size);
      // The bytes sit in the reused buffer and are valid only during the call.
      receive_(event.data(), event.size());
    }
  }

  Client client_;
  Receiver receive_;
  jack_port_t* port_ = nullptr;
  jack_ringbuffer_t* ring_ = nullptr;
  bool active_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> lost_{0};
  std::counting_semaphore<> ready_{0};
  std::thread reader_;
};

// connect() hands the client itself to the new input, so one JackInputClient opens at most one
// input; later connects fail on the null client_.
class JackInputClient final : public InputClient {
 public:
  explicit JackInputClient(Client client) : client_(std::move(client)) {}

  std::vector<ListedPort> ports() override {
    names_ = sources(client_.get());
    std::vector<ListedPort> out;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      // A handle is the index into names_, the full list; own_port's ports are left out of the
      // answer but keep their index.
      if (!own_port(names_[i])) out.push_back(ListedPort{names_[i], i});
    }
    return out;
  }

  lorvane::Result<std::unique_ptr<Input>> connect(std::size_t handle, Receiver receive) override {
    if (!client_ || handle >= names_.size()) return Failure{"MIDI input port could not be opened"};
    // The client has moved by the time open() runs, so it is gone even when open() fails.
    auto input = std::make_unique<JackInput>(std::move(client_), std::move(receive));
    if (auto opened = input->open(names_[handle]); !opened) return Failure{opened.error()};
    return std::unique_ptr<Input>(std::move(input));
  }

 private:
  Client client_;
  std::vector<std::string> names_;
};

class JackWatch final : public Watch {
 public:
  JackWatch(Client client, Changed changed) : client_(std::move(client)), changed_(std::move(changed)) {}

  ~JackWatch() override {
    // Once JACK's shutdown callback has run, the client is only closed, not deactivated.
    if (active_ && !gone_.load()) deactivate(client_.get());
    client_.reset();
  }

  lorvane::Status start() {
    if (jack_set_port_registration_callback(client_.get(), &JackWatch::registered, this) != 0) {
      return Failure{"JACK refused the port registration callback"};
    }
    jack_on_shutdown(client_.get(), &JackWatch::shutdown, this);
    if (activate(client_.get()) != 0) return Failure{"JACK refused to activate the port watch"};
    active_ = true;
    return {};
  }

  bool alive() const override { return !gone_.load(); }

 private:
  // The port id and the register flag are ignored: every change only notes that the ports should
  // be listed again.
  static void registered(jack_port_id_t, int, void* self) { static_cast<JackWatch*>(self)->tell(); }
  static void shutdown(void* self) {
    auto* watch = static_cast<JackWatch*>(self);
    watch->gone_.store(true);
    watch->tell();
  }
  void tell() noexcept {
    try {
      changed_();
    } catch (...) {
      // Only a note is taken; one that fails is one change less to look at.
    }
  }

  Client client_;
  Changed changed_;
  bool active_ = false;
  std::atomic<bool> gone_{false};
};

}  // namespace

// A function-local static, made on first use with thread-safe initialisation.
std::mutex& jack_client_lock() {
  static std::mutex lock;
  return lock;
}

lorvane::Status jack_server_runs() {
  auto client = open_client();
  if (!client) return Failure{client.error()};
  return {};
}

lorvane::Result<std::unique_ptr<InputClient>> jack_input_client() {
  auto client = open_client();
  if (!client) return Failure{client.error()};
  return std::unique_ptr<InputClient>(new JackInputClient(std::move(*client)));
}

lorvane::Result<std::unique_ptr<Watch>> jack_watch(Changed changed) {
  auto client = open_client();
  if (!client) return Failure{client.error()};
  auto w = std::make_unique<JackWatch>(std::move(*client), std::move(changed));
  if (auto started = w->start(); !started) return Failure{started.error()};
  return std::unique_ptr<Watch>(std::move(w));
}

}  // namespace lorvane::deck::midi
