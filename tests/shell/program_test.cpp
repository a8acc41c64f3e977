// Runs the real program under the test display, each run with a fresh home,
// fresh per-user folders and a session bus of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "support/process.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"

// Xlib's macros (None, Bool, Status) clash with other headers: include it last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace lorvane::test {
namespace {

using namespace std::chrono_literals;

// One home for the program: HOME and the XDG folders inside a temporary folder.
struct Home {
  Home() {
    for (const char* sub : {"data", "cache", "state", "config", "runtime"}) {
      std::filesystem::create_directories(dir.path() / sub);
    }
    std::filesystem::permissions(dir.path() / "runtime", std::filesystem::perms::owner_all);
  }
  std::vector<std::string> env(const SessionBus& bus, bool selftest) const {
    std::vector<std::string> e = {
        "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + dir.path().string(),
        "XDG_DATA_HOME=" + (dir.path() / "data").string(),
        "XDG_CACHE_HOME=" + (dir.path() / "cache").string(),
        "XDG_STATE_HOME=" + (dir.path() / "state").string(),
        "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
        "XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string(),
        "DBUS_SESSION_BUS_ADDRESS=" + bus.address,
        "NO_AT_BRIDGE=1",
    };
    if (const char* d = getenv("DISPLAY")) e.push_back(std::string("DISPLAY=") + d);
    if (const char* a = getenv("XAUTHORITY")) e.push_back(std::string("XAUTHORITY=") + a);
    pass_sanitizer_options(e);
    if (selftest) e.push_back("LORVANE_SELFTEST=");
    return e;
  }
  Process start(const std::string& program, const SessionBus& bus, bool selftest, const std::string& name) const {
    return spawn({program}, env(bus, selftest), dir.path() / (name + ".out"), dir.path() / (name + ".err"));
  }
  TempDir dir;
};

#define NEED_DISPLAY() \
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test runs the tests under Xvfb)"

// The top-level window of a process on the test display.
class Display {
 public:
  Display() {
    // A display busy with the other tests' windows may turn a connection away
    // for a moment: try again for a while before the test gives up on it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(display_ = XOpenDisplay(nullptr)) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!display_) ADD_FAILURE() << "cannot open the display " << (getenv("DISPLAY") ? getenv("DISPLAY") : "");
    // Windows of other programs come and go while we look: ignore their errors.
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  }
  ~Display() {
    if (display_) XCloseDisplay(display_);
  }

