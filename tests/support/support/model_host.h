/*
 * Runs a throwaway HTTP/1.1 server on a loopback port the kernel picks. An acceptor thread polls
 * every 20 ms and starts a thread per accepted connection. That thread reads one request head,
 * records it, asks the handler for a HostReply, writes it and closes, since every reply announces
 * Connection: close. The destructor sets stop_, which every polling loop checks, then joins the
 * acceptor and each connection thread. The index passed to the handler is the request's position
 * in requests().
 */
#pragma once

// A model host on 127.0.0.1 for the download tests: a listening socket and one
// thread per connection, answering each GET from a handler that decides the
// status, the body, the announced length, and whether the answer ends early
// (closing the connection) or stalls.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lorvane::test {

struct HostRequest {
  std::string path;
  std::optional<std::string> range;  // the value of a "Range" header
};

struct HostReply {
  int status = 200;
  std::string body;
  std::optional<std::size_t> length;  // announced Content-Length; default the body's size
  bool no_length = false;             // announce none: the body ends when the connection closes
  std::size_t send = std::string::npos;  // send only this many body bytes ...
  bool stall = false;                    // ... then hang (true) or close (false)
  std::vector<std::string> headers;      // extra header lines
  std::chrono::milliseconds delay{0};    // wait before answering
};

inline HostReply reply(int status, std::string body) {
  HostReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Serves `file` honouring "Range: bytes=N-": 206 from N, 416 past the end.
inline HostReply serve_ranges(const std::string& file, const HostRequest& r) {
  HostReply reply;
  if (r.range && r.range->starts_with("bytes=")) {
    // Only the form bytes=N- is honoured: stoull reads N and stops at the dash. Example: for a
    // 10-byte file, bytes=4- gives 206 with 6 bytes and Content-Range bytes 4-9/10; bytes=10-
    // gives 416.
    const std::size_t from = std::stoull(r.range->substr(6));
    if (from >= file.size()) {
      reply.status = 416;
      reply.headers.push_back("Content-Range: bytes */" + std::to_string(file.size()));
      return reply;
    }
    reply.status = 206;
    reply.body = file.substr(from);
    reply.headers.push_back("Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(file.size() - 1) +
                            "/" + std::to_string(file.size()));
    return reply;
  }
  // No Range header, or a unit other than bytes: the whole file with status 200.
  reply.body = file;
  return reply;
}

class ModelHost {
 public:
  using Handler = std::function<HostReply(const HostRequest&, int index)>;

  explicit ModelHost(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the kernel picks a free one; getsockname reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once listener_ and port_ are set.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ModelHost() {
    stop_ = true;
    // The acceptor is joined before taking mutex_, so no connection thread is added while they are
    // joined; those joins also wait out handler delays.
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }
  ModelHost(const ModelHost&) = delete;
  ModelHost& operator=(const ModelHost&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& file) const { return origin() + "/desktop/models/" + file; }
  std::vector<HostRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 20 ms timeout bounds how long stop_ goes unseen.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, fd] { answer(fd); });
    }
  }

  // Reads one request's head; none when the client went away first.
  std::optional<std::string> read_head(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (stop_) return std::nullopt;
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // 0 means the client closed before finishing the head.
      if (n <= 0) return std::nullopt;
      head.append(buf, static_cast<std::size_t>(n));
    }
    return head;
  }

  void send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      // On error the rest is dropped silently; MSG_NOSIGNAL keeps a closed peer from raising
      // SIGPIPE.
      if (n <= 0) return;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  void answer(int fd) {
    auto head = read_head(fd);
    if (head) {
      HostRequest request;
      const auto sp1 = head->find(' '), sp2 = head->find(' ', sp1 + 1);
      // The path is the text between the first two spaces: "GET /desktop/models/a.bin HTTP/1.1"
      // gives /desktop/models/a.bin.
      request.path = head->substr(sp1 + 1, sp2 - sp1 - 1);
      // Walks each CRLF-ended line after the request line; only "Range: " or "range: " match, and
      // a later one overwrites an earlier one.
      for (std::size_t at = head->find("\r\n"); at != std::string::npos && at + 2 < head->size();) {
        const auto end = head->find("\r\n", at + 2);
        const std::string line = head->substr(at + 2, end - at - 2);
        if (line.size() > 7 && (line.starts_with("Range: ") || line.starts_with("range: "))) {
          request.range = line.substr(7);
        }
        at = end;
      }
      int index;
      {
        std::lock_guard lock(mutex_);
        index = static_cast<int>(requests_.size());
        requests_.push_back(request);
      }
      HostReply reply = handler_(request, index);
      std::this_thread::sleep_for(reply.delay);
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\nConnection: close\r\n";
      if (!reply.no_length) {
        // May differ from the bytes actually sent, to announce a length the body does not keep.
        out += "Content-Length: " + std::to_string(reply.length.value_or(reply.body.size())) + "\r\n";
      }
      for (const auto& h : reply.headers) out += h + "\r\n";
      out += "\r\n";
      send_all(fd, out.data(), out.size());
      // send defaults to npos, so the whole body goes out unless the reply asks for fewer.
      const std::size_t n = std::min(reply.send, reply.body.size());
      send_all(fd, reply.body.data(), n);
      if (reply.stall) {
        while (!stop_) {
          char c;
          pollfd p{fd, POLLIN, 0};
          // Holds the connection open until the client closes it or the host stops.
          if (::poll(&p, 1, 20) > 0 && ::recv(fd, &c, 1, 0) <= 0) break;  // the client gave up
        }
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<HostRequest> requests_;
};

}  // namespace lorvane::test
