// The library as a service: commands hand their work to its threads and are
// answered from there, in the order asked; nothing waits on the calling
// thread, neither for the library lock nor for the library to open.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_fixture.h"
#include "core/command.h"
#include "library/commands.h"
#include "library/playlists.h"
#include "library/registry.h"
#include "library/service.h"
#include "support/parked.h"
#include "support/wait.h"

namespace lorvane::library::testing {
namespace {

using namespace std::chrono_literals;

namespace service_test {

// The page's calls of library commands, each started as the dispatcher
// starts it; the answers are kept in the order they come.
class Calls {
 public:
  explicit Calls(core::AppHandle app) : app_(std::move(app)) {}

  // Starts a command; true when it returned without having been answered.
  bool start(const std::string& name, const Json& args = Json::object()) {
    const core::CommandDef* def = nullptr;
    for (const auto& entry : command_table())
      if (entry.name == name) def = &entry;
    EXPECT_NE(def, nullptr) << name;
    EXPECT_EQ(def->runs, core::Runs::Later) << name;
    if (!def || !def->start) return false;
    core::Args reader(args, name, app_, 1);
    const auto caller = std::this_thread::get_id();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    auto inside = std::make_shared<std::atomic<bool>>(false);
    ++started_;
    def->start(app_, reader, [this, name, caller, returned, inside](core::Answer answer) {
      if (std::this_thread::get_id() == caller && !returned->load()) inside->store(true);
      std::lock_guard lock(mutex_);
      answers_.emplace_back(name, answer.is_ok() ? answer.value() : Json("error: " + answer.error()));
      changed_.notify_all();
    });
    returned->store(true);
    return !inside->load();
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

  // Waits for every started command's answer; (name, value or "error: ...").
  std::vector<std::pair<std::string, Json>> all() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 30s, [this] { return answers_.size() == started_; }));
    return answers_;
  }

 private:
  core::AppHandle app_;
  std::size_t started_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> answers_;
};

using Answers = std::vector<std::pair<std::string, Json>>;

}  // namespace service_test

using service_test::Answers;
using service_test::Calls;

class LibraryService : public ::testing::Test {
 protected:
  void TearDown() override {
    if (service) service->stop();
  }

  std::shared_ptr<Service> start() {
    service = std::make_shared<Service>(app);
    app->manage(service);
    return service;
  }

  TempDir dir;
  TestApp test_app{dir.path()};
  core::AppHandle& app = test_app.app;
  std::shared_ptr<Service> service;
};

// While a holder keeps the library lock (a scan's commit, a long drop), the
// writing commands return at once; a question sent before them is answered
// meanwhile from the reading connection; once the lock is free the changes
// are answered in the order asked, with their events in the same order.
TEST_F(LibraryService, ChangesAnswerInOrderWithoutTheCallingThreadWaitingForTheLock) {
  auto library = start()->wait_open();
  ASSERT_TRUE(library);
  const fs::path song = dir / "song.mp3";
  make_junk(song);
  Calls calls(app);
  {
    auto held = library->lock();
    EXPECT_TRUE(calls.start("playlists_list"));
    EXPECT_TRUE(calls.start("playlist_create", {{"name", "First"}}));
    EXPECT_TRUE(calls.start("playlist_create", {{"name", "  "}}));
    EXPECT_TRUE(calls.start("playlist_rename", {{"id", 1}, {"name", "Renamed"}}));
    EXPECT_TRUE(calls.start("library_drop", {{"paths", Json::array({song.string(), dir.path().string()})}}));
    // The question does not wait behind the held changes.
    test::wait_for(30s, [&] { return calls.count() == 1; });
    EXPECT_EQ(calls.count(), 1u);
    EXPECT_EQ(test_app.frontend->count("playlists"), 0);
  }
  const Answers answers = calls.all();
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0], (std::pair<std::string, Json>{"playlists_list", Json::array()}));
  EXPECT_EQ(answers[1], (std::pair<std::string, Json>{"playlist_create", 1}));
  EXPECT_EQ(answers[2], (std::pair<std::string, Json>{"playlist_create", "error: a playlist needs a name"}));
  EXPECT_EQ(answers[3], (std::pair<std::string, Json>{"playlist_rename", nullptr}));
  EXPECT_EQ(answers[4].first, "library_drop");
  EXPECT_EQ(answers[4].second["folders"], Json::array({dir.path().string()}));
  ASSERT_EQ(answers[4].second["tracks"].size(), 1u);
  EXPECT_EQ(answers[4].second["tracks"][0]["path"], song.string());
  EXPECT_EQ(test_app.frontend->count("playlists"), 2);

  // What was changed is what is read afterwards.
  Calls after(app);
  after.start("playlists_list");
  after.start("library_tracks");
  const Answers read = after.all();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].second, Json::array({Json{{"id", 1}, {"name", "Renamed"}, {"tracks", 0}}}));
  EXPECT_EQ(read[1].second.size(), 1u);
}

