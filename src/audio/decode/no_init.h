#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace lorvane::audio::decode {

// An allocator whose resize() leaves new elements of plain types
// uninitialised: for buffers that are written whole right after they grow,
// where zeroing first would only cost a pass over memory (and its page
// faults) for nothing. Everything else is std::allocator's.
template <class T>
struct NoInitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = NoInitAllocator<U>;
  };
  NoInitAllocator() = default;
  template <class U>
  NoInitAllocator(const NoInitAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T, class U>
bool operator==(const NoInitAllocator<T>&, const NoInitAllocator<U>&) noexcept {
  return true;
}

}  // namespace lorvane::audio::decode
