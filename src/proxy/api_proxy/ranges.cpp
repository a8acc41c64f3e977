/*
 * Serves byte ranges of songs to the page's player and of local audio files.
 * from_media_cache_then() accepts only a GET under "/api/mp3/" with a "bytes=start-[end]" range.
 * It turns the song cache's outcome into a 206 with content-range, a plain error, or a direct
 * range request to the service when the cache says the range is ahead of its download.
 * from_media_cache() blocks on the same path through a promise. Content types are sniffed from a
 * song's first 12 bytes and remembered per path in a Seen object, so later ranges that do not
 * start at 0 keep the type. serve_file() reads a local file with pread and sniffs its type
 * separately.
 */
#include "proxy/api_proxy/ranges.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <new>

#include "proxy/http/client.h"

namespace lorvane::proxy::api_proxy {

namespace {

constexpr std::string_view kSongPaths = "/api/mp3/";

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Response plain(std::uint16_t status, std::string_view body) { return Response{status, {}, bytes_of(body)}; }

bool visible_or_tab(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Unlike the header check in local_analysis.cpp, the lower bound here also rejects the space,
    // so "bytes= 0-99" fails.
    if (c != '\t' && (u < 0x21 || u > 0x7e)) return false;
  }
  return true;
}

std::optional<std::string> request_header(const Request& request, std::string_view name) {
  return http::find_header(request.headers, name);
}

struct CacheRange {
  std::uint64_t start;
  std::optional<std::uint64_t> end;
};

// "bytes=<start>-[<end>]" for the cache; none for anything it cannot serve
// (suffix ranges, a start that is no number).
std::optional<CacheRange> cache_range(const std::string& value) {
  // "bytes=0-99" gives start 0 and end 99, "bytes=100-" gives start 100 and no end, and
  // "bytes=-500" fails because its start is no number.
  if (value.empty() || value.size() < 6 || !visible_or_tab(value) || !value.starts_with("bytes=")) return std::nullopt;
  const std::string_view rest = std::string_view(value).substr(6);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = http::parse_u64(rest.substr(0, dash));
  if (!start) return std::nullopt;
  return CacheRange{*start, http::parse_u64(rest.substr(dash + 1))};
}

// The content types an application has seen, by song path.
struct Seen {
  std::mutex mutex;
  std::map<std::string, const char*> types;
};

void set_header(Response& answer, std::string name, std::string value) {
  answer.headers.emplace_back(std::move(name), std::move(value));
}

// The player's range straight from the service; none when it cannot be had.
void direct_range(const core::AppHandle& app, const std::string& path, std::uint64_t start, std::uint64_t end,
                  std::function<void(std::optional<Response>)> done) {
  // Every failure (a path that does not join, a client that throws on start, no answer, an
  // unreadable body) ends in done(std::nullopt).
  auto url = app->origins().service.join(path);
  if (!url) return done(std::nullopt);
  http::Request request;
  request.url = std::move(*url);
  // The end is inclusive, as HTTP ranges are, so start 1000 and end 1999 ask for 1000 bytes.
  request.headers.emplace_back("range", "bytes=" + std::to_string(start) + "-" + std::to_string(end));
  try {
    http::Client& client = http::client(*app);
    request.stall_limit = client.song_stall_limit();
    // The callbacks capture app, path and done by value, so they stay usable after this function
    // has returned.
    client.start(std::move(request), [app, path, done](Result<http::Response> answer, const std::string&) {
      if (!answer) return done(std::nullopt);
      http::read_all_then(std::move(*answer), [app, path, done](http::Response& head, Result<Bytes> body) {
        if (!body) return done(std::nullopt);
        Response out{head.status(), {}, std::move(*body)};
        // No head bytes are passed, so the type is only looked up from what the path remembers,
        // never sniffed here.
        set_header(out, "content-type", answer_type(*app, path, std::nullopt));
        set_header(out, "accept-ranges", "bytes");
        if (auto range = head.header("content-range")) set_header(out, "content-range", *range);
        done(std::move(out));
      });
    });
  } catch (const std::runtime_error&) {
    done(std::nullopt);
  }
}

}  // namespace

