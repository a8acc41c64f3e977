// The ALSA sequencer reached directly: whether it opens, and a watch on its
// announcements of ports.

#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "deck/midi/native.h"

namespace lorvane::deck::midi {

namespace {

// The watch looks at its stop flag at least this often (milliseconds).
constexpr int kPollWait = 200;

struct CloseSequencer {
  void operator()(snd_seq_t* seq) const { snd_seq_close(seq); }
};
using Sequencer = std::unique_ptr<snd_seq_t, CloseSequencer>;

lorvane::Result<Sequencer> open_sequencer(int streams) {
  snd_seq_t* seq = nullptr;
  const int err = snd_seq_open(&seq, "default", streams, 0);
  if (err < 0) return Failure{std::string("the ALSA sequencer cannot be opened (") + snd_strerror(err) + ")"};
  return Sequencer(seq);
}

// Ports only: a client that ends announces the end of each of its ports
// first, and clients without ports (every listing makes one) change nothing.
bool announces_change(const snd_seq_event_t& event) {
  switch (event.type) {
    case SND_SEQ_EVENT_PORT_START:
    case SND_SEQ_EVENT_PORT_EXIT:
    case SND_SEQ_EVENT_PORT_CHANGE:
      return true;
    default:
      return false;
  }
}

class AlsaWatch final : public Watch {
 public:
  AlsaWatch(Sequencer seq, Changed changed) : seq_(std::move(seq)), changed_(std::move(changed)) {}

  ~AlsaWatch() override {
    if (thread_.joinable()) {
      stop_.store(true);
      thread_.join();
    }
  }

  lorvane::Status start() {
    snd_seq_set_client_name(seq_.get(), kClientName);
    const int port = snd_seq_create_simple_port(seq_.get(), "lorvane-watch",
                                                SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                                SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) return Failure{std::string("the ALSA sequencer refused a port: ") + snd_strerror(port)};
    if (const int err = snd_seq_connect_from(seq_.get(), port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
        err < 0) {
      return Failure{std::string("the ALSA sequencer's announcements cannot be followed: ") + snd_strerror(err)};
    }
    snd_seq_nonblock(seq_.get(), 1);
    fds_.resize(static_cast<std::size_t>(snd_seq_poll_descriptors_count(seq_.get(), POLLIN)));
    snd_seq_poll_descriptors(seq_.get(), fds_.data(), static_cast<unsigned>(fds_.size()), POLLIN);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return Failure{e.what()};
    }
    return {};
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "lorvane-midi-wt");
    while (!stop_.load()) {
      if (poll(fds_.data(), fds_.size(), kPollWait) <= 0) continue;
      bool change = false;
      for (;;) {
        snd_seq_event_t* event = nullptr;
        const int left = snd_seq_event_input(seq_.get(), &event);
        if (left == -ENOSPC) {
          // Announcements were lost: something may have changed.
          change = true;
          continue;
        }
        if (left < 0 || !event) break;
        change = change || announces_change(*event);
      }
      if (change) tell();
    }
  }

  void tell() noexcept {
    try {
      changed_();
    } catch (...) {
      // Only a note is taken; one that fails is one change less to look at.
    }
  }

  Sequencer seq_;
  Changed changed_;
  std::vector<pollfd> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

lorvane::Status alsa_sequencer_opens() {
  auto seq = open_sequencer(SND_SEQ_OPEN_DUPLEX);
  if (!seq) return Failure{seq.error()};
  return {};
}

lorvane::Result<std::unique_ptr<Watch>> alsa_watch(Changed changed) {
  auto seq = open_sequencer(SND_SEQ_OPEN_INPUT);
  if (!seq) return Failure{seq.error()};
  auto w = std::make_unique<AlsaWatch>(std::move(*seq), std::move(changed));
  if (auto started = w->start(); !started) return Failure{started.error()};
  return std::unique_ptr<Watch>(std::move(w));
}

}  // namespace lorvane::deck::midi
