// The layers of src/ point only down: a file includes headers of its own
// layer or of a lower one, never of a higher one or of a sibling on the same
// floor. Inside a layer, its subfolders (and the files directly in the
// layer's folder) stand in an order too: no two of them include each other,
// directly or through a chain. Read from the #include lines of the source
// tree itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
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

// The part of a layer a file belongs to: "layer/sub" for a file in a
// subfolder of the layer (at any depth), "layer/" for one directly in the
// layer's folder, "" for a file directly in src/.
std::string part_of(const fs::path& relative) {
  auto it = relative.begin();
  if (it == relative.end()) return "";
  const std::string layer = it->string();
  if (++it == relative.end()) return "";
  const std::string sub = it->string();
  return ++it == relative.end() ? layer + "/" : layer + "/" + sub;
}

// Which parts include which, each edge with one include that makes it.
using PartGraph = std::map<std::string, std::map<std::string, std::string>>;

// The groups of parts that reach each other through includes (the strongly
// connected components of more than one part), each sorted; Tarjan's walk.
std::vector<std::vector<std::string>> cycles_of(const PartGraph& graph) {
  std::set<std::string> nodes;
  for (const auto& [from, tos] : graph) {
    nodes.insert(from);
    for (const auto& [to, why] : tos) nodes.insert(to);
  }
  std::map<std::string, int> index, low;
  std::vector<std::string> stack;
  std::set<std::string> on_stack;
  std::vector<std::vector<std::string>> found;
  int next = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& v) {
    index[v] = low[v] = next++;
    stack.push_back(v);
    on_stack.insert(v);
    if (auto it = graph.find(v); it != graph.end()) {
      for (const auto& [w, why] : it->second) {
        if (!index.contains(w)) {
          visit(w);
          low[v] = std::min(low[v], low[w]);
        } else if (on_stack.contains(w)) {
          low[v] = std::min(low[v], index[w]);
        }
      }
    }
    if (low[v] != index[v]) return;
    std::vector<std::string> group;
    std::string w;
    do {
      w = stack.back();
      stack.pop_back();
      on_stack.erase(w);
      group.push_back(w);
    } while (w != v);
    if (group.size() > 1) {
      std::sort(group.begin(), group.end());
      found.push_back(std::move(group));
    }
  };
  for (const auto& v : nodes) {
    if (!index.contains(v)) visit(v);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Cycles being removed right now, each as the sorted parts it joins; an
// entry goes as soon as its cycle is gone.
const std::set<std::vector<std::string>> kCyclesBeingRemoved = {};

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

// Every include of ours in src/: the faults against the layer order and
// which parts of a layer include which.
struct Walk {
  int files = 0;
  int checked = 0;
  std::vector<std::string> faults;
  PartGraph parts;
};

Walk walk(const fs::path& src) {
  Walk w;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".hpp" && ext != ".inc")) continue;
    ++w.files;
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
      ++w.checked;
      const std::string where = "src/" + relative.string() + ":" + std::to_string(inc.line) + " includes \"" +
                                inc.target + "\"";
      const std::string why = violation(from, layer_of(target));
      if (!why.empty()) w.faults.push_back(where + ": " + (from.empty() ? std::string("src") : from) + " " + why);
      const std::string a = part_of(relative), b = part_of(target);
      if (!a.empty() && a != b && from == layer_of(target)) w.parts[a].try_emplace(b, where);
    }
  }
  return w;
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

  const Walk w = walk(src);
  // The walk found the tree (a wrong path would pass vacuously).
  EXPECT_GT(w.files, 100);
  EXPECT_GT(w.checked, 200);
  std::string all;
  for (const auto& f : w.faults) all += f + "\n";
  EXPECT_TRUE(w.faults.empty()) << w.faults.size() << " includes break the layer order:\n" << all;
}

