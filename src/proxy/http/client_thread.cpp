// The client's thread: one loop drives every transfer through the HTTP
// library's multi interface, runs the jobs and timers posted to it, and tells
// the readers what arrived.

#include <algorithm>
#include <stdexcept>

#include "proxy/http/transfer.h"

namespace lorvane::proxy::http {

namespace {

// At most this many finished easy handles are kept for reuse; give() cleans up any beyond that.
constexpr std::size_t kIdleHandles = 16;

}  // namespace

// The share handle lets every easy handle use one DNS cache and one set of TLS sessions, guarded
// through lock()/unlock(). When the multi handle fails, the share handle is released here, because
// no destructor runs for a constructor that throws.
Client::Shared::Shared() {
  share = curl_share_init();
  if (!share) throw std::runtime_error("no share handle");
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  multi = curl_multi_init();
  if (!multi) {
    curl_share_cleanup(share);
    throw std::runtime_error("no multi handle");
  }
}

// The share handle is released last, after the handles that may use it.
Client::Shared::~Shared() {
  curl_multi_cleanup(multi);
  for (CURL* easy : idle) curl_easy_cleanup(easy);
  curl_share_cleanup(share);
}

// There is one mutex per kind of shared data, so DNS lookups and TLS-session use do not block each
// other.
void Client::Shared::lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Shared*>(user)->locks[data].lock();
}

void Client::Shared::unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }

// A reused handle is reset so that no option from its previous transfer carries over. When the
// pool is empty a new handle is made, and that may be null.
CURL* Client::Shared::take() {
  {
    std::lock_guard lock(pool_mutex);
    if (!idle.empty()) {
      CURL* easy = idle.back();
      idle.pop_back();
      curl_easy_reset(easy);
      return easy;
    }
  }
  return curl_easy_init();
}

