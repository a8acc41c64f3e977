// The application's client of the service, and the song requests made
// through it.

#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include "deck/song/read.h"
#include "proxy/http/transfer.h"

namespace lorvane::proxy::http {

namespace {

// An application's client, once built.
struct ServiceClient {
  // building makes construction happen once; made owns the client; built publishes it for reads
  // without the lock.
  std::mutex building;
  std::unique_ptr<Client> made;
  std::atomic<Client*> built{nullptr};
};

}  // namespace

// Double-checked creation: the acquire load is the fast path, and the check is repeated under the
// lock so two threads never build two clients. Any exception during construction turns into a
// runtime_error "http client".
Client& client(core::App& app) {
  auto holder = app.obtain<ServiceClient>();
  if (Client* built = holder->built.load(std::memory_order_acquire)) return *built;
  std::lock_guard lock(holder->building);
  if (Client* built = holder->built.load(std::memory_order_acquire)) return *built;
  try {
    // The lambda holds a copy of the service origin as it was when the client was built.
    holder->made = std::make_unique<Client>(RedirectPolicy{[origin = app.origins().service] { return origin; }, 5});
  } catch (const std::exception&) {
    throw std::runtime_error("http client");
  }
  // The release store comes after made is set, so any thread that sees the pointer also sees a
  // fully built client.
  holder->built.store(holder->made.get(), std::memory_order_release);
  return *holder->made;
}

// Does nothing when no client has been built yet; neither this nor stop_client builds one.
void abort_in_flight(core::App& app) {
  if (auto holder = app.state<ServiceClient>()) {
    if (Client* built = holder->built.load(std::memory_order_acquire)) built->abort_in_flight();
  }
}

void stop_client(core::App& app) {
  if (auto holder = app.state<ServiceClient>()) {
    if (Client* built = holder->built.load(std::memory_order_acquire)) built->stop();
  }
}

namespace {

// The path is joined onto the service origin, and a join failure gives none. A start above 0 adds
// an open-ended range, so start 1000 sends "Range: bytes=1000-"; a start of 0 sends no Range
// header. Reading the stall limit builds the client if it does not exist yet.
std::optional<Request> song_request_for(core::App& app, const std::string& path, std::optional<std::uint64_t> start) {
  auto url = app.origins().service.join(path);
  if (!url) return std::nullopt;
  Request request;
  request.url = std::move(*url);
  request.stall_limit = client(app).song_stall_limit();
  if (start && *start > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(*start) + "-");
  return request;
}

Result<Response> song_answer(Result<Response> answer) {
  if (!answer) return answer;
  // Any status outside 200 to 299 becomes the status_error text, such as "audio 404 Not Found",
  // and the answer itself is dropped.
  if (answer->status() < 200 || answer->status() > 299) return Failure{status_error(answer->status())};
  return answer;
}

Result<Response> song_request(core::App& app, const std::string& path, std::optional<std::uint64_t> start) {
  auto request = song_request_for(app, path, start);
  if (!request) return Failure{"not a service path: " + path};
  return song_answer(client(app).send(std::move(*request)));
}

}  // namespace

Result<Response> start_download(core::App& app, const std::string& path) {
  return song_request(app, path, std::nullopt);
}

Result<Response> start_range_download(core::App& app, const std::string& path, std::uint64_t start) {
  return song_request(app, path, start);
}

void start_range_download_then(core::App& app, const std::string& path, std::uint64_t start,
                               std::function<void(Result<Response>)> answered) {
  auto request = song_request_for(app, path, start);
  // A bad path is reported at once on the caller's thread; otherwise answered runs later from the
  // client's start callback, whose text argument is ignored.
  if (!request) return answered(Failure{"not a service path: " + path});
  client(app).start(std::move(*request), [answered = std::move(answered)](Result<Response> answer, const std::string&) {
    answered(song_answer(std::move(answer)));
  });
}

Result<Bytes> fetch_song(core::App& app, const std::string& path, const std::function<void(float)>& progress,
                         const std::function<bool()>& keep_going) {
  auto answer = start_download(app, path);
  if (!answer) return Failure{answer.error()};
  const std::uint64_t length = answer->content_length().value_or(0);
  Bytes bytes;
  try {
    float sent = 0.0f;
    for (;;) {
      auto chunk = answer->next_chunk();
      if (!chunk) return Failure{chunk.error()};
      // keep_going is checked even after the final empty chunk, so a cancel at the very end still
      // returns kSuperseded.
      if (keep_going && !keep_going()) return Failure{kSuperseded};
      if (!*chunk) break;
      append_growing(bytes, **chunk, length);
      // Progress is reported only with a known length, and only after it rises more than 0.04 past
      // the last report: with 1000000 bytes announced, the first report comes once more than 40000
      // bytes have arrived.
      if (length > 0 && progress) {
        const float p = static_cast<float>(static_cast<double>(bytes.size()) / static_cast<double>(length));
        if (p > sent + 0.04f) {
          progress(p);
          sent = p;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return Failure{deck::song::kOutOfMemory};
  }
  return bytes;
}

}  // namespace lorvane::proxy::http