std::string path_with_query(std::string_view uri) {
  const auto scheme = uri.find("://");
  std::string_view rest = scheme == std::string_view::npos ? uri : uri.substr(scheme + 3);
  const auto slash = rest.find_first_of("/?");
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (const auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (path.empty()) return "/";
  if (path.front() == '?') return "/" + std::string(path);
  return std::string(path);
}

const char* audio_type(std::span<const std::uint8_t> head) {
  auto at = [&](std::size_t offset, std::string_view magic) {
    return head.size() >= offset + magic.size() && std::memcmp(head.data() + offset, magic.data(), magic.size()) == 0;
  };
  // The signatures are tried in this order; a head too short for all of them falls through to
  // "audio/mpeg".
  if (at(4, "ftyp")) return "audio/mp4";
  if (at(0, "OggS")) return "audio/ogg";
  if (at(0, "RIFF")) return "audio/wav";
  if (at(0, "fLaC")) return "audio/flac";
  return "audio/mpeg";
}

const char* answer_type(core::App& app, const std::string& path, std::optional<std::span<const std::uint8_t>> head) {
  Seen& seen = *app.obtain<Seen>();
  std::lock_guard lock(seen.mutex);
  // A new sniff overwrites the type remembered earlier for the same path.
  if (head && head->size() >= 12) seen.types[path] = audio_type(*head);
  auto it = seen.types.find(path);
  return it == seen.types.end() ? "audio/mpeg" : it->second;
}

bool from_media_cache_then(const core::AppHandle& app, const Request& request, media_cache::Waits waits,
                           std::function<void(std::optional<Response>)> done) {
  // Each false below leaves the request to the caller, which forwards it instead.
  if (request.method != "GET") return false;
  const std::string path = path_with_query(request.uri);
  if (path.size() < kSongPaths.size() || !path.starts_with(kSongPaths)) return false;
  auto value = request_header(request, "range");
  if (!value) return false;
  auto range = cache_range(*value);
  if (!range) return false;

  auto song = media_cache::song(*app, path);
  const std::uint64_t start = range->start;
  media_cache::read_then(*app, song, range->start, range->end, waits,
                         [app, path, start, done = std::move(done)](media_cache::Outcome outcome) {
    switch (outcome.kind) {
      case media_cache::Outcome::Kind::Failed: {
        // A status outside 100 to 999, such as 0, becomes 502.
        const std::uint16_t status = outcome.status >= 100 && outcome.status <= 999 ? outcome.status : 502;
        return done(plain(status, "audio unavailable"));
      }
      case media_cache::Outcome::Kind::Ahead:
        // On failure the direct request hands std::nullopt to done.
        return direct_range(app, path, start, outcome.range_end, done);
      case media_cache::Outcome::Kind::Bytes:
        break;
    }
    const std::uint64_t count = outcome.bytes.size();
    // Start 1000 with 500 bytes gives "bytes 1000-1499/total"; an empty read at start 0 gives last
    // 0.
    const std::uint64_t last = start + count == 0 ? 0 : start + count - 1;
    Response out{206, {}, {}};
    std::optional<std::span<const std::uint8_t>> head;
    // Only a range starting at 0 holds the song's own first bytes, so only then is the type
    // sniffed; other ranges use the remembered type.
    if (start == 0) head = std::span<const std::uint8_t>(outcome.bytes);
    set_header(out, "content-type", answer_type(*app, path, head));
    set_header(out, "accept-ranges", "bytes");
    set_header(out, "content-length", std::to_string(count));
    set_header(out, "content-range",
               "bytes " + std::to_string(start) + "-" + std::to_string(last) + "/" + std::to_string(outcome.total));
    out.body = std::move(outcome.bytes);
    done(std::move(out));
  });
  return true;
}

std::optional<Response> from_media_cache(const core::AppHandle& app, const Request& request, media_cache::Waits waits) {
  // The promise is captured by reference, which holds because get() below waits until done has
  // run, whether on this thread or on the client's.
  std::promise<std::optional<Response>> answered;
  auto answer = answered.get_future();
  if (!from_media_cache_then(app, request, waits,
                             [&answered](std::optional<Response> out) { answered.set_value(std::move(out)); })) {
    return std::nullopt;
  }
  return answer.get();
}

Response serve_file(const std::filesystem::path& file, const std::optional<std::string>& range) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return plain(404, "gone");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < 0) return plain(404, "gone");
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);

  // An empty file: the whole of it, which is nothing.
  bool ranged = false;
  std::uint64_t start = 0, end = size == 0 ? 0 : size - 1;
  if (size > 0 && range && range->size() >= 6 && range->starts_with("bytes=")) {
    const std::string_view rest = std::string_view(*range).substr(6);
    const auto dash = rest.find('-');
    if (dash != std::string_view::npos) {
      auto first = http::parse_u64(rest.substr(0, dash));
      if (first) {
        // For a 1000-byte file, "bytes=900-2000" is clamped to 900-999. "bytes=1500-" yields a
        // first byte past the last, so the range is ignored and the whole file comes back with
        // 200.
        std::uint64_t last = http::parse_u64(rest.substr(dash + 1)).value_or(size - 1);
        last = std::min(last, size - 1);
        if (*first <= last) {
          ranged = true;
          start = *first;
          end = last;
        }
      }
    }
  }

  Bytes body;
  if (size > 0) {
    const std::uint64_t count = end - start + 1;
    try {
      // A range too large to allocate becomes a 500 rather than an escaping exception.
      body.resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
      return plain(500, "read failed");
    } catch (const std::length_error&) {
      return plain(500, "read failed");
    }
    std::uint64_t got = 0;
    while (got < count) {
      const ssize_t n = ::pread(fd, body.data() + got, static_cast<std::size_t>(count - got),
                                static_cast<off_t>(start + got));
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 bytes (the file shrank after fstat) or an error other than EINTR ends the
      // answer with 500.
      if (n <= 0) return plain(500, "read failed");
      got += static_cast<std::uint64_t>(n);
    }
  }

  std::uint8_t first_bytes[12];
  std::size_t have = 0;
  // The first 12 bytes are read from offset 0 whatever the range, so a ranged answer gets the
  // file's real type. That type is not stored in Seen.
  while (have < sizeof first_bytes) {
    const ssize_t n = ::pread(fd, first_bytes + have, sizeof first_bytes - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  // A file shorter than 12 bytes is labelled "audio/mpeg".
  const char* type = have == sizeof first_bytes ? audio_type(first_bytes) : "audio/mpeg";

  // 206 only when a usable range was applied; a missing or unusable range gives 200 with the whole
  // file.
  Response out{static_cast<std::uint16_t>(ranged ? 206 : 200), {}, {}};
  set_header(out, "content-type", type);
  set_header(out, "accept-ranges", "bytes");
  set_header(out, "content-length", std::to_string(body.size()));
  if (ranged) {
    set_header(out, "content-range",
               "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size));
  }
  out.body = std::move(body);
  return out;
}

}  // namespace lorvane::proxy::api_proxy
