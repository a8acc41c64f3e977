#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

// A wait-free single-producer single-consumer ring of our own. The engine uses
// it for samples (bulk copies), for commands and for the trash coming back
// from the render thread (moved objects).
//
// The index logic (RingIndex) is kept apart from the storage (Ring<T>): the
// producer asks for a run of free slots, fills them, and publishes them; the
// consumer asks for a run of filled slots, empties them, and releases them.
// A run may wrap around the end of the storage, so it comes as two regions.
//
//   auto [tx, rx] = make_ring<Command>(256);   // two ends, one thread each
//   if (!tx.push(std::move(cmd))) { /* full: cmd is still ours */ }
//   while (auto c = rx.pop()) apply(*c);
//
// Nothing allocates after make_ring; push and pop only move the element.
//
// Threads: one producer thread and one consumer thread at a time, neither
// waiting for the other; an end may be handed to another thread while no
// one uses it.

namespace lorvane::audio::rt {

// Up to two regions of slots, [first, first + first_count) then
// [0, second_count), covering `first_count + second_count` slots in order.
struct RingRegions {
  std::size_t first = 0;
  std::size_t first_count = 0;
  std::size_t second_count = 0;
  std::size_t total() const { return first_count + second_count; }
};

// Counters of a ring of `capacity` slots. The write counter is advanced only by
// the producer, the read counter only by the consumer; both only ever grow, so
// a full ring and an empty ring are told apart without a spare slot.
class RingIndex {
 public:
  explicit RingIndex(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }

  // Producer: free slots, and the regions of up to `wanted` of them.
  std::size_t writable() const {
    return capacity_ - (write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
  }
  RingRegions prepare_write(std::size_t wanted) const {
    return regions(write_.load(std::memory_order_relaxed), std::min(wanted, writable()));
  }
  // Producer: publishes `n` slots filled after prepare_write.
  void finish_write(std::size_t n) { write_.store(write_.load(std::memory_order_relaxed) + n, std::memory_order_release); }

  // Consumer: filled slots, and the regions of up to `wanted` of them.
  std::size_t readable() const {
    return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
  }
  RingRegions prepare_read(std::size_t wanted) const {
    return regions(read_.load(std::memory_order_relaxed), std::min(wanted, readable()));
  }
  // Consumer: hands `n` slots emptied after prepare_read back to the producer.
  void finish_read(std::size_t n) { read_.store(read_.load(std::memory_order_relaxed) + n, std::memory_order_release); }

 private:
  RingRegions regions(std::uint64_t counter, std::size_t count) const {
    RingRegions r;
    if (capacity_ == 0 || count == 0) return r;
    r.first = static_cast<std::size_t>(counter % capacity_);
    r.first_count = std::min(count, capacity_ - r.first);
    r.second_count = count - r.first_count;
    return r;
  }

  const std::size_t capacity_;
  alignas(64) std::atomic<std::uint64_t> write_{0};
  alignas(64) std::atomic<std::uint64_t> read_{0};
};

// Storage for `capacity` elements of T around a RingIndex. Slots hold live
// objects only between a write and the matching read.
template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity)
      : index_(capacity), slots_(static_cast<Slot*>(::operator new(sizeof(Slot) * std::max<std::size_t>(capacity, 1), std::align_val_t{alignof(Slot)}))) {}

  ~Ring() {
    const RingRegions r = index_.prepare_read(index_.readable());
    destroy(r.first, r.first_count);
    destroy(0, r.second_count);
    ::operator delete(slots_, std::align_val_t{alignof(Slot)});
  }

  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  std::size_t capacity() const { return index_.capacity(); }
  std::size_t readable() const { return index_.readable(); }
  std::size_t writable() const { return index_.writable(); }

  // Producer. Moves `value` in and answers true; when the ring is full answers
  // false and leaves `value` untouched with the caller.
  bool push(T&& value) {
    const RingRegions r = index_.prepare_write(1);
    if (r.total() == 0) return false;
    ::new (static_cast<void*>(slot(r.first))) T(std::move(value));
    index_.finish_write(1);
    return true;
  }

  // Consumer. The oldest element, or nothing when the ring is empty.
  std::optional<T> pop() {
    const RingRegions r = index_.prepare_read(1);
    if (r.total() == 0) return std::nullopt;
    T* p = slot(r.first);
    std::optional<T> out(std::move(*p));
    p->~T();
    index_.finish_read(1);
    return out;
  }

  // Producer, for plain values such as samples: copies up to `n` values and
  // answers how many fitted.
  std::size_t write(const T* src, std::size_t n) requires std::is_trivially_copyable_v<T> {
    const RingRegions r = index_.prepare_write(n);
    std::memcpy(static_cast<void*>(slot(r.first)), src, r.first_count * sizeof(T));
    std::memcpy(static_cast<void*>(slot(0)), src + r.first_count, r.second_count * sizeof(T));
    index_.finish_write(r.total());
    return r.total();
  }

  // Consumer, for plain values: copies out up to `n` values and answers how many.
  std::size_t read(T* dst, std::size_t n) requires std::is_trivially_copyable_v<T> {
    const RingRegions r = index_.prepare_read(n);
    std::memcpy(dst, static_cast<const void*>(slot(r.first)), r.first_count * sizeof(T));
    std::memcpy(dst + r.first_count, static_cast<const void*>(slot(0)), r.second_count * sizeof(T));
    index_.finish_read(r.total());
    return r.total();
  }

 private:
  struct Slot {
    alignas(T) std::byte bytes[sizeof(T)];
  };

  T* slot(std::size_t i) { return std::launder(reinterpret_cast<T*>(slots_[i].bytes)); }
  const T* slot(std::size_t i) const { return std::launder(reinterpret_cast<const T*>(slots_[i].bytes)); }

  void destroy(std::size_t first, std::size_t count) {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (std::size_t i = 0; i < count; ++i) slot(first + i)->~T();
    }
  }

  RingIndex index_;
  Slot* slots_;
};

// The producer end of a shared ring. Owned by one thread at a time.
template <class T>
class RingProducer {
 public:
  explicit RingProducer(std::shared_ptr<Ring<T>> ring) : ring_(std::move(ring)) {}
  bool push(T&& value) { return ring_->push(std::move(value)); }
  std::size_t write(const T* src, std::size_t n) { return ring_->write(src, n); }
  std::size_t writable() const { return ring_->writable(); }
  std::size_t capacity() const { return ring_->capacity(); }

 private:
  std::shared_ptr<Ring<T>> ring_;
};

// The consumer end of a shared ring. Owned by one thread at a time.
template <class T>
class RingConsumer {
 public:
  explicit RingConsumer(std::shared_ptr<Ring<T>> ring) : ring_(std::move(ring)) {}
  std::optional<T> pop() { return ring_->pop(); }
  std::size_t read(T* dst, std::size_t n) { return ring_->read(dst, n); }
  std::size_t readable() const { return ring_->readable(); }
  std::size_t capacity() const { return ring_->capacity(); }

 private:
  std::shared_ptr<Ring<T>> ring_;
};

// A ring of `capacity` elements and its two ends. Elements still inside when
// both ends are gone are destroyed with the ring, on the thread that drops
// the last end.
template <class T>
std::pair<RingProducer<T>, RingConsumer<T>> make_ring(std::size_t capacity) {
  auto ring = std::make_shared<Ring<T>>(capacity);
  return {RingProducer<T>(ring), RingConsumer<T>(ring)};
}

}  // namespace lorvane::audio::rt
