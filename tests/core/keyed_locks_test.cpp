#include "core/keyed_locks.h"

#include <gtest/gtest.h>

namespace lorvane::core {
namespace {

// Holders of one key share one mutex; other keys have their own; a key no
// one holds any more leaves no entry behind.
TEST(KeyedLocks, OneMutexPerHeldKeyAndNoneKeptForKeysLetGo) {
  KeyedLocks locks;
  auto a = locks.of("/stems/a");
  auto again = locks.of("/stems/a");
  auto b = locks.of("/stems/b");
  EXPECT_EQ(a, again);
  EXPECT_NE(a, b);
  EXPECT_EQ(locks.size(), 2u);

  // While one holder keeps it, a later one still gets the same mutex.
  a.reset();
  EXPECT_EQ(locks.of("/stems/a"), again);

  again.reset();
  b.reset();
  for (int i = 0; i < 100; ++i) (void)locks.of("/models/" + std::to_string(i));
  (void)locks.of("/stems/c");
  EXPECT_EQ(locks.size(), 1u) << "keys no one holds are forgotten";
}

}  // namespace
}  // namespace lorvane::core