// A scan's write transaction left open under the library lock (rows
// written, not yet committed) holds back none of the page's questions: each
// is answered meanwhile, from the rows committed before it. Once committed,
// the rows are in the next answers.
TEST_F(LibraryService, QuestionsAreAnsweredFromCommittedRowsWhileAWriteTransactionIsOpen) {
  auto library = start()->wait_open();
  ASSERT_TRUE(library);
  const std::string music = (dir / "music").string();
  const std::string song = music + "/song.mp3";
  const std::vector<std::string> names = {"library_tracks", "library_folders", "library_known", "playlists_list"};
  const auto ask_all = [&](Calls& calls) {
    for (const auto& name : names) EXPECT_TRUE(calls.start(name)) << name;
    return calls.all();
  };
  Calls during(app);  // outlives the lock: an answer held back by it still has somewhere to go
  {
    auto held = library->lock();
    ASSERT_FALSE(held.poisoned());
    ASSERT_TRUE(held->execute_batch("BEGIN IMMEDIATE"));
    ASSERT_TRUE(held->execute("INSERT INTO folders (id, path, name, added_at) VALUES (1, ?1, 'music', 0)", {music}));
    ASSERT_TRUE(held->execute("INSERT INTO local_tracks (id, folder_id, path, title, artist, album, size, modified) "
                              "VALUES ('t1', 1, ?1, 'Song', 'Artist', 'Album', 1, 1)",
                              {song}));
    ASSERT_TRUE(held->execute("INSERT INTO playlists (id, name, created_at) VALUES (1, 'Set', 0)"));
    const Answers answers = ask_all(during);
    EXPECT_TRUE(held->execute_batch("COMMIT"));
    ASSERT_EQ(answers.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(answers[i].first, names[i]);
      const Json& value = answers[i].second;
      if (names[i] == "library_known")
        EXPECT_EQ(value, (Json{{"stems", Json::array()}, {"analysed", Json::array()}})) << value;
      else
        EXPECT_EQ(value, Json::array()) << names[i] << ": " << value;
    }
  }
  Calls after(app);
  const Answers answers = ask_all(after);
  ASSERT_EQ(answers.size(), names.size());
  ASSERT_EQ(answers[0].second.size(), 1u) << answers[0].second;
  EXPECT_EQ(answers[0].second[0]["path"], song);
  ASSERT_EQ(answers[1].second.size(), 1u) << answers[1].second;
  EXPECT_EQ(answers[1].second[0]["tracks"], 1);
  ASSERT_EQ(answers[3].second.size(), 1u) << answers[3].second;
  EXPECT_EQ(answers[3].second[0]["name"], "Set");
}

