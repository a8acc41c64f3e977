// Model files: the table, the folder, stale-file removal and the verified,
// resumable download against a model host on 127.0.0.1.

#include "analysis/models/models.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/origin.h"
#include "support/model_host.h"
#include "support/test_app.h"

namespace lorvane {
namespace {

using namespace std::chrono_literals;
using test::HostReply;
using test::HostRequest;
using test::ModelHost;

// Fills n bytes from a linear congruential generator with a fixed seed, keeping the top eight bits
// of each state, so every run gets the same content and the same digest.
std::string file_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Reads the whole file as binary; a file that cannot be opened gives an empty string.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The temporary stream is flushed and closed at the end of the statement, so the bytes are on disk
// before the next line.
void write(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Short waits, so that failures take milliseconds.
analysis::models::Patience quick() {
  // Only these three waits are shortened; the other members keep their defaults.
  analysis::models::Patience p;
  p.pause_after_send_failure = 20ms;
  p.connect_timeout_seconds = 2;
  p.stall_seconds = 1;
  return p;
}

// Records every progress call as (fraction, total bytes), so tests can check how many calls come,
// how far apart they are and what the last one says.
struct Progress {
  std::vector<std::pair<float, std::uint64_t>> calls;
  // The callback captures this, so the Progress object must outlive the ensure call it is passed
  // to.
  analysis::models::Progress fn() {
    return [this](float f, std::uint64_t total) { calls.emplace_back(f, total); };
  }
};

class ModelsTest : public ::testing::Test {
 protected:
  test::TestApp t;
  // 300 000 bytes, enough for resumed ranges, cut-off bodies and many progress steps.
  const std::string content = file_bytes(300'000);
  // folder makes the models directory when needed; the dereference assumes that succeeds.
  std::filesystem::path dir() { return *analysis::models::folder(t.app); }
  // An empty digest means the real SHA-256 of content, so a full download passes its check; any
  // other digest is used as given.
  analysis::models::Model model(const ModelHost& host, std::string digest = "") {
    return {"skey-v1.onnx", host.url("skey-v1.onnx"),
            digest.empty() ? analysis::models::sha256_hex(content.data(), content.size()) : digest};
  }
};

TEST_F(ModelsTest, TableListsTheFiveModelsOnTheModelHost) {
  const char* files[] = {"htdemucs-v2-fp16.onnx", "beat-this-mel-v1.onnx", "beat-this-v1.onnx", "firered-aed-v1.onnx",
                         "skey-v1.onnx"};
  // The order matters as well: by_file must return the entry at index 4.
  ASSERT_EQ(analysis::models::ALL.size(), 5u);
  std::size_t i = 0;
  for (const auto& m : analysis::models::ALL) {
    EXPECT_EQ(m.file, files[i]);
    // Each URL is the models origin, then /desktop/models/, then the file name.
    EXPECT_EQ(analysis::models::url(*t.app, m), t.app->origins().models.text + "/desktop/models/" + files[i]);
    ++i;
  }
  EXPECT_EQ(&analysis::models::ALL.by_file("skey-v1.onnx"), &analysis::models::ALL[4]);
  // sha256_hex gives 64 lowercase hex digits; here for the three bytes of "abc".
  EXPECT_EQ(analysis::models::sha256_hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(ModelsTest, FolderIsMadeOnEveryCallAndReportsFailures) {
  auto d = analysis::models::folder(t.app);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, t.app->paths().data / "models");
  // Removing the folder shows that the next call makes it again rather than only returning the
  // path.
  std::filesystem::remove_all(*d);
  ASSERT_TRUE(analysis::models::folder(t.app));
  EXPECT_TRUE(std::filesystem::is_directory(*d));

  // A file where the data directory should be.
  test::TempDir other;
  // A plain file named data makes creating data/models impossible, and folder must return that as
  // an error with a message.
  write(other / "data", "x");
  test::TestApp blocked(other.path());
  auto failed = analysis::models::folder(blocked.app);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
}

TEST_F(ModelsTest, DropOldKeepsModelsTheirPartFilesAndMarkers) {
  const auto d = dir();
  // Kept: current model files, part files whose stem is a current model, and the two intel-gpu
  // marker files.
  for (const char* keep : {"skey-v1.onnx", "htdemucs-v2-fp16.part", "firered-aed-v1.part", "intel-gpu-trial",
                           "intel-gpu-failed"}) {
    write(d / keep, "k");
  }
  // Dropped: older versions, their part files, unknown files, and a part file whose name still
  // carries the .onnx extension.
  for (const char* drop : {"skey-v0.onnx", "skey-v0.part", "notes.txt", "skey-v1.onnx.part"}) write(d / drop, "d");
  // A subdirectory is expected to be left in place.
  std::filesystem::create_directory(d / "sub");
  analysis::models::drop_old(t.app);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(d)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"firered-aed-v1.part", "htdemucs-v2-fp16.part", "intel-gpu-failed",
                                            "intel-gpu-trial", "skey-v1.onnx", "sub"}));
}

TEST_F(ModelsTest, AnExistingFileIsTrustedWithoutARequest) {
  ModelHost host([&](const HostRequest& r, int) { return test::serve_ranges(content, r); });
  // Presence alone is enough: even an empty file with the model's name is returned without a
  // check, a request or a progress call.
  write(dir() / "skey-v1.onnx", "");  // even an empty one
  Progress p;
  auto path = analysis::models::ensure(t.app, model(host), p.fn(), quick());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir() / "skey-v1.onnx");
  EXPECT_TRUE(host.requests().empty());
  EXPECT_TRUE(p.calls.empty());
}

TEST_F(ModelsTest, DownloadsChecksAndReportsProgress) {
  ModelHost host([&](const HostRequest& r, int) { return test::serve_ranges(content, r); });
  Progress p;
  auto path = analysis::models::ensure(t.app, model(host), p.fn(), quick());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read(*path), content);
  EXPECT_FALSE(std::filesystem::exists(dir() / "skey-v1.part"));
  ASSERT_EQ(host.requests().size(), 1u);
  EXPECT_EQ(host.requests()[0].path, "/desktop/models/skey-v1.onnx");
  // A download from nothing sends no Range header.
  EXPECT_FALSE(host.requests()[0].range);
  ASSERT_FALSE(p.calls.empty());
  // At most 101 calls, each more than 0.01 past the one before, ending at exactly 1.0 with the
  // full size as total.
  EXPECT_LE(p.calls.size(), 101u);
  for (std::size_t i = 1; i < p.calls.size(); ++i) EXPECT_GT(p.calls[i].first - p.calls[i - 1].first, 0.01f);
  EXPECT_FLOAT_EQ(p.calls.back().first, 1.0f);
  EXPECT_EQ(p.calls.back().second, content.size());
}

