#include "audio/rt/ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "support/alloc_guard.h"

namespace lorvane::audio::rt {
namespace {

TEST(RingIndex, RegionsWrapAroundTheEnd) {
  struct Case {
    std::size_t capacity, filled_before, emptied_before, wanted;
    RingRegions write;
  };
  // After writing `filled_before` and reading `emptied_before` elements.
  const Case cases[] = {
      {8, 0, 0, 5, {0, 5, 0}},
      {8, 6, 6, 5, {6, 2, 3}},
      {8, 6, 2, 10, {6, 2, 2}},  // only four free
      {8, 8, 0, 1, {0, 0, 0}},   // full
      {5, 13, 12, 5, {3, 2, 2}},
  };
  for (const Case& c : cases) {
    RingIndex index(c.capacity);
    index.finish_write(c.filled_before);
    index.finish_read(c.emptied_before);
    const RingRegions r = index.prepare_write(c.wanted);
    EXPECT_EQ(r.first, c.write.first) << c.capacity << "/" << c.filled_before;
    EXPECT_EQ(r.first_count, c.write.first_count) << c.capacity << "/" << c.filled_before;
    EXPECT_EQ(r.second_count, c.write.second_count) << c.capacity << "/" << c.filled_before;
    const RingRegions rd = index.prepare_read(100);
    EXPECT_EQ(rd.total(), c.filled_before - c.emptied_before);
    if (rd.total() > 0) { EXPECT_EQ(rd.first, c.emptied_before % c.capacity); }
  }
}

// A full ring refuses the value and leaves it with the caller; order is kept
// across many wraps.
TEST(Ring, MovesObjectsInOrderAndRefusesWhenFull) {
  auto [tx, rx] = make_ring<std::unique_ptr<int>>(3);
  int next_in = 0, next_out = 0;
  for (int round = 0; round < 50; ++round) {
    while (true) {
      auto v = std::make_unique<int>(next_in);
      if (!tx.push(std::move(v))) {
        ASSERT_NE(v, nullptr);  // still ours
        EXPECT_EQ(*v, next_in);
        break;
      }
      ++next_in;
    }
    EXPECT_EQ(rx.readable(), 3u);
    for (int k = 0; k < 1 + round % 3; ++k) {
      auto v = rx.pop();
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(**v, next_out++);
    }
  }
  while (auto v = rx.pop()) EXPECT_EQ(**v, next_out++);
  EXPECT_EQ(next_out, next_in);
}

// Plain values go in and out in runs that wrap around the end of the storage.
TEST(Ring, BulkCopiesAcrossTheWrap) {
  auto [tx, rx] = make_ring<float>(10);
  float next_in = 0, next_out = 0;
  bool partial_write = false;
  for (int round = 0; round < 100; ++round) {
    float chunk[7];
    for (int i = 0; i < 7; ++i) chunk[i] = next_in + static_cast<float>(i);
    const std::size_t written = tx.write(chunk, 7);
    partial_write |= written < 7;
    next_in += static_cast<float>(written);
    float out[6];
    const std::size_t got = rx.read(out, 6);
    for (std::size_t i = 0; i < got; ++i) ASSERT_EQ(out[i], next_out++);
  }
  EXPECT_TRUE(partial_write);
  float rest[10];
  const std::size_t got = rx.read(rest, 10);
  for (std::size_t i = 0; i < got; ++i) ASSERT_EQ(rest[i], next_out++);
  EXPECT_EQ(next_out, next_in);
}

struct Counted {
  explicit Counted(int* live) : live(live) { ++*live; }
  Counted(Counted&& o) noexcept : live(o.live) { ++*live; }
  ~Counted() { --*live; }
  int* live;
};

TEST(Ring, LeftoversAreDestroyedWithTheRing) {
  int live = 0;
  {
    auto [tx, rx] = make_ring<Counted>(4);
    for (int i = 0; i < 3; ++i) {
      Counted c(&live);
      ASSERT_TRUE(tx.push(std::move(c)));
    }
    rx.pop();
    EXPECT_EQ(live, 2);
  }
  EXPECT_EQ(live, 0);
}

TEST(Ring, OneProducerOneConsumerThread) {
  constexpr std::uint64_t kCount = 1'000'000;
  auto [tx, rx] = make_ring<std::uint64_t>(256);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (std::uint64_t i = 0; i < kCount;) {
      std::uint64_t v = i;
      if (tx.push(std::move(v))) {
        ++i;
      } else {
        std::this_thread::yield();  // full: let the consumer run on a busy machine
      }
    }
  });
  std::uint64_t expected = 0;
  bool ordered = true;
  while (expected < kCount) {
    if (auto v = rx.pop()) {
      ordered &= (*v == expected);
      ++expected;
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  EXPECT_TRUE(ordered);
}

// Blocks of floats of every size up to a third of the ring, written and read
// by two threads in runs that do not match, so that the copies split across
// the end of the storage at every offset. Each float is its own index.
TEST(Ring, ThreadsMoveBlocksOfFloatsAcrossTheWrap) {
  constexpr std::size_t kCapacity = 1000;  // not a power of two
  constexpr std::uint32_t kTotal = 3'000'000;  // exact in a float
  auto [tx, rx] = make_ring<float>(kCapacity);
  std::thread producer([tx = std::move(tx)]() mutable {
    std::vector<float> block(kCapacity / 3);
    std::uint32_t next = 0;
    std::size_t size = 1;
    while (next < kTotal) {
      const std::size_t n = std::min<std::size_t>(size, kTotal - next);
      for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>(next + i);
      std::size_t done = 0;
      while (done < n) done += tx.write(block.data() + done, n - done);
      next += static_cast<std::uint32_t>(n);
      size = size % block.size() + 1;
    }
  });
  std::vector<float> block(kCapacity / 2 + 7);
  std::uint32_t expected = 0;
  std::size_t wrong = 0, size = block.size();
  while (expected < kTotal) {
    const std::size_t n = rx.read(block.data(), size);
    for (std::size_t i = 0; i < n; ++i) wrong += block[i] != static_cast<float>(expected + i);
    expected += static_cast<std::uint32_t>(n);
    size = size > 1 ? size - 1 : block.size();
  }
  producer.join();
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(rx.readable(), 0u);
}

// Boxed objects through a ring of three: each arrives once, in order, intact,
// and every box is freed exactly once, by the consumer.
TEST(Ring, ThreadsMoveBoxedObjectsThroughASmallRing) {
  constexpr int kCount = 200'000;
  std::atomic<int> live{0};
  struct Box {
    Box(int v, std::atomic<int>* live) : value(v), live(live) { live->fetch_add(1); }
    ~Box() { live->fetch_sub(1); }
    int value;
    std::atomic<int>* live;
  };
  auto [tx, rx] = make_ring<std::unique_ptr<Box>>(3);
  std::thread producer([&live, tx = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) {
      auto box = std::make_unique<Box>(i, &live);
      while (!tx.push(std::move(box))) std::this_thread::yield();  // a refused box stays ours
    }
  });
  int expected = 0, wrong = 0;
  while (expected < kCount) {
    if (auto box = rx.pop()) {
      wrong += !*box || (*box)->value != expected;
      ++expected;
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(live.load(), 0);
}

TEST(Ring, PushAndPopDoNotAllocate) {
  auto [tx, rx] = make_ring<std::shared_ptr<std::vector<float>>>(64);
  auto song = std::make_shared<std::vector<float>>(1000);
  testing::AllocationGuard guard;
  for (int i = 0; i < 1000; ++i) {
    auto copy = song;
    ASSERT_TRUE(tx.push(std::move(copy)));
    auto back = rx.pop();
    ASSERT_TRUE(back.has_value());
  }
  EXPECT_EQ(guard.allocations(), 0u);
  EXPECT_EQ(guard.frees(), 0u);
}

}  // namespace
}  // namespace lorvane::audio::rt
