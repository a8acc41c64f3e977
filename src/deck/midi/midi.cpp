#include "deck/midi/midi.h"

#include <iostream>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "deck/commands/state.h"

namespace lorvane::midi {

namespace {

const NamedPort* find_port(const std::vector<NamedPort>& ports, const std::string& id) {
  for (const NamedPort& p : ports) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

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

std::vector<NamedPort> named(const std::vector<ListedPort>& ports) {
  std::unordered_map<std::string, std::size_t> seen;
  std::vector<NamedPort> out;
  for (const ListedPort& p : ports) {
    if (!p.name) continue;
    const std::size_t n = ++seen[*p.name];
    out.push_back(NamedPort{*p.name + "#" + std::to_string(n), *p.name, p.handle});
  }
  return out;
}

lorvane::Result<Listing<InputClient>> input_ports(Backend& backend) {
  auto client = backend.input_client();
  if (!client) return Failure{client.error()};
  auto ports = named((*client)->ports());
  return Listing<InputClient>{std::move(*client), std::move(ports)};
}

lorvane::Result<Listing<OutputClient>> output_ports(Backend& backend) {
  auto client = backend.output_client();
  if (!client) return Failure{client.error()};
  auto ports = named((*client)->ports());
  return Listing<OutputClient>{std::move(*client), std::move(ports)};
}

void OpenInput::close() {
  if (stop) stop->exchange(true);
  connection.reset();
}

MidiState::MidiState() : MidiState(system_backend()) {}

MidiState::MidiState(std::shared_ptr<Backend> b) : backend(std::move(b)) {}

MidiState::~MidiState() {
  // Inputs close before the rest goes, so that no forwarding thread waits on
  // a connection that is gone.
  auto in = inputs.lock();
  for (auto& [id, input] : *in) input.close();
}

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
      auto open = std::move(*in);
      in->clear();
      for (auto& [id, input] : open) input.close();
    }
  }
  auto table = mappings.lock();
  if (!table.poisoned()) table->clear();
}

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

  auto context = std::make_shared<InputContext>();
  context->outbox = std::make_shared<Outbox>();
  context->routes = midi.routes(id);
  context->desk = audio.desk;
  context->engine = audio.engine;
  {
    auto engine = audio.engine->lock();
    if (engine.poisoned()) return Failure{kPoisonedLock};
    context->meters = (*engine)->meters();
  }

  auto connection = listing->client->connect(port->handle, [context](const std::uint8_t* bytes, std::size_t size) {
    context->deliver(bytes, size);
  });
  if (!connection) return Failure{connection.error()};

  OpenInput input{std::move(*connection), std::make_shared<std::atomic<bool>>(false), context->outbox};
  try {
    start_forwarding(context->outbox, input.stop,
                     [channel = std::move(on_message)](const Json& batch) { return channel.send(batch); });
  } catch (const std::system_error& e) {
    input.close();
    return Failure{e.what()};
  }

  std::optional<OpenInput> replaced;
  {
    auto in = midi.inputs.lock();
    if (in.poisoned()) {
      input.close();
      return Failure{kPoisonedLock};
    }
    if (auto it = in->find(id); it != in->end()) replaced = std::move(it->second);
    (*in)[id] = std::move(input);
  }
  // The replaced input's forwarding thread ends by itself once its flag is set.
  if (replaced) replaced->close();
  return {};
}

lorvane::Status midi_route(MidiState& midi, const std::string& id, std::vector<desk::Binding> bindings,
                           double jog_ticks, std::optional<desk::Pads> pads) {
  desk::Routes fresh = desk::Routes::create(std::move(bindings), std::move(pads), jog_ticks);
  SharedRoutes shared = midi.routes(id);
  auto mapping = shared->lock();
  if (mapping.poisoned()) return Failure{kPoisonedLock};
  // Replaced in place: an open input uses it from its next message on, and
  // the old held high bytes go with the old content.
  *mapping = std::move(fresh);
  return {};
}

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

lorvane::Status midi_send(MidiState& midi, const std::string& id, const Bytes& bytes) {
  auto out = midi.outputs.lock();
  if (out.poisoned()) return Failure{kPoisonedLock};
  auto it = out->find(id);
  if (it == out->end()) {
    auto listing = output_ports(*midi.backend);
    if (!listing) return Failure{listing.error()};
    const NamedPort* port = find_port(listing->ports, id);
    if (!port) return Failure{kOutputGone};
    auto connection = listing->client->connect(port->handle);
    if (!connection) return Failure{connection.error()};
    it = out->emplace(id, std::move(*connection)).first;
  }
  if (auto sent = it->second->send(bytes); !sent) {
    // The system rejected the message: the port may be gone. The next send
    // opens it anew.
    std::cerr << "[midi] send to " << id << ": " << sent.error() << std::endl;
    auto failed = std::move(it->second);
    out->erase(it);
  }
  return {};
}

}  // namespace lorvane::midi
