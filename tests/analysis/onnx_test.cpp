// The ONNX Runtime layer against the real library and small models.

#include "analysis/onnx/onnx.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <numeric>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_models.h"

namespace lorvane {
namespace {

// Opens the library once per test process and keeps the result in a static, so each later call
// reuses the same Runtime; if opening failed, every call throws with the library's error text
// instead of returning.
std::shared_ptr<analysis::onnx::Runtime> runtime() {
  static auto rt = analysis::onnx::Runtime::open(test::onnxruntime_library());
  if (!rt) throw std::runtime_error(rt.error());
  return *rt;
}

TEST(OnnxTest, OpensTheLibraryAndChecksItsVersion) {
  EXPECT_TRUE(runtime()->version().starts_with("1.23")) << runtime()->version();
}

TEST(OnnxTest, LoadFailuresNameTheirCause) {
  test::TempDir dir;
  auto missing = analysis::onnx::Runtime::open(dir / "libonnxruntime.so.1");
  ASSERT_FALSE(missing);
  // The directory is fresh and empty, so the path cannot exist; the error must quote that full
  // path.
  EXPECT_NE(missing.error().find((dir / "libonnxruntime.so.1").string()), std::string::npos) << missing.error();

  // A shared library that is not ONNX Runtime.
  auto other = analysis::onnx::Runtime::open("/lib/x86_64-linux-gnu/libz.so.1");
  ASSERT_FALSE(other);
  // libz loads as a shared library but lacks ONNX Runtime's entry symbol, and the error must name
  // that symbol.
  EXPECT_NE(other.error().find("OrtGetApiBase"), std::string::npos) << other.error();

  auto no_model = runtime()->load(dir / "none.onnx");
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error(), "model file not found: " + (dir / "none.onnx").string());

