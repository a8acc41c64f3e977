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
#include "core/files.h"
#include "core/notifications.h"
#include "core/runtime.h"
#include "proxy/downloads/files.h"
#include "proxy/downloads/list.h"
#include "proxy/downloads/service.h"
#include "proxy/downloads/transfer.h"
#include "proxy/http/client.h"

namespace lorvane::proxy::downloads {

namespace fs = std::filesystem;

namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

std::shared_ptr<Service> list_of(const core::AppHandle& app) {
  auto downloads = app->state<Service>();
  if (!downloads) throw std::logic_error("downloads");
  return downloads;
}

bool active(const Item& item) { return item.status == ItemStatus::Pending || item.status == ItemStatus::Downloading; }

using core::errno_text;

// The request of one transfer: GET of the service origin + source, with
// "Range: bytes=<start>-" when start is above 0.
Result<proxy::http::Response> request(core::App& app, const std::string& source, std::uint64_t start) {
  auto url = app.origins().service.join(source);
  if (!url) return Failure{"not a service path: " + source};
  proxy::http::Client& client = proxy::http::client(app);
  proxy::http::Request req;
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

// One progress step: the fraction on the first entry of this id, the event
// and the dock.
bool report(const core::AppHandle& app, Service& downloads, const std::string& id, float fraction) {
  {
    auto inner = downloads.inner.lock();
    if (inner.poisoned()) return false;
    for (auto& item : inner->items) {
      if (item.id == id) {
        item.progress = fraction;
        break;
      }
    }
    ++inner->changes;
    show_activity(app, inner->items);
  }
  send_list(app->frontend(), downloads);
  return true;
}

// Saves the embedded cover of the finished `audio` file beside it and marks
// the entry as having one.
void keep_cover(Service& downloads, const std::string& id, const fs::path& dir, const fs::path& audio) {
  auto picture = cover_of(audio);
  if (!picture) return;
  const fs::path base = dir / file_name(id);
  const std::string_view bytes(reinterpret_cast<const char*>(picture->bytes.data()), picture->bytes.size());
  (void)core::write_file_safely(fs::path(base.string() + ".art"), bytes);
  (void)core::write_file_safely(fs::path(base.string() + ".art-type"), picture->mime);
  auto inner = downloads.inner.lock();
  if (inner.poisoned()) return;
  for (auto& entry : inner->items) {
    if (entry.id == id) {
      entry.has_art = true;
      ++inner->changes;
      return;
    }
  }
}

// Empties the part file before a fresh start; 0 or the errno.
int cut(const fs::path& part) {
  if (::truncate(part.c_str(), 0) != 0 && errno != ENOENT) return errno;
  return 0;
}

// The part file and the finished file of one transfer, once the part file is
// this transfer's own. A service that answers another range than asked, or
// a song of another length than announced, gets one fresh start from 0.
Outcome transfer(const core::AppHandle& app, Service& downloads, const Item& item, const fs::path& dir,
                 const fs::path& part, const std::atomic<bool>& cancel) {
  std::uint64_t start = 0;
  {
    std::error_code ec;
    const auto size = fs::file_size(part, ec);
    if (!ec) start = size;
  }

  std::uint64_t written = 0;
  for (bool fresh = false;; fresh = true) {
    auto answer = request(*app, item.source, start);
    if (!answer) return Outcome::failed(answer.error());
    const Plan plan = plan_transfer(answer->status(), answer->headers(), start);
    auto start_again = [&](const char* why) -> std::optional<Outcome> {
      if (fresh) return Outcome::failed(why);
      if (const int error = cut(part)) return Outcome::failed(errno_text(error));
      start = 0;
      return std::nullopt;
    };
    if (plan.kind == Plan::Kind::Fail) return Outcome::failed(plan.error);
    if (plan.kind == Plan::Kind::Restart) {
      if (auto stop = start_again(kWrongRange)) return *stop;
      continue;
    }
    if (plan.kind == Plan::Kind::Complete) {
      written = start;
      break;
    }
    const bool append = plan.kind == Plan::Kind::Append;
    Fd out{::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666)};
    if (out.fd < 0) return Outcome::failed(errno_text(errno));
    written = append ? start : 0;
    const std::uint64_t total = plan.total > 0 ? plan.total : answer->content_length().value_or(0) + written;
    float reported = 0.0f;
    for (;;) {
      auto chunk = answer->next_chunk();
      if (!chunk) return Outcome::failed(chunk.error());
      if (!*chunk) break;
      if (cancel.load()) return Outcome::cancelled();
      const auto& bytes = **chunk;
      if (const int error = core::write_all(out.fd, bytes.data(), bytes.size())) return Outcome::failed(errno_text(error));
      written += bytes.size();
      const float fraction = total > 0 ? static_cast<float>(written) / static_cast<float>(total) : 0.0f;
      if (fraction - reported > 0.01f) {
        reported = fraction;
        if (!report(app, downloads, item.id, fraction)) return Outcome::failed(kPoisonedLock);
      }
    }
    if (::close(std::exchange(out.fd, -1)) != 0) return Outcome::failed(errno_text(errno));
    if (plan.total > 0 && written != plan.total) {
      if (auto stop = start_again(kWrongLength)) return *stop;
      continue;
    }
    break;
  }
  if (written == 0) return Outcome::failed("empty file");

  const Head head = head_of(part);
  fs::path audio = dir / file_name(item.id);
  audio.replace_extension(ext_of(head.data(), head.size()));
  if (auto kept = core::replace_file_safely(part, audio); !kept) return Outcome::failed(kept.error());

  keep_cover(downloads, item.id, dir, audio);
  return Outcome::completed();
}

std::string batch_text(std::uint64_t finished, std::uint64_t failed) {
  if (failed == 0) return std::to_string(finished) + " \u2713";
  return std::to_string(finished) + " \u2713   " + std::to_string(failed) + " \u2717";
}

}  // namespace

