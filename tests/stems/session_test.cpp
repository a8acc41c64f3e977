// The separation sessions and the device markers. Each build happens in a
// child process of its own (this test program, run for one child test), as
// each start of the program makes its sessions anew on the process's one
// ONNX Runtime environment.

#include "stems/session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/test_models.h"

namespace lorvane::stems {
namespace {

namespace fs = std::filesystem;

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The child: builds what LORVANE_STEMS_CHILD_STEPS lists ("shared" or "cpu",
// comma separated) with the model LORVANE_STEMS_CHILD_MODEL under the
// application root LORVANE_STEMS_CHILD_ROOT, printing one line per step and
// the device label at the end.
TEST(StemsSessionChild, Build) {
  if (!*env("LORVANE_STEMS_CHILD_ROOT")) GTEST_SKIP() << "only as a child of the tests below";
  test::TestApp t(env("LORVANE_STEMS_CHILD_ROOT"));
  Sessions sessions;
  std::string steps = env("LORVANE_STEMS_CHILD_STEPS");
  for (std::size_t at = 0; at <= steps.size();) {
    std::size_t end = steps.find(',', at);
    if (end == std::string::npos) end = steps.size();
    const std::string step = steps.substr(at, end - at);
    auto s = step == "cpu" ? sessions.processor(t.app, env("LORVANE_STEMS_CHILD_MODEL"))
                           : sessions.shared(t.app, env("LORVANE_STEMS_CHILD_MODEL"));
    std::printf("STEP %s %s\n", step.c_str(), s ? "ok" : s.error().c_str());
    at = end + 1;
  }
  std::printf("DEVICE %s\n", sessions.device().value_or("unset").c_str());
}

struct Child {
  std::vector<std::string> steps;
  std::string device;
};

class StemsSessionTest : public ::testing::Test {
 protected:
  Child run(const std::string& steps, const fs::path& model, bool append_coreml = false) {
    std::vector<std::string> environment = {"LORVANE_STEMS_CHILD_ROOT=" + root.path().string(),
                                            "LORVANE_STEMS_CHILD_MODEL=" + model.string(),
                                            "LORVANE_STEMS_CHILD_STEPS=" + steps};
    if (append_coreml) environment.push_back("LORVANE_STEMS_APPEND_COREML=1");
    test::pass_sanitizer_options(environment);
    auto p = test::spawn({program(), "--gtest_filter=StemsSessionChild.Build"}, environment, root / "out.txt",
                         root / "err.txt");
    EXPECT_EQ(p.wait(std::chrono::seconds(60)), 0) << test::slurp(root / "err.txt") << test::slurp(root / "out.txt");
    Child c;
    for (const auto& line : test::lines_of(test::slurp(root / "out.txt"))) {
      if (line.starts_with("STEP ")) c.steps.push_back(line.substr(5));
      if (line.starts_with("DEVICE ")) c.device = line.substr(7);
    }
    return c;
  }
  static std::string program() { return fs::read_symlink("/proc/self/exe").string(); }
  fs::path models() { return root / "data" / "models"; }
  bool has(const char* marker) { return fs::exists(models() / marker); }

  test::TempDir root;
  const fs::path model = test::test_models() / "separation-time.onnx";
};

TEST_F(StemsSessionTest, FirstBuildTriesGraphicsAndAnUnconfirmedTrialFallsBackForGood) {
  auto first = run("shared,shared", model);
  EXPECT_EQ(first.steps, (std::vector<std::string>{"shared ok", "shared ok"}));
  EXPECT_EQ(first.device, "graphics");
  EXPECT_TRUE(has(kTrialMarker));
  EXPECT_EQ(fs::file_size(models() / kTrialMarker), 0u);
  EXPECT_FALSE(has(kFailedMarker));

  // The trial was never confirmed by a model run: the next process gives the
  // graphics path up.
  auto second = run("shared", model);
  EXPECT_EQ(second.steps, std::vector<std::string>{"shared ok"});
  EXPECT_EQ(second.device, "processor");
  EXPECT_FALSE(has(kTrialMarker));
  EXPECT_TRUE(has(kFailedMarker));

  // And so does every later one, also with a trial marker beside it.
  std::ofstream(models() / kTrialMarker).close();
  auto third = run("shared", model);
  EXPECT_EQ(third.device, "processor");
  EXPECT_FALSE(has(kTrialMarker));
  EXPECT_TRUE(has(kFailedMarker));
}

TEST_F(StemsSessionTest, ProcessorSessionLeavesMarkersAndDeviceAlone) {
  auto c = run("cpu,cpu", model);
  EXPECT_EQ(c.steps, (std::vector<std::string>{"cpu ok", "cpu ok"}));
  EXPECT_EQ(c.device, "unset");
  EXPECT_FALSE(has(kTrialMarker));
  EXPECT_FALSE(has(kFailedMarker));
}

TEST_F(StemsSessionTest, RefusedProviderKeepsTheTrialAndTheNextBuildUsesTheProcessor) {
  auto c = run("shared,shared", model, /*append_coreml=*/true);
  ASSERT_EQ(c.steps.size(), 2u);
  EXPECT_EQ(c.steps[0], "shared CoreMLExecutionProvider execution provider is not supported in this build. ");
  EXPECT_EQ(c.steps[1], "shared ok");
  // The first value stays for the process.
  EXPECT_EQ(c.device, "graphics");
  EXPECT_FALSE(has(kTrialMarker));
  EXPECT_TRUE(has(kFailedMarker));
}

TEST_F(StemsSessionTest, MissingModelNamesThePathAndIsTriedAgain) {
  auto c = run("cpu,shared", root / "none.onnx");
  EXPECT_EQ(c.steps, (std::vector<std::string>{"cpu model file not found: " + (root / "none.onnx").string(),
                                               "shared model file not found: " + (root / "none.onnx").string()}));
}

}  // namespace
}  // namespace lorvane::stems
