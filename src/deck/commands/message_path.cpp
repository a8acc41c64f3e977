/*
 * Carries deck-protocol messages from the page to the audio engine. audio_send_many first forgets
 * the decoded song of each deck the batch unloads. It then locks the desk and the engine for the
 * whole batch and passes each message through the desk's page(). Queue turns every message the
 * desk gives back into its mixer command and sends it to the engine. audio_send is a batch of one.
 */
#include "deck/commands/message_path.h"

#include <limits>
#include <utility>
#include <variant>

#include "audio/fx/fx.h"
#include "audio/mixer/command.h"

namespace lorvane::deck::commands {

namespace {

using audio::mixer::Command;

// Decks are numbered 0 and 1 (kDecks is 2); any larger number, however large, is refused before it
// is narrowed to size_t.
bool known_deck(std::uint64_t deck) { return deck < kDecks; }

// Turns each message the desk passes on into its mixer command and queues
// it: one handler per kind, so a kind without one does not build.
struct Queue {
  // audio_send_many keeps the engine locked for as long as a Queue is used; Queue itself takes no
  // lock.
  audio::Engine& engine;

  // The command `make` builds for a deck the mixer has; else kNoSuchDeck.
  template <class Make>
  lorvane::Status to_deck(std::uint64_t deck, Make make) const {
    if (!known_deck(deck)) return Failure{kNoSuchDeck};
    // This line is reached only with deck 0 or 1, so the narrowing cast keeps the value, and
    // `make` builds a command only for a known deck.
    return engine.send(make(static_cast<std::size_t>(deck)));
  }