  Window window_of(pid_t pid) {
    if (!display_) return 0;
    Atom net_pid = XInternAtom(display_, "_NET_WM_PID", True);
    if (net_pid == None) return 0;
    Window root = DefaultRootWindow(display_), parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, children[i], net_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &data) == Success &&
          data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
        // GTK's hidden 10 × 10 group leader has the same pid: skip it.
        XWindowAttributes attrs;
        if (XGetWindowAttributes(display_, children[i], &attrs) && attrs.width > 100) found = children[i];
      }
      if (data) XFree(data);
    }
    if (children) XFree(children);
    return found;
  }

  bool viewable(Window w) {
    XWindowAttributes attrs;
    return display_ && w && XGetWindowAttributes(display_, w, &attrs) && attrs.map_state == IsViewable;
  }

  std::string title(Window w) {
    char* name = nullptr;
    std::string out;
    if (XFetchName(display_, w, &name) && name) out = name;
    if (name) XFree(name);
    return out;
  }

  void size(Window w, int& width, int& height) {
    XWindowAttributes attrs{};
    XGetWindowAttributes(display_, w, &attrs);
    width = attrs.width;
    height = attrs.height;
  }

  // The pixels of the window's icon (_NET_WM_ICON): width, height, then ARGB.
  std::vector<unsigned long> icon(Window w) {
    std::vector<unsigned long> out;
    Atom net_icon = XInternAtom(display_, "_NET_WM_ICON", False);
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, net_icon, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data) {
      auto* values = reinterpret_cast<unsigned long*>(data);
      out.assign(values, values + items);
    }
    if (data) XFree(data);
    return out;
  }

  // The window's class, as a desktop matches it with its desktop entry.
  std::string instance_name(Window w) {
    XClassHint hint{};
    std::string out;
    if (XGetClassHint(display_, w, &hint)) {
      if (hint.res_name) out = hint.res_name;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    return out;
  }

  // What a window manager sends for the close button.
  void request_close(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &ev);
    XFlush(display_);
  }

  template <class F>
  bool wait_for(F condition, std::chrono::milliseconds timeout = 30s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      XSync(display_, False);
      if (condition()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  ::Display* display_ = nullptr;
};

std::vector<std::string> with_prefix(const std::string& out, const std::string& prefix) {
  std::vector<std::string> found;
  for (auto& line : lines_of(out)) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

// The checks of dist/selftest.js: a check added there raises this number.
constexpr int kPageChecks = 57;

TEST(ProgramTest, SelftestRunsThePageChecksAndExitsCleanly) {
  NEED_DISPLAY();
  SessionBus bus;
  Home home;
  Process p = home.start(LORVANE_PROGRAM, bus, true, "selftest");
  auto code = p.wait(120s);
  const std::string out = slurp(p.out);
  ASSERT_TRUE(code.has_value()) << "still running; output so far:\n" << out;
  EXPECT_EQ(*code, 0) << slurp(p.err);

  auto reports = with_prefix(out, "SELFTEST ");
  ASSERT_EQ(reports.size(), 1u) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(reports[0], m, std::regex(R"(SELFTEST \{"passed":(\d+),"failed":0\})"))) << out;
  EXPECT_EQ(std::stoi(m[1]), kPageChecks) << out;
  EXPECT_EQ(with_prefix(out, "LOG pass ").size(), static_cast<std::size_t>(kPageChecks)) << out;
  EXPECT_TRUE(with_prefix(out, "LOG FAIL").empty()) << out;

  EXPECT_EQ(with_prefix(out, "APPLOG "),
            (std::vector<std::string>{"APPLOG self-test: first line", "APPLOG ", "APPLOG two"}));
  EXPECT_NE(out.find("APPLOG two\nlines\n"), std::string::npos);
  EXPECT_EQ(slurp(home.dir.path() / "state/app.lorvane.desktop/app.log"), "self-test: first line\n\ntwo\nlines\n");
}

TEST(ProgramTest, CloseHidesAndASecondLaunchShowsTheWindowAgain) {
  NEED_DISPLAY();
  SessionBus bus;
  Home home;
  Display x;
  Process first = home.start(LORVANE_PROGRAM, bus, false, "first");
  Window w = 0;
  ASSERT_TRUE(x.wait_for([&] { return x.viewable(w = x.window_of(first.pid)); })) << slurp(first.err);
  EXPECT_EQ(x.title(w), "Lorvane");
  int width = 0, height = 0;
  x.size(w, width, height);
  EXPECT_EQ(width, 1440);
  EXPECT_EQ(height, 900);

  // Twice: the window hides and the program keeps running.
  for (int i = 0; i < 2; ++i) {
    x.request_close(w);
    ASSERT_TRUE(x.wait_for([&] { return !x.viewable(w); }));
    EXPECT_TRUE(first.running());
  }

  Process second = home.start(LORVANE_PROGRAM, bus, false, "second");
  EXPECT_EQ(second.wait(30s), std::optional<int>(0)) << slurp(second.err);
  EXPECT_TRUE(x.wait_for([&] { return x.viewable(w); }));
  EXPECT_EQ(x.window_of(second.pid), 0u);

  kill(first.pid, SIGTERM);
  EXPECT_EQ(first.wait(30s), std::optional<int>(0)) << slurp(first.err);
}

// Without a session bus the copies cannot meet through it: the lock in the
// runtime folder and its socket keep a second copy from running, and a copy
// that holds the lock but does not answer is named, not joined.
TEST(ProgramTest, WithoutASessionBusASecondLaunchShowsTheFirstWindowOrSaysItRuns) {
  NEED_DISPLAY();
  SessionBus bus;
  Home home;
  Display x;
  auto env = home.env(bus, false);
  for (auto& e : env) {
    if (e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) {
      e = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.dir.path() / "no-bus").string();
    }
  }
  auto launch = [&](const std::string& name) {
    return spawn({LORVANE_PROGRAM}, env, home.dir.path() / (name + ".out"), home.dir.path() / (name + ".err"));
  };
  Process first = launch("first");
  Window w = 0;
  ASSERT_TRUE(x.wait_for([&] { return x.viewable(w = x.window_of(first.pid)); })) << slurp(first.err);
  x.request_close(w);
  ASSERT_TRUE(x.wait_for([&] { return !x.viewable(w); }));

  Process second = launch("second");
  EXPECT_EQ(second.wait(30s), std::optional<int>(0)) << slurp(second.err);
  EXPECT_TRUE(x.wait_for([&] { return x.viewable(w); }));
  EXPECT_EQ(x.window_of(second.pid), 0u);

  kill(first.pid, SIGSTOP);
  Process third = launch("third");
  EXPECT_EQ(third.wait(30s), std::optional<int>(1));
  EXPECT_NE(slurp(third.err).find("Lorvane already runs."), std::string::npos) << slurp(third.err);
  EXPECT_EQ(x.window_of(third.pid), 0u);
  kill(first.pid, SIGCONT);

  kill(first.pid, SIGTERM);
  EXPECT_EQ(first.wait(30s), std::optional<int>(0)) << slurp(first.err);
}

