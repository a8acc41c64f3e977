// The pump, which starts transfers and publishes the list, and the transfer
// task, which fetches one song into its part file and names the finished file.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>

#include "audio/decode/art.h"
#include "core/runtime.h"
#include "proxy/downloads.h"
#include "proxy/downloads_desktop.h"
#include "proxy/http_client.h"

namespace lorvane::downloads {

namespace fs = std::filesystem;

namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

std::shared_ptr<Downloads> list_of(const core::AppHandle& app) {
  auto downloads = app->state<Downloads>();
  if (!downloads) throw std::logic_error("downloads");
  return downloads;
}

bool active(const Item& item) { return item.status == Status::Pending || item.status == Status::Downloading; }

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Writes the list to queue.json.tmp and moves it over queue.json. Failures
// leave the previous queue.json in place.
void save_queue(const fs::path& dir, const std::vector<Item>& items) {
  const fs::path tmp = dir / "queue.json.tmp";
  const std::string text = queue_text(items);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return;
  }
  std::error_code ec;
  fs::rename(tmp, dir / "queue.json", ec);
}

// "bytes */N" of a 416 answer: N.
std::optional<std::uint64_t> unsatisfied_total(const api_proxy::http::Response& answer) {
  auto range = answer.header("content-range");
  if (!range) return std::nullopt;
  std::string_view text = *range;
  constexpr std::string_view prefix = "bytes */";
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  return api_proxy::http::parse_u64(text.substr(prefix.size()));
}

// The request of one transfer: GET of the service origin + source, with
// "Range: bytes=<start>-" when start is above 0.
Result<api_proxy::http::Response> request(const std::string& source, std::uint64_t start) {
  auto url = core::service_origin().join(source);
  if (!url) return Failure{"not a service path: " + source};
  api_proxy::Client& client = api_proxy::client();
  api_proxy::http::Request req;
  req.url = std::move(*url);
  req.stall_limit = client.song_stall_limit();
  if (start > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(start) + "-");
  return client.send(std::move(req));
}

// An open file descriptor, closed at the end of its scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, const std::uint8_t* data, std::size_t size, int* error) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The embedded cover of a finished file, read through a mapping of it so that
// only the pages its metadata lies on are read.
std::optional<audio::decode::Picture> cover_of(const fs::path& file) {
  Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(in.fd, &st) != 0 || st.st_size <= 0) return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in.fd, 0);
  if (map == MAP_FAILED) return std::nullopt;
  auto picture = audio::decode::embedded_art(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(map), size));
  ::munmap(map, size);
  return picture;
}