  lorvane::Status operator()(Message::Attach& m) const {
    // An unknown deck answers kNothingLoaded here, not kNoSuchDeck. The deck check comes first, so
    // has_staged_song is only asked about deck 0 or 1.
    if (!known_deck(m.deck) || !engine.has_staged_song(m.deck)) return Failure{kNothingLoaded};
    // The ring may be full: the song then goes back to its slot, so that a
    // later attach can still play it.
    SharedPcm song = engine.take_staged_song(m.deck);
    auto sent = engine.send(Command::Attach{m.deck, song, m.seq});
    if (!sent) engine.stage_song(m.deck, std::move(song));
    return sent;
  }
  lorvane::Status operator()(Message::SetFx& m) const {
    // The effect is built first; a refused message drops it.
    std::unique_ptr<audio::fx::Fx> effect;
    // A message without a name leaves `effect` null, and the deck is sent a SetFx holding no
    // effect.
    if (m.name) effect = audio::fx::Fx::create(*m.name, engine.device_rate());
    return to_deck(m.deck, [&](std::size_t d) { return Command::SetFx{d, std::move(effect)}; });
  }
  lorvane::Status operator()(Message::Unload& m) const {
    return to_deck(m.deck, [](std::size_t d) { return Command::Unload{d}; });
  }
  lorvane::Status operator()(Message::Play& m) const {
    return to_deck(m.deck, [&](std::size_t d) { return Command::Play{d, m.seq}; });
  }
  lorvane::Status operator()(Message::Pause& m) const {
    return to_deck(m.deck, [&](std::size_t d) { return Command::Pause{d, m.seq}; });
  }
  lorvane::Status operator()(Message::Seek& m) const {
    return to_deck(m.deck, [&](std::size_t d) { return Command::Seek{d, m.seconds, m.seq}; });
  }
  lorvane::Status operator()(Message::Rate& m) const {
    return to_deck(m.deck, [&](std::size_t d) { return Command::Rate{d, m.rate, m.key_lock}; });
  }
  lorvane::Status operator()(Message::StopTime& m) const {
    return to_deck(m.deck, [&](std::size_t d) { return Command::StopTime{d, m.seconds}; });
  }
  lorvane::Status operator()(Message::Reverse& m) const {
    return to_deck(m.deck, [&](std::size_t d) { return Command::Reverse{d, m.on}; });
  }
  lorvane::Status operator()(Message::Pitch& m) const {
    return to_deck(m.deck, [&](std::size_t d) { return Command::Pitch{d, m.semitones}; });
  }
  lorvane::Status operator()(Message::Loop& m) const {
    // The loop is on only when both ends are given, and a missing end goes as 0.0: start 4.0 with
    // no end sends off, 4.0, 0.0.
    const bool on = m.start && m.end;
    return to_deck(m.deck,
                   [&](std::size_t d) { return Command::Loop{d, on, m.start.value_or(0.0), m.end.value_or(0.0)}; });
  }
  lorvane::Status operator()(Message::ScrubStart& m) const {
    return to_deck(m.deck, [&](std::size_t d) { return Command::ScrubStart{d, m.seconds}; });
  }
  lorvane::Status operator()(Message::ScrubMove& m) const {
    return to_deck(m.deck, [&](std::size_t d) { return Command::ScrubMove{d, m.seconds}; });
  }
  lorvane::Status operator()(Message::ScrubEnd& m) const {
    return to_deck(m.deck, [&](std::size_t d) { return Command::ScrubEnd{d, m.seq}; });
  }
  lorvane::Status operator()(Message::StemGains& m) const {
    return to_deck(m.deck, [&](std::size_t d) { return Command::StemGains{d, m.gains}; });
  }
  lorvane::Status operator()(Message::Mix& m) const {
    return to_deck(m.deck, [&](std::size_t d) {
      return Command::Mix{d, m.trim, m.high_db, m.mid_db, m.low_db, m.lowpass, m.highpass, m.channel};
    });
  }
  lorvane::Status operator()(Message::CueSend& m) const {
    return to_deck(m.deck, [&](std::size_t d) { return Command::CueSend{d, m.gain}; });
  }
  lorvane::Status operator()(Message::Output& m) const {
    return to_deck(m.deck, [&](std::size_t d) { return Command::Output{d, m.gain}; });
  }
  lorvane::Status operator()(Message::FxParams& m) const {
    return to_deck(m.deck, [&](std::size_t d) { return Command::FxParams{d, m.power, m.x, m.beat}; });
  }
  lorvane::Status operator()(Message::FxHit& m) const {
    return to_deck(m.deck, [&](std::size_t d) { return Command::FxHit{d, m.seconds}; });
  }
  // Master and headset settings are not per deck, so they skip the deck check and go straight to
  // the engine.
  lorvane::Status operator()(Message::Volume& m) const { return engine.send(Command::Volume{m.value}); }
  lorvane::Status operator()(Message::Limiter& m) const { return engine.send(Command::Limiter{m.on}); }
  lorvane::Status operator()(Message::HeadsetVolume& m) const {
    return engine.send(Command::HeadsetVolume{m.value});
  }
  lorvane::Status operator()(Message::HeadsetMix& m) const {
    return engine.send(Command::HeadsetMix{m.cue, m.master});
  }
  // These only change the desk.
  lorvane::Status operator()(Message::DeckInfo&) const { return {}; }
  lorvane::Status operator()(Message::Grid&) const { return {}; }
  lorvane::Status operator()(Message::FaderCurve&) const { return {}; }
};

}  // namespace

lorvane::Status audio_send_many(AudioState& state, std::vector<Message> messages,
                                const std::optional<std::vector<std::uint64_t>>& seen,
                                const std::optional<std::vector<std::uint64_t>>& during) {
  // An unload forgets the deck's decoded song and stems whatever the desk
  // makes of the message.
  for (const Message& message : messages) {
    // This runs before the desk and engine are locked because forget_song takes the songs and
    // stems tables, which are never held together with the desk or the engine.
    if (const auto* unload = std::get_if<Message::Unload>(&message.kind)) forget_song(state, unload->deck);
  }

  // The desk is locked before the engine, as the lock order requires, and both stay held for the
  // whole batch.
  auto desk = state.desk->lock();
  if (desk.poisoned()) return Failure{kPoisonedLock};
  auto engine = state.engine->lock();
  if (engine.poisoned()) return Failure{kPoisonedLock};

  std::optional<std::string> first_error;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // A missing `seen`, or one shorter than the batch, gives the largest uint64: seen [5] with
    // three messages gives 5, max, max.
    const std::uint64_t seen_i =
        seen && i < seen->size() ? (*seen)[i] : std::numeric_limits<std::uint64_t>::max();
    // Likewise, a missing or short `during` gives 0.
    const std::uint64_t during_i = during && i < during->size() ? (*during)[i] : 0;
    // Each message the desk gives back, possibly none, is queued in the order given.
    for (Message& passed : desk->page(std::move(messages[i]), seen_i, during_i)) {
      // **engine unwraps the lock guard and then the shared pointer, giving the engine that Queue
      // sends to.
      auto sent = std::visit(Queue{**engine}, passed.kind);
      // Only the first failure's text is kept; later messages are still sent, and their errors are
      // dropped.
      if (!sent && !first_error) first_error = sent.error();
    }
  }
  if (first_error) return Failure{std::move(*first_error)};
  return {};
}

lorvane::Status audio_send(AudioState& state, Message message) {
  std::vector<Message> one;
  one.push_back(std::move(message));
  // Neither list is given, so the message counts as seeing every controller message and reacting
  // to none.
  return audio_send_many(state, std::move(one), std::nullopt, std::nullopt);
}

}  // namespace lorvane::deck::commands
