#include "deck/commands/message_path.h"

#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "audio/fx/fx.h"
#include "audio/mixer/command.h"

namespace lorvane::deck::commands {

namespace {

using audio::mixer::Command;

bool known_deck(std::uint64_t deck) { return deck < kDecks; }

// Turns one message the desk passed on into its mixer command and queues it.
lorvane::Status queue(audio::Engine& engine, Message message) {
  return std::visit(
      [&engine](auto&& m) -> lorvane::Status {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Message::Attach>) {
          if (!known_deck(m.deck) || !engine.has_staged_song(m.deck)) return Failure{kNothingLoaded};
          // The ring may be full: the song then goes back to its slot, so
          // that a later attach can still play it.
          SharedPcm song = engine.take_staged_song(m.deck);
          auto sent = engine.send(Command::Attach{m.deck, song, m.seq});
          if (!sent) engine.stage_song(m.deck, std::move(song));
          return sent;
        } else if constexpr (std::is_same_v<M, Message::Volume>) {
          return engine.send(Command::Volume{m.value});
        } else if constexpr (std::is_same_v<M, Message::Limiter>) {
          return engine.send(Command::Limiter{m.on});
        } else if constexpr (std::is_same_v<M, Message::HeadsetVolume>) {
          return engine.send(Command::HeadsetVolume{m.value});
        } else if constexpr (std::is_same_v<M, Message::HeadsetMix>) {
          return engine.send(Command::HeadsetMix{m.cue, m.master});
        } else if constexpr (std::is_same_v<M, Message::DeckInfo> || std::is_same_v<M, Message::Grid> ||
                             std::is_same_v<M, Message::FaderCurve>) {
          return {};  // these only change the desk
        } else if constexpr (std::is_same_v<M, Message::SetFx>) {
          // The effect is built first; a refused message drops it.
          std::unique_ptr<audio::fx::Fx> effect;
          if (m.name) effect = audio::fx::Fx::create(*m.name, engine.device_rate());
          if (!known_deck(m.deck)) return Failure{kNoSuchDeck};
          return engine.send(Command::SetFx{m.deck, std::move(effect)});
        } else {
          if (!known_deck(m.deck)) return Failure{kNoSuchDeck};
          const std::size_t d = m.deck;
          if constexpr (std::is_same_v<M, Message::Unload>) {
            return engine.send(Command::Unload{d});
          } else if constexpr (std::is_same_v<M, Message::Play>) {
            return engine.send(Command::Play{d, m.seq});
          } else if constexpr (std::is_same_v<M, Message::Pause>) {
            return engine.send(Command::Pause{d, m.seq});
          } else if constexpr (std::is_same_v<M, Message::Seek>) {
            return engine.send(Command::Seek{d, m.seconds, m.seq});
          } else if constexpr (std::is_same_v<M, Message::Rate>) {
            return engine.send(Command::Rate{d, m.rate, m.key_lock});
          } else if constexpr (std::is_same_v<M, Message::StopTime>) {
            return engine.send(Command::StopTime{d, m.seconds});
          } else if constexpr (std::is_same_v<M, Message::Reverse>) {
            return engine.send(Command::Reverse{d, m.on});
          } else if constexpr (std::is_same_v<M, Message::Pitch>) {
            return engine.send(Command::Pitch{d, m.semitones});
          } else if constexpr (std::is_same_v<M, Message::Loop>) {
            const bool on = m.start && m.end;
            return engine.send(Command::Loop{d, on, m.start.value_or(0.0), m.end.value_or(0.0)});
          } else if constexpr (std::is_same_v<M, Message::ScrubStart>) {
            return engine.send(Command::ScrubStart{d, m.seconds});
          } else if constexpr (std::is_same_v<M, Message::ScrubMove>) {
            return engine.send(Command::ScrubMove{d, m.seconds});
          } else if constexpr (std::is_same_v<M, Message::ScrubEnd>) {
            return engine.send(Command::ScrubEnd{d, m.seq});
          } else if constexpr (std::is_same_v<M, Message::StemGains>) {
            return engine.send(Command::StemGains{d, m.gains});
          } else if constexpr (std::is_same_v<M, Message::Mix>) {
            return engine.send(
                Command::Mix{d, m.trim, m.high_db, m.mid_db, m.low_db, m.lowpass, m.highpass, m.channel});
          } else if constexpr (std::is_same_v<M, Message::CueSend>) {
            return engine.send(Command::CueSend{d, m.gain});
          } else if constexpr (std::is_same_v<M, Message::Output>) {
            return engine.send(Command::Output{d, m.gain});
          } else if constexpr (std::is_same_v<M, Message::FxParams>) {
            return engine.send(Command::FxParams{d, m.power, m.x, m.beat});
          } else if constexpr (std::is_same_v<M, Message::FxHit>) {
            return engine.send(Command::FxHit{d, m.seconds});
          } else {
            static_assert(!sizeof(M), "deck message without a translation");
          }
        }
      },
      std::move(message.kind));
}

}  // namespace

lorvane::Status audio_send_many(AudioState& state, std::vector<Message> messages,
                                const std::optional<std::vector<std::uint64_t>>& seen,
                                const std::optional<std::vector<std::uint64_t>>& during) {
  // An unload forgets the deck's decoded song and stems whatever the desk
  // makes of the message.
  for (const Message& message : messages) {
    if (const auto* unload = std::get_if<Message::Unload>(&message.kind)) forget_song(state, unload->deck);
  }

  auto desk = state.desk->lock();
  if (desk.poisoned()) return Failure{kPoisonedLock};
  auto engine = state.engine->lock();
  if (engine.poisoned()) return Failure{kPoisonedLock};

  std::optional<std::string> first_error;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::uint64_t seen_i =
        seen && i < seen->size() ? (*seen)[i] : std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t during_i = during && i < during->size() ? (*during)[i] : 0;
    for (Message& passed : desk->page(std::move(messages[i]), seen_i, during_i)) {
      auto sent = queue(**engine, std::move(passed));
      if (!sent && !first_error) first_error = sent.error();
    }
  }
  if (first_error) return Failure{std::move(*first_error)};
  return {};
}

lorvane::Status audio_send(AudioState& state, Message message) {
  std::vector<Message> one;
  one.push_back(std::move(message));
  return audio_send_many(state, std::move(one), std::nullopt, std::nullopt);
}

}  // namespace lorvane::deck::commands