TEST_F(ModelsTest, ResumesAPartFileWithARange) {
  // A part file holding the first 100 000 bytes makes ensure ask only for the rest, from offset
  // 100000.
  write(dir() / "skey-v1.part", content.substr(0, 100'000));
  ModelHost host([&](const HostRequest& r, int) { return test::serve_ranges(content, r); });
  Progress p;
  auto path = analysis::models::ensure(t.app, model(host), p.fn(), quick());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read(*path), content);
  ASSERT_EQ(host.requests().size(), 1u);
  EXPECT_EQ(host.requests()[0].range, "bytes=100000-");
  ASSERT_FALSE(p.calls.empty());
  // Progress counts the bytes already on disk, so the first fraction is at least one third, and
  // the total is the whole file, not the 200 000 bytes still to come.
  EXPECT_GE(p.calls.front().first, 100'000.0f / 300'000.0f);
  EXPECT_EQ(p.calls.front().second, content.size());
}

TEST_F(ModelsTest, AFullAnswerToARangeStartsOver) {
  // The host ignores the Range and answers 200 with the whole body; the part file must then be
  // replaced rather than extended, or the file would not equal content.
  write(dir() / "skey-v1.part", "garbage that is not the start of the file");
  ModelHost host([&](const HostRequest&, int) { return test::reply(200, content); });
  Progress p;
  auto path = analysis::models::ensure(t.app, model(host), p.fn(), quick());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read(*path), content);
  EXPECT_EQ(p.calls.back().second, content.size());
}

TEST_F(ModelsTest, AnAnswerWithoutLengthIsTakenWhenItEnds) {
  ModelHost host([&](const HostRequest&, int) {
    HostReply r = test::reply(200, content);
    // Without a Content-Length the total is unknown, so no progress is reported; the body is still
    // kept once the connection closes.
    r.no_length = true;
    return r;
  });
  Progress p;
  auto path = analysis::models::ensure(t.app, model(host), p.fn(), quick());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read(*path), content);
  EXPECT_TRUE(p.calls.empty());
}

TEST_F(ModelsTest, ShortBodiesAndStallsAreResumed) {
  // A short body: half the file, then the connection closes; the next attempt
  // resumes from what the part file holds.
  ModelHost host([&](const HostRequest& r, int index) {
    HostReply reply = test::serve_ranges(content, r);
    // Only the first reply is cut off after 150 000 bytes; the second serves the range asked for.
    if (index == 0) reply.send = 150'000;
    return reply;
  });
  auto path = analysis::models::ensure(t.app, model(host), nullptr, quick());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read(*path), content);
  ASSERT_EQ(host.requests().size(), 2u);
  EXPECT_FALSE(host.requests()[0].range);
  EXPECT_EQ(host.requests()[1].range, "bytes=150000-");
}

