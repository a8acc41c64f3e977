// The page's thread of the real program, measured from outside: the program
// built with the page's interface files and a probe script
// (page_probe/probe.js), under the display of DISPLAY (run under
// `xvfb-run -a -s "-screen 0 1920x1080x24"`), in a home of its own, its
// service a local server. Three measures while each situation runs:
// - the GTK main loop: a byte sent every millisecond to the program's loop
//   probe (LORVANE_LOOP_PROBE), which the main loop sends back; how long each
//   waited. A byte that waits 16 ms or longer has the main thread's stack
//   sampled with eu-stack (at most a few per situation, a second apart; the
//   time the sample held the program is taken off that byte's wait);
// - the page's own timer, every millisecond: its longest gap;
// - `audio_status` called by the page 5 ms after each answer: its round trip;
//   and the round trip of each other call the page makes;
// and the processor time the program and the page's web process took.
// Situations, each in a fresh program:
//   idle       nothing else (the machine's floor)
//   drop       a 3,000-file drop while deck 0's song is separated (its stems
//              stored) and the library is read
//   library    a scan of 50,000 files in ten folders, library_tracks of the
//              first folder's 5,000 rows, library_folders and library_known
//              in a loop during the scan and 5 s after
//   downloads  4,000 downloads paused and resumed every 20 ms for 5 s,
//              downloads_list in a loop
//   transfers  7,200 downloads with three transfers running, 64 requests the
//              service holds and a deck load, downloads_list in a loop
//   add        one downloads_add of 3,000 entries with their records (800 KB)
//   reload     five page reloads while the 50,000 files are scanned and the
//              7,200 downloads transfer
// The machine's other cores are kept busy meanwhile: a spinning thread on
// all but two of them (--quiet leaves them out). Goals: the main loop's
// longest wait under 16 ms and its p99 under 4 ms, the page's timer never
// more than 50 ms late, audio_status's p99 under 10 ms, library_tracks and
// downloads_list answered in under 100 ms. Names given as arguments run those
// situations alone; --no-stacks takes no samples (the figures are then
// untouched by them); --sample-after=MS samples a ping that waits MS
// instead of 16 ms, --sample-gap=MS at most one every MS instead of every
// second, --samples=N at most N per situation instead of 8 (a sample shows
// where the main thread is at that moment, not what held it before); the
// stacks are written in full to page_probe_stacks/<situation>.txt under the
// current folder. The exit code is 0 when every goal is met.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "stems/runs.h"
#include "stems/stems.h"
#include "support/audio_fixtures.h"
#include "support/fake_http.h"
#include "support/process.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"