// Opening waits for the database (another program holds its write lock
// here, as a long upgrade or index build would hold the service): commands
// made meanwhile return at once and are answered once it is open, the
// changes in order and the questions from the opened library.
TEST_F(LibraryService, CommandsMadeWhileTheLibraryOpensAnswerOnceItIsOpen) {
  {
    auto opened = Library::open(app);
    ASSERT_TRUE(opened.ok()) << opened.error();
    ASSERT_TRUE(library::answer(playlist_create(app, **opened, "Kept")).is_ok());
  }
  test_app.frontend->clear();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(test_app.database().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  start();
  Calls calls(app);
  EXPECT_TRUE(calls.start("playlists_list"));
  EXPECT_TRUE(calls.start("playlist_create", {{"name", "New"}}));
  EXPECT_TRUE(calls.start("library_folders"));
  EXPECT_EQ(calls.count(), 0u);
  EXPECT_EQ(service->library(), nullptr);

  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  Answers answers = calls.all();
  ASSERT_EQ(answers.size(), 3u);
  std::map<std::string, Json> by_name(answers.begin(), answers.end());
  EXPECT_EQ(by_name["playlist_create"], 2);
  EXPECT_EQ(by_name["library_folders"], Json::array());
  // The question may come before or after the change; it sees the stored row.
  ASSERT_TRUE(by_name["playlists_list"].is_array());
  EXPECT_EQ(by_name["playlists_list"][0]["name"], "Kept");
  EXPECT_EQ(app->state<Library>(), service->library());
}

// A library that cannot open answers each command with the reason, and the
// failure reaches whoever made the service.
TEST_F(LibraryService, ALibraryThatCannotOpenAnswersWhy) {
  fs::create_directories(app->paths().data);
  fs::create_directories(test_app.database());  // a directory where the file should be
  std::string failure;
  std::mutex mutex;
  service = std::make_shared<Service>(app, [&](const std::string& error) {
    std::lock_guard lock(mutex);
    failure = error;
  });
  app->manage(service);
  Calls calls(app);
  calls.start("playlist_create", {{"name", "A"}});
  calls.start("library_known");
  for (const auto& [name, value] : calls.all()) EXPECT_EQ(value, "error: unable to open database file") << name;
  std::lock_guard lock(mutex);
  EXPECT_EQ(failure, "unable to open database file");
}

// At quit the change being made finishes and is answered; what waits behind
// it is answered "the library has stopped"; nothing is taken afterwards.
TEST_F(LibraryService, StoppingFinishesTheChangeUnderWayAndAnswersTheRest) {
  auto library = start()->wait_open();
  ASSERT_TRUE(library);
  const fs::path song = dir / "song.mp3";
  make_junk(song);
  auto gate = ReadGate::at(song.string());
  library->on_file_read(gate->hook());
  Calls calls(app);
  calls.start("library_drop", {{"paths", Json::array({song.string()})}});
  ASSERT_TRUE(gate->reached());
  calls.start("playlist_create", {{"name", "Waiting"}});
  test::CallOnThread stopping([&] { service->stop(); });
  EXPECT_TRUE(stopping.waits()) << "stop() waits for the change under way";
  gate->open();
  stopping.join();
  calls.start("playlists_list");
  const Answers answers = calls.all();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].first, "library_drop");
  EXPECT_EQ(answers[0].second["tracks"].size(), 1u);
  EXPECT_EQ(answers[1].first, "playlist_create");
  EXPECT_EQ(answers[1].second, std::string("error: ") + kLibraryStopped);
  EXPECT_EQ(answers[2].second, std::string("error: ") + kLibraryStopped);
}