TEST(Layers, TheCycleFinderItself) {
  struct Case {
    const char* name;
    PartGraph graph;
    std::vector<std::vector<std::string>> cycles;
  } cases[] = {
      {"a chain", {{"a/x", {{"a/y", ""}}}, {"a/y", {{"a/", ""}}}}, {}},
      {"a diamond", {{"a/x", {{"a/y", ""}, {"a/z", ""}}}, {"a/y", {{"a/w", ""}}}, {"a/z", {{"a/w", ""}}}}, {}},
      {"each other", {{"a/x", {{"a/y", ""}}}, {"a/y", {{"a/x", ""}}}}, {{"a/x", "a/y"}}},
      {"the layer's own files and a subfolder", {{"a/", {{"a/x", ""}}}, {"a/x", {{"a/", ""}}}}, {{"a/", "a/x"}}},
      {"through a chain",
       {{"a/x", {{"a/y", ""}}}, {"a/y", {{"a/z", ""}}}, {"a/z", {{"a/x", ""}}}, {"a/w", {{"a/x", ""}}}},
       {{"a/x", "a/y", "a/z"}}},
      {"two apart",
       {{"a/x", {{"a/y", ""}}}, {"a/y", {{"a/x", ""}}}, {"b/x", {{"b/y", ""}}}, {"b/y", {{"b/x", ""}}}},
       {{"a/x", "a/y"}, {"b/x", "b/y"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(cycles_of(c.graph), c.cycles) << c.name;
}

TEST(Layers, NoTwoPartsOfALayerIncludeEachOther) {
  const fs::path src = LORVANE_SOURCE_DIR "/src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  const Walk w = walk(src);
  // Layers with subfolders exist (a wrong path would pass vacuously).
  ASSERT_GT(w.parts.size(), 5u);

  const auto cycles = cycles_of(w.parts);
  for (const auto& known : kCyclesBeingRemoved) {
    EXPECT_NE(std::find(cycles.begin(), cycles.end(), known), cycles.end())
        << "the cycle " << known.front() << " <-> " << known.back() << " is gone: remove its entry";
  }
  std::string all;
  int found = 0;
  for (const auto& group : cycles) {
    if (kCyclesBeingRemoved.contains(group)) continue;
    ++found;
    all += "these include each other:";
    for (const auto& part : group) all += " " + part;
    all += "\n";
    // One include for each step inside the group, to start from.
    const std::set<std::string> members(group.begin(), group.end());
    for (const auto& part : group) {
      for (const auto& [to, where] : w.parts.at(part)) {
        if (members.contains(to)) all += "  " + part + " -> " + to + ": " + where + "\n";
      }
    }
  }
  EXPECT_EQ(found, 0) << all;
}

// The namespace a folder of src/ holds: src/a/b is lorvane::a::b.
std::string namespace_of(const fs::path& folder) {
  std::string ns = "lorvane";
  for (const auto& part : folder) ns += "::" + part.string();
  return ns;
}

// Why a file in `folder` (relative to src/) may not open namespace `ns` with
// the block `body`; empty when it may. A file opens its folder's namespace
// or one nested inside it (unless a subfolder holds that one). Other namespaces may only be opened to declare a
// name ahead (`class X;`) or to specialise a template of the core, and the
// ground floor's common vocabulary (Status, Result, Mutex) is lorvane's own.
std::string namespace_fault(const fs::path& folder, const std::string& ns, const std::string& body,
                            const std::set<std::string>& folders) {
  const std::string own = namespace_of(folder);
  if (ns == own) return "";
  if (ns.starts_with(own + "::")) {
    // Nested inside its folder's, unless a subfolder carries that name.
    fs::path deeper = folder;
    for (std::size_t at = own.size() + 2; at <= ns.size();) {
      const auto end = std::min(ns.find("::", at), ns.size());
      deeper /= ns.substr(at, end - at);
      if (folders.contains(deeper.string())) return "opens " + ns + ", the namespace of src/" + deeper.string();
      at = end + 2;
    }
    return "";
  }
  if (ns == "lorvane" && folder == "core") return "";
  static const std::regex ahead(R"(^\s*((class|struct)\s+\w+\s*;\s*)*$)");
  if (std::regex_match(body, ahead)) return "";
  if (ns == "lorvane::core" && body.find("ArgReader<") != std::string::npos) return "";
  return "opens " + ns + " where its folder is " + own;
}

// Each `namespace lorvane... {` block of a file at the top level of the file,
// with the text up to its closing brace.
std::vector<std::pair<std::string, std::string>> namespaces_of(const fs::path& file) {
  static const std::regex opening(R"(^namespace (lorvane[\w:]*) \{\s*$)");
  std::vector<std::pair<std::string, std::string>> found;
  std::ifstream in(file);
  std::string line, body, name;
  bool inside = false;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!inside && std::regex_match(line, m, opening)) {
      name = m[1].str();
      body.clear();
      inside = true;
    } else if (inside && line.starts_with("}")) {
      found.emplace_back(name, body);
      inside = false;
    } else if (inside) {
      const auto comment = line.find("//");
      body += (comment == std::string::npos ? line : line.substr(0, comment)) + "\n";
    }
  }
  return found;
}

TEST(Namespaces, TheRuleItself) {
  struct Case {
    const char* folder;
    const char* ns;
    const char* body;
    bool allowed;
  } cases[] = {
      {"audio/mixer", "lorvane::audio::mixer", "int x;", true},
      {"audio/decode", "lorvane::audio::decode::frames", "int x;", true},
      {"core", "lorvane", "enum class Status {};", true},
      {"audio", "lorvane::audio::mixer::detail", "void f();", false},
      {"deck/midi", "lorvane::deck::commands", "void f();", false},
      {"audio", "lorvane::audio::mixer", "void f();", false},
      {"library", "lorvane", "void f();", false},
      {"analysis/key", "lorvane::analysis::onnx", "class Runtime;\nstruct Session;\n", true},
      {"deck/desk", "lorvane::core", "template <>\nstruct ArgReader<deck::desk::Binding> {};", true},
      {"deck/desk", "lorvane::core", "void f();", false},
  };
  const std::set<std::string> folders = {"audio", "audio/mixer", "audio/decode", "core", "deck", "deck/desk",
                                         "deck/midi", "library", "analysis", "analysis/key"};
  for (const auto& c : cases) {
    EXPECT_EQ(namespace_fault(c.folder, c.ns, c.body, folders).empty(), c.allowed) << c.folder << ": " << c.ns;
  }
}

// Where a namespace lives never needs a search: its folder has its name.
TEST(Namespaces, EachFolderOfSrcIsTheNamespaceOfItsFiles) {
  const fs::path src = LORVANE_SOURCE_DIR "/src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  std::set<std::string> folders;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (entry.is_directory()) folders.insert(fs::relative(entry.path(), src).string());
  }
  int opened = 0;
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    const fs::path relative = fs::relative(entry.path(), src);
    if (!relative.has_parent_path()) continue;  // the program's entry
    for (const auto& [ns, body] : namespaces_of(entry.path())) {
      ++opened;
      const std::string why = namespace_fault(relative.parent_path(), ns, body, folders);
      if (!why.empty()) all += "src/" + relative.string() + " " + why + "\n";
    }
  }
  EXPECT_GT(opened, 200);
  EXPECT_TRUE(all.empty()) << all;
}

}  // namespace
