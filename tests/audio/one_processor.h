#pragma once

#include <gtest/gtest.h>
#include <sched.h>

namespace lorvane::test {

// Runs f with the calling thread allowed on one processor only, as under
// `taskset -c N`, then gives the thread its processors back.
template <class F>
void on_one_processor(F f) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  f();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace lorvane::test
