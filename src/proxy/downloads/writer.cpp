// The list's events thread and files thread.

#include "proxy/downloads/writer.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>
#include <variant>

#include "core/files.h"
#include "core/overloads.h"
#include "proxy/downloads/files.h"

namespace lorvane::proxy::downloads {

namespace fs = std::filesystem;

namespace {

void log_failure(const std::string& text) { std::fprintf(stderr, "[downloads] %s\n", text.c_str()); }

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
    log_failure(e.what());
  }
}

}  // namespace

Writer::Writer()
    : files_("downloads files", [this](FileWork& work) { handle_file_work(work); }, log_failure),
      events_("downloads events", [this](Event& event) { handle_event(event); }, log_failure) {}

Writer::~Writer() { close(); }

// ---- Asking -------------------------------------------------------------------

// The messages are posted under the writer's lock, so that their threads
// take them in the order the lists and deletions were asked for.
void Writer::publish(core::Frontend& frontend, Text text) {
  if (!try_publish(frontend, text)) {
    Send now{&frontend, std::make_shared<Slot>(Slot{std::move(text)})};
    send(now);
  }
}

bool Writer::try_publish(core::Frontend& frontend, const Text& text) {
  std::lock_guard lock(mutex_);
  // A list followed by a newer one before any answer would only be
  // replaced by it, as the page drops a list it has not begun to read when
  // a newer one comes: while the events thread has not taken the waiting
  // list, the newer one takes its place and nothing more is posted.
  if (unanswered_ && unanswered_->text) {
    unanswered_->text = text;
    return true;
  }
  auto slot = std::make_shared<Slot>(Slot{text});
  if (!events_.post(Send{&frontend, slot})) return false;
  unanswered_ = std::move(slot);
  return true;
}

void Writer::save(fs::path dir, std::uint64_t order, Text text) { ask_save(std::move(dir), order, std::move(text)); }

void Writer::publish(core::Frontend& frontend, std::shared_ptr<const std::string> text, std::optional<fs::path> dir) {
  auto made = [text] { return text; };
  publish(frontend, made);
  if (dir) ask_save(std::move(*dir), std::nullopt, made);
}

void Writer::ask_save(fs::path dir, std::optional<std::uint64_t> order, Text text) {
  bool saving = false;
  {
    std::lock_guard lock(mutex_);
    if (order) {
      if (*order < save_order_) return;
      save_order_ = *order;
    }
    latest_ = Latest{std::move(dir), std::move(text), ++saves_asked_, removals_asked_};
    saving = files_.post(Save{});
  }
  if (!saving) {
    Save now;
    save(now);
  }
}

void Writer::remove(const fs::path& dir, const std::string& id) {
  Remove now{dir, id};
  bool posted = false;
  {
    std::lock_guard lock(mutex_);
    ++removals_asked_;
    removing_.insert(id);
    posted = files_.post(now);
  }
  if (!posted) delete_files(now);
}

void Writer::then(std::function<void()> give, bool saved) {
  if (!try_then(give, saved)) {
    Answer now{std::move(give), saved, 0};
    {
      std::lock_guard lock(mutex_);
      now.save = saves_asked_;
    }
    answer(now);
  }
}

bool Writer::try_then(const std::function<void()>& give, bool saved) {
  std::lock_guard lock(mutex_);
  unanswered_.reset();
  return events_.post(Answer{give, saved, saves_asked_});
}

void Writer::wait_removed(const std::string& id) {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return removing_.count(id) == 0; });
}

void Writer::drain() {
  struct Done {
    std::mutex mutex;
    std::condition_variable given;
    bool done = false;
  };
  auto state = std::make_shared<Done>();
  then(
      [state] {
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->given.notify_all();
      },
      /*saved=*/true);
  std::unique_lock lock(state->mutex);
  state->given.wait(lock, [&] { return state->done; });
}

void Writer::close() {
  // The events thread hands answers to the files thread: it stops first.
  events_.stop(true);
  files_.stop(true);
}

// ---- The events thread -----------------------------------------------------------

void Writer::handle_event(Event& event) {
  std::visit(core::Overloads{[](std::monostate) {}, [this](Send& s) { send(s); }, [this](Answer& a) { answer(a); }},
             event);
}

void Writer::send(Send& send) {
  Text make;
  {
    std::lock_guard lock(mutex_);
    make = std::move(send.slot->text);
    send.slot->text = nullptr;
  }
  if (!make) return;
  auto text = make();
  if (!text) return;
  {
    std::lock_guard lock(mutex_);
    if (text == sent_) return;
    sent_ = text;
  }
  send.frontend->emit_text("downloads", std::move(text));
}

void Writer::answer(Answer& answer) {
  AfterSave after{answer.give, answer.saved ? answer.save : 0};
  bool posted = false;
  {
    std::lock_guard lock(mutex_);
    if (!answer.saved && answers_on_files_ == 0) {
      after.give = nullptr;
    } else {
      ++answers_on_files_;
      posted = files_.post(after);
    }
  }
  if (!after.give) return give(answer.give);
  if (!posted) after_save(after);
}

// ---- The files thread ----------------------------------------------------------

void Writer::handle_file_work(FileWork& work) {
  std::visit(core::Overloads{[](std::monostate) {}, [this](Save& s) { save(s); },
                             [this](Remove& r) { delete_files(r); }, [this](AfterSave& a) { after_save(a); }},
             work);
}

// Each save asked for posts one of these; whichever comes first once the
// deletions asked before the latest list are done writes that list, and the
// others find nothing left to write.
void Writer::save(Save&) {
  std::optional<Latest> take;
  {
    std::lock_guard lock(mutex_);
    if (latest_ && latest_->removals_before <= removals_done_) take = std::exchange(latest_, std::nullopt);
    if (take) ++saves_begun_;
  }
  if (!take) return;
  if (auto text = take->text ? take->text() : nullptr) save_list(take->dir, *text);
  {
    std::lock_guard lock(mutex_);
    saved_ = take->number;
  }
  give_waiting();
}

void Writer::delete_files(Remove& remove) {
  remove_files(remove.dir, remove.id);
  {
    std::lock_guard lock(mutex_);
    ++removals_done_;
    removing_.erase(removing_.find(remove.id));
  }
  done_.notify_all();
}

void Writer::after_save(AfterSave& after) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(after));
  }
  give_waiting();
}

void Writer::give_waiting() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty() || waiting_.front().save > saved_) return;
      next = std::move(waiting_.front().give);
      waiting_.pop_front();
    }
    give(next);
    std::lock_guard lock(mutex_);
    --answers_on_files_;
  }
}

}  // namespace lorvane::proxy::downloads
