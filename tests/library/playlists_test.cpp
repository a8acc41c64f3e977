// Playlists: names, entries, positions, the stored JSON and the event.

#include "library/playlists.h"
#include "support.h"

namespace lorvane::library::testing {
namespace {

// The events helper counts only "playlists" events. If creation fails, create records the failure
// and returns -1, so the test goes on and fails later with clearer messages.
class Playlists : public LibraryTest {
 protected:
  int events() const { return test_app.frontend->count("playlists"); }
  std::int64_t create(const std::string& name) {
    auto made = library::answer(playlist_create(app, *library, name));
    EXPECT_TRUE(made.is_ok()) << made.error();
    return made.is_ok() ? made.value().get<std::int64_t>() : -1;
  }
  Json list() { return library::answer(playlists_list(*library)).value(); }
  Json tracks(std::int64_t id) { return library::answer(playlist_tracks(*library, id)).value(); }
  // Reads the raw rows ordered by position, so tests can see the gaps that playlist_add and
  // playlist_remove leave.
  std::vector<std::pair<std::string, std::int64_t>> positions(std::int64_t id) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    auto db = library->lock();
    auto stmt = db->prepare("SELECT track_id, position FROM playlist_tracks WHERE playlist_id = ?1 ORDER BY position");
    stmt->bind(1, id);
    while (*stmt->step()) out.emplace_back(*stmt->text(0), *stmt->integer(1));
    return out;
  }
};

// The event tally works out as follows. Create, rename and delete make 3. Rename and delete of the
// missing id 999 raise it to 5.
TEST_F(Playlists, CreateListRenameDelete) {
  EXPECT_EQ(list(), Json::array());
  const auto id = create("  Road trip  ");
  EXPECT_EQ(events(), 1);
  // Blanks at both ends are trimmed before storing, and "tracks" is the entry count.
  EXPECT_EQ(list().dump(), R"([{"id":)" + std::to_string(id) + R"(,"name":"Road trip","tracks":0}])");
  EXPECT_TRUE(library::answer(playlist_rename(app, *library, id, "\tNight drive ")).value().is_null());
  EXPECT_EQ(list()[0]["name"], "Night drive");
  EXPECT_TRUE(library::answer(playlist_delete(app, *library, id)).value().is_null());
  EXPECT_EQ(list(), Json::array());
  EXPECT_EQ(events(), 3);
  // Ids without a playlist are no error, and still announce.
  EXPECT_TRUE(library::answer(playlist_rename(app, *library, 999, "x")).is_ok());
  EXPECT_TRUE(library::answer(playlist_delete(app, *library, 999)).is_ok());
  EXPECT_EQ(events(), 5);
}

TEST_F(Playlists, NamesAreTrimmedAndCutByCharacters) {
  // The third name mixes ASCII whitespace with a multi-byte character that trimming also treats as
  // blank. None of these may create a playlist.
  for (const char* blank : {"", "   ", "\t\xE3\x80\x80\n"}) {
    EXPECT_EQ(library::answer(playlist_create(app, *library, blank)).error(), "a playlist needs a name");
  }
  const auto id = create("kept");
  // A rejected rename announces nothing, so the count stays at the 1 from "kept".
  EXPECT_EQ(library::answer(playlist_rename(app, *library, id, " ")).error(), "a playlist needs a name");
  EXPECT_EQ(events(), 1);
  EXPECT_EQ(list().size(), 1u);

  std::string persian;
  // 130 letters of two bytes each make 260 bytes. The cut is made by characters, to 120 letters
  // (240 bytes), and never splits a letter.
  for (int i = 0; i < 130; ++i) persian += "\xD8\xB3";  // a two-byte letter
  create(persian);
  // 119 'a' plus a space plus "tail" is 124 characters. Trimming happens before the cut, so
  // cutting to 120 leaves a trailing space that stays.
  std::string blank_at_120 = std::string(119, 'a') + " " + "tail";
  create(blank_at_120);
  std::vector<std::string> names;
  for (const auto& p : list()) names.push_back(p["name"]);
  std::string want_persian;
  for (int i = 0; i < 120; ++i) want_persian += "\xD8\xB3";
  // The listing is ordered by name. The 'a' name comes before "kept", and the non-ASCII name sorts
  // last.
  EXPECT_EQ(names, (std::vector<std::string>{std::string(119, 'a') + " ", "kept", want_persian}));
}

TEST_F(Playlists, ListedByNameIgnoringAsciiCase) {
  // Duplicate names are allowed. Ignoring ASCII case, "Alpha" is a prefix of "alpha2", so it comes
  // first.
  for (const char* name : {"beta", "Alpha", "alpha2", "beta"}) create(name);
  std::vector<std::string> names;
  for (const auto& p : list()) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "beta", "beta"}));
}