TEST(ProgramTest, InterruptExitsThroughTheNormalPath) {
  NEED_DISPLAY();
  SessionBus bus;
  Home home;
  Display x;
  Process p = home.start(LORVANE_PROGRAM, bus, false, "interrupt");
  ASSERT_TRUE(x.wait_for([&] { return x.viewable(x.window_of(p.pid)); })) << slurp(p.err);
  // A broken pipe (a peer gone away) is no reason to end.
  kill(p.pid, SIGPIPE);
  EXPECT_EQ(p.wait(1s), std::nullopt) << slurp(p.err);
  kill(p.pid, SIGINT);
  EXPECT_EQ(p.wait(30s), std::optional<int>(0)) << slurp(p.err);
}

// A start-up failure ends the program with code 101 and the reason on
// standard error, before any page check runs. Answers what it wrote there.
std::string expect_startup_failure(const std::string& program, bool display, const std::string& message) {
  SessionBus bus;
  Home home;
  auto env = home.env(bus, true);
  if (!display) std::erase_if(env, [](const std::string& e) { return e.rfind("DISPLAY=", 0) == 0; });
  Process p = spawn({program}, env, home.dir.path() / "fail.out", home.dir.path() / "fail.err");
  EXPECT_EQ(p.wait(60s), std::optional<int>(101)) << program;
  EXPECT_NE(slurp(p.err).find(message), std::string::npos) << slurp(p.err);
  EXPECT_TRUE(with_prefix(slurp(p.out), "SELFTEST").empty());
  return slurp(p.err);
}

TEST(ProgramTest, InterfaceFilesWithoutIndexEndWithCode101) {
  NEED_DISPLAY();
  expect_startup_failure(LORVANE_BADUI_PROGRAM, true,
                         "the generated application context failed during creation: the interface files have no "
                         "index.html");
}

TEST(ProgramTest, NoDisplayEndsWithCode101) {
  expect_startup_failure(LORVANE_PROGRAM, false, "build app: cannot open the display");
}