void write_file(const fs::path& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// One progress step: the fraction on the first entry of this id, the event
// and the dock.
bool report(const core::AppHandle& app, Downloads& downloads, const std::string& id, float fraction) {
  auto inner = downloads.inner.lock();
  if (inner.poisoned()) return false;
  for (auto& item : inner->items) {
    if (item.id == id) {
      item.progress = fraction;
      break;
    }
  }
  app->emit("downloads", to_json(inner->items));
  show_activity(app, inner->items);
  return true;
}

// The part file and the finished file of one transfer, once the part file is
// this transfer's own.
Outcome transfer(const core::AppHandle& app, Downloads& downloads, const Item& item, const fs::path& dir,
                 const fs::path& part, const std::atomic<bool>& cancel) {
  std::uint64_t start = 0;
  {
    std::error_code ec;
    const auto size = fs::file_size(part, ec);
    if (!ec) start = size;
  }

  std::uint64_t written = 0;
  auto answer = request(item.source, start);
  if (!answer) return Outcome::failed(answer.error());
  const std::uint16_t status = answer->status();
  if (status == 416 && start > 0 && unsatisfied_total(*answer) == start) {
    // The part file already holds the whole song: the program ended before
    // the rename.
    written = start;
  } else if (status < 200 || status > 299) {
    return Outcome::failed(api_proxy::http::status_error(status));
  } else {
    const bool append = status == 206;
    Fd out{::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666)};
    if (out.fd < 0) return Outcome::failed(errno_text(errno));
    written = append ? start : 0;
    const std::uint64_t total = answer->content_length().value_or(0) + written;
    float reported = 0.0f;
    for (;;) {
      auto chunk = answer->next_chunk();
      if (!chunk) return Outcome::failed(chunk.error());
      if (!*chunk) break;
      if (cancel.load()) return Outcome::cancelled();
      const auto& bytes = **chunk;
      int error = 0;
      if (!write_all(out.fd, bytes.data(), bytes.size(), &error)) return Outcome::failed(errno_text(error));
      written += bytes.size();
      const float fraction = total > 0 ? static_cast<float>(written) / static_cast<float>(total) : 0.0f;
      if (fraction - reported > 0.01f) {
        reported = fraction;
        if (!report(app, downloads, item.id, fraction)) return Outcome::failed(kPoisonedLock);
      }
    }
    if (::close(std::exchange(out.fd, -1)) != 0) return Outcome::failed(errno_text(errno));
  }
  if (written == 0) return Outcome::failed("empty file");

  const Head head = head_of(part);
  fs::path audio = dir / file_name(item.id);
  audio.replace_extension(ext_of(head.data(), head.size()));
  std::error_code ec;
  fs::rename(part, audio, ec);
  if (ec) return Outcome::failed(ec.message());

  if (auto picture = cover_of(audio)) {
    const fs::path base = dir / file_name(item.id);
    write_file(fs::path(base.string() + ".art"), picture->bytes.data(), picture->bytes.size());
    write_file(fs::path(base.string() + ".art-type"), picture->mime.data(), picture->mime.size());
    auto inner = downloads.inner.lock();
    if (!inner.poisoned()) {
      for (auto& entry : inner->items) {
        if (entry.id == item.id) {
          entry.has_art = true;
          break;
        }
      }
    }
  }
  return Outcome::completed();
}

std::string batch_text(std::uint64_t finished, std::uint64_t failed) {
  if (failed == 0) return std::to_string(finished) + " \u2713";
  return std::to_string(finished) + " \u2713   " + std::to_string(failed) + " \u2717";
}

}  // namespace