TEST_F(Playlists, AddingUsesPositionsAndSkipsUnusableObjects) {
  const auto id = create("mix");
  // playlist_add answers the number of entries it actually added.
  ASSERT_EQ(library::answer(playlist_add(app, *library, id, {Json{{"id", "B"}, {"v", 1}}})).value(), 1);
  // Moving the only entry to position 7 shows that new entries go after the highest position, not
  // after the entry count.
  library->lock()->execute("UPDATE playlist_tracks SET position = 7");
  // Only A and the first C should be added. B is already present; then come an object without an
  // id, a non-object, a numeric id, an empty id, an array, and a second C within the same batch.
  const std::vector<Json> batch = {Json{{"id", "A"}},
                                   Json{{"title", "no id"}},
                                   Json{{"id", "B"}, {"v", 2}},
                                   Json(5),
                                   Json{{"id", 7}},
                                   Json{{"id", ""}},
                                   Json::array({Json{{"id", "X"}}}),
                                   Json{{"id", "C"}},
                                   Json{{"id", "C"}, {"v", 3}}};
  test_app.frontend->clear();
  EXPECT_EQ(library::answer(playlist_add(app, *library, id, batch)).value(), 2);
  // A gets 8, one past the highest position, while C gets 10. Positions are not required to be
  // consecutive.
  EXPECT_EQ(positions(id), (std::vector<std::pair<std::string, std::int64_t>>{{"B", 7}, {"A", 8}, {"C", 10}}));
  // Existing and earlier entries win: B keeps v 1 and C keeps no v, so a duplicate never
  // overwrites data.
  EXPECT_EQ(tracks(id), Json::array({Json{{"id", "B"}, {"v", 1}}, Json{{"id", "A"}}, Json{{"id", "C"}}}));
  EXPECT_EQ(list()[0]["tracks"], 3);
  EXPECT_EQ(events(), 1);

  // An empty batch adds 0 but still announces. A missing playlist answers an error and announces
  // nothing.
  EXPECT_EQ(library::answer(playlist_add(app, *library, id, {})).value(), 0);
  EXPECT_EQ(events(), 2);
  EXPECT_EQ(library::answer(playlist_add(app, *library, 999, {Json{{"id", "A"}}})).error(), "no such playlist");
  EXPECT_EQ(events(), 2);
}

TEST_F(Playlists, TrackObjectsAreStoredCompactWithSortedKeys) {
  const auto id = create("json");
  // The object holds non-ASCII text, escaped quotes, nested unsorted keys, a float and an array
  // whose order matters.
  const Json track = Json::parse(R"({"id":"local:1", "title":"Ünïcode \"q\"", "z":{"b":[{"y":1,"x":2}],"a":null},
                                     "duration":1.5, "artists":["b","a"]})");
  ASSERT_TRUE(library::answer(playlist_add(app, *library, id, {track})).is_ok());
  auto stored = library->lock()->query_text("SELECT data FROM playlist_tracks");
  // It is stored compact, with keys sorted at every level, array order kept, and non-ASCII
  // characters written as they are rather than escaped.
  EXPECT_EQ(**stored, R"({"artists":["b","a"],"duration":1.5,"id":"local:1","title":"Ünïcode \"q\"",)"
                      R"("z":{"a":null,"b":[{"x":2,"y":1}]}})");
  const Json back = tracks(id)[0];
  // Comparing as nlohmann::json checks the content. Comparing the dump with the stored text shows
  // that reading keeps the key order.
  EXPECT_EQ(nlohmann::json(back), nlohmann::json(track));
  EXPECT_EQ(back.dump(), **stored);  // members in key order
}

