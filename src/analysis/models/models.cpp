/*
 * Downloads the neural model files into the application's models folder and verifies them before
 * use. ensure() first drops stale files and returns an existing target at once; otherwise it takes
 * the application's lock for that file name and runs up to patience.attempts calls of fetch().
 * Each fetch gives libcurl an Attempt whose header callback decides, at the blank line that ends
 * the final headers, whether to append to the part file or truncate it, and whose body callback
 * writes the bytes and reports progress. After the loop the whole part file is hashed with SHA-256
 * and renamed into place only on a match; on a mismatch it is deleted.
 */
#include "analysis/models/models.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/keyed_locks.h"
#include "core/origin.h"
#include "core/page_thread.h"
#include "proxy/http/head.h"
#include "proxy/http/library_use.h"

#ifndef LORVANE_SHA256_SEPARATION
// Each digest macro falls back to an empty string when the build does not define it; ensure()
// answers such a model with a failure that names the folder instead of trying a download.
#define LORVANE_SHA256_SEPARATION ""
#endif
#ifndef LORVANE_SHA256_BEAT_MEL
#define LORVANE_SHA256_BEAT_MEL ""
#endif
#ifndef LORVANE_SHA256_BEAT
#define LORVANE_SHA256_BEAT ""
#endif
#ifndef LORVANE_SHA256_VOCAL
#define LORVANE_SHA256_VOCAL ""
#endif
#ifndef LORVANE_SHA256_KEY
#define LORVANE_SHA256_KEY ""
#endif

namespace lorvane::analysis::models {

namespace {

// A function-local static, so the array is built once on the first call, with thread-safe
// initialisation, and every later call shares it; the order here is the order that
// Table::operator[] indexes.
const std::array<Model, 5>& table() {
  static const std::array<Model, 5> models = [] {
    // Every entry gets an empty url, so url() always falls back to the application's model host.
    auto entry = [&](std::string_view file, const char* digest) { return Model{std::string(file), {}, digest}; };
    return std::array<Model, 5>{entry(SEPARATION, LORVANE_SHA256_SEPARATION), entry(BEAT_MEL, LORVANE_SHA256_BEAT_MEL),
                                entry(BEAT, LORVANE_SHA256_BEAT), entry(VOCAL, LORVANE_SHA256_VOCAL),
                                entry(KEY, LORVANE_SHA256_KEY)};
  }();
  return models;
}

// Turns an errno value into the generic category's message; used as the text of a Fatal outcome.
std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The part file of a model: its name with ".onnx" (or any extension) replaced by ".part".
std::filesystem::path part_path(const std::filesystem::path& target) {
  auto p = target;
  // replace_extension adds the dot itself: "a.onnx" becomes "a.part", and a name with no extension
  // gains ".part".
  p.replace_extension("part");
  return p;
}

// An application's download locks, one per model file name while some call
// holds it: two downloads of one model never share its part file.
struct ModelLocks : core::KeyedLocks {};

// The mutex comes back as a shared_ptr, so it stays alive for as long as the caller's lock_guard
// holds it.
std::shared_ptr<std::mutex> model_lock(core::App& app, const std::string& file) {
  return app.obtain<ModelLocks>()->of(file);
}

// What one attempt came to.
enum class Outcome { Complete, SendFailed, BadStatus, ReadFailed, Short, Fatal };

// Per-attempt state shared between fetch() and the libcurl callbacks through the HEADERDATA and
// WRITEDATA pointer: ensure() fills the inputs, and the callbacks fill the rest during
// curl_easy_perform.
struct Attempt {
  // in
  std::filesystem::path part;
  // Bytes already in the part file when the attempt starts; a value above 0 makes fetch() request
  // an open-ended Range from there.
  std::uint64_t offset = 0;
  const Progress* progress = nullptr;
  CURL* curl = nullptr;
  // state
  bool headers_done = false;
  bool resumed = false;
  long status = 0;
  // The expected final size of the part file, counting any resumed bytes; 0 when the server gives
  // no length, which turns off both the progress fraction and the Short check.
  std::uint64_t total = 0;
  // Bytes now in the part file, starting from the resumed offset on a 206 answer.
  std::uint64_t done = 0;
  // Progress is reported only once the fraction has grown by more than 0.01 since the last report.
  float last_fraction = 0.0f;
  // Opened only once a 2xx status has arrived, so while it is -1 on_body refuses any body bytes.
  int fd = -1;
  std::string fatal;  // a system error that ends the whole download
  // Set when the final status is outside 200..299; fetch() then reports BadStatus and leaves the
  // part file untouched.
  bool bad_status = false;

