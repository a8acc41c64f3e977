#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "library/sqlite.h"
#include "core/app.h"
#include "core/json.h"
#include "core/mutex.h"

namespace lorvane::library {

// The file name of the library database in the application data directory.
inline constexpr const char* kDatabaseFile = "library.sqlite";

// The schema version this build writes and expects.
inline constexpr std::int64_t kSchemaVersion = 2;

// The library database: the one connection to library.sqlite for the whole
// run, under the library lock. Managed state; never copied. Every library
// operation takes the lock, looks at poisoned() and then uses the connection.
class Library {
 public:
  // Creates the application data directory when missing, opens (or creates)
  // library.sqlite there, applies the schema and, below schema version 2,
  // reads the stored tracks' tags again. Answers the failure's error text.
  // Called once, by the setup step, on the main thread.
  static Result<std::shared_ptr<Library>> open(const core::AppHandle& app);

  explicit Library(sql::Connection connection) : db_(std::move(connection)) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Takes the library lock. A holder that leaves by an exception poisons it
  // for good. Any thread.
  Mutex<sql::Connection>::Guard lock() { return db_.lock(); }

 private:
  Mutex<sql::Connection> db_;
};

// The order index of the track listing: artist, then title (both with A to Z
// folded), then album and folder, so that a listing walks the tracks in the
// order it answers them and stops after the first 5000 that match, passing
// over rows that do not match without reading the table. Made at opening when
// missing; a scan that adds more rows than the table held drops it and makes
// it again at its end, which costs far less than keeping it in order row by
// row. A listing answers without it meanwhile.
inline constexpr const char* kOrderIndex =
    "CREATE INDEX IF NOT EXISTS local_tracks_order ON local_tracks(artist COLLATE NOCASE, title COLLATE NOCASE, "
    "album, folder_id)";

// Brings the trigram search index up to date with the rows noted as changed
// since it was last brought up to date, in one transaction. A failure leaves
// the notes, so searches still see those rows. Holds no lock itself: the
// caller holds the library lock.
Status fold_search_index(sql::Connection& db);

// The whole Unix seconds of now; 0 when the clock reads before 1970.
std::int64_t unix_now();

// Sends "library-known" (payload null) to the interface; a failure to send is
// ignored.
void announce_known(const core::App& app);

// Parses a saved JSON text (trailing text is an error) with the members of
// every object in ascending order of their names. None when it does not parse.
std::optional<Json> parse_saved(std::string_view text);

// The compact text of a JSON value as the library stores it; invalid UTF-8 in
// its strings is replaced, never refused.
std::string compact(const Json& value);

}  // namespace lorvane::library