// The executable loads the rest of the program from the module beside it:
// without it, or with a file of that name that is not it, start-up fails as
// any other start-up failure does.
TEST(ProgramTest, AMissingOrForeignProgramModuleEndsWithCode101) {
  NEED_DISPLAY();
  namespace fs = std::filesystem;
  const fs::path module = LORVANE_PROGRAM_MODULE;
  auto write = [](const fs::path& to, const std::string& bytes) {
    std::ofstream(to, std::ios::binary) << bytes;
  };
  auto head = [](const fs::path& from, std::size_t bytes) {
    std::string out(bytes, '\0');
    std::ifstream in(from, std::ios::binary);
    in.read(out.data(), static_cast<std::streamsize>(bytes));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
  };
  const fs::path foreign = LORVANE_FOREIGN_MODULE;  // a shared library without the entry point
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // the module's file in the program's folder
    const char* detail;
  } cases[] = {
      {"missing", [](const fs::path&) {}, "No such file"},
      {"text", [&](const fs::path& to) { write(to, "not a shared library\n"); }, ""},
      // A copy that stopped early: the loader alone would map past the end
      // and die of SIGBUS.
      {"cut short", [&](const fs::path& to) { write(to, head(module, 64 * 1024)); }, "it is cut short"},
      {"foreign", [&](const fs::path& to) { fs::copy_file(foreign, to); }, "it is not this program's module"},
  };
  // Held open so that the display server does not reset (and refuse the next
  // launch) each time a failed launch was its only client.
  Display x;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    const fs::path program = folder / fs::path(LORVANE_PROGRAM).filename();
    fs::copy_file(LORVANE_PROGRAM, program);
    c.make(folder / module.filename());
    const std::string err = expect_startup_failure(
        program.string(), true, "error while running the application: the program module cannot be loaded: ");
    EXPECT_NE(err.find(c.detail), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace lorvane::test

namespace lorvane::test {
namespace {

// The install step places the program in a folder of its own with a desktop
// entry and an icon; the entry starts the installed program, whose window
// carries the icon and the class the entry names.
TEST(ProgramTest, TheInstallStepGivesADesktopEntryThatStartsTheProgramWithItsIcon) {
  NEED_DISPLAY();
  namespace fs = std::filesystem;
  TempDir prefix;
  Process install = spawn({"cmake", "--install", LORVANE_BUILD_DIR, "--prefix", prefix.path().string()},
                          {"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
                          prefix.path() / "install.out", prefix.path() / "install.err");
  ASSERT_EQ(install.wait(120s), std::optional<int>(0)) << slurp(prefix.path() / "install.err");

  const fs::path entry_file = prefix.path() / "share/applications/app.lorvane.desktop.desktop";
  ASSERT_TRUE(fs::exists(entry_file));
  const fs::path icon_file = prefix.path() / "share/icons/hicolor/scalable/apps/app.lorvane.desktop.svg";
  ASSERT_TRUE(fs::exists(icon_file));
  EXPECT_NE(slurp(icon_file).find("<svg"), std::string::npos);

  // The entry's keys, as a desktop's menu reads them.
  std::map<std::string, std::string> keys;
  std::string group;
  for (const auto& line : lines_of(slurp(entry_file))) {
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[') {
      group = line;
      continue;
    }
    const auto eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    EXPECT_EQ(group, "[Desktop Entry]") << line;
    keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(keys["Type"], "Application");
  EXPECT_EQ(keys["Name"], "Lorvane");
  EXPECT_EQ(keys["Icon"], "app.lorvane.desktop");
  EXPECT_EQ(keys["Terminal"], "false");
  EXPECT_EQ(keys["StartupWMClass"], "app.lorvane.desktop");
  EXPECT_FALSE(keys.contains("MimeType"));  // the program takes no addresses from outside
  // The executable, quoted, in the program's own folder under the prefix.
  const std::string exec = keys["Exec"];
  ASSERT_GE(exec.size(), 2u);
  ASSERT_EQ(exec.front(), '"');
  ASSERT_EQ(exec.back(), '"');
  const fs::path program = exec.substr(1, exec.size() - 2);
  EXPECT_EQ(program.string().rfind(prefix.path().string() + "/", 0), 0u) << program;
  EXPECT_EQ(program.filename(), "lorvane_desktop");
  std::set<std::string> folder;
  for (const auto& e : fs::recursive_directory_iterator(program.parent_path()))
    folder.insert(fs::relative(e.path(), program.parent_path()).string());
  EXPECT_TRUE(folder.contains("lorvane_desktop") && folder.contains("liblorvane_program.so") &&
              folder.contains("resources"))
      << ::testing::PrintToString(folder);
  for (const auto& name : folder) {
    EXPECT_TRUE(name == "lorvane_desktop" || name == "liblorvane_program.so" || name.rfind("resources", 0) == 0)
        << name;
  }

  // Started as the desktop's menu starts it, with the prefix among the
  // desktop's data folders.
  SessionBus bus;
  Home home;
  Display x;
  auto env = home.env(bus, false);
  env.push_back("XDG_DATA_DIRS=" + (prefix.path() / "share").string() + ":/usr/local/share:/usr/share");
  Process p = spawn({program.string()}, env, home.dir.path() / "installed.out", home.dir.path() / "installed.err");
  Window w = 0;
  ASSERT_TRUE(x.wait_for([&] { return x.viewable(w = x.window_of(p.pid)); })) << slurp(p.err);
  EXPECT_EQ(x.instance_name(w), "app.lorvane.desktop");
  std::vector<unsigned long> icon;
  EXPECT_TRUE(x.wait_for([&] { return !(icon = x.icon(w)).empty(); }, 10s));
  ASSERT_GE(icon.size(), 2u);
  EXPECT_GT(icon[0], 0u);
  EXPECT_EQ(icon.size() >= 2 + icon[0] * icon[1], true);
  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait(30s), std::optional<int>(0)) << slurp(p.err);
}

}  // namespace
}  // namespace lorvane::test
