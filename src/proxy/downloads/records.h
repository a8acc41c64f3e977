#pragma once

// The records of the download list: an entry as the page, queue.json and the
// event "downloads" see it, and the argument record of downloads_add.
//
// Threads: plain values and functions of them; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/json.h"

namespace lorvane::proxy::downloads {

// Where an entry stands.
enum class ItemStatus { Pending = 0, Downloading = 1, Paused = 2, Failed = 3, Completed = 4 };

// "pending", "downloading", "paused", "failed", "completed".
const char* status_text(ItemStatus status);

// One entry of the list; also the element of queue.json and of the event
// "downloads" (keys in field order).
struct Item {
  std::string id;
  std::string title;
  std::string artist;
  std::string source;  // a service path, always beginning "/api/"
  Json track;          // the page's own record, handed back unchanged
  ItemStatus status = ItemStatus::Pending;
  float progress = 0.0f;
  std::optional<std::string> error;
  bool has_art = false;

  bool operator==(const Item&) const = default;
};

Json to_json(const Item& item);
// The whole list as one JSON array, in list order.
Json to_json(const std::vector<Item>& items);
// The list as queue.json holds it, which is also the payload of the event
// "downloads" and the answer of downloads_list: compact JSON, byte for byte
// the text of to_json(items) with anything not UTF-8 replaced, written
// straight from the entries.
std::string queue_text(const std::vector<Item>& items);

// Reads a queue file: the whole list, or none when the text is not a valid
// array of entries (any entry unreadable makes the whole file unreadable).
// An entry is an object (keys id, title, artist, source, track, status,
// progress required; error and has_art optional; other keys ignored; a key
// twice refused) or an array of the nine values in field order, has_art
// optional. A status is its text or an object {"<text>": null}.
std::optional<std::vector<Item>> read_queue(std::string_view text);

// The argument record of downloads_add: an object with the five keys, or an
// array of the five values in this order.
struct NewItem {
  std::string id;
  std::string title;
  std::string artist;
  std::string source;
  Json track;
};

// Reads one NewItem; none for anything else.
std::optional<NewItem> read_new_item(const Json& value);

}  // namespace lorvane::proxy::downloads

namespace lorvane::core {

// A record of downloads_add: an object with id, title, artist, source (texts)
// and track (any value), or an array of these five values.
template <>
struct ArgReader<proxy::downloads::NewItem> {
  static proxy::downloads::NewItem read(const Json& v) {
    auto item = proxy::downloads::read_new_item(v);
    if (!item) throw TypeMismatch{"a record with id, title, artist, source and track"};
    return std::move(*item);
  }
};

}  // namespace lorvane::core