bool PartFiles::claim(const fs::path& part, const std::atomic<bool>& cancel) {
  std::unique_lock lock(mutex_);
  while (busy_.count(part)) {
    if (cancel.load()) return false;
    released_.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (cancel.load()) return false;
  busy_.insert(part);
  return true;
}

void PartFiles::release(const fs::path& part) {
  {
    std::lock_guard lock(mutex_);
    busy_.erase(part);
  }
  released_.notify_all();
}

Outcome run(const core::AppHandle& app, const Item& item, const Flag& cancel) {
  auto dir = folder(app);
  if (!dir) return Outcome::failed(dir.error());
  auto downloads = list_of(app);
  const fs::path part = *dir / (file_name(item.id) + ".part");
  // An earlier transfer of this entry may still be winding down: it lets go
  // of the part file at its next piece of data.
  if (!downloads->parts.claim(part, *cancel)) return Outcome::cancelled();
  struct Release {
    PartFiles& parts;
    const fs::path& part;
    ~Release() { parts.release(part); }
  } release{downloads->parts, part};
  try {
    return transfer(app, *downloads, item, *dir, part, *cancel);
  } catch (const std::bad_alloc&) {
    return Outcome::failed("not enough memory");
  } catch (const std::runtime_error& e) {
    return Outcome::failed(e.what());  // the client could not be built: "http client"
  }
}

void finish(const core::AppHandle& app, const std::string& id, const Flag& cancel, const Outcome& outcome) {
  auto downloads = list_of(app);
  {
    auto inner = downloads->inner.lock();
    if (inner.poisoned()) throw std::logic_error("downloads");
    auto flag = inner->cancel.find(id);
    const bool current = flag != inner->cancel.end() && flag->second == cancel;
    if (current) inner->cancel.erase(flag);
    // A newer transfer of this id owns the entry now; and a transfer that was
    // told to stop reports no failure of its own.
    const bool stale = !current;
    const bool stopped_then_failed = outcome.kind == Outcome::Kind::Failed && cancel->load();
    const bool listed = std::any_of(inner->items.begin(), inner->items.end(),
                                    [&](const Item& item) { return item.id == id; });
    if (current && !listed) {
      // The entry was removed while this transfer ran: a part file it created
      // or an audio file it put in place after the removal would be left
      // behind with nothing to find it by.
      if (auto dir = folder(app)) {
        std::error_code ec;
        const std::string base = (*dir / file_name(id)).string();
        fs::remove(audio_path(*dir, id), ec);
        fs::remove(base + ".part", ec);
        fs::remove(base + ".art", ec);
        fs::remove(base + ".art-type", ec);
      }
    }
    if (!stale && !stopped_then_failed) {
      for (auto& item : inner->items) {
        if (item.id != id) continue;
        if (outcome.kind == Outcome::Kind::Completed) {
          item.status = Status::Completed;
          item.progress = 1.0f;
          ++inner->finished;
        } else if (outcome.kind == Outcome::Kind::Failed) {
          item.status = Status::Failed;
          item.error = outcome.error;
          ++inner->failed;
        }
        break;
      }
    }
  }
  pump(app);
}

void pump(const core::AppHandle& app) {
  auto downloads = list_of(app);
  std::optional<std::string> note;
  {
    auto inner = downloads->inner.lock();
    if (inner.poisoned()) throw std::logic_error("downloads");
    std::size_t running = 0;
    for (const auto& item : inner->items) running += item.status == Status::Downloading;
    std::size_t free = running <= kMaxRunning ? kMaxRunning - running : 0;
    for (auto& item : inner->items) {
      if (free == 0) break;
      if (item.status != Status::Pending) continue;
      --free;
      item.status = Status::Downloading;
      item.error.reset();
      auto flag = std::make_shared<std::atomic<bool>>(false);
      inner->cancel[item.id] = flag;
      app->runtime().spawn_blocking([app, copy = item, flag] {
        const Outcome outcome = run(app, copy, flag);
        finish(app, copy.id, flag, outcome);
      });
    }
    if (auto dir = folder(app)) save_queue(*dir, inner->items);
    app->emit("downloads", to_json(inner->items));
    show_activity(app, inner->items);
    bool busy = false;
    for (const auto& item : inner->items) busy = busy || active(item);
    if (!busy && inner->finished + inner->failed > 0) {
      note = batch_text(inner->finished, inner->failed);
      inner->finished = 0;
      inner->failed = 0;
    }
  }
  if (note) {
    // The notification service answers over D-Bus: never on the caller's
    // thread, which may be the page's.
    app->runtime().spawn_blocking([text = *note] { desktop::show_notification("Lorvane", text); });
  }
}

void show_activity(const core::AppHandle& app, const std::vector<Item>& items) {
  auto window = app->state<MainWindow>();
  if (!window || !window->exists.load()) return;
  std::uint64_t n = 0;
  float sum = 0.0f;
  for (const auto& item : items) {
    if (!active(item)) continue;
    ++n;
    sum += item.progress;
  }
  if (n == 0) {
    desktop::show_dock(std::nullopt, std::nullopt);
    return;
  }
  const float share = sum / static_cast<float>(n) * 100.0f;
  std::uint32_t percent = 0;
  if (std::isnan(share) || share <= 0.0f) percent = 0;
  else if (share >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) percent = std::numeric_limits<std::uint32_t>::max();
  else percent = static_cast<std::uint32_t>(share);
  desktop::show_dock(n, percent);
}

}  // namespace lorvane::downloads