  auto broken = runtime()->load(test::test_models() / "broken.onnx");
  ASSERT_FALSE(broken);
  // The text of a parse failure comes from the library, so only its presence is checked.
  EXPECT_FALSE(broken.error().empty());
}

TEST(OnnxTest, ListsPortsAndRunsWithNamedTensors) {
  auto session = runtime()->load(test::test_models() / "echo.onnx");
  ASSERT_TRUE(session) << session.error();
  const auto& s = **session;
  ASSERT_EQ(s.inputs().size(), 1u);
  EXPECT_EQ(s.inputs()[0].name, "x");
  // The -1 is the model's dynamic second dimension, so any length fits after the fixed batch of 1.
  EXPECT_EQ(s.inputs()[0].shape, (std::vector<std::int64_t>{1, -1}));
  EXPECT_EQ(s.outputs(), (std::vector<std::string>{"y", "total"}));

  std::vector<float> x(1000);
  std::iota(x.begin(), x.end(), 0.0f);
  // An output the model lacks is not asked for and simply absent.
  auto out = s.run({{"x", {1, 1000}, x}}, {"total", "missing", "y"});
  ASSERT_TRUE(out) << out.error();
  // Three names were asked for, but "missing" is dropped before the run, leaving two.
  EXPECT_EQ(out->size(), 2u);
  EXPECT_EQ(out->count("missing"), 0u);
  // x holds 0 to 999, so total is 999 × 1000 / 2 = 499500, and y[999] = 1998 is 2 × 999.
  EXPECT_FLOAT_EQ(out->at("total").values.at(0), 499500.0f);
  EXPECT_EQ(out->at("y").shape, (std::vector<std::int64_t>{1, 1000}));
  EXPECT_FLOAT_EQ(out->at("y").values[999], 1998.0f);

  // Only absent outputs: nothing is run, nothing answered.
  auto none = s.run({{"x", {1, 1000}, x}}, {"missing"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(OnnxTest, RunFailuresAnswerTexts) {
  auto session = runtime()->load(test::test_models() / "echo.onnx");
  ASSERT_TRUE(session) << session.error();
  std::vector<float> x(6, 1.0f);
  // Shape {6} has rank 1, while the model's input is rank 2 ({1, -1}).
  auto wrong_rank = (*session)->run({{"x", {6}, x}}, {"y"});
  ASSERT_FALSE(wrong_rank);
  EXPECT_FALSE(wrong_rank.error().empty());
  auto wrong_name = (*session)->run({{"nope", {1, 6}, x}}, {"y"});
  ASSERT_FALSE(wrong_name);
  EXPECT_FALSE(wrong_name.error().empty());
  // Shape {1, 7} multiplies to 7 but only 6 values are given; the message states the value count
  // first, then the shape's product.
  auto wrong_count = (*session)->run({{"x", {1, 7}, x}}, {"y"});
  ASSERT_FALSE(wrong_count);
  EXPECT_EQ(wrong_count.error(), "input x holds 6 values, its shape 7");
  // A shape whose product wraps round to the count of values given:
  // 2617558 × 7047956753329 = 2^64 + 6.
  auto wrapping = (*session)->run({{"x", {2617558, 7047956753329}, x}}, {"y"});
  ASSERT_FALSE(wrapping);
  EXPECT_EQ(wrapping.error(), "input x has a shape too large to hold");
}

TEST(OnnxTest, OneSessionRunsFromSeveralThreads) {
  auto session = runtime()->load(test::test_models() / "echo.onnx");
  ASSERT_TRUE(session) << session.error();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<float> x(100, static_cast<float>(t));
      for (int i = 0; i < 20; ++i) {
        auto out = (*session)->run({{"x", {1, 100}, x}}, {"total"});
        // Thread t fills 100 values with t, so total must be 100 × t; 4 threads × 20 runs gives
        // the 80 expected.
        if (out && out->at("total").values.at(0) == 100.0f * t) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 80);
}

TEST(OnnxTest, SessionOptionsReachTheLibrary) {
  analysis::onnx::SessionOptions efficient;
  efficient.selection_policy = 5;
  efficient.threads = 1;
  auto session = runtime()->load(test::test_models() / "echo.onnx", efficient);
  // Only that loading succeeds with these fields set is checked, not their effect.
  EXPECT_TRUE(session) << session.error();

  analysis::onnx::SessionOptions coreml;
  coreml.provider = analysis::onnx::SessionOptions::Provider{"CoreMLExecutionProvider", {{"ModelFormat", "NeuralNetwork"}}};
  auto refused = runtime()->load(test::test_models() / "echo.onnx", coreml);
  ASSERT_FALSE(refused);
  // The library refuses this provider, and its refusal text must contain "not supported".
  EXPECT_NE(refused.error().find("not supported"), std::string::npos) << refused.error();
}

TEST(OnnxTest, InferenceThreadsLeaveTwoProcessorsFree) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int cpus = CPU_COUNT(&allowed);
  // Above three processors two are left free, otherwise one thread: 8 allowed gives 6, 4 gives 2,
  // 3 gives 1.
  EXPECT_EQ(analysis::onnx::inference_threads(), cpus > 3 ? cpus - 2 : 1);
}

// Counted from the processors the process may run on, not those the machine
// has: on a thread held to one or four processors.
TEST(OnnxTest, InferenceThreadsFollowTheAffinityMask) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  for (std::size_t take : {std::size_t{1}, std::size_t{4}}) {
    // A mask cannot hold more processors than the process is allowed, so that count is skipped.
    if (take > cpus.size()) continue;
    int threads = -1;
    // sched_setaffinity with pid 0 narrows only the calling thread, so a throwaway thread takes
    // the mask and the test thread keeps its own.
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < take; ++i) CPU_SET(cpus[i], &some);
      // If the mask cannot be set, threads stays -1 and the expectation below fails.
      if (::sched_setaffinity(0, sizeof some, &some) == 0) threads = analysis::onnx::inference_threads();
    }).join();
    // One processor gives 1 thread; four give 4 - 2 = 2.
    EXPECT_EQ(threads, take > 3 ? static_cast<int>(take) - 2 : 1) << take << " processors";
  }
}

}  // namespace
}  // namespace lorvane
