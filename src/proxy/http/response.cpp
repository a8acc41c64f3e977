// The reader's side of an answer: its head, and its body as it arrives from
// the client's thread.

#include <new>
#include <utility>

#include "proxy/http/transfer.h"

namespace lorvane::proxy::http {

Response::Response(std::uint16_t status, Headers headers, std::string url, std::shared_ptr<Transfer> transfer)
    : status_(status), headers_(std::move(headers)), url_(std::move(url)), transfer_(std::move(transfer)) {}

// Moving a shared_ptr leaves o.transfer_ null, so the moved-from object's destructor abandons
// nothing.
Response::Response(Response&& o) noexcept
    : status_(o.status_), headers_(std::move(o.headers_)), url_(std::move(o.url_)), transfer_(std::move(o.transfer_)) {}

Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    // The transfer being replaced is abandoned first, not left running with no reader.
    abandon();
    status_ = o.status_;
    headers_ = std::move(o.headers_);
    url_ = std::move(o.url_);
    transfer_ = std::move(o.transfer_);
  }
  return *this;
}

Response::~Response() { abandon(); }

// After the first call transfer_ is null, so calling again, or destroying the object afterwards,
// does nothing more.
void Response::abandon() {
  if (transfer_) transfer_->abandon();
  transfer_.reset();
}

std::optional<std::uint64_t> Response::content_length() const {
  auto value = header("content-length");
  if (!value) return std::nullopt;
  return parse_content_length(*value);
}

// Blocks until bytes are queued or the transfer has finished, then hands over the whole queue in
// one swap. Queued bytes always come before an error, which is only reported once the queue is
// empty. Without a transfer it answers the end at once.
Result<std::optional<Bytes>> Response::next_chunk() {
  if (!transfer_) return std::optional<Bytes>{};
  Transfer& t = *transfer_;
  std::unique_lock lock(t.mutex);
  t.changed.wait(lock, [&] { return !t.queued.empty() || t.finished; });
  if (!t.queued.empty()) {
    Bytes out;
    out.swap(t.queued);
    // The lock is released before took(), so waking the client's side never happens while this
    // mutex is held.
    lock.unlock();
    t.took();
    return std::optional<Bytes>(std::move(out));
  }
  if (t.error) return Failure{*t.error};
  return std::optional<Bytes>{};
}

// The non-blocking counterpart of next_chunk: the result may carry no bytes and not be ended,
// meaning more is still to come. ended is set only when the queue is empty and the transfer has
// finished.
Piece Response::take() {
  Piece out;
  if (!transfer_) {
    out.ended = true;
    return out;
  }
  Transfer& t = *transfer_;
  {
    std::lock_guard lock(t.mutex);
    out.bytes.swap(t.queued);
    if (out.bytes.empty() && t.finished) {
      out.ended = true;
      out.error = t.error;
    }
  }
  if (!out.bytes.empty()) t.took();
  return out;
}

void Response::watch(std::function<void()> more) {
  if (transfer_) transfer_->notify = std::move(more);
}

Result<Bytes> Response::read_all() {
  Bytes all;
  try {
    // A missing length gives 0, which append_growing treats as no hint.
    const std::uint64_t announced = content_length().value_or(0);
    for (;;) {
      auto chunk = next_chunk();
      if (!chunk) return Failure{chunk.error()};
      if (!*chunk) return all;
      if (all.empty()) {
        // A first chunk larger than the empty buffer's capacity is moved in whole instead of
        // copied.
        if (all.capacity() < (*chunk)->size()) {
          all = std::move(**chunk);
          continue;
        }
      }
      append_growing(all, **chunk, announced);
    }
  } catch (const std::bad_alloc&) {
    return Failure{"not enough memory for the answer"};
  }
}

// The Reading object owns the answer and the callback. It stays alive through the shared pointer
// captured by the watcher and drains every available piece each time more() runs.
void read_all_then(Response answer, std::function<void(Response&, Result<Bytes>)> done) {
  struct Reading {
    std::optional<Response> answer;
    Bytes all;
    std::uint64_t announced = 0;
    std::function<void(Response&, Result<Bytes>)> done;

    void more() {
      if (!answer) return;
      for (;;) {
        auto piece = answer->take();
        if (!piece.bytes.empty()) {
          try {
            if (all.empty() && all.capacity() < piece.bytes.size()) {
              all = std::move(piece.bytes);
            } else {
              append_growing(all, piece.bytes, announced);
            }
          } catch (const std::bad_alloc&) {
            return finish(Failure{"not enough memory for the answer"});
          }
          continue;
        }
        // Nothing queued and not ended yet: return and wait for the next call of the watcher.
        if (!piece.ended) return;
        if (piece.error) return finish(Failure{*piece.error});
        return finish(std::move(all));
      }
    }
    void finish(Result<Bytes> body) {
      // The answer goes last: its transfer holds this reading.
      auto last = std::move(answer);
      // Resetting makes any later more() return at once, and emptying done makes sure the callback
      // runs at most once.
      answer.reset();
      auto call = std::move(done);
      done = nullptr;
      if (call) call(*last, std::move(body));
    }
  };
  auto reading = std::make_shared<Reading>();
  reading->announced = answer.content_length().value_or(0);
  reading->done = std::move(done);
  reading->answer.emplace(std::move(answer));
  // The watcher is in place before the first drain, so bytes that arrive in between are still
  // seen.
  reading->answer->watch([reading] { reading->more(); });
  reading->more();
}

}  // namespace lorvane::proxy::http