  // Closes any descriptor that is still open, so none outlives the attempt.
  ~Attempt() { close_file(); }
  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // The end of a response's headers: check the status, open the part file.
  bool begin_body() {
    // Called from on_header at each blank header line. A 1xx answer returns without setting
    // headers_done, so the blank line after the real response's headers calls this again.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return true;  // an interim answer; the real one follows
    headers_done = true;
    // Returning false makes on_header return 0, which aborts the transfer before any body byte is
    // written.
    if (status < 200 || status > 299) {
      bad_status = true;
      return false;
    }
    // 206 means the server honoured the Range, so the bytes are appended; 200 sends the whole
    // file, so the part file is truncated and counting restarts at 0.
    resumed = status == 206;
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // An unknown length comes back as -1 and gives 0. For example, offset 1000 with a 206 and a
    // length of 4000 gives total 5000, and done then starts at 1000.
    total = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    if (resumed) total += offset;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (resumed ? O_APPEND : O_TRUNC);
    // Mode 0666 is further narrowed by the process umask.
    fd = ::open(part.c_str(), flags, 0666);
    if (fd < 0) {
      fatal = system_text(errno);
      return false;
    }
    done = resumed ? offset : 0;
    last_fraction = 0.0f;
    return true;
  }

  // Loops because write() may take fewer bytes than asked; EINTR is retried, and any other error
  // is kept as the fatal text that ends the whole download.
  bool write(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        fatal = system_text(errno);
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
      done += static_cast<std::uint64_t>(n);
    }
    // The fraction is measured against the total including resumed bytes. last_fraction is reset
    // in begin_body, so a resumed download reports its earlier progress on its first write.
    const float fraction = total > 0 ? static_cast<float>(static_cast<double>(done) / static_cast<double>(total)) : 0.0f;
    if (fraction - last_fraction > 0.01f) {
      last_fraction = fraction;
      // progress must point to a Progress; an empty std::function is simply not called.
      if (*progress) (*progress)(fraction, total);
    }
    return true;
  }

  // libcurl passes one header line per call, including the blank line that ends the headers, in
  // either CRLF or bare LF form. Returning anything other than n aborts the transfer. After
  // headers_done, later blank lines are ignored.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* a = static_cast<Attempt*>(self);
    const std::size_t n = size * count;
    const bool blank = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
    if (blank && !a->headers_done && !a->begin_body()) return 0;
    return n;
  }
  // libcurl's transfer-progress callback, which receives patience.stopped as its pointer. A
  // non-zero return makes curl_easy_perform fail, and the loop in ensure() then sees the stop
  // before its next attempt.
  static int on_transfer(void* stopped, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return (*static_cast<const std::function<bool()>*>(stopped))() ? 1 : 0;  // non-zero aborts
  }
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* a = static_cast<Attempt*>(self);
    const std::size_t n = size * count;
    // fd is below 0 when no 2xx status has opened the part file.
    if (a->fd < 0 || !a->write(data, n)) return 0;  // anything else aborts the transfer
    return n;
  }
};

