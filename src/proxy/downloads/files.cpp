// The files of the downloads folder: the folder, the names of each entry's
// files, the audio type sniffed from a file's first bytes, and the writer
// thread that saves the list and deletes the files of removed entries.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

#include "core/files.h"
#include "proxy/downloads/downloads.h"

namespace lorvane::downloads {

namespace fs = std::filesystem;

Result<fs::path> folder_path(const core::AppHandle& app) {
  const fs::path& data = app->paths().data;
  if (data.empty()) return Failure{"the application data directory is unknown"};
  return data / "downloads";
}

fs::path export_notes(const core::AppHandle& app) {
  const fs::path& data = app->paths().data;
  if (data.empty()) return {};
  return data / "exporting" / "downloads";
}

Result<fs::path> folder(const core::AppHandle& app) {
  auto dir = folder_path(app);
  if (!dir) return dir;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return Failure{ec.message()};
  return dir;
}

std::string file_name(std::string_view id) {
  std::string out;
  out.reserve(id.size() + 4);
  for (std::size_t i = 0; i < id.size();) {
    const auto c = static_cast<unsigned char>(id[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');
    // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
    std::size_t length = 1;
    if (c >= 0xF0) length = 4;
    else if (c >= 0xE0) length = 3;
    else if (c >= 0xC0) length = 2;
    ++i;
    for (std::size_t k = 1; k < length && i < id.size() && (static_cast<unsigned char>(id[i]) & 0xC0) == 0x80; ++k) ++i;
  }
  return out + ".mp3";
}

bool readable_metadata(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

fs::path audio_path(const fs::path& folder, std::string_view id) {
  const fs::path base = folder / file_name(id);
  for (const char* ext : {".mp3", ".m4a", ".flac", ".wav", ".ogg"}) {
    fs::path candidate = base;
    candidate.replace_extension(ext);
    if (readable_metadata(candidate)) return candidate;
  }
  return base;
}

Head head_of(const fs::path& path) {
  Head head{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return head;
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  return head;
}

const char* ext_of(const std::uint8_t* bytes, std::size_t count) {
  auto at = [&](std::size_t offset, const char* tag) {
    return count >= offset + 4 && std::equal(tag, tag + 4, bytes + offset,
                                             [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  };
  if (count >= 8 && at(4, "ftyp")) return "m4a";
  if (at(0, "OggS")) return "ogg";
  if (at(0, "RIFF")) return "wav";
  if (at(0, "fLaC")) return "flac";
  return "mp3";
}

std::string export_name(const std::string& title, const std::string& artist, const std::string& ext) {
  std::string name = title + " - " + artist + "." + ext;
  for (char& c : name) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return name;
}

// ---- The writer ------------------------------------------------------------------

Writer::Writer() : thread_([this] { loop(); }) {}

Writer::~Writer() { close(); }

void Writer::post(Job job) {
  std::vector<Job> now;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      now.push_back(std::move(job));
    } else {
      if (job.kind == Job::Kind::Remove) removing_.insert(job.id);
      jobs_.push_back(std::move(job));
      ++asked_;
    }
  }
  if (!now.empty()) return work(now);
  wake_.notify_one();
}

void Writer::publish(core::Frontend& frontend, std::shared_ptr<const std::string> text, std::optional<fs::path> dir) {
  post(Job{Job::Kind::Publish, &frontend, std::move(text), std::move(dir), {}, {}, false});
}

void Writer::remove(const fs::path& dir, const std::string& id) {
  post(Job{Job::Kind::Remove, nullptr, {}, dir, id, {}, false});
}

void Writer::then(std::function<void()> answer, bool saved) {
  post(Job{Job::Kind::Answer, nullptr, {}, std::nullopt, {}, std::move(answer), saved});
}

void Writer::wait_removed(const std::string& id) {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return removing_.count(id) == 0; });
}

void Writer::drain() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = asked_;
  done_.wait(lock, [&] { return finished_ >= ticket || closed_; });
}

void Writer::close() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Writer::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return closing_ || finished_ < asked_; });
    if (finished_ == asked_) break;  // closing, and nothing left to do
    const std::uint64_t taken = asked_;
    std::vector<Job> jobs = std::move(jobs_);
    jobs_.clear();
    lock.unlock();
    work(jobs);
    // The lists are freed before the lock is taken again: a command that
    // asks for more work never waits for that.
    std::vector<std::string> removed;
    for (auto& job : jobs) {
      if (job.kind == Job::Kind::Remove) removed.push_back(std::move(job.id));
    }
    jobs.clear();
    lock.lock();
    for (const auto& id : removed) removing_.erase(removing_.find(id));
    finished_ = taken;
    done_.notify_all();
  }
  closed_ = true;
  done_.notify_all();
}

namespace {

// Writes the list's `text` as queue.json in `dir`; a failure is logged.
void save_list(const fs::path& dir, const std::string& text) {
  const fs::path queue = dir / "queue.json";
  try {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      std::fprintf(stderr, "[downloads] cannot save %s: %s\n", queue.c_str(), ec.message().c_str());
      return;
    }
    if (auto saved = core::write_file_safely(queue, text, dir / "queue.json.tmp"); !saved)
      std::fprintf(stderr, "[downloads] cannot save %s: %s\n", queue.c_str(), saved.error().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[downloads] cannot save %s: %s\n", queue.c_str(), e.what());
  }
}

void give(const std::function<void()>& answer) {
  try {
    answer();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[downloads] %s\n", e.what());
  }
}

}  // namespace

// Of the lists asked for together, the last before each answer is sent (and
// the last of all): one followed by a newer list before any answer would only
// be replaced by it, as the page drops a list it has not begun to read when a
// newer one comes. Of the lists to save, the last one is written, after the
// deletions asked before it. An answer is given in its place, or after the
// save when it waits for it (and then so are the answers after it).
void Writer::work(std::vector<Job>& jobs) {
  std::vector<bool> replaced(jobs.size(), false);
  bool newer = false;  // a list follows before the next answer
  for (std::size_t i = jobs.size(); i-- > 0;) {
    if (jobs[i].kind == Job::Kind::Answer) newer = false;
    if (jobs[i].kind != Job::Kind::Publish) continue;
    replaced[i] = newer;
    newer = true;
  }
  struct Save {
    fs::path dir;
    std::shared_ptr<const std::string> text;
  };
  std::optional<Save> save;
  std::vector<std::function<void()>> after_save;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto& job = jobs[i];
    if (job.kind == Job::Kind::Answer) {
      if (job.saved || !after_save.empty()) after_save.push_back(std::move(job.answer));
      else give(job.answer);
      continue;
    }
    try {
      if (job.kind == Job::Kind::Remove) {
        const std::string base = (*job.dir / file_name(job.id)).string();
        std::error_code ec;
        fs::remove(audio_path(*job.dir, job.id), ec);
        fs::remove(base + ".part", ec);
        fs::remove(base + ".art", ec);
        fs::remove(base + ".art-type", ec);
        continue;
      }
      if (!replaced[i]) job.frontend->emit_text("downloads", job.text);
      if (job.dir) save = Save{std::move(*job.dir), std::move(job.text)};
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[downloads] %s\n", e.what());
    }
  }
  if (save) {
    try {
      save_list(save->dir, *save->text);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[downloads] %s\n", e.what());
    }
  }
  for (const auto& answer : after_save) give(answer);
}

}  // namespace lorvane::downloads
