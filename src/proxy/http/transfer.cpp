/*
 * Runs one request on a curl easy handle and carries its answer from curl's callbacks to a
 * Response on another thread. prepare takes a handle from shared, sets the request's options and
 * points every callback at this object. on_header feeds the HeadReader until the head is complete.
 * on_body queues bytes and pauses the handle when the queue reaches kMaxQueued; took asks for it
 * to resume. on_progress enforces the stall limit, end records the outcome, and the mutex guards
 * the queue, head, finished flag and error the reader shares.
 */
#include "proxy/http/transfer.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>

namespace lorvane::proxy::http {

namespace {

// Handed to curl as CURLOPT_BUFFERSIZE: 131072 bytes per delivery at most.
constexpr long kReceiveBuffer = 128 * 1024;

bool has_line_break(std::string_view s) {
  // With the explicit length 3 the NUL is part of the search set; any of these characters would
  // split or cut a header line.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Whole seconds are shown in s, so 30000 gives "30 s" and 1500 gives "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Grows to at least twice the capacity, but never past an announced length that covers the need.
// For example, with capacity 800000 full, a piece of 16384 and 1000000 announced, room is
// min(1600000, 1000000). When the length announced is smaller than the bytes already needed, the
// cap is ignored. Throws bad_alloc itself when room exceeds max_size, so callers handle both
// failures in one place.
void append_growing(Bytes& all, const Bytes& piece, std::uint64_t announced) {
  const std::uint64_t need = std::uint64_t{all.size()} + piece.size();
  if (need > all.capacity()) {
    std::uint64_t room = std::max<std::uint64_t>(need, 2 * std::uint64_t{all.capacity()});
    if (announced >= need) room = std::min(room, announced);
    if (room > all.max_size()) throw std::bad_alloc();
    all.reserve(static_cast<std::size_t>(room));
  }
  all.insert(all.end(), piece.begin(), piece.end());
}

// noexcept: every exception is caught and only reported on stderr.
void run_guarded(const std::function<void()>& job) noexcept {
  try {
    job();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[http] a job of the client failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[http] a job of the client failed\n");
  }
}

Transfer::~Transfer() {
  // Frees the header list and gives the handle back to shared instead of cleaning it up here.
  if (fields) curl_slist_free_all(fields);
  if (easy) shared->give(easy);
}

void Transfer::abandon() {
  // The callbacks check this flag and answer curl with a stop.
  abandoned.store(true);
  {
    std::lock_guard lock(mutex);
    changed.notify_all();
  }
  shared->wake();
}

void Transfer::took() {
  // Only a transfer paused by on_body needs this; the flag asks for the pause to be lifted and
  // wake() rouses the shared side.
  if (paused.load()) {
    resume.store(true);
    shared->wake();
  }
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* self = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Any header line counts as activity for the stall clock, even one after the head is complete.
  self->last_data.store(now_ns());
  std::lock_guard lock(self->mutex);
  if (!self->head_ready) {
    self->head.line(std::string_view(data, length));
    if (self->head.complete()) {
      self->head_ready = true;
      self->dirty.store(true);
      self->changed.notify_all();
    }
  }
  // A count that differs from length makes curl end the transfer with an error.
  return self->abandoned.load() ? 0 : length;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* self = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (self->abandoned.load()) return 0;
  std::lock_guard lock(self->mutex);
  if (!self->head_ready) {
    // A body without the blank line before it: the head is what came.
    self->head_ready = true;
  }
  // Returning CURL_WRITEFUNC_PAUSE makes curl deliver the same data again once unpaused, so
  // nothing is lost. While paused, quiet_too_long reports no stall.
  if (self->queued.size() >= kMaxQueued) {
    // The reader falls behind: the library keeps these bytes until it
    // takes what waits.
    self->paused.store(true);
    self->dirty.store(true);
    return CURL_WRITEFUNC_PAUSE;
  }
  try {
    self->queued.insert(self->queued.end(), data, data + length);
  } catch (const std::bad_alloc&) {
    // Returning 0 aborts the transfer; end() then records curl's error.
    return 0;
  }
  self->last_data.store(now_ns());
  self->dirty.store(true);
  self->changed.notify_all();
  return length;
}

int Transfer::on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* self = static_cast<Transfer*>(user);
  if (self->abandoned.load()) return 1;
  // Any change in either byte counter counts as activity, so the stall clock is reset even before
  // bytes reach on_body.
  if (down + up != self->seen) {
    self->seen = down + up;
    self->last_data.store(now_ns());
  }
  if (self->quiet_too_long()) {
    // The flag lets end() name the stall as the cause instead of curl's generic abort text.
    self->stalled.store(true);
    return 1;
  }
  return 0;
}

bool Transfer::quiet_too_long() const {
  // A limit of 0 or less turns the check off, and a paused transfer never stalls because the
  // silence is the reader's. With a 30 s limit and 31 s since the last data, this reports true.
  if (stall_limit.count() <= 0 || paused.load()) return false;
  return std::chrono::nanoseconds(now_ns() - last_data.load()) > stall_limit;
}

bool Transfer::prepare() {
  easy = shared->take();
  if (!easy) return false;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, shared->share);
  // CURLOPT_PRIVATE lets the handle be mapped back to its Transfer.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // curl follows no redirects by itself.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps a proxy's CONNECT answer out of the header callback.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  if (request.connect_limit.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
  }
  set_method();
  set_fields();
  // fields is null only when curl_slist_append failed, because set_fields always appends at least
  // "Expect:".
  return fields != nullptr;
}