namespace {

using namespace lorvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kStallGoalMs = 16.0;
constexpr double kP99GoalMs = 4.0;
constexpr double kTimerGoalMs = 51.0;  // a 1 ms timer at most 50 ms late
constexpr double kStatusGoalMs = 10.0;
constexpr double kEndToEndGoalMs = 100.0;

bool take_stacks = true;
// When a ping is sampled, how long after the last sample at the earliest,
// and how many samples a situation takes at most.
int sample_after_ms = 16;
int sample_gap_ms = 1000;
std::size_t samples_per_situation = 8;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

const fs::path& root() {
  static test::TempDir dir;
  return dir.path();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

// A spinning thread on all but two of the machine's processors.
class Load {
 public:
  Load() {
    const unsigned n = std::thread::hardware_concurrency();
    for (unsigned i = 2; i < n; ++i)
      threads_.emplace_back([this] {
        volatile std::uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
  }
  ~Load() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  std::size_t size() const { return threads_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The main thread's stack, as eu-stack shows it.
std::string main_stack(pid_t pid) {
  const std::string command = "eu-stack -1 -i -n 64 -p " + std::to_string(pid) + " 2>&1";
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return "eu-stack could not start";
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, f)) out.append(buffer, n);
  ::pclose(f);
  return out;
}

// The frames of a stack that say most: the innermost, and the innermost of
// the program's own.
std::string gist(const std::string& stack) {
  std::string top, ours;
  for (const auto& line : test::lines_of(stack)) {
    if (line.rfind("#", 0) != 0) continue;
    // "#3  0x00007f...  name" -> name
    std::size_t at = line.find("0x");
    at = at == std::string::npos ? std::string::npos : line.find_first_of(' ', at);
    std::string name = at == std::string::npos ? line : line.substr(line.find_first_not_of(' ', at));
    if (name.size() > 110) name = name.substr(0, 110) + "…";
    if (top.empty()) top = name;
    if (ours.empty() && name.find("lorvane::") != std::string::npos) ours = name;
  }
  return top + (ours.empty() ? "" : "  <  " + ours);
}

// The processor time a process has used so far, in seconds.
double processor_s(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream rest(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The page's web process: the child of `parent` that WebKit named so.
pid_t web_process(pid_t parent) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (text.substr(open + 1, close - open - 1).rfind("WebKitWebProces", 0) != 0) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

struct Ping {
  Clock::time_point sent;
  double waited_ms;
  bool sampled;
};

struct Sample {
  Clock::time_point at;
  double waited_ms;  // how long the byte had waited when the sample was taken
  std::string stack;
};

// Sends a byte to the main loop every millisecond over `fd` and times its
// return; samples the main thread's stack when a byte waits 16 ms (or as
// --sample-after= says).
class Pinger {
 public:
  Pinger(int fd, pid_t pid) : fd_(fd), pid_(pid), thread_([this] { run(); }) {}
  ~Pinger() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Stacks are sampled from now on (while the situation is measured).
  void sample() { sampling_ = true; }
  // After stop().
  const std::vector<Ping>& pings() const { return pings_; }
  const std::vector<Sample>& samples() const { return samples_; }

 private:
  void run() {
    auto next = Clock::now();
    Clock::time_point last_sample{};
    char byte = 'p';
    while (!stop_) {
      next += 1ms;
      const auto sent = Clock::now();
      if (::send(fd_, &byte, 1, MSG_NOSIGNAL) != 1) return;
      Clock::duration held{};
      bool sampled = false;
      for (;;) {
        const auto waited = Clock::now() - sent - held;
        const bool may_sample = take_stacks && sampling_ && !sampled && samples_.size() < samples_per_situation &&
                                Clock::now() - last_sample >= std::chrono::milliseconds(sample_gap_ms);
        int timeout = 100;
        if (may_sample) timeout = std::max(0, static_cast<int>(sample_after_ms - std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeout);
        if (ready > 0) {
          char back[64];
          if (::recv(fd_, back, sizeof back, 0) <= 0) return;
          break;
        }
        if (stop_) return;
        if (may_sample && Clock::now() - sent - held >= std::chrono::milliseconds(sample_after_ms)) {
          const auto start = Clock::now();
          samples_.push_back({start, ms(start - sent - held), main_stack(pid_)});
          held += Clock::now() - start;
          last_sample = Clock::now();
          sampled = true;
        }
      }
      pings_.push_back({sent, ms(Clock::now() - sent - held), sampled});
      const auto now = Clock::now();
      if (now < next) std::this_thread::sleep_until(next);
      else next = now;
    }
  }

  int fd_;
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> sampling_{false};
  std::vector<Ping> pings_;
  std::vector<Sample> samples_;
  std::thread thread_;
};

// One short tagged MP3 copied `count` times under `folder`, in albums of 100.
void copies(const fs::path& folder, int count, bool own_tags) {
  const fs::path proto = root() / "tagged.mp3";
  if (!fs::exists(proto)) {
    if (test::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "sine=frequency=440:sample_rate=44100,atrim=end_sample=4410", "-ac", "1", "-c:a",
                           "libmp3lame", "-b:a", "32k", proto.string()}) != 0)
      throw std::runtime_error("ffmpeg could not make the prototype");
    TagLib::FileRef ref(proto.c_str());
    ref.tag()->setTitle("A title of the library");
    ref.tag()->setArtist("An artist");
    ref.tag()->setAlbum("An album");
    ref.save();
  }
  for (int i = 0; i < count; ++i) {
    const fs::path sub = folder / ("album " + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(sub);
    const fs::path file = sub / ("track " + std::to_string(i) + ".mp3");
    fs::copy_file(proto, file, fs::copy_options::skip_existing);
    if (own_tags) {
      TagLib::FileRef ref(file.c_str());
      ref.tag()->setTitle("Title " + std::to_string(i));
      ref.tag()->setArtist("Artist " + std::to_string(i % 97));
      ref.tag()->setAlbum("Album " + std::to_string(i / 100));
      ref.save();
    }
  }
}

// Ten folders of 5,000 files.
const Json& library_folders() {
  static const Json folders = [] {
    Json list = Json::array();
    for (int k = 0; k < 10; ++k) {
      const fs::path folder = root() / "library" / ("folder " + std::to_string(k));
      copies(folder, 5000, false);
      list.push_back(folder.string());
    }
    return list;
  }();
  return folders;
}

// 3,000 files, each with tags of its own.
const Json& drop_paths() {
  static const Json paths = [] {
    const fs::path folder = root() / "drop";
    copies(folder, 3000, true);
    Json list = Json::array();
    for (int i = 0; i < 3000; ++i)
      list.push_back((folder / ("album " + std::to_string(i / 100)) / ("track " + std::to_string(i) + ".mp3")).string());
    return list;
  }();
  return paths;
}

const fs::path& local_song() {
  static const fs::path song = testing::ffmpeg_fixture(
      "bench_60s_320k.mp3", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=60", "-ac", "2",
                             "-c:a", "libmp3lame", "-b:a", "320k"});
  return song;
}

// What the page reported, over all its pages.
struct PageFigures {
  double timer_longest = 0;
  int timer_late = 0;
  struct Call {
    int n = 0;
    double p99 = 0, max = 0;
  };
  std::map<std::string, Call> calls;
  std::map<std::string, int> errors;
  std::vector<std::string> notes;
  std::string error;

  void add(const Json& report) {
    if (report.contains("error")) error = report["error"].get<std::string>();
    if (report.contains("timer")) {
      timer_longest = std::max(timer_longest, report["timer"]["longest"].get<double>());
      timer_late += report["timer"]["late"].get<int>();
    }
    if (report.contains("calls"))
      for (const auto& [name, c] : report["calls"].items()) {
        auto& mine = calls[name];
        mine.n += c["n"].get<int>();
        mine.p99 = std::max(mine.p99, c["p99"].get<double>());
        mine.max = std::max(mine.max, c["max"].get<double>());
      }
    if (report.contains("errors"))
      for (const auto& [what, count] : report["errors"].items()) errors[what] += count.get<int>();
    if (report.contains("note") && !report["note"].get<std::string>().empty())
      notes.push_back(report["note"].get<std::string>());
  }
};

struct Outcome {
  std::vector<double> waits;  // the main loop's, while measured
  double measured_s = 0;
  double program_share = 0, page_share = 0;  // of one processor, while measured
  int sampled = 0;
  std::vector<Sample> samples;
  PageFigures page;
  std::string failure;
};

// Runs the program with the probe page in `situation` and measures it.
Outcome run(const std::string& program, const std::string& situation, Json config, std::chrono::seconds limit,
            const std::function<void(const fs::path& data)>& prepare = {}) {
  test::TempDir home;
  for (const char* sub : {"data", "cache", "state", "config", "runtime"}) fs::create_directories(home.path() / sub);
  fs::permissions(home.path() / "runtime", fs::perms::owner_all);
  if (prepare) prepare(home.path() / "data" / "app.lorvane.desktop");

  test::FakeHttp service;
  config["situation"] = situation;
  service.route("/api/probe", test::json(200, config.dump()));
  service.route("/api/hang/*", [](const test::HttpRequest&, test::HttpReply& out) { out.stall(); });
  test::SongServing slowly;
  slowly.throttle = 256 * 1024;
  service.route("/api/slow/*", test::song(std::make_shared<const std::string>(test::pattern_bytes(8 << 20)), slowly));
  test::SessionBus bus;

  const fs::path socket_path = home.path() / "probe";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0)
    throw std::runtime_error("the loop probe's socket: " + std::string(std::strerror(errno)));

  std::vector<std::string> env = {"HOME=" + home.path().string(),
                                  "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                  "XDG_CACHE_HOME=" + (home.path() / "cache").string(),
                                  "XDG_STATE_HOME=" + (home.path() / "state").string(),
                                  "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                                  "XDG_RUNTIME_DIR=" + (home.path() / "runtime").string(),
                                  "DBUS_SESSION_BUS_ADDRESS=" + bus.address,
                                  "NO_AT_BRIDGE=1",
                                  "PATH=/usr/bin:/bin",
                                  "LORVANE_SERVICE_ORIGIN=" + service.origin(),
                                  "LORVANE_MODEL_ORIGIN=" + service.origin(),
                                  "LORVANE_UPDATE_ORIGIN=" + service.origin(),
                                  "LORVANE_LOOP_PROBE=" + socket_path.string(),
                                  std::string("DISPLAY=") + std::getenv("DISPLAY")};
  if (const char* a = std::getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + a);
  test::pass_sanitizer_options(env);
  test::Process p = test::spawn({program}, env, home.path() / "out", home.path() / "err");

  Outcome out;
  pollfd accept_wait{listener, POLLIN, 0};
  if (::poll(&accept_wait, 1, 60000) != 1) {
    ::close(listener);
    out.failure = "the program never reached its loop probe: " + test::slurp(home.path() / "err");
    return out;
  }
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  std::optional<Clock::time_point> from;
  Clock::time_point to{};
  pid_t page = -1;
  double program_from = 0, page_from = 0, program_to = 0, page_to = 0;
  {
    Pinger pinger(fd, p.pid);
    std::size_t read = 0;
    bool done = false;
    const auto end = Clock::now() + limit;
    while (!done && Clock::now() < end && p.running()) {
      std::this_thread::sleep_for(50ms);
      const std::string text = test::slurp(home.path() / "out");
      const std::size_t complete = text.rfind('\n');
      if (complete == std::string::npos || complete + 1 <= read) continue;
      for (const auto& line : test::lines_of(text.substr(read, complete + 1 - read))) {
        if (line == "LOG probe-measure" && !from) {
          from = Clock::now();
          pinger.sample();
          page = web_process(p.pid);
          program_from = processor_s(p.pid);
          page_from = page > 0 ? processor_s(page) : 0;
        }
        if (line.rfind("LOG probe-report ", 0) == 0) out.page.add(Json::parse(line.substr(17)));
        if (line == "LOG probe-done") done = true;
      }
      read = complete + 1;
    }
    to = Clock::now();
    program_to = processor_s(p.pid);
    page_to = page > 0 ? processor_s(page) : 0;
    if (!done) out.failure = p.running() ? "the page did not end in time" : "the program ended: " + test::slurp(home.path() / "err");
    pinger.stop();
    ::kill(p.pid, SIGTERM);
    for (const auto& ping : pinger.pings())
      if (from && ping.sent >= *from && ping.sent <= to) {
        out.waits.push_back(ping.waited_ms);
        out.sampled += ping.sampled ? 1 : 0;
      }
    for (const auto& s : pinger.samples())
      if (from && s.at >= *from && s.at <= to) out.samples.push_back(s);
  }
  ::close(fd);
  if (from) out.measured_s = std::chrono::duration<double>(to - *from).count();
  if (out.measured_s > 0) {
    out.program_share = (program_to - program_from) / out.measured_s;
    out.page_share = page > 0 ? (page_to - page_from) / out.measured_s : 0;
  }
  if (!p.wait(30s)) out.failure += (out.failure.empty() ? "" : "; ") + std::string("the program did not end on SIGTERM");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> chosen;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-stacks") take_stacks = false;
    else if (arg == "--quiet") quiet = true;
    else if (arg.rfind("--sample-after=", 0) == 0) sample_after_ms = std::max(1, std::atoi(arg.c_str() + 15));
    else if (arg.rfind("--sample-gap=", 0) == 0) sample_gap_ms = std::max(0, std::atoi(arg.c_str() + 13));
    else if (arg.rfind("--samples=", 0) == 0) samples_per_situation = static_cast<std::size_t>(std::max(0, std::atoi(arg.c_str() + 10)));
    else chosen.push_back(arg);
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "page_probe_bench needs a display: run it under xvfb-run -a -s \"-screen 0 1920x1080x24\"\n");
    return 2;
  }
  if (take_stacks && test::run_program({"eu-stack", "--version"}) != 0) {
    std::fprintf(stderr, "page_probe_bench: eu-stack (package elfutils) is missing; no stacks are taken\n");
    take_stacks = false;
  }
  const std::string program = LORVANE_PROBE_PROGRAM;
  const fs::path stacks_dir = fs::current_path() / "page_probe_stacks";
  if (take_stacks) fs::create_directories(stacks_dir);

  struct Situation {
    std::string name;
    std::function<Json()> config;
    std::chrono::seconds limit;
    std::function<void(const fs::path&)> prepare;
  };
  const std::vector<Situation> situations = {
      {"idle", [] { return Json{{"seconds", 10}}; }, 120s, {}},
      {"drop",
       [] { return Json{{"song", local_song().string()}, {"paths", drop_paths()}, {"track", "local:0123456789abcdef0123"}}; },
       300s,
       [](const fs::path& data) {
         // The stems of deck 0's song, stored: the separation only attaches them.
         fs::path dir = data / "stems" / local_song().filename();
         dir.replace_extension(stems::kModelName);
         fs::create_directories(dir);
         for (auto name : stems::kStemNames)
           if (!stems::write_wav(dir / (std::string(name) + ".wav"), {{0.1f}, {0.1f}}))
             throw std::runtime_error("the stored stems could not be written");
       }},
      {"library", [] { return Json{{"folders", library_folders()}, {"seconds", 900}}; }, 1000s, {}},
      {"downloads", [] { return Json::object(); }, 300s, {}},
      {"transfers", [] { return Json{{"song", local_song().string()}}; }, 300s, {}},
      {"add", [] { return Json::object(); }, 300s, {}},
      {"reload", [] { return Json{{"folders", library_folders()}}; }, 600s, {}},
  };

  std::optional<Load> load;
  if (!quiet) load.emplace();
  std::printf("the program: %s; %zu processors kept busy%s\n", program.c_str(), load ? load->size() : 0,
              take_stacks ? "; stacks sampled (their time taken off the waits)" : "");
  bool all_pass = true;
  for (const auto& s : situations) {
    if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), s.name) == chosen.end()) continue;
    Outcome out;
    double load_avg[3] = {0, 0, 0};
    try {
      out = run(program, s.name, s.config(), s.limit, s.prepare);
      ::getloadavg(load_avg, 3);
    } catch (const std::exception& e) {
      std::printf("%-9s could not run: %s\n", s.name.c_str(), e.what());
      all_pass = false;
      continue;
    }
    const double longest = percentile(out.waits, 1.0), p99 = percentile(out.waits, 0.99);
    const auto stalls = std::count_if(out.waits.begin(), out.waits.end(), [](double w) { return w >= kStallGoalMs; });
    const auto& status = out.page.calls["audio_status"];
    bool ok = out.failure.empty() && out.page.error.empty() && !out.waits.empty() && longest < kStallGoalMs &&
                    p99 < kP99GoalMs && out.page.timer_longest < kTimerGoalMs && status.n > 0 &&
                    status.p99 < kStatusGoalMs;
    std::printf(
        "%-9s main loop: longest %7.1f ms, p99 %5.2f ms, %ld waits >= 16 ms in %.1f s (%zu pings) | page's timer: "
        "longest gap %6.1f ms, %d late > 50 ms | audio_status: p99 %6.1f ms, max %6.1f ms (%d) | load %.1f | %s\n",
        s.name.c_str(), longest, p99, static_cast<long>(stalls), out.measured_s, out.waits.size(),
        out.page.timer_longest, out.page.timer_late, status.p99, status.max, status.n, load_avg[0],
        ok ? "PASS" : "FAIL");
    std::printf("%-9s   processor time while measured: the program %.0f %%, the page's web process %.0f %% of one "
                "processor\n", "", 100 * out.program_share, 100 * out.page_share);
    for (const auto& note : out.page.notes) std::printf("%-9s   %s\n", "", note.c_str());
    if (!out.failure.empty()) std::printf("%-9s   failed: %s\n", "", out.failure.c_str());
    if (!out.page.error.empty()) std::printf("%-9s   the page failed: %s\n", "", out.page.error.c_str());
    for (const auto& [name, c] : out.page.calls) {
      if (name == "audio_status") continue;
      const bool goal = name == "library_tracks" || name == "downloads_list";
      const bool call_ok = !goal || c.max < kEndToEndGoalMs;
      ok = ok && call_ok;
      std::printf("%-9s   %-18s %5d calls: p99 %8.1f ms, max %8.1f ms%s\n", "", name.c_str(), c.n, c.p99, c.max,
                  goal ? (call_ok ? " PASS" : " FAIL") : "");
    }
    for (const auto& [what, count] : out.page.errors) std::printf("%-9s   %d answered %s\n", "", count, what.c_str());
    if (!out.samples.empty()) {
      std::ofstream file(stacks_dir / (s.name + ".txt"));
      for (const auto& sample : out.samples) {
        std::printf("%-9s   stack after %5.1f ms: %s\n", "", sample.waited_ms, gist(sample.stack).c_str());
        file << "after " << sample.waited_ms << " ms\n" << sample.stack << "\n";
      }
    }
    all_pass = all_pass && ok;
    std::fflush(stdout);
  }
  return all_pass ? 0 : 1;
}
