/*
 * Each public command of MidiState posts a message to the command worker; handle() dispatches it
 * by type to an on() overload, and answer() hands the matching midi_* function's result, or a
 * thrown exception's text, to the Reply. Ports come from the backend and get their ids from
 * named(). Once midi_listen or midi_send has opened a connection, watch_ports() starts a thread
 * that waits for a change note or kWatchAgain and then runs follow_inputs and follow_outputs.
 * Those compare the open tables with a fresh listing. They destroy the connections of gone ports
 * outside the table locks, and they put a reconnected port back only if its entry is unchanged.
 * stop() ends the commands first, then the watcher, then closes the inputs and joins the
 * forwarding threads.
 */
#include "deck/midi/midi.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/text.h"

namespace lorvane::deck::midi {

namespace {

// Returns the first match; named() makes ids unique within one listing.
const NamedPort* find_port(const std::vector<NamedPort>& ports, const std::string& id) {
  for (const NamedPort& p : ports) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::vector<std::string> ids(const std::vector<NamedPort>& ports) {
  std::vector<std::string> out;
  out.reserve(ports.size());
  for (const NamedPort& p : ports) out.push_back(p.id);
  return out;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The callback owns a share of the context, so the context outlives any table entry that drops it.
Receiver receiver(std::shared_ptr<InputContext> context) {
  return [context = std::move(context)](const std::uint8_t* bytes, std::size_t size) { context->deliver(bytes, size); };
}

// How long a watch the system refused waits before it is tried again.
constexpr auto kWatchAgain = std::chrono::seconds(1);

std::vector<Port> without_handles(const std::vector<NamedPort>& ports) {
  std::vector<Port> out;
  out.reserve(ports.size());
  for (const NamedPort& p : ports) out.push_back(Port{p.id, p.name});
  return out;
}

Json ports_json(const std::vector<Port>& ports) {
  Json list = Json::array();
  for (const Port& p : ports) list.push_back(Json{{"id", p.id}, {"name", p.name}});
  return list;
}

}  // namespace

Json to_json(const Ports& ports) {
  return Json{{"inputs", ports_json(ports.inputs)}, {"outputs", ports_json(ports.outputs)}};
}

// Numbers count per repaired name in listing order: names A, B, A give A#1, B#1, A#2. A port
// without a name is skipped and takes no number. Each port keeps the backend's handle.
std::vector<NamedPort> named(const std::vector<ListedPort>& ports) {
  std::unordered_map<std::string, std::size_t> seen;
  std::vector<NamedPort> out;
  for (const ListedPort& p : ports) {
    if (!p.name) continue;
    std::string name = core::lossy_utf8(*p.name);
    const std::size_t n = ++seen[name];
    std::string id = name + "#" + std::to_string(n);
    out.push_back(NamedPort{std::move(id), std::move(name), p.handle});
  }
  return out;
}

// The client travels with its ports because a handle is only used with the client of the same
// listing.
lorvane::Result<Listing<InputClient>> input_ports(Backend& backend) {
  auto client = backend.input_client();
  if (!client) return Failure{kNotAvailable + client.error()};
  auto ports = named((*client)->ports());
  return Listing<InputClient>{std::move(*client), std::move(ports)};
}

lorvane::Result<Listing<OutputClient>> output_ports(Backend& backend) {
  auto client = backend.output_client();
  if (!client) return Failure{kNotAvailable + client.error()};
  auto ports = named((*client)->ports());
  return Listing<OutputClient>{std::move(*client), std::move(ports)};
}

// With an outbox, the forwarding thread is stopped through stop_forwarding; otherwise only the
// flag is set. Either way this happens before the connection is dropped.
void OpenInput::close() {
  if (stop && outbox) {
    stop_forwarding(*outbox, *stop);
  } else if (stop) {
    stop->store(true);
  }
  connection.reset();
}

struct MidiState::Watcher {
  std::mutex mutex;
  std::condition_variable wake;
  bool changed = false;
  bool stop = false;
  std::thread thread;
};

MidiState::MidiState() : MidiState(system_backend()) {}

MidiState::MidiState(std::shared_ptr<Backend> b)
    : backend(std::move(b)),
      commands_("midi command", [this](Message& m) { handle(m); },
                [](const std::string& why) { std::cerr << "[midi] a command failed: " << why << std::endl; }) {
  // Start is the first message, so the worker names its thread before any command runs.
  commands_.post(Start{});
}

void MidiState::list_ports(Reply<lorvane::Result<Ports>> reply) { commands_.post(ListPorts{std::move(reply)}); }

void MidiState::listen(std::shared_ptr<commands::AudioState> audio, std::string id, core::Channel on_message,
                       Reply<lorvane::Status> reply) {
  commands_.post(Listen{std::move(audio), std::move(id), std::move(on_message), std::move(reply)});
}

void MidiState::route(std::string id, std::vector<desk::Binding> bindings, double jog_ticks,
                      std::optional<desk::Pads> pads, Reply<lorvane::Status> reply) {
  commands_.post(Route{std::move(id), std::move(bindings), jog_ticks, std::move(pads), std::move(reply)});
}

void MidiState::stop_input(std::string id, Reply<lorvane::Status> reply) {
  commands_.post(StopInput{std::move(id), std::move(reply)});
}

void MidiState::send(std::string id, Bytes bytes, Reply<lorvane::Status> reply) {
  commands_.post(Send{std::move(id), std::move(bytes), std::move(reply)});
}

void MidiState::queue_release() { commands_.post(Release{}); }

namespace {

// Gives `reply` what `command` answers, or the text of its unexpected failure.
template <class T, class Command>
void answer(Reply<T>& reply, Command command) {
  try {
    reply(command());
  } catch (const std::exception& e) {
    reply(Failure{e.what()});
  }
}

}  // namespace

// std::visit picks the on() overload for the held alternative; monostate does nothing.
void MidiState::handle(Message& message) {
  std::visit([this](auto& m) { on(m); }, message);
}

void MidiState::on(Start) { pthread_setname_np(pthread_self(), "lorvane-midi-cmd"); }

void MidiState::on(ListPorts& m) {
  answer(m.reply, [&] { return midi_ports(*backend); });
}

// The message's shared_ptr keeps the audio state alive until the command has run.
void MidiState::on(Listen& m) {
  answer(m.reply, [&] { return midi_listen(*this, *m.audio, m.id, std::move(m.on_message)); });
}

void MidiState::on(Route& m) {
  answer(m.reply, [&] { return midi_route(*this, m.id, std::move(m.bindings), m.jog_ticks, std::move(m.pads)); });
}

void MidiState::on(StopInput& m) {
  answer(m.reply, [&] { return midi_stop(*this, m.id); });
}

void MidiState::on(Send& m) {
  answer(m.reply, [&] { return midi_send(*this, m.id, m.bytes); });
}

void MidiState::on(Release) { release(); }

MidiState::~MidiState() { stop(); }

// Commands are stopped before the watcher and the inputs, so no command opens an input or starts a
// watch during teardown. The stop flag is set under the watcher's mutex so the waiting predicate
// cannot miss it.
void MidiState::stop() {
  commands_.stop();
  if (watcher_) {
    {
      std::lock_guard lock(watcher_->mutex);
      watcher_->stop = true;
    }
    watcher_->wake.notify_all();
    if (watcher_->thread.joinable()) watcher_->thread.join();
  }
  // Inputs close before the rest goes, so that no forwarding thread waits on
  // a connection that is gone.
  {
    auto in = inputs.lock();
    for (auto& [id, input] : *in) input.close();
  }
  forwarding.join_all();
}

// Makes the watcher once. If its thread cannot start, watcher_ is reset so a later open tries
// again.
void MidiState::watch_ports() {
  if (watcher_) return;
  watcher_ = std::make_unique<Watcher>();
  try {
    watcher_->thread = std::thread([this] { watching(); });
  } catch (const std::system_error& e) {
    watcher_.reset();
    std::cerr << "[midi] ports cannot be watched: " << e.what() << std::endl;
  }
}

// Each turn makes a watch if there is none, waits for a change note or kWatchAgain, and then lists
// the ports again when a change was noted or the watch died.
void MidiState::watching() {
  pthread_setname_np(pthread_self(), "lorvane-midi-re");
  Watcher& w = *watcher_;
  std::unique_ptr<Watch> watch;
  // Whether ports go unwatched since something was opened.
  bool unwatched = false;
  std::unique_lock lock(w.mutex);
  while (!w.stop) {
    if (!watch) {
      // Unlocked while the watch is made, since its callback takes w.mutex.
      lock.unlock();
      lorvane::Result<std::unique_ptr<Watch>> made = Failure{"not watched"};
      try {
        // The callback holds w by reference; watch is reset before this thread returns, so w
        // outlives it.
        made = backend->watch([&w] {
          {
            std::lock_guard note(w.mutex);
            w.changed = true;
          }
          w.wake.notify_all();
        });
      } catch (const std::exception& e) {
        std::cerr << "[midi] ports cannot be watched: " << e.what() << std::endl;
      }
      lock.lock();
      // What changed while nothing watched counts as a change; so does a
      // system that cannot be watched any more, which may be gone.
      const bool watched = static_cast<bool>(made);
      if (watched) watch = std::move(*made);
      // Traced: the first try fails, so false == false notes a change and unwatched becomes true;
      // further failures note nothing; the next success gives true == true and notes a change for
      // what was missed.
      if (watched == unwatched) w.changed = true;  // watched again, or no longer
      unwatched = !watched;
    }
    // Also returns after kWatchAgain with nothing noted, which is when a missing watch is tried
    // again.
    w.wake.wait_for(lock, kWatchAgain, [&] { return w.stop || w.changed; });
    if (w.stop) break;
    // Cleared before following, so a note arriving meanwhile brings another pass.
    bool look = std::exchange(w.changed, false);
    lock.unlock();
    // A watch whose system went away: what it watched is gone too. Dropped
    // without the lock, which its callback takes.
    if (watch && !watch->alive()) {
      watch.reset();
      unwatched = true;
      look = true;
    }
    if (look) {
      try {
        // Runs without w.mutex, so the watch's callback can still note changes.
        follow_ports();
      } catch (const std::exception& e) {
        std::cerr << "[midi] following the system's ports: " << e.what() << std::endl;
      }
    }
    lock.lock();
  }
  lock.unlock();
  watch.reset();
}

void MidiState::follow_ports() {
  follow_inputs();
  follow_outputs();
}

// If the listing fails, listed stays empty and every connected input counts as gone.
void MidiState::follow_inputs() {
  // A gone port loses its connection, a returning one gets a new one.
  std::vector<std::string> listed;
  if (auto listing = input_ports(*backend)) listed = ids(listing->ports);
  std::vector<std::unique_ptr<Input>> gone;
  std::vector<std::pair<std::string, std::shared_ptr<InputContext>>> back;
  {
    auto in = inputs.lock();
    if (!in.poisoned()) {
      for (auto& [id, input] : *in) {
        const bool there = contains(listed, id);
        if (!there && input.connection) {
          std::cerr << "[midi] input " << id << " is gone; it is connected again when it returns" << std::endl;
          // Connections are collected here and destroyed after the table lock is released.
          gone.push_back(std::move(input.connection));
        } else if (there && !input.connection && input.context) {
          // Only entries with a context can be reconnected.
          back.emplace_back(id, input.context);
        }
      }
    }
  }
  gone.clear();
  for (auto& [id, context] : back) {
    // A fresh listing for each input, whose client makes the connection; if the listing fails, the
    // rest wait for a later pass.
    auto listing = input_ports(*backend);
    if (!listing) break;
    const NamedPort* port = find_port(listing->ports, id);
    if (!port) continue;
    // What its last connection left unfinished is not continued.
    context->framer = Framer();
    auto connection = listing->client->connect(port->handle, receiver(context));
    if (!connection) {
      std::cerr << "[midi] input " << id << " cannot be connected again: " << connection.error() << std::endl;
      continue;
    }
    std::unique_ptr<Input> unused;
    {
      auto in = inputs.lock();
      auto it = in.poisoned() ? std::map<std::string, OpenInput>::iterator{} : in->find(id);
      // Installed only if the entry is still the one whose context was connected and it still
      // lacks a connection.
      if (!in.poisoned() && it != in->end() && it->second.context == context && !it->second.connection) {
        it->second.connection = std::move(*connection);
        std::cerr << "[midi] input " << id << " is back" << std::endl;
      } else {
        unused = std::move(*connection);  // stopped or replaced meanwhile
      }
    }
  }
}

// As with inputs, a failed listing leaves listed empty, so every open output is closed and
// recorded as lost.
void MidiState::follow_outputs() {
  // A gone port's output is closed, and opened again when it returns.
  std::vector<std::string> listed;
  if (auto listing = output_ports(*backend)) listed = ids(listing->ports);
  std::vector<std::unique_ptr<Output>> closed;
  {
    auto out = outputs.lock();
    if (!out.poisoned()) {
      for (auto it = out->begin(); it != out->end();) {
        if (contains(listed, it->first)) {
          ++it;
          continue;
        }
        std::cerr << "[midi] output " << it->first << " is gone; it is opened again when it returns" << std::endl;
        lost_outputs_.push_back(it->first);
        closed.push_back(std::move(it->second));
        it = out->erase(it);
      }
    }
  }
  // The closed outputs are destroyed here, outside the table lock.
  closed.clear();
  std::vector<std::string> still_lost;
  for (const std::string& id : lost_outputs_) {
    if (!contains(listed, id)) {
      // An id whose port is still not listed stays lost, once.
      if (!contains(still_lost, id)) still_lost.push_back(id);
      continue;
    }
    {
      auto out = outputs.lock();
      // On a poisoned table the pass ends, and lost_outputs_ keeps every id, the new ones
      // included.
      if (out.poisoned()) return;
      // Such an id is not kept in still_lost.
      if (out->contains(id)) continue;  // a send opened it already
    }
    auto listing = output_ports(*backend);
    const NamedPort* port = listing ? find_port(listing->ports, id) : nullptr;
    // A port that is no longer listed becomes a kOutputGone failure and stays lost.
    auto connection = port ? listing->client->connect(port->handle)
                           : lorvane::Result<std::unique_ptr<Output>>(Failure{kOutputGone});
    if (!connection) {
      std::cerr << "[midi] output " << id << " cannot be opened again: " << connection.error() << std::endl;
      still_lost.push_back(id);
      continue;
    }
    std::unique_ptr<Output> unused;
    {
      auto out = outputs.lock();
      // Another send may have opened the id while the lock was free; in that case the new
      // connection is dropped.
      if (!out.poisoned() && !out->contains(id)) {
        out->emplace(id, std::move(*connection));
        std::cerr << "[midi] output " << id << " is back" << std::endl;
      } else {
        unused = std::move(*connection);
      }
    }
  }
  lost_outputs_ = std::move(still_lost);
}

// Creates the entry on first use, so an input and later routes for the same id share one object.
SharedRoutes MidiState::routes(const std::string& id) {
  auto table = mappings.lock();
  if (table.poisoned()) return std::make_shared<Mutex<desk::Routes>>();
  auto& entry = (*table)[id];
  if (!entry) entry = std::make_shared<Mutex<desk::Routes>>();
  return entry;
}

void MidiState::release() {
  {
    auto in = inputs.lock();
    if (!in.poisoned()) {
      // The map is moved out and its entries closed while the lock is still held.
      auto open = std::move(*in);
      in->clear();
      for (auto& [id, input] : open) input.close();
    }
  }
  auto table = mappings.lock();
  if (!table.poisoned()) table->clear();
}

// If either listing fails, the whole answer fails.
lorvane::Result<Ports> midi_ports(Backend& backend) {
  auto inputs = input_ports(backend);
  if (!inputs) return Failure{inputs.error()};
  auto outputs = output_ports(backend);
  if (!outputs) return Failure{outputs.error()};
  return Ports{without_handles(inputs->ports), without_handles(outputs->ports)};
}

lorvane::Status midi_listen(MidiState& midi, commands::AudioState& audio, const std::string& id,
                            core::Channel on_message) {
  auto listing = input_ports(*midi.backend);
  if (!listing) return Failure{listing.error()};
  const NamedPort* port = find_port(listing->ports, id);
  if (!port) return Failure{kInputGone};

  // Everything the callback needs is put in the context before connecting, so the callback never
  // sees it half made.
  auto context = std::make_shared<InputContext>();
  context->outbox = std::make_shared<Outbox>();
  context->routes = midi.routes(id);
  context->messages = &midi.messages;
  context->desk = audio.desk;
  context->engine = audio.engine;
  {
    auto engine = audio.engine->lock();
    if (engine.poisoned()) return Failure{kPoisonedLock};
    // The meters are read under the engine lock, before any port is opened.
    context->meters = (*engine)->meters();
  }

  auto connection = listing->client->connect(port->handle, receiver(context));
  if (!connection) return Failure{connection.error()};

  OpenInput input{std::move(*connection), std::make_shared<std::atomic<bool>>(false), context->outbox, context};
  // If the forwarding thread cannot start, the new input is closed and nothing is recorded.
  if (!start_forwarding(midi.forwarding, context->outbox, input.stop,
                        [channel = std::move(on_message)](const Json& batch) { return channel.send(batch); })) {
    input.close();
    return Failure{kNoForwarding};
  }

  std::optional<OpenInput> replaced;
  {
    auto in = midi.inputs.lock();
    if (in.poisoned()) {
      input.close();
      return Failure{kPoisonedLock};
    }
    // An existing entry for the id is replaced; the old one is closed after the lock is released.
    if (auto it = in->find(id); it != in->end()) replaced = std::move(it->second);
    (*in)[id] = std::move(input);
  }
  // The replaced input's forwarding thread ends once its flag is set; the
  // next start or MidiState's stop joins it.
  if (replaced) replaced->close();
  // The watch starts only after a listen has succeeded.
  midi.watch_ports();
  return {};
}

lorvane::Status midi_route(MidiState& midi, const std::string& id, std::vector<desk::Binding> bindings,
                           double jog_ticks, std::optional<desk::Pads> pads) {
  // Built before any lock is taken.
  desk::Routes fresh = desk::Routes::create(std::move(bindings), std::move(pads), jog_ticks);
  // routes(id) records the mapping even when no input listens, so a later listen picks it up.
  SharedRoutes shared = midi.routes(id);
  auto mapping = shared->lock();
  if (mapping.poisoned()) return Failure{kPoisonedLock};
  // Replaced in place: an open input uses it from its next message on, and
  // the old held high bytes go with the old content.
  *mapping = std::move(fresh);
  return {};
}

// An unknown id still succeeds; the mapping of the id is kept.
lorvane::Status midi_stop(MidiState& midi, const std::string& id) {
  std::optional<OpenInput> stopped;
  {
    auto in = midi.inputs.lock();
    if (in.poisoned()) return Failure{kPoisonedLock};
    if (auto it = in->find(id); it != in->end()) {
      stopped = std::move(it->second);
      in->erase(it);
    }
  }
  if (stopped) stopped->close();
  return {};
}

// The outputs lock stays held from the lookup through opening and sending.
lorvane::Status midi_send(MidiState& midi, const std::string& id, const Bytes& bytes) {
  auto out = midi.outputs.lock();
  if (out.poisoned()) return Failure{kPoisonedLock};
  auto it = out->find(id);
  // An output that is not open yet is opened on its first send from a fresh listing, which also
  // starts the watch.
  if (it == out->end()) {
    auto listing = output_ports(*midi.backend);
    if (!listing) return Failure{listing.error()};
    const NamedPort* port = find_port(listing->ports, id);
    if (!port) return Failure{kOutputGone};
    auto connection = listing->client->connect(port->handle);
    if (!connection) return Failure{connection.error()};
    it = out->emplace(id, std::move(*connection)).first;
    midi.watch_ports();
  }
  if (auto sent = it->second->send(bytes); !sent) {
    // The system rejected the message: the port may be gone. The next send
    // opens it anew.
    std::cerr << "[midi] send to " << id << ": " << sent.error() << std::endl;
    // Moved out so the failed output is destroyed when this block ends; the command still answers
    // success.
    auto failed = std::move(it->second);
    out->erase(it);
  }
  return {};
}

}  // namespace lorvane::deck::midi