// A question sent right after a change, without waiting for its answer, is
// answered from the reading thread once the change is made, and sees it:
// here the writing thread is held inside a drop while a playlist is made and
// filled and a folder added, each followed at once by the question that reads
// it back.
TEST_F(LibraryService, AQuestionSentAfterAChangeSeesIt) {
  auto library = start()->wait_open();
  ASSERT_TRUE(library);
  const fs::path song = dir / "song.mp3";
  make_junk(song);
  const fs::path music = dir / "music";
  fs::create_directories(music);
  auto gate = ReadGate::at(song.string());
  library->on_file_read(gate->hook());
  std::atomic<bool> waits{false};
  service->on_question_waits([&] { waits = true; });
  Calls calls(app);
  calls.start("library_drop", {{"paths", Json::array({song.string()})}});
  ASSERT_TRUE(gate->reached());
  calls.start("playlist_create", {{"name", "Set"}});
  calls.start("playlist_add", {{"id", 1}, {"tracks", Json::array({Json{{"id", "a"}}})}});
  calls.start("playlist_tracks", {{"id", 1}});
  calls.start("library_add_folder", {{"path", music.string()}});
  calls.start("library_folders");
  // The reading thread has either answered the first question already (it
  // did not wait) or waits for the changes: then the writing thread goes on.
  ASSERT_TRUE(test::wait_for(30s, [&] { return waits.load() || calls.count() > 0; }));
  gate->open();
  const Answers answers = calls.all();
  std::vector<std::string> order;
  std::map<std::string, Json> by_name;
  for (const auto& [name, value] : answers) {
    order.push_back(name);
    by_name[name] = value;
  }
  EXPECT_EQ(by_name["playlist_tracks"], Json::array({Json{{"id", "a"}}}));
  ASSERT_EQ(by_name["library_folders"].size(), 1u) << by_name["library_folders"];
  EXPECT_EQ(by_name["library_folders"][0]["path"], music.string());
  // Each question is answered after the changes sent before it.
  const auto at = [&](const std::string& name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
  EXPECT_LT(at("playlist_add"), at("playlist_tracks"));
  EXPECT_LT(at("library_add_folder"), at("library_folders"));
}

// A reading thread held inside a question keeps none of the others back:
// a question sent after two changes is read on another reading thread, still
// only once both are made (it sees them), while the held one waits. Its reply
// then waits for the held question's, so replies go out in the order asked.
TEST_F(LibraryService, AHeldQuestionHoldsBackLaterRepliesButNotTheirReading) {
  auto library = start()->wait_open();
  ASSERT_TRUE(library);
  const fs::path song = dir / "song.mp3";
  make_junk(song);
  auto gate = ReadGate::at(song.string());
  library->on_file_read(gate->hook());
  std::mutex mutex;
  std::condition_variable changed;
  int reads = 0;
  bool reader_held = false, reader_open = false, reply_waits = false;
  service->on_question_read([&] {
    std::unique_lock lock(mutex);
    if (reads++ != 0) return;
    reader_held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return reader_open; });
  });
  service->on_reply_waits([&] {
    std::lock_guard lock(mutex);
    reply_waits = true;
    changed.notify_all();
  });
  std::atomic<bool> question_waits{false};
  service->on_question_waits([&] { question_waits = true; });
  const auto wait = [&](const bool& flag) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return flag; });
  };
  Calls calls(app);
  calls.start("library_known");
  ASSERT_TRUE(wait(reader_held));
  calls.start("library_drop", {{"paths", Json::array({song.string()})}});
  ASSERT_TRUE(gate->reached());
  calls.start("playlist_create", {{"name", "Set"}});
  calls.start("playlists_list");
  // Taken by another reading thread, it waits for the writing one.
  ASSERT_TRUE(test::wait_for(60s, [&] { return question_waits.load(); }));
  gate->open();
  ASSERT_TRUE(wait(reply_waits));
  EXPECT_EQ(calls.count(), 2u) << "only the changes are answered while the first question is held";
  {
    std::lock_guard lock(mutex);
    reader_open = true;
  }
  changed.notify_all();
  const Answers answers = calls.all();
  std::vector<std::string> order;
  for (const auto& [name, value] : answers) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"library_drop", "playlist_create", "library_known", "playlists_list"}));
  ASSERT_EQ(answers.size(), 4u);
  ASSERT_EQ(answers[3].second.size(), 1u) << answers[3].second;
  EXPECT_EQ(answers[3].second[0]["name"], "Set");
}

// Many questions asked at once, each read on whichever reading thread is
// free, are replied to in the order asked.
TEST_F(LibraryService, RepliesFollowTheOrderOfTheQuestions) {
  ASSERT_TRUE(start()->wait_open());
  Calls calls(app);
  const std::vector<std::string> names = {"library_folders", "library_tracks", "library_known", "playlists_list",
                                          "storage_usage"};
  std::vector<std::string> asked;
  for (int round = 0; round < 40; ++round) {
    for (const auto& name : names) {
      calls.start(name);
      asked.push_back(name);
    }
  }
  std::vector<std::string> replied;
  for (const auto& [name, value] : calls.all()) replied.push_back(name);
  EXPECT_EQ(replied, asked);
}

// Analysis and stems recorded from other subsystems' threads go through the
// writing thread in turn with the commands and are stored when the call
// returns.
TEST_F(LibraryService, RegistryChangesAreMadeInTurnAndStoredOnReturn) {
  auto library = start()->wait_open();
  ASSERT_TRUE(library);
  const fs::path stems = dir / "a.htdemucs";
  fs::create_directories(stems);
  std::thread other([&] {
    save_analysis(app, "local:a", Json{{"bpm", 120}}, 3);
    remember_stems(app, "local:a", stems);
  });
  other.join();
  EXPECT_EQ(analysis_of(app, "local:a"), (Json{{"bpm", 120}}));
  EXPECT_EQ(stems_dir(app, "local:a"), stems);
  EXPECT_EQ(test_app.frontend->count("library-known"), 2);
  EXPECT_TRUE(library::answer(stems_clear(app, "local:a")).is_ok());
  EXPECT_FALSE(fs::exists(stems));
}

}  // namespace
}  // namespace lorvane::library::testing
