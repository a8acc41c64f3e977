// Reading controller messages through a mapping, and the batches of raw
// messages for the page.

#include "deck/midi/input.h"

namespace lorvane::deck::midi {

namespace {

using desk::ActionCode;

// Jump sizes in beats of the pad block's jump group, by pad index.
constexpr std::int32_t kPadJumps[8] = {-32, -16, -4, -1, 1, 4, 16, 32};
// Seconds of the song that one full turn of the jog wheel covers.
constexpr double kTurnSeconds = 1.8;

enum class ValueKind { Button, Touch, Relative, Continuous };

ValueKind kind_of(ActionCode code) {
  switch (code) {
    case ActionCode::JogTouch:
      return ValueKind::Touch;
    case ActionCode::JogTurn:
    case ActionCode::JogBend:
      return ValueKind::Relative;
    case ActionCode::Fader:
    case ActionCode::Trim:
    case ActionCode::High:
    case ActionCode::Mid:
    case ActionCode::Low:
    case ActionCode::Filter:
    case ActionCode::Crossfader:
    case ActionCode::Master:
    case ActionCode::HeadsetVolume:
    case ActionCode::HeadsetMix:
    case ActionCode::Tempo:
      return ValueKind::Continuous;
    default:
      return ValueKind::Button;
  }
}

// The signed ticks of a relative control's value.
double ticks(desk::EncoderMode mode, int value) {
  auto center = [](int v) { return v - 64; };
  auto twos = [](int v) { return v < 64 ? v : v - 128; };
  switch (mode) {
    case desk::EncoderMode::Center:
      return center(value);
    case desk::EncoderMode::Twos:
      return twos(value);
    default:
      // Encoders that send around 64 are offset ones; the rest count in
      // two's complement.
      return value >= 44 && value <= 84 ? center(value) : twos(value);
  }
}

std::optional<Resolved> pad_block(const desk::Pads& pads, std::uint64_t deck, std::uint8_t note, int value) {
  if (value == 0) return std::nullopt;
  if (pads.shift_note && (note & 8)) return std::nullopt;
  const std::uint64_t pad = note & 7;
  const std::uint8_t group = note & 0xF0;
  if (pads.jump && group == *pads.jump) return Resolved{{ActionCode::Jump, kPadJumps[pad], deck, pad}, 1.0};
  if (group == pads.cues) return Resolved{{ActionCode::Pad, 0, deck, pad}, 1.0};
  if (pads.loop && group == *pads.loop) return Resolved{{ActionCode::LoopPad, 0, deck, pad}, 1.0};
  return std::nullopt;
}

}  // namespace

std::optional<Resolved> resolve(desk::Routes& routes, const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return std::nullopt;
  std::uint8_t status = bytes[0];
  // Data bytes carry 7 bits; a set top bit never reaches a value, so every
  // value stays within its control's range.
  int value = size >= 3 ? bytes[2] & 0x7F : 0;
  // A note-off is a note-on of value 0.
  if (status >= 0x80 && status <= 0x8F) {
    status = static_cast<std::uint8_t>(status + 0x10);
    value = 0;
  }
  const std::uint8_t number = bytes[1] & 0x7F;
  const bool note_on = status >= 0x90 && status <= 0x9F;
  const bool control_change = status >= 0xB0 && status <= 0xBF;
  if (!note_on && !control_change) return std::nullopt;

  // The pad block owns its statuses whole.
  if (routes.pads) {
    const desk::Pads& pads = *routes.pads;
    if (status == pads.status[0]) return pad_block(pads, 0, number, value);
    if (status == pads.status[1]) return pad_block(pads, 1, number, value);
  }

  const desk::Route* route = routes.find(status, number);
  if (!route) return std::nullopt;
  Resolved out{route->action, 0.0};
  switch (kind_of(route->action.code)) {
    case ValueKind::Button:
      if (value == 0) return std::nullopt;
      out.value = 1.0;
      break;
    case ValueKind::Touch:
      out.value = value > 0 ? 1.0 : 0.0;
      break;
    case ValueKind::Relative:
      out.value = ticks(route->mode, value) / routes.jog_ticks * kTurnSeconds;
      break;
    case ValueKind::Continuous: {
      double v;
      if (!route->paired) {
        v = value / 127.0;
      } else if (!route->low) {
        routes.held[desk::route_key(route->key_status, route->key_number)] = static_cast<std::uint8_t>(value);
        v = value / 127.0;
      } else {
        const auto high = routes.held.find(desk::route_key(route->key_status, route->key_number));
        const int held = high == routes.held.end() ? 0 : high->second;
        v = (held * 128 + value) / 16383.0;
      }
      out.value = route->invert ? 1.0 - v : v;
      break;
    }
  }
  return out;
}

Json batch_json(const std::vector<std::pair<std::uint64_t, Bytes>>& messages) {
  Json batch = Json::array();
  for (const auto& [number, bytes] : messages) {
    Json list = Json::array();
    for (std::uint8_t b : bytes) list.push_back(b);
    batch.push_back(Json::array({number, std::move(list)}));
  }
  return batch;
}

}  // namespace lorvane::deck::midi
