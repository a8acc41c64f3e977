// The system's MIDI through RtMidi, on the ALSA sequencer or on JACK, with
// JACK inputs and the port watches reached directly (native.h).
//
// RtMidi's habits this adapter deals with: it drops sysex, clock and active
// sensing unless told not to; with an error callback installed it reports
// failed opens and sends only there, never by an exception; it crashes when a
// JACK client is made without a JACK server running; and under ALSA it adds
// the client and port numbers to every port name.

#include <rtmidi/RtMidi.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include "deck/midi/backend.h"
#include "deck/midi/native.h"

namespace lorvane::deck::midi {

namespace {

// What the library reported through its error callback since the last
// clear(). The callback may run on the library's own thread.
class ErrorSink {
 public:
  static void report(RtMidiError::Type type, const std::string& text, void* self) {
    auto* sink = static_cast<ErrorSink*>(self);
    std::lock_guard lock(sink->mutex_);
    // A warning of the library (an unreadable port name, a send it refused)
    // counts like an error: the call it came from did not do its work.
    (void)type;
    if (!sink->text_) sink->text_ = text;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    text_.reset();
  }
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(text_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
};

RtMidi::Api api_of(RtApi api) { return api == RtApi::Jack ? RtMidi::UNIX_JACK : RtMidi::LINUX_ALSA; }

// RtMidi's JACK backend crashes when no server answers, and its ALSA one
// answers a sequencer that cannot be opened in its own terms: ask first.
lorvane::Status system_answers(RtApi api) {
  return api == RtApi::Jack ? jack_server_runs() : alsa_sequencer_opens();
}

// The ports of a client, named our way; ours left out.
template <class Client>
std::vector<ListedPort> list(Client& client, ErrorSink& errors, RtApi api) {
  std::vector<ListedPort> out;
  const unsigned count = client.getPortCount();
  for (unsigned i = 0; i < count; ++i) {
    errors.clear();
    std::string name = client.getPortName(i);
    if (errors.take() || name.empty()) {
      out.push_back(ListedPort{std::nullopt, i});
      continue;
    }
    if (own_port(name)) continue;
    if (api == RtApi::Alsa) name = without_alsa_numbers(name);
    out.push_back(ListedPort{std::move(name), i});
  }
  return out;
}

// The receiver of an open input, where RtMidi's callback can reach it.
struct Delivery {
  Receiver receive;

  static void callback(double, std::vector<unsigned char>* message, void* self) {
    if (!message) return;
    static_cast<Delivery*>(self)->receive(message->data(), message->size());
  }
};

class RtInput final : public Input {
 public:
  RtInput(std::unique_ptr<ErrorSink> errors, std::unique_ptr<Delivery> delivery, std::unique_ptr<RtMidiIn> in)
      : errors_(std::move(errors)), delivery_(std::move(delivery)), in_(std::move(in)) {}
  ~RtInput() override {
    // Closing stops the library's thread; only then may the receiver go.
    in_->closePort();
    in_.reset();
  }

 private:
  // Declared in the order they may be released: the library object first.
  std::unique_ptr<ErrorSink> errors_;
  std::unique_ptr<Delivery> delivery_;
  std::unique_ptr<RtMidiIn> in_;
};

// Held while RtMidi makes, opens or drops a JACK client.
std::unique_lock<std::mutex> jack_lock(RtApi api) {
  return api == RtApi::Jack ? std::unique_lock(jack_client_lock()) : std::unique_lock<std::mutex>();
}

class RtOutput final : public Output {
 public:
  RtOutput(RtApi api, std::unique_ptr<ErrorSink> errors, std::unique_ptr<RtMidiOut> out)
      : api_(api), errors_(std::move(errors)), out_(std::move(out)) {}
  ~RtOutput() override {
    auto lock = jack_lock(api_);
    out_->closePort();
    out_.reset();
  }

  lorvane::Status send(const Bytes& bytes) override {
    errors_->clear();
    try {
      out_->sendMessage(bytes.data(), bytes.size());
    } catch (const RtMidiError& e) {
      return Failure{e.getMessage()};
    }
    // A refused send only shows in the error callback.
    if (auto text = errors_->take()) return Failure{std::move(*text)};
    return {};
  }

 private:
  RtApi api_;
  std::unique_ptr<ErrorSink> errors_;
  std::unique_ptr<RtMidiOut> out_;
};

class RtInputClient final : public InputClient {
 public:
  RtInputClient(RtApi api, std::unique_ptr<ErrorSink> errors, std::unique_ptr<RtMidiIn> in)
      : api_(api), errors_(std::move(errors)), in_(std::move(in)) {}

  std::vector<ListedPort> ports() override { return list(*in_, *errors_, api_); }

