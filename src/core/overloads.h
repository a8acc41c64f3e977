#pragma once

// One handler per alternative of a variant, for std::visit:
//
//   std::visit(core::Overloads{[](std::monostate) {}, [this](Send& s) { send(s); },
//                              [this](Answer& a) { answer(a); }},
//              event);
//
// An alternative without a handler fails to compile, so a new kind of
// message is refused by every consumer that does not say what it does with it.

namespace lorvane::core {

template <class... Handlers>
struct Overloads : Handlers... {
  using Handlers::operator()...;
};

}  // namespace lorvane::core