Plan plan_transfer(std::uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers,
                   std::uint64_t start) {
  namespace http = proxy::http;
  http::ContentRange range;
  bool ranged = false;
  if (const auto text = http::find_header(headers, "content-range")) {
    if (const auto read = http::parse_content_range(*text)) {
      range = *read;
      ranged = true;
    }
  }
  if (status == 416 && start > 0) {
    // The part file holds the whole song (the program ended before the
    // rename). Any other refusal of the rest (a song shorter than the part
    // file, or one longer, whose rest the service will not give from there)
    // would be asked for again at every resume: the part file cannot be
    // continued.
    if (ranged && !range.first && range.length == start) return Plan{Plan::Kind::Complete, start, {}};
    return Plan{Plan::Kind::Restart, 0, {}};
  }
  if (status < 200 || status > 299) return Plan{Plan::Kind::Fail, 0, http::status_error(status)};
  if (status != 206) {
    const auto length = http::find_header(headers, "content-length");
    return Plan{Plan::Kind::Write, length ? http::parse_content_length(*length).value_or(0) : 0, {}};
  }
  if (ranged && range.first) {
    const std::uint64_t total = range.length.value_or(range.last + 1);
    if (*range.first == start) return Plan{Plan::Kind::Append, total, {}};
    if (*range.first == 0) return Plan{Plan::Kind::Write, total, {}};
    return Plan{Plan::Kind::Restart, 0, {}};
  }
  // A range answer that brings nothing adds nothing, whatever range it names.
  const auto length = http::find_header(headers, "content-length");
  if (length && http::parse_content_length(*length) == 0) return Plan{Plan::Kind::Append, start, {}};
  return Plan{Plan::Kind::Restart, 0, {}};
}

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
  // The files of an earlier entry of this id, removed just before, go first.
  downloads->writer.wait_removed(item.id);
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
      if (auto dir = folder_path(app)) downloads->writer.remove(*dir, id);
    }
    if (!stale && !stopped_then_failed) {
      ++inner->changes;
      for (auto& item : inner->items) {
        if (item.id != id) continue;
        if (outcome.kind == Outcome::Kind::Completed) {
          item.status = ItemStatus::Completed;
          item.progress = 1.0f;
          ++inner->finished;
        } else if (outcome.kind == Outcome::Kind::Failed) {
          item.status = ItemStatus::Failed;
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
  std::optional<std::pair<fs::path, Snapshot>> saved;
  {
    auto inner = downloads->inner.lock();
    if (inner.poisoned()) throw std::logic_error("downloads");
    std::size_t running = 0;
    for (const auto& item : inner->items) running += item.status == ItemStatus::Downloading;
    std::size_t free = running <= kMaxRunning && !inner->stopping ? kMaxRunning - running : 0;
    for (auto& item : inner->items) {
      if (free == 0) break;
      if (item.status != ItemStatus::Pending) continue;
      --free;
      ++inner->changes;
      item.status = ItemStatus::Downloading;
      item.error.reset();
      auto flag = std::make_shared<std::atomic<bool>>(false);
      inner->cancel[item.id] = flag;
      app->runtime().spawn_blocking([app, copy = item, flag] {
        const Outcome outcome = run(app, copy, flag);
        finish(app, copy.id, flag, outcome);
      });
    }
    // Saved on the list's files thread, its text made there from this copy
    // (or the text already made of it).
    if (auto path = folder_path(app)) saved.emplace(std::move(*path), snapshot(*inner));
    show_activity(app, inner->items);
    bool busy = false;
    for (const auto& item : inner->items) busy = busy || active(item);
    if (!busy && inner->finished + inner->failed > 0) {
      note = batch_text(inner->finished, inner->failed);
      inner->finished = 0;
      inner->failed = 0;
    }
  }
  // Asked for without the list's lock: a writer that has closed sends and
  // saves on this thread, and takes the lock to make the text.
  send_list(app->frontend(), *downloads);
  if (saved) {
    const std::uint64_t order = saved->second.changes;
    downloads->writer.save(std::move(saved->first), order, [&inner = downloads->inner, list = std::move(saved->second)] {
      return text_of(inner, list);
    });
  }
  if (note) {
    // Posted to the notification service's own thread; its failure is ignored.
    if (auto service = app->state<core::Notifications>()) service->post("Lorvane", *note);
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
  auto downloads = list_of(app);
  if (n == 0) {
    downloads->dock.show(std::nullopt, std::nullopt);
    return;
  }
  const float share = sum / static_cast<float>(n) * 100.0f;
  std::uint32_t percent = 0;
  if (std::isnan(share) || share <= 0.0f) percent = 0;
  else if (share >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) percent = std::numeric_limits<std::uint32_t>::max();
  else percent = static_cast<std::uint32_t>(share);
  downloads->dock.show(n, percent);
}

}  // namespace lorvane::proxy::downloads