void Client::Shared::give(CURL* easy) {
  {
    std::lock_guard lock(pool_mutex);
    if (idle.size() < kIdleHandles) {
      idle.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

// Every job accepted here gets run: either by run_posted(), or by end_everything() once stopping
// is set.
bool Client::Shared::post(std::function<void()> job) {
  {
    std::lock_guard lock(inbox_mutex);
    if (stopping) return false;
    posted.push_back(std::move(job));
  }
  wake();
  return true;
}

// A refused transfer never enters running, so finish() would skip it. It is therefore failed and
// notified here instead. A transfer counts as started before abort_in_flight() when its recorded
// count is lower than the client's.
void Client::Shared::add(const std::shared_ptr<Transfer>& t) {
  if (stopped.load() || t->abandoned.load() || t->aborts < aborts.load() ||
      curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
    t->abandoned.store(true);
    {
      std::lock_guard lock(t->mutex);
      t->finished = true;
      t->error = "the transfer was stopped";
      t->error_detail = "the transfer was stopped before it began";
      t->changed.notify_all();
    }
    if (auto notify = t->notify) notify();
    return;
  }
  // The stall clock starts when the transfer joins the multi handle.
  t->last_data.store(now_ns());
  running.emplace(t->easy, t);
  open.store(running.size());
}

// The lookup in running makes finish() safe to call twice; only the first call ends the transfer.
// dirty is cleared because notify, called just below, already tells the reader.
void Client::Shared::finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
  auto it = running.find(t->easy);
  if (it == running.end()) return;
  curl_multi_remove_handle(multi, t->easy);
  running.erase(it);
  open.store(running.size());
  t->end(code);
  t->dirty.store(false);
  if (auto notify = t->notify) run_guarded(notify);
}

void Client::Shared::run() {
  while (run_posted()) {
    tend_readers();
    perform();
    end_stalled_and_tell();
    run_due_timers();
    wait_for_news();
  }
  end_everything();
}

std::vector<std::shared_ptr<Transfer>> Client::Shared::running_now() const {
  std::vector<std::shared_ptr<Transfer>> all;
  all.reserve(running.size());
  for (const auto& [easy, t] : running) all.push_back(t);
  return all;
}

// Jobs run after the lock is released, so they may post again. Timed jobs move into timers, which
// only this thread touches.
bool Client::Shared::run_posted() {
  std::vector<std::function<void()>> jobs;
  {
    std::lock_guard lock(inbox_mutex);
    if (stopping) return false;
    jobs.swap(posted);
    for (auto& [when, job] : timed) timers.emplace(when, std::move(job));
    timed.clear();
  }
  for (auto& job : jobs) run_guarded(job);
  return true;
}

// Transfers abandoned by their readers end; those whose readers caught up go
// on.
void Client::Shared::tend_readers() {
  const std::uint64_t aborted = aborts.load();
  for (auto& t : running_now()) {
    if (t->aborts < aborted) t->abandoned.store(true);
    if (t->abandoned.load()) {
      finish(t, CURLE_ABORTED_BY_CALLBACK);
    } else if (t->resume.exchange(false) && t->paused.exchange(false)) {
      // last_data is reset so the time spent paused does not count as a stall.
      t->last_data.store(now_ns());
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
  }
}

void Client::Shared::perform() {
  int active = 0;
  curl_multi_perform(multi, &active);
  std::vector<std::pair<CURL*, CURLcode>> ended;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE) ended.emplace_back(message->easy_handle, message->data.result);
  }
  // Finished handles are gathered before any finish(). finish() removes handles from the multi
  // handle and runs callbacks that may start new transfers.
  for (auto& [easy, code] : ended) {
    auto it = running.find(easy);
    // The shared_ptr is copied so the Transfer outlives its erasure from running inside finish().
    if (it != running.end()) finish(std::shared_ptr<Transfer>(it->second), code);
  }
}

// Stalls, then news for the readers (which may start or end transfers).
void Client::Shared::end_stalled_and_tell() {
  // A snapshot is taken because finish() and the notify callbacks can change running.
  const auto all = running_now();
  for (auto& t : all) {
    if (t->quiet_too_long()) {
      t->stalled.store(true);
      finish(t, CURLE_ABORTED_BY_CALLBACK);
    }
  }
  for (auto& t : all) {
    if (t->dirty.exchange(false)) {
      if (auto notify = t->notify) run_guarded(notify);
    }
  }
}

void Client::Shared::run_due_timers() {
  const auto now = Clock::now();
  while (!timers.empty() && timers.begin()->first <= now) {
    auto job = std::move(timers.begin()->second);
    timers.erase(timers.begin());
    run_guarded(job);
  }
}

// Waits for the network, the watched pipes, a timer or a wake-up, then runs
// the jobs of the pipes that can be written to.
void Client::Shared::wait_for_news() {
  long wait_ms = -1;
  curl_multi_timeout(multi, &wait_ms);
  // Example: if the library asks for 250 ms while transfers run, the wait becomes 100. If a timer
  // is due in 40.3 ms, until is 40, and adding 1 makes the wait 41, so the timer is not woken
  // early. With nothing running and no timers, the wait is 60000.
  long most = running.empty() ? 60000 : 100;  // stalls are looked for this often
  if (!timers.empty()) {
    const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(timers.begin()->first - Clock::now());
    most = std::min<long>(most, std::max<long>(0, static_cast<long>(until.count()) + 1));
  }
  if (wait_ms < 0 || wait_ms > most) wait_ms = most;
  std::vector<curl_waitfd> extra;
  extra.reserve(writable.size());
  for (const auto& [fd, job] : writable) extra.push_back(curl_waitfd{fd, CURL_WAIT_POLLOUT, 0});
  curl_multi_poll(multi, extra.empty() ? nullptr : extra.data(), static_cast<unsigned>(extra.size()),
                  static_cast<int>(wait_ms), nullptr);
  if (extra.empty()) return;
  std::vector<std::function<void()>> ready;
  // The loop walks backwards, so erasing entry i leaves the indices below it still matching extra.
  for (std::size_t i = extra.size(); i-- > 0;) {
    if (extra[i].revents != 0) {
      ready.push_back(std::move(writable[i].second));
      writable.erase(writable.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (auto& job : ready) run_guarded(job);
}

// Stopping: every transfer ends; requests posted meanwhile start and fail at
// once, so that every caller gets its answer; timers and watches are dropped.
void Client::Shared::end_everything() {
  // Each transfer is marked abandoned before finish(), so its reader sees the stopped error.
  for (auto& t : running_now()) {
    t->abandoned.store(true);
    finish(t, CURLE_ABORTED_BY_CALLBACK);
  }
  std::vector<std::function<void()>> last;
  {
    std::lock_guard lock(inbox_mutex);
    last.swap(posted);
    timed.clear();
  }
  for (auto& job : last) run_guarded(job);
  last.clear();
  timers.clear();
  writable.clear();
}

}  // namespace lorvane::proxy::http
