/*
 * Performs one blocking HTTP(S) GET through a libcurl easy handle and percent-encodes query
 * values. get fills a Transfer on its own stack and hands its address to three libcurl callbacks.
 * on_body collects the body up to the cap, on_header keeps the reason phrase of the latest status
 * line, and on_progress stops the transfer once the cancel flag is set. After curl_easy_perform
 * returns, get checks the cap flag before libcurl's result code.
 */
#include "menu/update/http/http.h"

#include <curl/curl.h>

#include <memory>

namespace lorvane::menu::update::http {

namespace {

// State shared between get and the callbacks for one request. The callbacks only run inside
// curl_easy_perform, while this object is alive on get's stack.
struct Transfer {
  const std::atomic<bool>* cancel = nullptr;
  std::string body;
  std::string reason;
  std::size_t cap = 0;
  bool over_cap = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The check comes before appending, so the body never grows past cap. With cap 1048576 and
  // 1048000 bytes already held, a 1000-byte chunk is refused whole. Returning a count other than n
  // makes libcurl end the transfer with a write error.
  if (t->body.size() + n > t->cap) {
    t->over_cap = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": the reason follows the code.
    t->reason.clear();
    auto code = line.find(' ');
    auto reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    if (reason != std::string_view::npos) {
      std::string_view rest = line.substr(reason + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      t->reason = std::string(rest);
    }
  }
  return n;
}

// Runs only when get has switched progress callbacks on, which it does only when a cancel flag is
// given. A nonzero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel && t->cancel->load() ? 1 : 0;
}

}  // namespace

Result<Answer> get(const Get& request) {
  if (request.https_only && !request.url.starts_with("https://")) return Failure{"only https is allowed"};

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Failure{"no HTTP client"};
  Transfer t;
  t.cap = request.cap;
  t.cancel = request.cancel;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its time-outs, since requests run on threads other than
  // the main one.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Redirects may lead only to https, even when the first URL was allowed to be http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
  if (request.timeout_seconds > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, request.timeout_seconds);
  // A transfer slower than 1 KiB/s for a minute is given up.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (request.cancel) {
    // A flag that is already set fails before any connection is made.
    if (request.cancel->load()) return Failure{"the program is stopping"};
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  CURLcode rc = curl_easy_perform(h);
  // Checked before rc: the refused write also makes rc a write error, and that message would hide
  // the real cause.
  if (t.over_cap) return Failure{"the answer is larger than allowed"};
  if (rc != CURLE_OK) return Failure{curl_easy_strerror(rc)};
  Answer answer;
  // Any status, such as 404, is an answer here. The caller judges it.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.reason = std::move(t.reason);
  answer.body = std::move(t.body);
  return answer;
}

// Keeps the unreserved characters and turns every other byte into uppercase %XX. "a b" becomes
// "a%20b", and the UTF-8 bytes of "é" (0xC3 0xA9) become "%C3%A9".
std::string query_escape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace lorvane::menu::update::http
