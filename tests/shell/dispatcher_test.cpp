#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "library/library.h"
#include "library/service.h"
#include "core/notifications.h"
#include "core/runtime.h"
#include "support/test_app.h"
#include "shell/applog.h"
#include "shell/dispatcher.h"
#include "deck/commands/state.h"
#include "deck/midi/midi.h"
#include "proxy/downloads/files.h"
#include "proxy/downloads/finished.h"
#include "proxy/downloads/service.h"

namespace lorvane::shell {
namespace {

using core::Channel;
using core::Runtime;

using test::TestApp;

// Dispatches one call and waits for its answer (tasks answer on the runtime).
Answer call(const AppHandle& app, const std::string& name, Json args = Json::object()) {
  std::promise<Answer> answer;
  auto future = answer.get_future();
  bool taken = dispatch(app, name, std::move(args), app->frontend().generation(),
                        [&answer](Answer a) { answer.set_value(std::move(a)); });
  if (!taken) return Answer::fail(unknown_command(name));
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return Answer::fail("no answer");
  return future.get();
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct SelftestEnv {
  explicit SelftestEnv(bool on) {
    if (on) setenv("LORVANE_SELFTEST", "", 1);
    else unsetenv("LORVANE_SELFTEST");
  }
  ~SelftestEnv() { unsetenv("LORVANE_SELFTEST"); }
};

TEST(DispatcherTest, TableHasEveryCommandOnceWithItsThread) {
  std::set<std::string_view> names;
  int main_thread = 0, tasks = 0, later = 0;
  for (const auto& def : command_table()) {
    EXPECT_TRUE(names.insert(def.name).second) << "twice: " << def.name;
    (def.runs == Runs::Main ? main_thread : def.runs == Runs::Task ? tasks : later)++;
    // Each kind has the body it is run with.
    EXPECT_EQ(def.run != nullptr, def.runs != Runs::Later) << def.name;
    EXPECT_EQ(def.start != nullptr, def.runs == Runs::Later) << def.name;
  }
  EXPECT_EQ(names.size(), 62u);
  EXPECT_EQ(main_thread, 24);
  EXPECT_EQ(tasks, 8);
  EXPECT_EQ(later, 30);
}

TEST(DispatcherTest, UnknownNamesAreNotTaken) {
  TestApp t;
  bool replied = false;
  for (const char* name : {"", "APP_LOG", "app_log ", "nothing"}) {
    EXPECT_FALSE(dispatch(t.app, name, Json::object(), 1, [&](Answer) { replied = true; })) << name;
  }
  EXPECT_FALSE(replied);
}

TEST(DispatcherTest, ArgumentErrorsStopTheCallBeforeItRuns) {
  TestApp t;
  t.app->manage(std::make_shared<deck::commands::AudioState>(audio::Engine::create(256)));
  t.app->manage(std::make_shared<deck::midi::MidiState>());
  struct Case {
    const char* name;
    Json args;
    const char* error;
  } cases[] = {
      {"app_log", Json::object(), "invalid argument `line` of command `app_log`: missing"},
      {"open_in_browser", {{"url", nullptr}}, "invalid argument `url` of command `open_in_browser`: expected a string"},
      {"library_tracks", {{"folderId", "3"}},
       "invalid argument `folderId` of command `library_tracks`: expected an integer of 64 bits"},
      {"midi_send", {{"id", "x"}, {"bytes", {1, 300}}},
       "invalid argument `bytes` of command `midi_send`: expected an array of bytes"},
      {"deck_load", {{"deck", 0}, {"source", "a.mp3"}},
       "invalid argument `onProgress` of command `deck_load`: missing"},
      {"sampler_load", {{"id", 1}, {"rate", 44100}, {"samples", {0.5, "x"}}},
       "invalid argument `samples` of command `sampler_load`: expected an array of which every element is a number"},
      {"audio_send", {{"message", {{"deck", 0}}}},
       "invalid argument `message` of command `audio_send`: expected a deck message with the key `type` (missing "
       "field `type`)"},
      {"audio_send_many", {{"messages", Json::array({Json::array({"play", 0, 1}), Json::array({"play", 0})})}},
       "invalid argument `messages` of command `audio_send_many`: expected an array of deck messages, and at index 1 "
       "an array of 3 elements for \"play\" (invalid length 2)"},
      {"sampler_play", {{"id", 1}, {"delay", 0}, {"cue", Json::array({2})}},
       "invalid argument `cue` of command `sampler_play`: expected an array of 2 elements for the cue (invalid "
       "length 1)"},
  };
  for (const auto& c : cases) {
    Answer a = call(t.app, c.name, c.args);
    EXPECT_FALSE(a.is_ok()) << c.name;
    EXPECT_EQ(a.error(), c.error);
  }
  // Nothing was written by the refused app_log.
  EXPECT_FALSE(std::filesystem::exists(t.app->paths().log / "app.log"));
}

TEST(DispatcherTest, TheBridgeReadsACallOrAnswersWhyNot) {
  const std::string deep_track = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string not_a_call = "a call must be a JSON object with a command name";
  const std::string too_deep = "a call must not nest arrays and objects more than 512 deep";
  // The call's object and its arguments are two levels: 510 arrays inside
  // them reach the limit, one more passes it.
  auto nested = [](int arrays) {
    return R"({"cmd":"app_log","args":{"a":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}}";
  };
  struct Case {
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {R"({"cmd":"downloads_list"})", ""},
      {R"({"cmd":"downloads_add","args":{"items":[]}})", ""},
      {R"({"cmd":"downloads_add","args":{"items":[{"id":"1","title":"t","artist":"a","source":"/api/mp3/1",)"
       R"("track":)" + deep_track + "}]}}",
       too_deep},
      {nested(510), ""},
      {nested(511), too_deep},
      {R"({"cmd":"x","args":{"a":)" + std::string(600, '[') + "}", too_deep},
      {"", not_a_call},
      {R"(["downloads_list"])", not_a_call},
      {R"({"cmd":7})", not_a_call},
      {R"({"cmd":"downloads_add","args":[]})", "the arguments of `downloads_add` must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto call = read_call(c.text);
    EXPECT_EQ(call ? std::string() : call.error(), c.error) << c.text.substr(0, 60);
  }
  auto call = read_call(R"({"cmd":"downloads_add","args":{"items":[]}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "downloads_add");
  EXPECT_EQ(call->args, (Json{{"items", Json::array()}}));
  EXPECT_EQ(read_call(R"({"cmd":"downloads_list"})")->args, Json::object());
}

TEST(DispatcherTest, OptionalArgumentsMayBeLeftOut) {
  TestApp t;
  auto library = std::make_shared<library::Service>(t.app);
  t.app->manage(library);
  ASSERT_TRUE(library->wait_open());
  Answer tracks = call(t.app, "library_tracks");
  ASSERT_TRUE(tracks.is_ok()) << tracks.error();
  EXPECT_EQ(tracks.value(), Json::array());
  // A null optional argument is none: the pause flag is read, not changed.
  Answer paused = call(t.app, "analysis_pause", {{"paused", nullptr}});
  ASSERT_TRUE(paused.is_ok()) << paused.error();
  EXPECT_EQ(paused.value(), false);
}

TEST(DispatcherTest, MissingManagedStateIsTheShellsFailure) {
  TestApp t;
  Answer a = call(t.app, "deck_cancel_load", {{"deck", 0}});
  EXPECT_FALSE(a.is_ok());
  EXPECT_NE(a.error().find("commands::AudioState"), std::string::npos) << a.error();
}

// A notification service that answers when the test says so.
class HeldNotifications : public core::Notifications {
 public:
  void post(std::string title, std::string body, Shown shown) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(title + "|" + body);
    held_.push_back(std::move(shown));
  }
  std::vector<std::string> posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  // Answers the oldest held notification, from a thread of its own.
  void answer(std::string error) {
    Shown shown;
    {
      std::lock_guard lock(mutex_);
      shown = std::move(held_.front());
      held_.erase(held_.begin());
    }
    std::thread([shown = std::move(shown), error] { shown(error); }).join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> posted_;
  std::vector<Shown> held_;
};

// A command that answers later: started on the calling thread, which it
// leaves before the answer; answered once, by the service, or at once when
// it cannot start.
TEST(DispatcherTest, ACommandThatAnswersLaterAnswersOnceWhenItsServiceDoes) {
  TestApp t;
  struct Given {
    std::mutex mutex;
    std::vector<Answer> answers;
    std::vector<std::thread::id> threads;
  };
  auto start = [&](Json args, const std::shared_ptr<Given>& given) {
    return dispatch(t.app, "notify", std::move(args), 1, [given](Answer a) {
      std::lock_guard lock(given->mutex);
      given->answers.push_back(std::move(a));
      given->threads.push_back(std::this_thread::get_id());
    });
  };

  // Without the service, and with an argument missing: answered at once.
  auto refused = std::make_shared<Given>();
  ASSERT_TRUE(start({{"title", "T"}, {"body", "B"}}, refused));
  auto held = std::make_shared<HeldNotifications>();
  t.app->manage<core::Notifications>(held);
  ASSERT_TRUE(start({{"title", "T"}}, refused));
  ASSERT_EQ(refused->answers.size(), 2u);
  EXPECT_EQ(refused->answers[0].error(), "command `notify` failed: state `core::Notifications` is not managed");
  EXPECT_EQ(refused->answers[1].error(), "invalid argument `body` of command `notify`: missing");
  EXPECT_TRUE(held->posted().empty());

  // Started, then answered from the service's thread: null, or its error.
  struct Case {
    const char* error;
  } cases[] = {{""}, {"the desktop refuses"}};
  for (const auto& c : cases) {
    auto given = std::make_shared<Given>();
    ASSERT_TRUE(start({{"title", "Title"}, {"body", c.error}}, given));
    EXPECT_TRUE(given->answers.empty());
    held->answer(c.error);
    ASSERT_EQ(given->answers.size(), 1u);
    EXPECT_NE(given->threads[0], std::this_thread::get_id());
    EXPECT_EQ(given->answers[0].is_ok(), std::string(c.error).empty());
    if (given->answers[0].is_ok()) {
      EXPECT_TRUE(given->answers[0].value().is_null());
    } else {
      EXPECT_EQ(given->answers[0].error(), c.error);
    }
  }
  EXPECT_EQ(held->posted(), (std::vector<std::string>{"Title|", "Title|the desktop refuses"}));
}

TEST(DispatcherTest, DeckCancelLoadMovesOnlyDecksZeroAndOne) {
  TestApp t;
  auto audio = std::make_shared<deck::commands::AudioState>(audio::Engine::create(256));
  t.app->manage(audio);
  for (std::uint64_t deck : {0, 1, 1, 2, 99}) {
    Answer a = call(t.app, "deck_cancel_load", {{"deck", deck}, {"ignored", true}});
    EXPECT_TRUE(a.is_ok());
    EXPECT_TRUE(a.value().is_null());
  }
  EXPECT_EQ(audio->load_generation[0].load(), 1u);
  EXPECT_EQ(audio->load_generation[1].load(), 2u);
}

// The application's log writer, registered as start-up does.
std::shared_ptr<LogWriter> log_writer(TestApp& t) {
  auto log = std::make_shared<LogWriter>(t.app->paths().log);
  t.app->manage(log);
  return log;
}

TEST(AppLogTest, AppendsLinesExactlyAndEchoesOnlyInSelftest) {
  TestApp t;
  SelftestEnv env(false);
  auto log = log_writer(t);
  for (const char* line : {"first", "", "two\nlines", "ünïcode"}) {
    EXPECT_TRUE(call(t.app, "app_log", {{"line", line}}).is_ok());
  }
  log->stop();
  const auto file = t.app->paths().log / "app.log";
  EXPECT_EQ(read_file(file), "first\n\ntwo\nlines\nünïcode\n");
  auto mode = std::filesystem::status(file).permissions();
  EXPECT_EQ(mode & std::filesystem::perms::owner_write, std::filesystem::perms::owner_write);
}

TEST(AppLogTest, UnwritableFolderWritesNothingAndDoesNotFail) {
  TestApp t;
  // The log folder's place is taken by a file: the folder cannot be made.
  std::filesystem::create_directories(t.app->paths().log.parent_path());
  std::ofstream(t.app->paths().log) << "x";
  auto log = log_writer(t);
  EXPECT_TRUE(call(t.app, "app_log", {{"line", "lost"}}).is_ok());
  log->stop();
  EXPECT_EQ(read_file(t.app->paths().log), "x");
}

// A log file that takes its time (here a pipe nobody reads yet): every call
// answers at once, and the lines arrive whole and in order once it is read.
TEST(AppLogTest, TheCommandNeverWaitsForTheFile) {
  TestApp t;
  SelftestEnv env(false);
  std::filesystem::create_directories(t.app->paths().log);
  const auto file = t.app->paths().log / "app.log";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto log = log_writer(t);
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string line = "line " + std::to_string(i);
    const auto start = std::chrono::steady_clock::now();
    Answer a = call(t.app, "app_log", {{"line", line}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ASSERT_TRUE(a.is_ok()) << a.error();
    expected += line + "\n";
  }
  // Each batch opens the file once. The pipe is held open for reading (and
  // writing, so that a batch's close is no end of it) until every line has
  // come: a reader that closed between two batches would throw away what
  // the next one had written meanwhile.
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string got;
  char buffer[4096];
  for (ssize_t n; got.size() < expected.size() && (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(got, expected);
  log->stop();
}

TEST(OpenInBrowserTest, OnlyHttpsLinksReachTheOpener) {
  TestApp t;
  struct Case {
    const char* url;
    bool opened;
  } cases[] = {{"https://", true},          {"https://lorvane.app/a?b", true}, {"HTTPS://lorvane.app", false},
               {"http://lorvane.app", false}, {"file:///etc/passwd", false},     {"mailto:a@b", false},
               {"/relative", false},          {"", false},                        {"https:/", false},
               {" https://x", false}};
  for (const auto& c : cases) {
    Answer a = call(t.app, "open_in_browser", {{"url", c.url}});
    EXPECT_EQ(a.is_ok(), c.opened) << c.url;
    if (!c.opened) {
      EXPECT_EQ(a.error(), "only https links open outside the app");
    }
  }
  EXPECT_EQ(t.frontend->opened(), (std::vector<std::string>{"https://", "https://lorvane.app/a?b"}));

  t.frontend->open_error = "no handler for https";
  EXPECT_EQ(call(t.app, "open_in_browser", {{"url", "https://x"}}).error(), "no handler for https");
}

TEST(SelftestTest, ReportEndsTheProgramOnlyInSelftestMode) {
  {
    TestApp t;
    SelftestEnv env(false);
    EXPECT_TRUE(call(t.app, "selftest_report", {{"report", "{}"}}).is_ok());
    EXPECT_EQ(t.frontend->exit_code.load(), -1);
  }
  {
    TestApp t;
    SelftestEnv env(true);  // set to the empty text still counts
    EXPECT_TRUE(selftest_mode());
    EXPECT_TRUE(call(t.app, "selftest_report", {{"report", "{}"}}).is_ok());
    EXPECT_EQ(t.frontend->exit_code.load(), 0);
  }
}

TEST(ChannelTest, ValuesOfAnEarlierPageAreDropped) {
  TestApp t;
  Json args = Json::parse(R"({"c":{"__lorvaneChannel":4}})");
  Args a(args, "x", t.app, t.frontend->page.load());
  Channel ch = a.channel("c");
  EXPECT_TRUE(ch.open());
  EXPECT_TRUE(ch.send(0.5));
  t.frontend->page.fetch_add(1);  // the page reloads
  EXPECT_FALSE(ch.open());
  EXPECT_FALSE(ch.send(1.0));
  auto values = t.frontend->channel_values();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].first, 4u);
}

TEST(RuntimeTest, TasksTimersAndBlockingWork) {
  Runtime rt(2, 2);
  EXPECT_EQ(rt.block_on([] { return 42; }), 42);
  EXPECT_THROW(rt.block_on([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);

  std::promise<bool> on_pool;
  rt.spawn_blocking([&] { on_pool.set_value(Runtime::on_runtime_thread()); });
  EXPECT_TRUE(on_pool.get_future().get());

  auto start = std::chrono::steady_clock::now();
  std::promise<void> fired;
  rt.after(std::chrono::milliseconds(50), [&] { fired.set_value(); });
  fired.get_future().wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  // A failing task is reported and does not take the runtime down.
  rt.spawn([] { throw std::runtime_error("task failure"); });
  EXPECT_EQ(rt.block_on([] { return 1; }), 1);
}

// The quick lane takes its tasks in the order given while every thread of
// both pools is held by a long task.
TEST(RuntimeTest, TheQuickLaneRunsWhileEveryPoolThreadIsHeld) {
  Runtime rt(2, 2);
  std::latch held(4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto hold = [&held, released] {
    held.count_down();
    released.wait();
  };
  rt.spawn(hold);
  rt.spawn(hold);
  rt.spawn_blocking(hold);
  rt.spawn_blocking(hold);
  held.wait();

  std::vector<int> seen;
  std::promise<bool> last;
  for (int n = 0; n < 100; ++n) {
    rt.spawn_quick([&seen, &last, n] {
      seen.push_back(n);
      if (n == 99) last.set_value(Runtime::on_runtime_thread());
    });
  }
  EXPECT_TRUE(last.get_future().get());
  release.set_value();
  std::vector<int> expected(100);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen, expected);
}

// What never ran is dropped at shutdown, with what it holds: a pending task
// that holds the app must not keep the app (which holds the runtime) alive.
TEST(RuntimeTest, ShutdownDropsWhatHadNotStarted) {
  Runtime rt(1, 1);
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  rt.after(std::chrono::hours(1), [held] {});
  held.reset();
  EXPECT_FALSE(watch.expired());
  rt.shutdown();
  EXPECT_TRUE(watch.expired());

  // Work given after the shutdown is dropped at once.
  auto late = std::make_shared<int>(2);
  watch = late;
  rt.spawn([late] {});
  rt.spawn_blocking([late] {});
  rt.spawn_quick([late] {});
  rt.after(std::chrono::milliseconds(1), [late] {});
  late.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(MutexTest, ALeavingExceptionPoisonsForGood) {
  Mutex<int> m(1);
  EXPECT_FALSE(m.lock().poisoned());
  try {
    auto g = m.lock();
    *g = 2;
    throw std::runtime_error("fails inside");
  } catch (const std::exception&) {
  }
  auto g = m.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 2);
}

// The render thread's way in: never waits, and a try-locked holder that
// leaves by an exception poisons the value like any other.
TEST(MutexTest, TryLockTakesOnlyAFreeLockAndPoisonsLikeLock) {
  Mutex<int> m(1);
  {
    auto held = m.lock();
    std::thread other([&] { EXPECT_FALSE(m.try_lock().has_value()); });
    other.join();
  }
  try {
    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_FALSE(g->poisoned());
    **g = 3;
    throw std::runtime_error("fails inside");
  } catch (const std::exception&) {
  }
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->poisoned());
  EXPECT_EQ(**g, 3);
}

}  // namespace
}  // namespace lorvane::shell
