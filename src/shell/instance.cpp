/*
 * Keeps one running copy per user with an exclusive flock on a lock file and a unix stream socket
 * beside it. acquire() takes the lock without waiting, and listen() binds the socket only while
 * the lock is held, watching it on the GLib main loop. Each accepted connection becomes a heap
 * Peer with its own watch: it gathers "show\n", calls the stored show callback, answers "shown\n",
 * then closes and frees itself. ask_to_show() is the asking side, waiting at most two seconds for
 * that answer. State owns the descriptors and the watch and gives them back when the lock is
 * destroyed.
 */
#include "shell/instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace lorvane::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr const char kAsk[] = "show\n";
constexpr const char kAnswer[] = "shown\n";
constexpr int kAskTimeoutMs = 2000;

bool socket_address(const fs::path& path, sockaddr_un& address) {
  const std::string text = path.string();
  // sun_path needs room for the path and its terminating NUL, so a path that fills it or is longer
  // is refused rather than cut short.
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// One asking launch: its socket, what it sent so far, and the callback.
struct Peer {
  int fd;
  std::string received;
  std::function<void()>* show;
};

gboolean on_peer(gint fd, GIOCondition, gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  char buffer[16];
  // MSG_DONTWAIT keeps this callback from ever blocking the main loop on a slow peer.
  const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  if (n > 0) peer->received.append(buffer, static_cast<std::size_t>(n));
  // Fewer bytes than the five of "show\n" keep the watch waiting, so "sh" then "ow\n" in two reads
  // still counts; a closed peer (0) or a read error falls through to the check with what came.
  if (n > 0 && peer->received.size() < sizeof(kAsk) - 1) return G_SOURCE_CONTINUE;
  // Only exactly "show\n" shows the window; anything else, including longer text or text cut
  // short, just closes.
  if (peer->received == kAsk) {
    (*peer->show)();
    // MSG_NOSIGNAL keeps a peer that already left from raising SIGPIPE; the result is not checked
    // because the connection closes next either way.
    [[maybe_unused]] const ssize_t sent = ::send(fd, kAnswer, sizeof(kAnswer) - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  ::close(fd);
  // The Peer belongs to its watch; returning G_SOURCE_REMOVE ends the watch, so nothing uses the
  // freed Peer again.
  delete peer;
  return G_SOURCE_REMOVE;
}

}  // namespace

struct InstanceLock::State {
  int lock_fd = -1;
  int listen_fd = -1;
  guint watch = 0;
  fs::path socket;
  std::function<void()> show;

  static gboolean on_connection(gint fd, GIOCondition, gpointer data) {
    auto* state = static_cast<State*>(data);
    const int peer = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Each peer gets its own watch, so one that sends slowly does not hold up the listening socket
    // or other peers; a failed accept is ignored and listening goes on.
    if (peer >= 0) g_unix_fd_add(peer, G_IO_IN, &on_peer, new Peer{peer, {}, &state->show});
    return G_SOURCE_CONTINUE;
  }

  // The watch goes first so its callback cannot fire on a closed descriptor; the socket file is
  // removed only when this copy bound it; closing the lock descriptor last releases the lock.
  ~State() {
    if (watch) g_source_remove(watch);
    if (listen_fd >= 0) {
      ::close(listen_fd);
      std::error_code ec;
      fs::remove(socket, ec);
    }
    if (lock_fd >= 0) ::close(lock_fd);  // lets the lock go
  }
};

InstanceLock::InstanceLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

std::optional<InstanceLock> InstanceLock::acquire(const fs::path& folder) {
  auto state = std::make_unique<State>();
  state->socket = folder / kSocketName;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // create_directories() reports no error for a folder that already exists, so an existing folder
  // is also made owner-only.
  if (!ec) ::chmod(folder.c_str(), 0700);
  state->lock_fd = ::open((folder / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, meaning another copy runs; any other
  // failure, or an open() that failed, leaves lock_fd at -1 and a lock that guards nothing.
  if (state->lock_fd >= 0 && ::flock(state->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    ::close(state->lock_fd);
    state->lock_fd = -1;
  }
  return InstanceLock(std::move(state));
}

void InstanceLock::listen(std::function<void()> show) {
  State& s = *state_;
  // A second call returns here without replacing the stored callback.
  if (s.lock_fd < 0 || s.listen_fd >= 0) return;  // the socket is only ours while we hold the lock
  s.show = std::move(show);
  sockaddr_un address;
  if (!socket_address(s.socket, address)) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::unlink(address.sun_path);  // left by a copy that crashed
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return;
  }
  s.listen_fd = fd;
  // &s stays valid across moves of InstanceLock, since State lives on the heap behind unique_ptr.
  s.watch = g_unix_fd_add(fd, G_IO_IN, &State::on_connection, &s);
}

bool ask_to_show(const fs::path& folder) {
  sockaddr_un address;
  if (!socket_address(folder / kSocketName, address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool shown = false;
  // The ask must go out whole, all five bytes in one send, or the launch counts as not shown.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::send(fd, kAsk, sizeof(kAsk) - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(kAsk) - 1)) {
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAskTimeoutMs);
    // Reads until the six bytes of "shown\n" have come; each poll waits only for the time left
    // before the shared deadline.
    while (answer.size() < sizeof(kAnswer) - 1) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      // A poll timeout or error ends the wait, as does a peer that closes (n == 0) just below.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[16];
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    // The answer must match exactly; extra bytes make it false.
    shown = answer == kAnswer;
  }
  ::close(fd);
  return shown;
}

}  // namespace lorvane::shell
