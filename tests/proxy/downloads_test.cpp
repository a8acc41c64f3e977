// Offline downloads against the fake service: the pump, transfers with
// resume, the commands, start-up, finished downloads and their export.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "core/page_thread.h"
#include "downloads_rig.h"
#include "proxy/downloads/commands.h"
#include "support/audio_fixtures.h"
#include "support/file_limit.h"

namespace lorvane::downloads_test {
namespace {

using proxy::downloads::ItemStatus;

// The user's download directory of this test process, through the XDG user
// directories file that GLib reads on first use.
const fs::path& user_downloads() {
  static const fs::path dir = [] {
    static test::TempDir root;
    fs::create_directories(root / "config");
    fs::create_directories(root / "Downloads");
    std::ofstream(root / "config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << (root / "Downloads").string() << "\"\n";
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    return root / "Downloads";
  }();
  return dir;
}
const bool kUserDirsReady = !user_downloads().empty();

// Song transfers of the app's client wait this long for a byte.
void stall_limit(core::App& app, std::chrono::milliseconds limit) {
  proxy::http::client(app).set_song_stall_limit(limit);
}

std::string song_bytes(std::size_t n, std::size_t offset = 0) { return test::pattern_bytes(n, offset); }

std::vector<std::string> ranges_asked(const test::FakeHttp& server, const std::string& path) {
  std::vector<std::string> out;
  for (const auto& r : server.requests())
    if (r.path == path) out.push_back(r.header("range").value_or(""));
  return out;
}

std::string mp3_with_cover() {
  const auto cover = lorvane::testing::ffmpeg_fixture(
      "downloads_cover.png", {"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1"});
  const auto mp3 = lorvane::testing::ffmpeg_fixture(
      "downloads_cover.mp3", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-i",
                              cover.string(), "-map", "0", "-map", "1", "-c:a", "libmp3lame", "-c:v", "copy",
                              "-id3v2_version", "3", "-metadata:s:v:0", "comment=Cover (front)"});
  return test::slurp(mp3);
}

TEST(DownloadPump, AtMostThreeRunInListOrderAndEachEndStartsTheNext) {
  Rig r;
  std::map<std::string, std::string> songs;
  for (int i = 0; i < 5; ++i) {
    const std::string id = "s" + std::to_string(i);
    songs[id] = song_bytes(300'000 + i * 1000, i);
    r.serve(id, bytes_of(songs[id]), {.throttle = 2'000'000});
  }
  ASSERT_TRUE(r.add({"s0", "s1", "s2", "s3", "s4"}).ok());
  const auto first = r.events().front();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(first[i]["status"], i < 3 ? "downloading" : "pending") << i;
  ASSERT_TRUE(r.wait_idle());
  // Never more than three downloading in any published list.
  for (const auto& list : r.events()) {
    int downloading = 0;
    for (const auto& e : list) downloading += e["status"] == "downloading";
    EXPECT_LE(downloading, 3);
  }
  for (const auto& [id, bytes] : songs) {
    EXPECT_EQ(r.item(id)->status, ItemStatus::Completed) << id;
    EXPECT_FLOAT_EQ(r.item(id)->progress, 1.0f);
    EXPECT_EQ(r.read(id + ".mp3"), bytes) << id;
    EXPECT_FALSE(fs::exists(r.file(id + ".mp3.part")));
  }
  // queue.json holds the final list.
  r.settle();
  auto saved = proxy::downloads::read_queue(r.read("queue.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, r.items());
  EXPECT_FALSE(fs::exists(r.file("queue.json.tmp")));
}

TEST(DownloadTransfer, ResumesFromThePartFileOrStartsAgainWhenTheRangeIsIgnored) {
  for (bool honoured : {true, false}) {
    Rig r;
    const std::string song = song_bytes(200'000);
    r.write("a.mp3.part", song.substr(0, 1000));
    r.serve("a", bytes_of(song), {.ranges = honoured, .throttle = 1'000'000});
    r.add({"a"});
    ASSERT_TRUE(r.wait_status("a", ItemStatus::Completed)) << honoured;
    EXPECT_EQ(ranges_asked(r.service.server, "/api/mp3/a"), std::vector<std::string>{"bytes=1000-"});
    EXPECT_EQ(r.read("a.mp3"), song) << honoured;
    // The first progress step counts the bytes already there.
    for (const auto& list : r.events()) {
      const double p = list[0]["progress"].get<double>();
      if (p > 0 && p < 1) {
        if (honoured) {
          EXPECT_GE(p, 1000.0 / 200000);
        }
        break;
      }
    }
  }
}

TEST(DownloadTransfer, AResumeAnsweredWithOtherBytesStartsAgainFromTheBeginning) {
  const std::string song = song_bytes(200'000);
  const std::string tail = song.substr(1000);
  const std::string total = "/200000";
  // How the service answers the resumed request "bytes=1000-"; a request
  // without a range always gets the whole song.
  struct Case {
    const char* name;
    int status;
    test::HttpFields fields;
    std::string body;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"the whole song as a range", 206, {{"content-range", "bytes 0-199999" + total}}, song, {"bytes=1000-"}},
      {"a range without its place", 206, {}, tail, {"bytes=1000-", ""}},
      {"another place", 206, {{"content-range", "bytes 500-199999" + total}}, song.substr(500),
       {"bytes=1000-", ""}},
      {"the whole song named as the rest", 206, {{"content-range", "bytes 1000-199999" + total}}, song,
       {"bytes=1000-", ""}},
      {"a range the song does not have", 206, {{"content-range", "bytes 1000-1999/1500"}}, tail.substr(0, 1000),
       {"bytes=1000-", ""}},
      {"a song shorter than the part file", 416, {{"content-range", "bytes */800"}}, "", {"bytes=1000-", ""}},
      // A refusal of the rest of a song longer than the part file would be
      // asked again at every resume, for ever.
      {"a refusal naming a longer song", 416, {{"content-range", "bytes */200000"}}, "", {"bytes=1000-", ""}},
      {"a refusal naming no length", 416, {}, "", {"bytes=1000-", ""}},
      {"the rest as asked", 206, {{"content-range", "bytes 1000-199999" + total}}, tail, {"bytes=1000-"}},
      {"the rest of a song of unknown length", 206, {{"content-range", "bytes 1000-199999/*"}}, tail,
       {"bytes=1000-"}},
  };
  for (const auto& c : cases) {
    Rig r;
    r.write("a.mp3.part", song.substr(0, 1000));
    r.service.server.route("/api/mp3/a", [&](const test::HttpRequest& request, test::HttpReply& out) {
      if (request.header("range")) out.send(c.status, c.fields, c.body);
      else out.send(200, {}, song);
    });
    r.add({"a"});
    ASSERT_TRUE(r.wait_idle()) << c.name;
    EXPECT_EQ(r.item("a")->status, ItemStatus::Completed) << c.name << ": " << r.item("a")->error.value_or("");
    EXPECT_EQ(r.read("a.mp3").size(), song.size()) << c.name;
    EXPECT_TRUE(r.read("a.mp3") == song) << c.name;
    EXPECT_EQ(ranges_asked(r.service.server, "/api/mp3/a"), c.asked) << c.name;
  }
}

TEST(DownloadTransfer, AServiceThatKeepsSendingOtherBytesFailsTheEntryAfterOneFreshStart) {
  const std::string song = song_bytes(20'000);
  struct Case {
    const char* name;
    int status;
    test::HttpFields fields;
    std::string body;
    const char* error;
    std::size_t part;  // what the part file holds at the end
  };
  const Case cases[] = {
      {"another place", 206, {{"content-range", "bytes 5-19999/20000"}}, song.substr(5),
       proxy::downloads::kWrongRange, 0},
      {"the start of the song alone", 206, {{"content-range", "bytes 0-9999/20000"}}, song.substr(0, 10'000),
       proxy::downloads::kWrongLength, 10'000},
  };
  for (const auto& c : cases) {
    Rig r;
    r.write("a.mp3.part", song.substr(0, 1000));
    r.service.server.route("/api/mp3/a", [&](const test::HttpRequest&, test::HttpReply& out) {
      out.send(c.status, c.fields, c.body);
    });
    r.add({"a"});
    ASSERT_TRUE(r.wait_idle()) << c.name;
    EXPECT_EQ(r.item("a")->status, ItemStatus::Failed) << c.name;
    EXPECT_EQ(r.item("a")->error, c.error) << c.name;
    EXPECT_EQ(ranges_asked(r.service.server, "/api/mp3/a"), (std::vector<std::string>{"bytes=1000-", ""})) << c.name;
    EXPECT_FALSE(fs::exists(r.file("a.mp3"))) << c.name;
    EXPECT_EQ(r.read("a.mp3.part"), song.substr(0, c.part)) << c.name;
  }
}

TEST(DownloadTransfer, APartFileHoldingTheWholeSongCompletes) {
  Rig r;
  const std::string song = song_bytes(50'000);
  r.write("w.mp3.part", song);
  r.serve("w", bytes_of(song));  // answers 416 with "bytes */50000"
  r.add({"w"});
  ASSERT_TRUE(r.wait_idle());
  EXPECT_EQ(r.item("w")->status, ItemStatus::Completed) << r.item("w")->error.value_or("");
  EXPECT_EQ(r.read("w.mp3"), song);
  EXPECT_EQ(ranges_asked(r.service.server, "/api/mp3/w"), std::vector<std::string>{"bytes=50000-"});
}

TEST(DownloadTransfer, OutcomesOfOddAnswers) {
  Rig r;
  r.serve("missing", bytes_of("x"), {.status = 404});
  r.serve("empty", bytes_of(""));
  const std::string song = song_bytes(100'000);
  r.serve("nolength", bytes_of(song), {.length = false});
  r.write("tail.mp3.part", song);
  r.service.server.route("/api/mp3/tail", [](const test::HttpRequest&, test::HttpReply& out) {
    out.send(206, {{"content-range", "bytes 100000-99999/100000"}}, "");
  });
  r.add({"missing", "empty", "nolength"});
  ASSERT_TRUE(r.wait_idle());
  r.add({"tail"});
  ASSERT_TRUE(r.wait_idle());
  EXPECT_EQ(r.item("missing")->status, ItemStatus::Failed);
  EXPECT_EQ(r.item("missing")->error, "audio 404 Not Found");
  EXPECT_EQ(r.item("empty")->status, ItemStatus::Failed);
  EXPECT_EQ(r.item("empty")->error, "empty file");
  EXPECT_TRUE(fs::exists(r.file("empty.mp3.part")));
  EXPECT_EQ(r.item("nolength")->status, ItemStatus::Completed);
  EXPECT_EQ(r.read("nolength.mp3"), song);
  for (const auto& list : r.events()) {
    for (const auto& e : list) {
      if (e["id"] == "nolength") {
        EXPECT_TRUE(e["progress"] == 0 || e["progress"] == 1) << e.dump();
      }
    }
  }
  EXPECT_EQ(r.item("tail")->status, ItemStatus::Completed);
  EXPECT_EQ(r.read("tail.mp3"), song);

  // Adding a failed entry again starts it afresh with its error cleared.
  r.serve("missing", bytes_of(song));
  r.add({"missing"});
  EXPECT_EQ(r.item("missing")->error, std::nullopt);
  ASSERT_TRUE(r.wait_status("missing", ItemStatus::Completed));
}

TEST(DownloadTransfer, NamedByContentWithTheCoverBeside) {
  Rig r;
  const std::string mp4 = std::string("\0\0\0\x18" "ftypM4A ", 12) + song_bytes(5000);
  const std::string cover_song = mp3_with_cover();
  r.serve("mp4", bytes_of(mp4));
  r.serve("cov", bytes_of(cover_song));
  r.serve("id3", bytes_of("ID3" + song_bytes(5000)));
  r.add({"mp4", "cov", "id3"});
  ASSERT_TRUE(r.wait_idle());
  EXPECT_EQ(r.read("mp4.m4a"), mp4);
  EXPECT_FALSE(fs::exists(r.file("mp4.mp3")));
  EXPECT_EQ(r.read("id3.mp3").size(), 5003u);
  EXPECT_FALSE(r.item("id3")->has_art);
  EXPECT_FALSE(fs::exists(r.file("id3.mp3.art")));
  EXPECT_TRUE(r.item("cov")->has_art);
  EXPECT_EQ(r.read("cov.mp3.art-type"), "image/png");
  auto art = proxy::downloads::local_art(r.t.app, "cov");
  ASSERT_TRUE(art);
  EXPECT_EQ(art->mime, "image/png");
  EXPECT_EQ(std::string(art->bytes.begin(), art->bytes.end()), r.read("cov.mp3.art"));
  // Found through its sniffed extension.
  EXPECT_EQ(proxy::downloads::local_file(r.t.app, "/api/mp3/mp4"), r.file("mp4.m4a"));
}

TEST(DownloadTransfer, PauseStopsAtTheNextPieceAndKeepsThePartFile) {
  Rig r;
  const std::string song = song_bytes(400'000);
  r.serve("p", bytes_of(song), {.throttle = 400'000});
  r.add({"p"});
  ASSERT_TRUE(test::wait_for(5s, [&] {
    std::error_code ec;
    const auto size = fs::file_size(r.file("p.mp3.part"), ec);
    return !ec && size > 20'000;
  }));
  r.t.frontend->clear();
  proxy::downloads::downloads_pause(r.t.app, *r.list, std::vector<std::string>{"p"});
  EXPECT_EQ(r.item("p")->status, ItemStatus::Paused);
  ASSERT_TRUE(r.wait_idle());
  const auto kept = fs::file_size(r.file("p.mp3.part"));
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, song.size());
  EXPECT_EQ(r.item("p")->status, ItemStatus::Paused);
  {
    auto inner = r.list->inner.lock();
    EXPECT_EQ(inner->finished + inner->failed, 0u);
  }
  proxy::downloads::downloads_resume(r.t.app, *r.list, std::nullopt);
  ASSERT_TRUE(r.wait_status("p", ItemStatus::Completed));
  EXPECT_EQ(r.read("p.mp3"), song);
  EXPECT_EQ(ranges_asked(r.service.server, "/api/mp3/p").back(), "bytes=" + std::to_string(kept) + "-");
}

// A transfer that is paused while it waits for data, then resumed: the new
// transfer waits until the old one has let go of the part file, and the old
// one's late failure never undoes the finished download.
TEST(DownloadTransfer, AStaleTransferNeitherSharesThePartFileNorFailsTheFinishedEntry) {
  Rig r;
  stall_limit(*r.t.app, 800ms);
  const std::string song = song_bytes(100'000);
  std::atomic<int> calls{0};
  r.service.server.route("/api/mp3/s", [&, song](const test::HttpRequest& req, test::HttpReply& out) {
    if (calls.fetch_add(1) == 0) {
      out.head(200, {{"content-length", std::to_string(song.size())}});
      out.write(std::string_view(song).substr(0, 10'000));
      out.stall();  // the old transfer hears nothing more
      return;
    }
    test::song(std::make_shared<const std::string>(song))(req, out);
  });
  r.add({"s"});
  ASSERT_TRUE(test::wait_for(5s, [&] {
    std::error_code ec;
    return fs::file_size(r.file("s.mp3.part"), ec) == 10'000;
  }));
  const auto paused_at = std::chrono::steady_clock::now();
  proxy::downloads::downloads_pause(r.t.app, *r.list, std::nullopt);
  proxy::downloads::downloads_resume(r.t.app, *r.list, std::nullopt);
  EXPECT_EQ(r.item("s")->status, ItemStatus::Downloading);
  ASSERT_TRUE(r.wait_idle());
  EXPECT_EQ(r.item("s")->status, ItemStatus::Completed) << r.item("s")->error.value_or("");
  EXPECT_EQ(r.read("s.mp3"), song);
  // The second request went out only once the stalled one had given up.
  EXPECT_GE(std::chrono::steady_clock::now() - paused_at, 700ms);
  EXPECT_EQ(ranges_asked(r.service.server, "/api/mp3/s"), (std::vector<std::string>{"", "bytes=10000-"}));
}

TEST(DownloadCommands, AddPauseResumeRemove) {
  Rig r;
  r.serve("slow", bytes_of(song_bytes(1'000'000)), {.throttle = 100'000});
  ASSERT_TRUE(proxy::downloads::downloads_list(*r.list)->empty());
  // Sources outside "/api/" are dropped; repeated ids change nothing.
  std::vector<proxy::downloads::NewItem> items = {{"x", "", "", "api/mp3/x", nullptr},
                                           {"y", "", "", "/apimp3/y", nullptr},
                                           {"slow", "T", "A", "/api/mp3/slow", 1},
                                           {"slow", "T2", "A2", "/api/mp3/other", 2}};
  ASSERT_TRUE(proxy::downloads::downloads_add(r.t.app, *r.list, items).ok());
  ASSERT_EQ(r.items().size(), 1u);
  EXPECT_EQ(r.items()[0].title, "T");
  EXPECT_EQ(r.items()[0].track, Json(1));

  {
    auto inner = r.list->inner.lock();
    auto done = entry("done", ItemStatus::Completed);
    inner->items.push_back(done);
    inner->items.push_back(entry("bad", ItemStatus::Failed));
    inner->items.push_back(entry("held", ItemStatus::Paused));
  }
  proxy::downloads::downloads_pause(r.t.app, *r.list, std::nullopt);
  EXPECT_EQ(r.item("slow")->status, ItemStatus::Paused);
  EXPECT_EQ(r.item("bad")->status, ItemStatus::Failed);
  EXPECT_EQ(r.item("done")->status, ItemStatus::Completed);
  ASSERT_TRUE(r.wait_idle());

  // Adding a completed id changes nothing and starts nothing.
  const auto requests = r.service.server.requests().size();
  r.add({"done"});
  EXPECT_EQ(r.item("done")->status, ItemStatus::Completed);

  r.write("done.mp3", "ID3");
  r.write("done.mp3.art", "P");
  r.write("held.mp3.part", "part");
  r.write("bad.mp3.part", "part");
  proxy::downloads::downloads_remove(r.t.app, *r.list, std::nullopt);
  r.settle();
  ASSERT_EQ(r.items().size(), 1u);
  EXPECT_EQ(r.items()[0].id, "done");
  EXPECT_FALSE(fs::exists(r.file("held.mp3.part")));
  EXPECT_FALSE(fs::exists(r.file("bad.mp3.part")));
  EXPECT_TRUE(fs::exists(r.file("done.mp3")));
  proxy::downloads::downloads_remove(r.t.app, *r.list, std::vector<std::string>{"done", "nothing"});
  r.settle();
  EXPECT_TRUE(r.items().empty());
  EXPECT_FALSE(fs::exists(r.file("done.mp3")));
  EXPECT_FALSE(fs::exists(r.file("done.mp3.art")));
  EXPECT_EQ(r.service.server.requests().size(), requests);
  EXPECT_EQ(r.read("queue.json"), "[]");
}

// The commands change the list and answer; the disk is the list's thread's
// business. Here that thread hangs on queue.json.tmp, a pipe that nobody
// reads until the commands have answered.
TEST(DownloadCommands, AnswerWhileTheDiskHangsAndTheFileEndsAsTheLastList) {
  Rig r;
  r.serve("a", bytes_of(song_bytes(200'000)), {.stall_after = 1000});
  r.serve("b", bytes_of(song_bytes(200'000)), {.stall_after = 1000});
  fs::create_directories(r.dir());
  const fs::path pipe = r.file("queue.json.tmp");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  r.write("gone.mp3.part", "part");
  {
    auto inner = r.list->inner.lock();
    inner->items.push_back(entry("gone", ItemStatus::Paused));
  }

  // Frees the disk after a long while, should a command wait on it.
  std::atomic<bool> answered{false}, freed{false};
  std::string piped;
  std::thread reader([&] {
    test::wait_for(20s, [&] { return answered.load(); });
    freed = true;
    const int fd = ::open(pipe.c_str(), O_RDONLY);
    char buffer[4096];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) piped.append(buffer, n);
    if (fd >= 0) ::close(fd);
  });
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(r.add({"a", "b"}).ok());
  EXPECT_TRUE(proxy::downloads::downloads_pause(r.t.app, *r.list, std::vector<std::string>{"a"}).ok());
  EXPECT_TRUE(proxy::downloads::downloads_resume(r.t.app, *r.list, std::nullopt).ok());
  EXPECT_TRUE(proxy::downloads::downloads_remove(r.t.app, *r.list, std::vector<std::string>{"gone"}).ok());
  EXPECT_FALSE(freed.load()) << "a command waited for the disk";
  answered = true;
  reader.join();
  r.settle();
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The save that met the pipe failed and said so (when the commands came
  // before the thread took its first list, that save was the only one).
  EXPECT_FALSE(piped.empty());
  EXPECT_NE(log.find("cannot save"), std::string::npos) << log;

  // The next change is saved, the removed entry's files are gone.
  EXPECT_TRUE(proxy::downloads::downloads_pause(r.t.app, *r.list, std::vector<std::string>{"b"}).ok());
  const Json listed = proxy::downloads::to_json(*proxy::downloads::downloads_list(*r.list));
  r.settle();
  EXPECT_EQ(listed, proxy::downloads::to_json(r.items()));
  EXPECT_EQ(r.item("a")->status, ItemStatus::Downloading);
  EXPECT_EQ(r.item("b")->status, ItemStatus::Paused);
  EXPECT_FALSE(r.item("gone"));
  auto saved = proxy::downloads::read_queue(r.read("queue.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, r.items());
  EXPECT_FALSE(fs::exists(r.file("gone.mp3.part")));
  // (A transfer ending now may be saving the same list through a new file.)
  EXPECT_FALSE(fs::is_fifo(pipe));
  // The last list sent to the page is the last state.
  const auto events = r.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), listed);
}

// The page's list commands wait neither for the list's lock (held by a
// transfer's progress step, or by a pump copying a long list) nor build the
// list on the page's thread: sent while the lock is held, each returns at
// once, and they are answered in the order sent once it is free, the list
// as it stands after the commands before it.
TEST(DownloadCommands, ReturnAtOnceWhileTheListIsLockedAndAnswerInTheOrderSent) {
  Rig r;
  // The song added comes slowly: its transfer still runs when it is paused.
  r.serve("n", bytes_of(song_bytes(200'000)), {.stall_after = 1000});
  {
    auto inner = r.list->inner.lock();
    inner->items.push_back(entry("p", ItemStatus::Paused));
    inner->items.push_back(entry("q", ItemStatus::Completed));
  }
  const Json item = {{"id", "n"}, {"title", "T"}, {"artist", "A"}, {"source", "/api/mp3/n"}, {"track", nullptr}};
  const std::vector<std::pair<std::string, Json>> calls = {
      {"downloads_add", {{"items", Json::array({item})}}},
      {"downloads_pause", Json::object()},
      {"downloads_list", Json::object()},
      {"downloads_remove", {{"ids", Json::array({"p"})}}},
      {"downloads_list", Json::object()},
  };
  std::mutex mutex;
  std::vector<std::pair<std::string, core::Answer>> answers;
  std::atomic<bool> returned{false};
  std::optional<decltype(r.list->inner.lock())> held;
  held.emplace(r.list->inner.lock());
  std::thread page([&] {
    core::PageThreadScope page_thread;
    for (const auto& [name, args] : calls) {
      const auto& table = proxy::downloads::command_table();
      const auto def = std::find_if(table.begin(), table.end(), [&](const auto& d) { return d.name == name; });
      ASSERT_NE(def, table.end());
      core::Args reader(args, name, r.t.app, 1);
      auto done = [&, name = name](core::Answer answer) {
        std::lock_guard lock(mutex);
        answers.emplace_back(name, std::move(answer));
      };
      if (def->runs == core::Runs::Later) def->start(r.t.app, reader, done);
      else done(def->run(r.t.app, reader));
    }
    returned = true;
  });
  // Bounded by a wait the commands would be blocked for, had they waited.
  EXPECT_TRUE(test::wait_for(10s, [&] { return returned.load(); })) << "a command waited for the list's lock";
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(answers.empty());
  }
  held.reset();
  page.join();
  ASSERT_TRUE(test::wait_for(10s, [&] {
    std::lock_guard lock(mutex);
    return answers.size() == calls.size();
  }));
  std::lock_guard lock(mutex);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(answers[i].first, calls[i].first);
    EXPECT_TRUE(answers[i].second.is_ok()) << answers[i].first << ": " << answers[i].second.error();
  }
  const auto ids = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& entry : list) out.push_back(entry["id"].get<std::string>() + " " + entry["status"].dump());
    return out;
  };
  EXPECT_EQ(ids(answers[2].second.value()),
            (std::vector<std::string>{R"(p "paused")", R"(q "completed")", R"(n "paused")"}));
  EXPECT_EQ(ids(answers[4].second.value()), (std::vector<std::string>{R"(q "completed")", R"(n "paused")"}));
  EXPECT_EQ(answers[0].second.value(), Json(nullptr));
}

// Holds a writer's events thread in an answer it gives, from construction
// until release().
class HeldWriter {
 public:
  explicit HeldWriter(proxy::downloads::Writer& writer) {
    writer.then([this] {
      std::unique_lock lock(mutex_);
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return holding_; });
  }
  ~HeldWriter() { release(); }
  void release() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false, holding_ = false;
};

// Lists asked for while the writer is busy are not all sent: of those
// waiting together, the newest before each answer goes out, and the answer
// after it; the last list asked for is always sent. The writer is held in an
// answer it gives.
TEST(DownloadWriter, SendsTheNewestOfTheWaitingListsBeforeEachAnswer) {
  Rig r;
  proxy::downloads::Writer writer;
  HeldWriter held(writer);
  auto list_of = [](int n) {
    std::vector<proxy::downloads::Item> items;
    for (int i = 0; i < n; ++i) items.push_back(entry("e" + std::to_string(i), ItemStatus::Paused));
    return items;
  };
  std::vector<Json> seen_at_answer;
  auto text_of = [&](int n) { return std::make_shared<const std::string>(proxy::downloads::queue_text(list_of(n))); };
  for (int n = 1; n <= 5; ++n) writer.publish(r.t.app->frontend(), text_of(n), std::nullopt);
  writer.then([&] { seen_at_answer = r.events(); });
  writer.publish(r.t.app->frontend(), text_of(6), std::nullopt);
  held.release();
  writer.drain();
  EXPECT_EQ(seen_at_answer, (std::vector<Json>{proxy::downloads::to_json(list_of(5))}));
  EXPECT_EQ(r.events(),
            (std::vector<Json>{proxy::downloads::to_json(list_of(5)), proxy::downloads::to_json(list_of(6))}));
}

// A transfer's progress steps while the events thread is busy make no text
// each: they mark the list changed, and the events thread makes the text of
// the newest list once when it comes to it. The events thread is held in an
// answer while a song transfers (a step per piece of it: fifty pieces of 2 %
// each, so that however the pieces are read there are more steps than
// texts); the texts made meanwhile are only those of the saves at the
// transfer's start and end.
TEST(DownloadCommands, ChangesWhileTheEventsThreadIsBusyMakeOneTextOfTheNewestList) {
  Rig r;
  r.serve("s", bytes_of(song_bytes(6'000'000)), {.throttle = 6'000'000});
  HeldWriter held(r.list->writer);
  const auto counts = [&] {
    auto inner = r.list->inner.lock();
    return std::pair{inner->changes, inner->texts_made};
  };
  const auto [changes_before, texts_before] = counts();
  ASSERT_TRUE(r.add({"s"}).ok());
  ASSERT_TRUE(r.wait_status("s", ItemStatus::Completed));
  // The transfer's end is saved while the events thread still holds.
  ASSERT_TRUE(test::wait_for(10s, [&] {
    const auto saved = proxy::downloads::read_queue(test::slurp(r.file("queue.json")));
    return saved && saved->size() == 1 && (*saved)[0].status == ItemStatus::Completed;
  }));
  const auto [changes_held, texts_held] = counts();
  // (A slow build reads the song in fewer, larger pieces: fewer steps, but
  // still many more than texts.)
  EXPECT_GE(changes_held - changes_before, 10u);
  EXPECT_LE(texts_held - texts_before, 2u);
  EXPECT_TRUE(r.t.frontend->events().empty());

  held.release();
  const auto events = r.events();
  const auto [changes_after, texts_after] = counts();
  EXPECT_EQ(changes_after, changes_held);
  EXPECT_LE(texts_after - texts_before, 3u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.back(), proxy::downloads::to_json(r.items()));
  EXPECT_EQ(r.item("s")->status, ItemStatus::Completed);
  auto saved = proxy::downloads::read_queue(r.read("queue.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, r.items());
}

// A save of a list older than one asked to be saved before (two changes
// whose saves are asked in the other order) leaves the newer list in the
// file.
TEST(DownloadWriter, ASaveOfAnOlderListThanOneAskedBeforeIsDropped) {
  Rig r;
  proxy::downloads::Writer writer;
  const auto text = [](std::string t) {
    return [made = std::make_shared<const std::string>(std::move(t))] { return made; };
  };
  writer.save(r.dir(), 5, text("[5]"));
  writer.save(r.dir(), 3, text("[3]"));
  writer.drain();
  EXPECT_EQ(r.read("queue.json"), "[5]");
  writer.save(r.dir(), 5, text("[5b]"));
  writer.save(r.dir(), 6, text("[6]"));
  writer.drain();
  EXPECT_EQ(r.read("queue.json"), "[6]");
}

// The list's text is written once per change: the event of a list and the
// answers of downloads_list while it stays as it is share one text; a change
// writes it anew.
TEST(DownloadCommands, AListsTextIsWrittenOncePerChange) {
  Rig r;
  {
    auto inner = r.list->inner.lock();
    for (int i = 0; i < 3; ++i) inner->items.push_back(entry("e" + std::to_string(i), ItemStatus::Paused));
    ++inner->changes;
  }
  proxy::downloads::pump(r.t.app);
  const auto list_answer = [&] {
    const auto& table = proxy::downloads::command_table();
    const auto def = std::find_if(table.begin(), table.end(), [](const auto& d) { return d.name == "downloads_list"; });
    std::mutex mutex;
    std::optional<core::Answer> answer;
    const Json none = Json::object();
    core::Args reader(none, "downloads_list", r.t.app, 1);
    def->start(r.t.app, reader, [&](core::Answer a) {
      std::lock_guard lock(mutex);
      answer = std::move(a);
    });
    EXPECT_TRUE(test::wait_for(10s, [&] {
      std::lock_guard lock(mutex);
      return answer.has_value();
    }));
    std::lock_guard lock(mutex);
    return answer ? answer->text() : nullptr;
  };
  const auto first = list_answer();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, proxy::downloads::queue_text(r.items()));
  EXPECT_EQ(r.events().back(), Json::parse(*first));
  EXPECT_EQ(list_answer(), first);

  ASSERT_TRUE(proxy::downloads::downloads_remove(r.t.app, *r.list, std::vector<std::string>{"e1"}).ok());
  const auto second = list_answer();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(*second, proxy::downloads::queue_text(r.items()));
  EXPECT_EQ(r.events().back(), Json::parse(*second));
}

// downloads_add's items are read on the list's commands thread, in the
// command's turn there, not where the command starts: while that thread is
// held, a faulty element has not yet answered; then it answers the same
// text as any argument error. A missing or wrong `items` answers at once.
TEST(DownloadCommands, AddReadsItsItemsOnTheListsThreadAndAnswersTheirFaults) {
  Rig r;
  const auto& table = proxy::downloads::command_table();
  const auto def = std::find_if(table.begin(), table.end(), [](const auto& d) { return d.name == "downloads_add"; });
  ASSERT_NE(def, table.end());
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  r.list->on_command([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return open; });
  });
  const Json good = {{"id", "n"}, {"title", "T"}, {"artist", "A"}, {"source", "/api/mp3/n"}, {"track", nullptr}};
  struct Case {
    Json args;
    bool at_once;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"items", Json::array({good, {{"id", 1}}})}},
       false,
       "invalid argument `items` of command `downloads_add`: expected an array of which every element is a record "
       "with id, title, artist, source and track"},
      {Json::object(), true, "invalid argument `items` of command `downloads_add`: missing"},
      {{{"items", "n"}}, true, "invalid argument `items` of command `downloads_add`: expected an array"},
  };
  std::vector<std::optional<core::Answer>> answers(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Json args = cases[i].args;
    core::Args reader(args, "downloads_add", r.t.app, 1);
    auto done = [&, i](core::Answer answer) {
      std::lock_guard lock(mutex);
      answers[i] = std::move(answer);
    };
    try {
      core::PageThreadScope page_thread;
      def->start(r.t.app, reader, done);
    } catch (const core::ArgError& e) {
      done(core::Answer::fail(e.what()));
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(answers[i].has_value(), cases[i].at_once) << cases[i].args.dump();
  }
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  changed.notify_all();
  ASSERT_TRUE(test::wait_for(10s, [&] {
    std::lock_guard lock(mutex);
    return std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a.has_value(); });
  }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_FALSE(answers[i]->is_ok()) << cases[i].args.dump();
    EXPECT_EQ(answers[i]->error(), cases[i].error);
  }
  EXPECT_TRUE(r.items().empty());
}

// What the page sees of a list command: first the list's event, then the
// answer; for downloads_remove also the removed entries' files gone and the
// list saved without them, so that a question sent after the answer (the
// storage in use, a new download of the same id) finds them gone. The list's
// files thread is held on queue.json.tmp, a pipe nobody reads until every
// command has run on the commands thread and those that wait for no save
// have answered: a save in progress holds neither downloads_add nor
// downloads_list.
TEST(DownloadCommands, AnswerAfterTheListsEventAndRemoveAfterItsFilesAreGone) {
  Rig r;
  r.serve("n", bytes_of(song_bytes(200'000)), {.stall_after = 1000});
  r.write("done.mp3", "ID3");
  r.write("done.mp3.art", "P");
  {
    auto inner = r.list->inner.lock();
    inner->items.push_back(entry("done", ItemStatus::Completed));
  }
  const fs::path pipe = r.file("queue.json.tmp");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ::testing::internal::CaptureStderr();
  // The events thread sends this list; the files thread hangs on saving it.
  proxy::downloads::pump(r.t.app);
  ASSERT_TRUE(test::wait_for(10s, [&] {
    return r.t.frontend->count("downloads") == 1 && r.list->writer.saves_begun() == 1;
  }));

  // What the page would see when each answer arrives.
  struct Seen {
    std::string name;
    core::Answer answer;
    std::vector<std::string> last_event;  // ids of the last list sent
    bool files = false;                   // done.mp3 or its cover still there
    std::string queue;                    // queue.json
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  const auto ids = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& entry : list) out.push_back(entry["id"].get<std::string>());
    return out;
  };
  const Json item = {{"id", "n"}, {"title", "T"}, {"artist", "A"}, {"source", "/api/mp3/n"}, {"track", nullptr}};
  const std::vector<std::pair<std::string, Json>> calls = {
      {"downloads_add", {{"items", Json::array({item})}}},
      {"downloads_list", Json::object()},
      {"downloads_remove", {{"ids", Json::array({"done"})}}},
  };
  for (const auto& [name, args] : calls) {
    const auto& table = proxy::downloads::command_table();
    const auto def = std::find_if(table.begin(), table.end(), [&](const auto& d) { return d.name == name; });
    ASSERT_NE(def, table.end());
    core::Args reader(args, name, r.t.app, 1);
    core::PageThreadScope page_thread;
    def->start(r.t.app, reader, [&, name = name](core::Answer answer) {
      const auto events = r.t.frontend->events();
      Seen now{name, std::move(answer), ids(events.back().second),
               fs::exists(r.file("done.mp3")) || fs::exists(r.file("done.mp3.art")), test::slurp(r.file("queue.json"))};
      std::lock_guard lock(mutex);
      seen.push_back(std::move(now));
    });
  }
  // Every command has run on the commands thread; all but the removal have
  // answered while the save still hangs.
  ASSERT_TRUE(test::wait_for(10s, [&] { return r.list->commands_handled() == calls.size(); }));
  ASSERT_TRUE(test::wait_for(10s, [&] {
    std::lock_guard lock(mutex);
    return seen.size() == 2;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.size(), 2u);
  }

  // Frees the list's thread.
  {
    const int fd = ::open(pipe.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
  }
  ASSERT_TRUE(test::wait_for(10s, [&] {
    std::lock_guard lock(mutex);
    return seen.size() == calls.size();
  }));
  r.settle();
  ::testing::internal::GetCapturedStderr();
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen[0].name, "downloads_add");
  EXPECT_TRUE(seen[0].answer.is_ok());
  EXPECT_EQ(seen[0].last_event, (std::vector<std::string>{"done", "n"}));
  EXPECT_EQ(seen[1].name, "downloads_list");
  ASSERT_TRUE(seen[1].answer.is_ok());
  ASSERT_TRUE(seen[1].answer.text());
  EXPECT_EQ(ids(Json::parse(*seen[1].answer.text())), (std::vector<std::string>{"done", "n"}));
  EXPECT_EQ(seen[1].last_event, (std::vector<std::string>{"done", "n"}));
  EXPECT_EQ(seen[2].name, "downloads_remove");
  EXPECT_TRUE(seen[2].answer.is_ok());
  EXPECT_EQ(seen[2].last_event, (std::vector<std::string>{"n"}));
  EXPECT_FALSE(seen[2].files);
  auto saved = proxy::downloads::read_queue(seen[2].queue);
  ASSERT_TRUE(saved) << seen[2].queue;
  std::vector<std::string> saved_ids;
  for (const auto& i : *saved) saved_ids.push_back(i.id);
  EXPECT_EQ(saved_ids, std::vector<std::string>{"n"});
}

// The program quits normally while a song downloads: at the next start the
// entry is pending again and continues from its part file.
TEST(DownloadShutdown, ADownloadRunningAtQuitResumesAtTheNextStart) {
  test::TempDir root;
  const std::string song = song_bytes(2'000'000, 7);
  std::uint64_t kept = 0;
  {
    test::Service service;
    service.server.route("/api/mp3/q", test::song(bytes_of(song), {.throttle = 400'000}));
    test::TestApp t(root.path(), service.origins());
    auto list = std::make_shared<proxy::downloads::Service>();
    t.app->manage(list);
    proxy::downloads::start(t.app);
    proxy::downloads::downloads_add(t.app, *list, {{"q", "Title", "Artist", "/api/mp3/q", nullptr}});
    const fs::path part = t.app->paths().data / "downloads" / "q.mp3.part";
    ASSERT_TRUE(test::wait_for(10s, [&] {
      std::error_code ec;
      const auto size = fs::file_size(part, ec);
      return !ec && size > 100'000;
    }));
    // As the program quits.
    proxy::downloads::stop(t.app);
    proxy::http::abort_in_flight(*t.app);
    t.runtime->shutdown();
    proxy::downloads::close(t.app);
    kept = fs::file_size(part);
    EXPECT_LT(kept, song.size());
    auto saved = proxy::downloads::read_queue(test::slurp(t.app->paths().data / "downloads" / "queue.json"));
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ((*saved)[0].status, ItemStatus::Pending);
    EXPECT_EQ((*saved)[0].error, std::nullopt);
  }
  Rig r(root.path());
  r.serve("q", bytes_of(song));
  proxy::downloads::start(r.t.app);
  ASSERT_TRUE(r.wait_status("q", ItemStatus::Completed)) << r.item("q")->error.value_or("");
  EXPECT_EQ(r.read("q.mp3"), song);
  EXPECT_EQ(ranges_asked(r.service.server, "/api/mp3/q"), std::vector<std::string>{"bytes=" + std::to_string(kept) + "-"});
}

TEST(DownloadCommands, ResumeStartsAtMostThree) {
  Rig r;
  {
    auto inner = r.list->inner.lock();
    for (int i = 0; i < 5; ++i)
      inner->items.push_back(entry("e" + std::to_string(i), i % 2 ? ItemStatus::Failed : ItemStatus::Paused));
  }
  for (int i = 0; i < 5; ++i) r.serve("e" + std::to_string(i), bytes_of(song_bytes(1000)), {.stall_after = 10});
  proxy::downloads::downloads_resume(r.t.app, *r.list, std::nullopt);
  int downloading = 0, pending = 0;
  for (const auto& i : r.items()) {
    downloading += i.status == ItemStatus::Downloading;
    pending += i.status == ItemStatus::Pending;
  }
  EXPECT_EQ(downloading, 3);
  EXPECT_EQ(pending, 2);
}

TEST(DownloadStart, RepairsNamesReloadsTheQueueAndResumesInterruptedEntries) {
  Rig r;
  const std::string song = song_bytes(60'000);
  r.write("f.mp3", "fLaC" + song_bytes(20));
  r.write("G.MP3", "fLaC" + song_bytes(20));
  r.write("k.mp3", "ID3" + song_bytes(20));
  r.write("r.mp3.part", song.substr(0, 7000));
  auto interrupted = entry("r", ItemStatus::Downloading);
  interrupted.progress = 0.1f;
  r.write("queue.json", proxy::downloads::queue_text({entry("done", ItemStatus::Completed), interrupted}));
  r.serve("r", bytes_of(song));
  proxy::downloads::start(r.t.app);
  EXPECT_TRUE(fs::exists(r.file("f.flac")));
  EXPECT_FALSE(fs::exists(r.file("f.mp3")));
  EXPECT_TRUE(fs::exists(r.file("G.MP3")));
  EXPECT_TRUE(fs::exists(r.file("k.mp3")));
  ASSERT_TRUE(r.wait_status("r", ItemStatus::Completed));
  EXPECT_EQ(r.read("r.mp3"), song);
  EXPECT_EQ(ranges_asked(r.service.server, "/api/mp3/r"), std::vector<std::string>{"bytes=7000-"});
  EXPECT_EQ(r.items()[0].id, "done");
}

TEST(DownloadStart, ADamagedQueueIsKeptAsideBeforeTheListIsRewritten) {
  // A track nested far deeper than any page writes must not take the stack
  // of the start-up with it, or every start would crash on the same file.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string damaged[] = {
      R"([{"id":"1","status":"completed"}])",
      R"([{"id":"1","title":"T","artist":"A","source":"/api/mp3/1","track":)" + deep +
          R"(,"status":"completed","progress":1}])",
  };
  for (const auto& text : damaged) {
    Rig r;
    r.write("queue.json", text);
    proxy::downloads::start(r.t.app);
    r.settle();
    EXPECT_TRUE(r.items().empty());
    EXPECT_EQ(r.read("queue.json.bad"), text);
    EXPECT_EQ(r.read("queue.json"), "[]");
  }
}

TEST(DownloadStart, EveryDamagedQueueIsKeptUnderANameOfItsOwn) {
  test::TempDir root;
  const std::string damaged[] = {"[{", "not json", "{}"};
  for (const auto& text : damaged) {
    Rig r(root.path());
    r.write("queue.json", text);
    proxy::downloads::start(r.t.app);
    r.settle();
    EXPECT_EQ(r.read("queue.json"), "[]");
  }
  Rig r(root.path());
  EXPECT_EQ(r.read("queue.json.bad"), "[{");
  EXPECT_EQ(r.read("queue.json.bad.1"), "not json");
  EXPECT_EQ(r.read("queue.json.bad.2"), "{}");
}

TEST(DownloadStart, WithoutAQueueFileTheListStaysEmpty) {
  Rig r;
  proxy::downloads::start(r.t.app);
  r.settle();
  EXPECT_TRUE(r.items().empty());
  EXPECT_EQ(r.read("queue.json"), "[]");
  EXPECT_FALSE(fs::exists(r.file("queue.json.bad")));
}

TEST(DownloadClear, RemoveEverythingLeavesTheQueueFileAndFolders) {
  Rig r;
  r.serve("slow", bytes_of(song_bytes(1'000'000)), {.throttle = 100'000});
  r.add({"slow"});
  // The transfer's task holds its cancel flag until it has ended and saved
  // the list once more.
  std::weak_ptr<std::atomic<bool>> transfer;
  ASSERT_TRUE(test::wait_for(5s, [&] {
    auto inner = r.list->inner.lock();
    auto it = inner->cancel.find("slow");
    if (it != inner->cancel.end()) transfer = it->second;
    return !transfer.expired();
  }));
  r.write("old.mp3", "ID3");
  r.write("old.mp3.art", "x");
  fs::create_directories(r.file("sub"));
  ASSERT_TRUE(proxy::downloads::remove_everything(r.t.app).ok());
  EXPECT_TRUE(r.items().empty());
  ASSERT_TRUE(test::wait_for(5s, [&] { return transfer.expired(); }));
  r.settle();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(r.dir())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"queue.json", "sub"}));
  EXPECT_EQ(r.read("queue.json"), "[]");
}

TEST(FinishedDownloads, LocalFileLookups) {
  Rig r;
  {
    auto inner = r.list->inner.lock();
    auto a = entry("a", ItemStatus::Completed);
    a.source = "/api/mp3/a?token=1";
    auto b = entry("b", ItemStatus::Completed);
    b.source = "/api/stream/b";
    inner->items = {a, b};
    for (ItemStatus s : {ItemStatus::Pending, ItemStatus::Downloading, ItemStatus::Paused, ItemStatus::Failed})
      inner->items.push_back(entry(std::string("n") + proxy::downloads::status_text(s), s));
    auto gone = entry("gone", ItemStatus::Completed);
    gone.source = "/api/x/shared";
    auto later = entry("later", ItemStatus::Completed);
    later.source = "/api/x/shared";
    inner->items.push_back(gone);
    inner->items.push_back(later);
  }
  for (const char* name : {"a.mp3", "b.mp3", "npending.mp3", "ndownloading.mp3", "npaused.mp3", "nfailed.mp3", "later.mp3"})
    r.write(name, "ID3");
  EXPECT_EQ(proxy::downloads::local_file(r.t.app, "/api/mp3/a"), r.file("a.mp3"));
  EXPECT_EQ(proxy::downloads::local_file(r.t.app, "/api/mp3/a?other=2"), r.file("a.mp3"));
  EXPECT_EQ(proxy::downloads::local_file(r.t.app, "/api/stream/b?x"), r.file("b.mp3"));
  EXPECT_EQ(proxy::downloads::local_file(r.t.app, "/api/mp3/b"), r.file("b.mp3"));
  for (const char* id : {"npending", "ndownloading", "npaused", "nfailed"})
    EXPECT_EQ(proxy::downloads::local_file(r.t.app, std::string("/api/mp3/") + id), std::nullopt) << id;
  // The first match's file is gone: no later entry is tried.
  EXPECT_EQ(proxy::downloads::local_file(r.t.app, "/api/x/shared"), std::nullopt);
  EXPECT_EQ(proxy::downloads::local_file(r.t.app, "/api/mp3/zzz"), std::nullopt);
}

TEST(FinishedDownloads, LocalArtReadsTheCoverFilesOnly) {
  Rig r;
  r.write("c.mp3.art", "JPEGBYTES");
  auto art = proxy::downloads::local_art(r.t.app, "c");
  ASSERT_TRUE(art);
  EXPECT_EQ(art->mime, "image/jpeg");
  r.write("c.mp3.art-type", "image/webp\n");
  EXPECT_EQ(proxy::downloads::local_art(r.t.app, "c")->mime, "image/webp\n");
  {
    auto inner = r.list->inner.lock();
    auto d = entry("d", ItemStatus::Completed);
    d.has_art = true;
    inner->items.push_back(d);
  }
  EXPECT_EQ(proxy::downloads::local_art(r.t.app, "d"), std::nullopt);
}

TEST(FinishedDownloads, ExportCopiesUnderAReadableName) {
  Rig r;
  ASSERT_TRUE(kUserDirsReady);
  {
    auto inner = r.list->inner.lock();
    auto a = entry("a", ItemStatus::Completed);
    a.title = "Wh/at: now?";
    a.artist = "<Band>";
    auto blank = entry("blank", ItemStatus::Completed);
    blank.title = "";
    blank.artist = "";
    auto nul = entry("nul", ItemStatus::Completed);
    nul.title = std::string("x\0y", 3);
    auto tab = entry("tab", ItemStatus::Completed);
    tab.artist = "a\tb";
    inner->items = {a, blank, nul, tab, entry("busy", ItemStatus::Downloading), entry("lost", ItemStatus::Completed)};
  }
  r.write("a.mp3", "ID3 first");
  r.write("blank.flac", "fLaC body");
  r.write("nul.mp3", "ID3");
  r.write("tab.mp3", "ID3");
  r.write("busy.mp3", "ID3");

  auto first = proxy::downloads::downloads_export(r.t.app, *r.list, "a");
  ASSERT_TRUE(first.ok()) << first.error();
  const fs::path expected = user_downloads() / "Wh_at_ now_ - _Band_.mp3";
  EXPECT_EQ(*first, expected);
  r.write("a.mp3", "ID3 second");
  auto second = proxy::downloads::downloads_export(r.t.app, *r.list, "a");
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(test::slurp(expected), "ID3 second");

  auto blank = proxy::downloads::downloads_export(r.t.app, *r.list, "blank");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(*blank, user_downloads() / " - .flac");

  EXPECT_EQ(proxy::downloads::downloads_export(r.t.app, *r.list, "busy").error(), "not downloaded");
  EXPECT_EQ(proxy::downloads::downloads_export(r.t.app, *r.list, "none").error(), "not downloaded");
  EXPECT_EQ(proxy::downloads::downloads_export(r.t.app, *r.list, "lost").error(), "No such file or directory");
  // Only a NUL, which would cut the name short, is refused; other control
  // characters are the title's own.
  EXPECT_EQ(proxy::downloads::downloads_export(r.t.app, *r.list, "nul").error(),
            "the title or artist holds a NUL character");
  auto tab = proxy::downloads::downloads_export(r.t.app, *r.list, "tab");
  ASSERT_TRUE(tab.ok()) << tab.error();
  EXPECT_EQ(*tab, user_downloads() / "T - a\tb.mp3");
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(user_downloads())) files += !e.path().empty();
  EXPECT_EQ(files, 3u);
  for (const auto& e : fs::directory_iterator(user_downloads())) fs::remove(e.path());
}

TEST(FinishedDownloads, AFailedExportNamesItsCauseAndKeepsTheEarlierCopy) {
  Rig r;
  ASSERT_TRUE(kUserDirsReady);
  {
    auto inner = r.list->inner.lock();
    inner->items = {entry("big", ItemStatus::Completed)};
  }
  const std::string first = "ID3" + song_bytes(100'000);
  r.write("big.mp3", first);
  auto copied = proxy::downloads::downloads_export(r.t.app, *r.list, "big");
  ASSERT_TRUE(copied.ok()) << copied.error();
  const fs::path destination = *copied;

  r.write("big.mp3", "ID3" + song_bytes(300'000, 1));
  {
    // A disk that takes no more than 200 kB of any file.
    test::FileSizeLimit full(200'000);
    auto failed = proxy::downloads::downloads_export(r.t.app, *r.list, "big");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "File too large");
  }
  EXPECT_TRUE(test::slurp(destination) == first);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(user_downloads())) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{destination});
  fs::remove(destination);
}

TEST(DownloadPoison, CommandsAnswerThePoisonedLockAndLookupsAnswerNothing) {
  Rig r;
  r.list->inner.poison();
  EXPECT_EQ(proxy::downloads::downloads_list(*r.list).error(), kPoisonedLock);
  EXPECT_EQ(r.add({"a"}).error(), kPoisonedLock);
  EXPECT_EQ(proxy::downloads::downloads_pause(r.t.app, *r.list, std::nullopt).error(), kPoisonedLock);
  EXPECT_EQ(proxy::downloads::downloads_resume(r.t.app, *r.list, std::nullopt).error(), kPoisonedLock);
  EXPECT_EQ(proxy::downloads::downloads_remove(r.t.app, *r.list, std::nullopt).error(), kPoisonedLock);
  EXPECT_EQ(proxy::downloads::downloads_export(r.t.app, *r.list, "a").error(), kPoisonedLock);
  EXPECT_EQ(proxy::downloads::remove_everything(r.t.app).error(), kPoisonedLock);
  EXPECT_EQ(proxy::downloads::local_file(r.t.app, "/api/mp3/a"), std::nullopt);
  EXPECT_THROW(proxy::downloads::start(r.t.app), std::logic_error);
}

}  // namespace
}  // namespace lorvane::downloads_test
