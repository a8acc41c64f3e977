// The layers of src/ point only down: a file includes headers of its own
// layer or of a lower one, never of a higher one or of a sibling on the same
// floor. Read from the #include lines of the source tree itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The floor of each folder of src/. Folders on the same floor (audio and
// library; analysis and menu) must not include each other.
const std::map<std::string, int> kRanks = {
    {"core", 0},  {"audio", 1},    {"library", 1}, {"deck", 2},  {"proxy", 3},
    {"analysis", 4}, {"menu", 4}, {"stems", 5},  {"shell", 6},
};
// Files directly in src/ (the program's entry) stand above everything.
constexpr int kProgramRank = 7;

std::optional<int> rank_of(const std::string& layer) {
  if (layer.empty()) return kProgramRank;
  auto it = kRanks.find(layer);
  if (it == kRanks.end()) return std::nullopt;
  return it->second;
}

// Why `from` may not include `to` (layers by folder name, "" for src/
// itself); empty when it may.
std::string violation(const std::string& from, const std::string& to) {
  if (from == to) return "";
  const auto a = rank_of(from), b = rank_of(to);
  if (!a) return "the folder `" + from + "` has no place in the layer order";
  if (!b) return "the folder `" + to + "` has no place in the layer order";
  if (*b > *a) return "includes the higher layer `" + to + "`";
  if (*b == *a) return "includes its sibling `" + to + "` on the same floor";
  return "";
}

// The first folder of a path relative to src/ ("" for a file in src/).
std::string layer_of(const fs::path& relative) {
  auto it = relative.begin();
  if (it == relative.end()) return "";
  const fs::path first = *it;
  return ++it == relative.end() ? std::string() : first.string();
}

struct Include {
  std::string target;  // as written between the quotes or brackets
  int line;
};

std::vector<Include> includes_of(const fs::path& file) {
  static const std::regex directive(R"(^\s*#\s*include\s*[<"]([^">]+)[">])");
  std::vector<Include> found;
  std::ifstream in(file);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::smatch m;
    if (std::regex_search(line, m, directive)) found.push_back({m[1].str(), number});
  }
  return found;
}

TEST(Layers, TheRuleItself) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  } cases[] = {
      {"core", "core", true},       {"audio", "core", true},      {"library", "core", true},
      {"deck", "audio", true},      {"deck", "library", true},    {"proxy", "deck", true},
      {"analysis", "proxy", true},  {"menu", "proxy", true},      {"stems", "analysis", true},
      {"shell", "stems", true},     {"", "shell", true},          {"core", "audio", false},
      {"core", "shell", false},     {"audio", "library", false},  {"library", "audio", false},
      {"audio", "deck", false},     {"deck", "proxy", false},     {"proxy", "analysis", false},
      {"analysis", "menu", false},  {"menu", "analysis", false},  {"analysis", "stems", false},
      {"stems", "shell", false},    {"shell", "", false},         {"midi", "core", false},
      {"deck", "midi", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(violation(c.from, c.to).empty(), c.allowed) << c.from << " -> " << c.to;
  }
}

TEST(Layers, NoFileOfSrcIncludesUpwardsOrSideways) {
  const fs::path src = LORVANE_SOURCE_DIR "/src";
  ASSERT_TRUE(fs::is_directory(src)) << src;

  // Every folder of src/ has a floor.
  for (const auto& entry : fs::directory_iterator(src)) {
    if (entry.is_directory()) {
      EXPECT_TRUE(rank_of(entry.path().filename().string()).has_value())
          << "src/" << entry.path().filename().string() << " has no place in the layer order of this test";
    }
  }

  std::vector<std::string> faults;
  int files = 0, checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".hpp" && ext != ".inc")) continue;
    ++files;
    const fs::path relative = fs::relative(entry.path(), src);
    const std::string from = layer_of(relative);
    for (const auto& inc : includes_of(entry.path())) {
      // A header of ours is found from src/ or beside the including file;
      // anything else (the standard library, system and vendored headers) is
      // not a layer.
      fs::path target;
      if (fs::exists(src / inc.target)) {
        target = fs::path(inc.target);
      } else if (fs::exists(entry.path().parent_path() / inc.target)) {
        target = fs::relative(fs::weakly_canonical(entry.path().parent_path() / inc.target), src);
      } else {
        continue;
      }
      ++checked;
      const std::string why = violation(from, layer_of(target));
      if (!why.empty()) {
        faults.push_back("src/" + relative.string() + ":" + std::to_string(inc.line) + " includes \"" + inc.target +
                         "\": " + (from.empty() ? std::string("src") : from) + " " + why);
      }
    }
  }
  // The walk found the tree (a wrong path would pass vacuously).
  EXPECT_GT(files, 100);
  EXPECT_GT(checked, 200);
  std::string all;
  for (const auto& f : faults) all += f + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " includes break the layer order:\n" << all;
}

}  // namespace