  lorvane::Result<std::unique_ptr<Input>> connect(std::size_t handle, Receiver receive) override {
    auto delivery = std::make_unique<Delivery>(Delivery{std::move(receive)});
    errors_->clear();
    try {
      // Every message is numbered and forwarded, sysex, clock and active
      // sensing included.
      in_->ignoreTypes(false, false, false);
      in_->setCallback(&Delivery::callback, delivery.get());
      in_->openPort(static_cast<unsigned>(handle), kInputConnection);
    } catch (const RtMidiError& e) {
      return Failure{e.getMessage()};
    }
    auto error = errors_->take();
    if (error || !in_->isPortOpen()) {
      in_->closePort();
      in_->cancelCallback();
      return Failure{error ? *error : "MIDI input port could not be opened"};
    }
    return std::unique_ptr<Input>(new RtInput(std::move(errors_), std::move(delivery), std::move(in_)));
  }

 private:
  RtApi api_;
  std::unique_ptr<ErrorSink> errors_;
  std::unique_ptr<RtMidiIn> in_;
};

class RtOutputClient final : public OutputClient {
 public:
  RtOutputClient(RtApi api, std::unique_ptr<ErrorSink> errors, std::unique_ptr<RtMidiOut> out)
      : api_(api), errors_(std::move(errors)), out_(std::move(out)) {}
  ~RtOutputClient() override {
    auto lock = jack_lock(api_);
    out_.reset();
  }

  std::vector<ListedPort> ports() override { return list(*out_, *errors_, api_); }

  lorvane::Result<std::unique_ptr<Output>> connect(std::size_t handle) override {
    errors_->clear();
    try {
      out_->openPort(static_cast<unsigned>(handle), kOutputConnection);
    } catch (const RtMidiError& e) {
      return Failure{e.getMessage()};
    }
    auto error = errors_->take();
    if (error || !out_->isPortOpen()) {
      out_->closePort();
      return Failure{error ? *error : "MIDI output port could not be opened"};
    }
    return std::unique_ptr<Output>(new RtOutput(api_, std::move(errors_), std::move(out_)));
  }

 private:
  RtApi api_;
  std::unique_ptr<ErrorSink> errors_;
  std::unique_ptr<RtMidiOut> out_;
};

class RtBackend final : public Backend {
 public:
  explicit RtBackend(RtApi api) : api_(api) {}

  lorvane::Result<std::unique_ptr<InputClient>> input_client() override {
    // On JACK, inputs of our own: RtMidi's hold back every message after a
    // system exclusive message left open.
    if (api_ == RtApi::Jack) return jack_input_client();
    if (auto up = system_answers(api_); !up) return Failure{up.error()};
    auto errors = std::make_unique<ErrorSink>();
    std::unique_ptr<RtMidiIn> in;
    try {
      in = std::make_unique<RtMidiIn>(api_of(api_), kClientName);
    } catch (const RtMidiError& e) {
      return Failure{e.getMessage()};
    }
    in->setErrorCallback(&ErrorSink::report, errors.get());
    return std::unique_ptr<InputClient>(new RtInputClient(api_, std::move(errors), std::move(in)));
  }

  lorvane::Result<std::unique_ptr<OutputClient>> output_client() override {
    if (auto up = system_answers(api_); !up) return Failure{up.error()};
    auto errors = std::make_unique<ErrorSink>();
    std::unique_ptr<RtMidiOut> out;
    try {
      auto lock = jack_lock(api_);
      out = std::make_unique<RtMidiOut>(api_of(api_), kClientName);
    } catch (const RtMidiError& e) {
      return Failure{e.getMessage()};
    }
    out->setErrorCallback(&ErrorSink::report, errors.get());
    return std::unique_ptr<OutputClient>(new RtOutputClient(api_, std::move(errors), std::move(out)));
  }

  lorvane::Result<std::unique_ptr<Watch>> watch(Changed changed) override {
    return api_ == RtApi::Jack ? jack_watch(std::move(changed)) : alsa_watch(std::move(changed));
  }

 private:
  RtApi api_;
};

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string without_alsa_numbers(const std::string& name) {
  // " <client>:<port>" at the very end.
  const auto space = name.rfind(' ');
  if (space == std::string::npos) return name;
  const std::string_view tail = std::string_view(name).substr(space + 1);
  const auto colon = tail.find(':');
  if (colon == std::string_view::npos) return name;
  if (!all_digits(tail.substr(0, colon)) || !all_digits(tail.substr(colon + 1))) return name;
  return name.substr(0, space);
}

bool own_port(const std::string& name) {
  const std::string_view client = std::string_view(name).substr(0, name.find(':'));
  const std::string_view ours(kClientName);
  if (client == ours) return true;
  return client.size() > ours.size() + 1 && client.starts_with(ours) && client[ours.size()] == '-' &&
         all_digits(client.substr(ours.size() + 1));
}

std::shared_ptr<Backend> rtmidi_backend(RtApi api) { return std::make_shared<RtBackend>(api); }

std::shared_ptr<Backend> system_backend() {
  const char* chosen = std::getenv("LORVANE_MIDI_API");
  return rtmidi_backend(chosen && std::string_view(chosen) == "jack" ? RtApi::Jack : RtApi::Alsa);
}

}  // namespace lorvane::deck::midi
