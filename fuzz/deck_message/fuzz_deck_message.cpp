// The deck message reader: JSON text from the page, read as one message and
// as a batch, then passed through the desk to an engine with no device open.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "audio/engine.h"
#include "core/args.h"
#include "core/json.h"
#include "deck/protocol/message.h"
#include "deck/commands/message_path.h"
#include "deck/commands/state.h"

using namespace lorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto state = std::make_shared<deck::commands::AudioState>(audio::Engine::create(256));
  // Read as the program reads the page's calls: with the depth limit.
  const Json value = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (value.is_discarded()) return 0;
  try {
    deck::protocol::Message message = deck::protocol::Message::read(value);
    (void)message.type();
    (void)message.deck();
    (void)deck::commands::audio_send(*state, std::move(message));
  } catch (const core::TypeMismatch&) {
  }
  try {
    auto batch = core::ArgReader<std::vector<deck::protocol::Message>>::read(value);
    (void)deck::commands::audio_send_many(*state, std::move(batch), std::nullopt, std::nullopt);
  } catch (const core::TypeMismatch&) {
  }
  // Nothing renders: release what the batch queued, so the ring never stays full.
  deck::commands::release(*state);
  return 0;
}