void Transfer::set_method() {
  // An empty method means GET.
  const std::string method = request.method.empty() ? "GET" : request.method;
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    // The explicit size sends binary bodies whole, including zero bytes; an empty body passes ""
    // with size 0.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                     request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
    // POSTFIELDS alone makes the request a POST; CUSTOMREQUEST changes only the verb, such as PUT,
    // and keeps the body.
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

void Transfer::set_fields() {
  const bool with_body = request.method != "" && request.method != "GET" && request.method != "HEAD";
  bool has_type = false;
  for (const auto& [name, value] : request.headers) {
    const std::string key = lower(name);
    // Fields with an empty name, a line break, a NUL or a colon in the name are skipped.
    if (key.empty() || has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos) continue;
    // curl sets these framing fields itself, so caller values are dropped.
    if (key == "host" || key == "content-length" || key == "transfer-encoding" || key == "expect") continue;
    has_type = has_type || key == "content-type";
    // An empty value is written "name;" (a bare "name:" would remove the field).
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    fields = curl_slist_append(fields, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no form type of the library's own.
  fields = curl_slist_append(fields, "Expect:");
  // An empty "Content-Type:" removes the form type curl would add for a body sent without one.
  if (with_body && !has_type) fields = curl_slist_append(fields, "Content-Type:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, fields);
}

// Records the outcome under the lock. The stated cause is chosen in this order: stall,
// abandonment, curl's error buffer, curl's generic text; error_detail adds the numeric code.
void Transfer::end(CURLcode code) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  std::lock_guard lock(mutex);
  finished = true;
  dirty.store(true);
  if (code != CURLE_OK) {
    if (stalled.load()) {
      error = "the server sent nothing for " + duration_text(stall_limit);
    } else if (abandoned.load()) {
      error = "the transfer was stopped";
    } else if (error_text[0]) {
      error = error_text;
    } else {
      error = curl_easy_strerror(code);
    }
    error_detail =
        "curl error " + std::to_string(static_cast<int>(code)) + " (" + curl_easy_strerror(code) + "): " + *error;
  } else if (!head_ready && status >= 100 && status <= 999) {
    head_ready = true;
    // A success without a readable head gets one built from curl's status: 200 becomes "HTTP/1.1
    // 200" plus a blank line, which completes the head.
    head.line("HTTP/1.1 " + std::to_string(status));
    head.line("");
  }
  changed.notify_all();
}

}  // namespace lorvane::proxy::http