// Makes one HTTP request with its own easy handle, which the unique_ptr frees on every return
// path, and maps the result to an Outcome. last_error is written only for the non-fatal failures;
// Fatal leaves its text in a.fatal.
Outcome fetch(const std::string& url, Attempt& a, const Patience& patience, std::string& last_error) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    last_error = "cannot start an HTTP client";
    return Outcome::SendFailed;
  }
  a.curl = curl.get();
  // libcurl writes its detailed message here; the buffer must stay alive until curl_easy_perform
  // returns, which it does as a local.
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(a.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(a.curl, CURLOPT_ERRORBUFFER, error);
  // Keeps libcurl from using signals for its timeouts, which matters because downloads run on
  // worker threads.
  curl_easy_setopt(a.curl, CURLOPT_NOSIGNAL, 1L);
  // Headers of a proxy's CONNECT answer never reach on_header, so the first blank line it sees
  // belongs to the server.
  curl_easy_setopt(a.curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(a.curl, CURLOPT_HEADERFUNCTION, &Attempt::on_header);
  curl_easy_setopt(a.curl, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(a.curl, CURLOPT_WRITEFUNCTION, &Attempt::on_body);
  curl_easy_setopt(a.curl, CURLOPT_WRITEDATA, &a);
  // A stalled connection counts as a failed attempt instead of waiting forever.
  curl_easy_setopt(a.curl, CURLOPT_CONNECTTIMEOUT, patience.connect_timeout_seconds);
  // Together with LOW_SPEED_TIME: fewer than 1 byte a second for stall_seconds ends the attempt as
  // failed.
  curl_easy_setopt(a.curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(a.curl, CURLOPT_LOW_SPEED_TIME, patience.stall_seconds);
  // The transfer callback is installed only when there is a stop predicate; NOPROGRESS 0 is what
  // turns the callback on.
  if (patience.stopped) {
    curl_easy_setopt(a.curl, CURLOPT_XFERINFOFUNCTION, &Attempt::on_transfer);
    curl_easy_setopt(a.curl, CURLOPT_XFERINFODATA, &patience.stopped);
    curl_easy_setopt(a.curl, CURLOPT_NOPROGRESS, 0L);
  }
  std::string range;
  if (a.offset > 0) {
    // For example, offset 1000 gives "1000-": everything from byte 1000 to the end.
    range = std::to_string(a.offset) + "-";
    curl_easy_setopt(a.curl, CURLOPT_RANGE, range.c_str());
  }
  const CURLcode code = curl_easy_perform(a.curl);
  // Closes the part file before the next attempt stats its size.
  a.close_file();
  // A local open or write error is reported first, ahead of the abort that it made libcurl report.
  if (!a.fatal.empty()) return Outcome::Fatal;
  if (a.bad_status) {
    last_error = "model download " + std::to_string(a.status) + " " + std::string(reason_phrase(a.status));
    return Outcome::BadStatus;
  }
  auto curl_text = [&] { return error[0] ? std::string(error) : std::string(curl_easy_strerror(code)); };
  if (code != CURLE_OK) {
    // No headers means no response ever came (connection, name lookup or TLS, or a stop before any
    // answer); ensure() pauses only after this outcome.
    if (!a.headers_done) {
      last_error = curl_text();
      return Outcome::SendFailed;
    }
    // The body ended before its announced length: resumed at the next attempt.
    if (code == CURLE_PARTIAL_FILE) return Outcome::Short;
    last_error = curl_text();
    return Outcome::ReadFailed;
  }
  if (!a.headers_done) {
    last_error = "no answer from the model host";
    return Outcome::SendFailed;
  }
  // With a known total, a clean end counts as Complete only once done reaches it; with total 0,
  // any clean end counts, and the SHA-256 check decides.
  if (a.total > 0 && a.done < a.total) return Outcome::Short;
  return Outcome::Complete;
}

}  // namespace

// at() throws std::out_of_range for any index of 5 or more.
const Model& Table::operator[](std::size_t i) const { return table().at(i); }
const Model* Table::begin() const { return table().data(); }
const Model* Table::end() const { return table().data() + table().size(); }
// A linear search of the five entries by exact file name.
const Model& Table::by_file(std::string_view file) const {
  for (const auto& m : table()) {
    if (m.file == file) return m;
  }
  throw std::out_of_range("no model file " + std::string(file));
}

std::string url(const core::App& app, const Model& model) {
  if (!model.url.empty()) return model.url;
  return app.origins().models.text + "/desktop/models/" + model.file;
}

// Errors from create_directories come back as a Failure carrying the error_code's message.
Result<std::filesystem::path> folder(const core::AppHandle& app) {
  const auto dir = app->paths().data / "models";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failure{ec.message()};
  return dir;
}

// Runs at the start of every ensure(). Errors while listing end the scan quietly, and
// subdirectories are never removed.
void drop_old(const core::AppHandle& app) {
  auto dir = folder(app);
  if (!dir) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(*dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    bool keep = name.starts_with("intel-gpu-");
    for (const auto& m : ALL) {
      std::string stem = m.file;
      // "x.onnx" becomes the stem "x", so "x.part" is kept, which matches what part_path() makes
      // for that model.
      if (stem.ends_with(".onnx")) stem.resize(stem.size() - 5);
      keep = keep || name == m.file || name == stem + ".part";
    }
    if (keep) continue;
    std::error_code ignored;
    if (!it->is_directory(ignored)) std::filesystem::remove(it->path(), ignored);
  }
}

// One-shot EVP_Digest; SHA-256 gives 32 bytes and so 64 characters, high nibble first: byte 0xa7
// becomes "a7".
std::string sha256_hex(const void* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// drop_old() runs before the existence check, so stale files go even when the target is already
// there.
Result<std::filesystem::path> ensure(const core::AppHandle& app, const Model& model, const Progress& progress,
                                     const Patience& patience) {
  drop_old(app);
  auto dir = folder(app);
  if (!dir) return Failure{dir.error()};
  const auto target = *dir / model.file;
  std::error_code ec;
  // A fast path without the lock for a file that is already in place.
  if (std::filesystem::exists(target, ec)) return target;
  // A second call for the same model waits here and then finds the file.
  auto lock_of_model = model_lock(*app, model.file);
  std::lock_guard lock(*lock_of_model);
  // Checked again under the lock, because another caller may have finished the download while this
  // one waited.
  if (std::filesystem::exists(target, ec)) return target;
  // Without a known digest no download could ever be accepted: the user
  // learns where the file is looked for.
  if (model.sha256.empty()) {
    return Failure{"the model file " + model.file + " is missing from " + dir->string() +
                   ", and this build knows no digest to download it with: place the file there, or build with the "
                   "models' published digests (LORVANE_MODEL_SHA256_*)"};
  }

  // The application holds the HTTP library's set-up from its first download
  // on.
  std::shared_ptr<proxy::http::LibraryUse> http_library;
  try {
    // obtain() may throw while setting the library up; that becomes a Failure, not an exception
    // out of ensure().
    http_library = app->obtain<proxy::http::LibraryUse>();
  } catch (const std::exception& e) {
    return Failure{"model download failed: " + std::string(e.what())};
  }
  const auto part = part_path(target);
  std::string last_error;
  // Each attempt stats the part file again, so bytes left by a Short or ReadFailed attempt, or by
  // an earlier run, are resumed. Only SendFailed pauses before the next attempt; BadStatus,
  // ReadFailed and Short retry at once.
  for (int attempt = 0; attempt < patience.attempts; ++attempt) {
    if (patience.stopped && patience.stopped()) return Failure{kDownloadStopped};
    Attempt a;
    a.part = part;
    a.progress = &progress;
    struct stat st{};
    // When stat fails because there is no part file yet, offset 0 requests the whole file.
    a.offset = ::stat(part.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const Outcome outcome = fetch(url(*app, model), a, patience, last_error);
    if (outcome == Outcome::Fatal) return Failure{a.fatal};
    if (outcome == Outcome::Complete) break;
    if (outcome == Outcome::SendFailed) core::sleep_for(patience.pause_after_send_failure);
  }
  // Checked after the loop, so a stop during the last attempt keeps the part file instead of
  // sending it to the hash check.
  if (patience.stopped && patience.stopped()) return Failure{kDownloadStopped};

  // Verification of whatever the part file holds.
  std::ifstream in(part, std::ios::binary);
  if (!in) return Failure{"model download failed: " + last_error};
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return Failure{"model download failed: " + last_error};
  in.close();
  // On a mismatch the part file is deleted, so the next call starts again from byte 0 instead of
  // resuming bad bytes.
  if (sha256_hex(bytes.data(), bytes.size()) == model.sha256) {
    if (auto kept = core::replace_file_safely(part, target); !kept) return Failure{kept.error()};
    return target;
  }
  std::filesystem::remove(part, ec);
  // last_error holds the most recent error recorded by any attempt of this call.
  if (!last_error.empty()) return Failure{"model download failed: " + last_error};
  return Failure{"the downloaded model failed its check"};
}

// Codes outside the uint16 range, and codes that the proxy table names "Unknown", both give the
// angle-bracket text.
std::string_view reason_phrase(long status) {
  if (status < 0 || status > 0xffff) return "<unknown status code>";
  const std::string_view phrase = proxy::http::reason_phrase(static_cast<std::uint16_t>(status));
  return phrase == "Unknown" ? "<unknown status code>" : phrase;
}

}  // namespace lorvane::analysis::models
