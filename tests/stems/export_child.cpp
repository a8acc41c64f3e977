// A headless program that exports stems as the command does, so that a test
// can end it in the middle of a copy:
//   stems_export_child ROOT TRACK DEST TITLE PART...
// opens the library of ROOT/data, exports the parts of TRACK's recorded stems
// into DEST and prints each path written, or the error.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "library/library.h"
#include "stems/stems.h"
#include "support/test_app.h"

int main(int argc, char** argv) {
  using namespace lorvane;
  if (argc < 6) {
    std::fprintf(stderr, "usage: stems_export_child ROOT TRACK DEST TITLE PART...\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  auto runtime = std::make_shared<core::Runtime>(1, 1);
  auto frontend = std::make_shared<test::RecordingFrontend>();
  auto app = std::make_shared<core::App>(core::Paths{root / "data", root / "cache", root / "log"}, runtime, frontend);
  auto library = library::Library::open(app);
  if (!library) {
    std::fprintf(stderr, "%s\n", library.error().c_str());
    return 1;
  }
  app->manage(*library);
  const std::vector<std::string> parts(argv + 5, argv + argc);
  auto written = stems::stems_export(app, argv[2], parts, argv[3], argv[4]);
  if (!written) std::printf("%s\n", written.error().c_str());
  else
    for (const auto& path : *written) std::printf("%s\n", path.c_str());
  std::fflush(stdout);
  runtime->shutdown();
  return written ? 0 : 1;
}