TEST_F(ModelsTest, AStalledConnectionIsAFailedAttempt) {
  // The host answers the headers of a resumed download and then sends
  // nothing; the low-speed limit ends the attempt and the next one resumes.
  write(dir() / "skey-v1.part", content.substr(0, 150'000));
  ModelHost host([&](const HostRequest& r, int index) {
    HostReply reply = test::serve_ranges(content, r);
    if (index == 0) {
      reply.send = 0;
      reply.stall = true;
    }
    return reply;
  });
  const auto start = std::chrono::steady_clock::now();
  auto path = analysis::models::ensure(t.app, model(host), nullptr, quick());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read(*path), content);
  ASSERT_EQ(host.requests().size(), 2u);
  EXPECT_EQ(host.requests()[0].range, "bytes=150000-");
  EXPECT_EQ(host.requests()[1].range, "bytes=150000-");
  // One stall of about the 1 s limit plus a full transfer must fit well inside 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ModelsTest, FailedAttemptsEndInTheirLastError) {
  // Every attempt gets the same status; the error names the last one with its reason text, or
  // <unknown status code> for 599.
  struct Case {
    int status;
    const char* text;
  } cases[] = {{500, "model download failed: model download 500 Internal Server Error"},
               {404, "model download failed: model download 404 Not Found"},
               {599, "model download failed: model download 599 <unknown status code>"}};
  for (const auto& c : cases) {
    ModelHost host([&](const HostRequest&, int) { return test::reply(c.status, "no"); });
    Progress p;
    const auto start = std::chrono::steady_clock::now();
    auto path = analysis::models::ensure(t.app, model(host), p.fn(), quick());
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), c.text);
    // Eight requests per case: a status answer uses up an attempt just as a failed send does, and
    // ensure stops after eight.
    EXPECT_EQ(host.requests().size(), 8u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // no pause after a status
    EXPECT_FALSE(std::filesystem::exists(dir() / "skey-v1.onnx"));
  }
}

TEST_F(ModelsTest, SendFailuresPauseBetweenAttempts) {
  int port;
  {
    ModelHost closed([](const HostRequest&, int) { return HostReply{}; });
    port = std::stoi(closed.origin().substr(closed.origin().rfind(':') + 1));
  }
  // The digest of 64 'a' characters is never reached, since no byte arrives.
  analysis::models::Model m{"skey-v1.onnx", "http://127.0.0.1:" + std::to_string(port) + "/desktop/models/skey-v1.onnx",
                            std::string(64, 'a')};
  auto patience = quick();
  patience.pause_after_send_failure = 50ms;
  const auto start = std::chrono::steady_clock::now();
  auto path = analysis::models::ensure(t.app, m, nullptr, patience);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().starts_with("model download failed: ")) << path.error();
  EXPECT_GT(path.error().size(), std::string("model download failed: ").size());
  // The elapsed time must reach 8 × 50 ms, one pause for each failed send.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 8 * 50ms);
}

TEST_F(ModelsTest, ACompletePartFileIsVerifiedAfterTheAttemptsRunOut) {
  // The host refuses a range starting at the end of the file, every time.
  write(dir() / "skey-v1.part", content);
  ModelHost host([&](const HostRequest& r, int) { return test::serve_ranges(content, r); });
  auto path = analysis::models::ensure(t.app, model(host), nullptr, quick());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(host.requests().size(), 8u);
  EXPECT_EQ(read(*path), content);
}

TEST_F(ModelsTest, AWrongDigestDeletesThePartFile) {
  ModelHost host([&](const HostRequest& r, int) { return test::serve_ranges(content, r); });
  // A digest of 64 zeros never matches, so the check fails and neither the part file nor a model
  // file is left.
  auto path = analysis::models::ensure(t.app, model(host, std::string(64, '0')), nullptr, quick());
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "the downloaded model failed its check");
  EXPECT_FALSE(std::filesystem::exists(dir() / "skey-v1.part"));
  EXPECT_FALSE(std::filesystem::exists(dir() / "skey-v1.onnx"));

  // A build without the digest never downloads: the check fails closed.
  analysis::models::Model unknown = model(host);
  // An empty digest makes ensure refuse before sending; the one listed request is the earlier
  // download in this test.
  unknown.sha256.clear();
  auto refused = analysis::models::ensure(t.app, unknown, nullptr, quick());
  ASSERT_FALSE(refused);
  // The message tells the user which file to place where.
  EXPECT_EQ(refused.error(), "the model file skey-v1.onnx is missing from " + dir().string() +
                                 ", and this build knows no digest to download it with: place the file there, or "
                                 "build with the models' published digests (LORVANE_MODEL_SHA256_*)");
  EXPECT_EQ(host.requests().size(), 1u);
}

TEST_F(ModelsTest, TwoFetchesOfOneModelNeverShareAPartFile) {
  ModelHost host([&](const HostRequest& r, int) {
    HostReply reply = test::serve_ranges(content, r);
    // The delay keeps the first fetch busy while the second one starts.
    reply.delay = 200ms;
    return reply;
  });
  const auto m = model(host);
  // Both threads run ensure on the same model at once; both succeed, yet only one request reaches
  // the host.
  std::optional<Result<std::filesystem::path>> a, b;
  std::thread first([&] { a.emplace(analysis::models::ensure(t.app, m, nullptr, quick())); });
  std::thread second([&] { b.emplace(analysis::models::ensure(t.app, m, nullptr, quick())); });
  first.join();
  second.join();
  ASSERT_TRUE(*a) << a->error();
  ASSERT_TRUE(*b) << b->error();
  EXPECT_EQ(host.requests().size(), 1u);
  EXPECT_EQ(read(**a), content);
}

}  // namespace
}  // namespace lorvane
