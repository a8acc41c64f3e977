#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "deck/protocol/message.h"
#include "deck/commands/state.h"
#include "core/result.h"

// The way of the page's deck messages to the render thread: each message
// passes the desk, which may drop, keep or rewrite it, and what the desk
// gives back is turned into mixer commands and queued on the engine.
//
// Threads: any control thread (the page's commands run on the main thread).
// Takes the desk, then the engine, for the whole batch.

namespace lorvane::deck::commands {

// The deck protocol's message, by the name the commands know it by.
using protocol::Message;

// Passes a batch of messages. `seen` and `during` are matched to `messages`
// by position: a message beyond the end of `seen` counts as seeing every
// controller message, one beyond `during` as reacting to none. An error does
// not stop the batch; the first error text is answered after it.
lorvane::Status audio_send_many(AudioState& state, std::vector<Message> messages,
                                const std::optional<std::vector<std::uint64_t>>& seen,
                                const std::optional<std::vector<std::uint64_t>>& during);

// One message, without `seen` or `during`.
lorvane::Status audio_send(AudioState& state, Message message);

}  // namespace lorvane::deck::commands