TEST_F(Playlists, UnreadableEntryIsLeftOutButCounted) {
  const auto id = create("broken");
  library::answer(playlist_add(app, *library, id, {Json{{"id", "a"}}, Json{{"id", "b"}}}));
  library->lock()->execute("UPDATE playlist_tracks SET data = '{not json' WHERE track_id = 'a'");
  // The entry whose data no longer parses is left out of tracks, yet list still counts it in
  // "tracks".
  EXPECT_EQ(tracks(id), Json::array({Json{{"id", "b"}}}));
  EXPECT_EQ(list()[0]["tracks"], 2);
}

TEST_F(Playlists, RemovingKeepsTheOthersWhereTheyAre) {
  const auto id = create("order");
  library::answer(playlist_add(app, *library, id, {Json{{"id", "a"}}, Json{{"id", "b"}}, Json{{"id", "c"}}}));
  test_app.frontend->clear();
  // Removal answers null, and ids that are not in the playlist are ignored.
  EXPECT_TRUE(library::answer(playlist_remove(app, *library, id, {"b", "nothing"})).value().is_null());
  // The survivors keep their positions instead of being renumbered, so c stays at 3.
  EXPECT_EQ(positions(id), (std::vector<std::pair<std::string, std::int64_t>>{{"a", 1}, {"c", 3}}));
  EXPECT_TRUE(library::answer(playlist_remove(app, *library, 999, {"a"})).is_ok());
  // Both removes announced, including the one for the missing playlist 999.
  EXPECT_EQ(events(), 2);
  library::answer(playlist_add(app, *library, id, {Json{{"id", "d"}}}));
  // The next entry goes one past the highest remaining position: 3 + 1 = 4.
  EXPECT_EQ(positions(id).back(), (std::pair<std::string, std::int64_t>{"d", 4}));

  ASSERT_TRUE(library::answer(playlist_delete(app, *library, id)).is_ok());
  // Deleting a playlist also deletes its entries. Asking for the tracks of a missing playlist
  // gives an empty array, not an error.
  EXPECT_EQ(tracks(id), Json::array());
  EXPECT_EQ(*library->lock()->query_integer("SELECT COUNT(*) FROM playlist_tracks"), 0);
}

TEST_F(Playlists, PoisonedLockComesBeforeTheNameCheck) {
  poison(*library);
  // An empty name would be rejected, yet the poisoned-lock error comes first, so the lock is taken
  // before any validation. No operation announces.
  EXPECT_EQ(library::answer(playlist_create(app, *library, "")).error(), kPoisonedLock);
  EXPECT_EQ(library::answer(playlist_rename(app, *library, 1, " ")).error(), kPoisonedLock);
  EXPECT_EQ(library::answer(playlist_add(app, *library, 1, {})).error(), kPoisonedLock);
  EXPECT_EQ(library::answer(playlist_remove(app, *library, 1, {})).error(), kPoisonedLock);
  EXPECT_EQ(library::answer(playlist_delete(app, *library, 1)).error(), kPoisonedLock);
  EXPECT_EQ(library::answer(playlist_tracks(*library, 1)).error(), kPoisonedLock);
  EXPECT_EQ(library::answer(playlists_list(*library)).error(), kPoisonedLock);
  EXPECT_EQ(events(), 0);
}

}  // namespace
}  // namespace lorvane::library::testing
