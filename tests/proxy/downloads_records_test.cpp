// The records of the download list: queue.json written and read, the names
// of the downloads folder's files, content sniffing and export names.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "proxy/downloads/files.h"
#include "proxy/downloads/records.h"

namespace lorvane::proxy::downloads {
namespace {

// The sample covers an escaped quote, non-ASCII text, a query string, an error and cover art. Its
// track lists "b" before "a" to show that key order is kept.
Item sample() {
  Item i;
  i.id = "42";
  i.title = "Song \"one\"";
  i.artist = "Ärtist";
  i.source = "/api/mp3/42?q=1";
  i.track = Json{{"b", 1}, {"a", Json::array({1, "x", nullptr})}};
  i.status = ItemStatus::Failed;
  i.progress = 0.1f;
  i.error = "audio 404 Not Found";
  i.has_art = true;
  return i;
}

// Fields are written in the order id, title, artist, source, track, status, progress, error,
// has_art, with no spaces. The float 0.1f is written as 0.1, and an empty list is "[]".
TEST(DownloadRecords, WrittenCompactInFieldOrderAndReadBackTheSame) {
  EXPECT_EQ(queue_text({}), "[]");
  const Item i = sample();
  const std::string text = queue_text({i});
  EXPECT_EQ(text,
            R"([{"id":"42","title":"Song \"one\"","artist":"Ärtist","source":"/api/mp3/42?q=1",)"
            R"("track":{"b":1,"a":[1,"x",null]},"status":"failed","progress":0.1,)"
            R"("error":"audio 404 Not Found","has_art":true}])");
  auto back = read_queue(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], i);

  // Every status round-trips with no error. Pairing j with i also checks that a two-element list
  // reads back.
  for (ItemStatus s :
       {ItemStatus::Pending, ItemStatus::Downloading, ItemStatus::Paused, ItemStatus::Failed, ItemStatus::Completed}) {
    Item j = sample();
    j.status = s;
    j.error.reset();
    auto again = read_queue(queue_text({j, i}));
    ASSERT_TRUE(again) << status_text(s);
    EXPECT_EQ((*again)[0], j);
  }
}

// The list's text is written straight from the entries: byte for byte what
// the JSON library writes of the list as a value, for awkward texts (escapes,
// control characters, a NUL, text beyond ASCII, byte sequences that are not
// UTF-8 in every field, each cut short at the end), every status, odd
// progress values and tracks of every kind.
TEST(DownloadRecords, TheListsTextIsWhatTheLibraryWritesOfItsValue) {
  // The texts cover escapes, control characters, an embedded NUL (the length 12 keeps it),
  // non-ASCII text, U+2028 and U+2029, and several byte sequences that are not valid UTF-8.
  const std::vector<std::string> texts = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t",
      std::string("nul \0 inside", 12),
      "\x01\x1f\x7f",
      "Ärtist – «Ünïcödé» 日本語 🎧",
      "\xe2\x80\xa8 line separators \xe2\x80\xa9",
      "bad \xff byte",
      "lone continuation \x80",
      "overlong \xc0\xaf",
      "surrogate \xed\xa0\x80",
      "beyond \xf4\x90\x80\x80",
      "cut short \xe6\x97",
      "\xf0\x9f\x8e",
      "mixed \xc3\xa4\xff\xc3\xa4 \"\\\x02",
  };
  // The tracks cover every JSON kind, including the largest uint64 and 1e300.
  const std::vector<Json> tracks = {
      nullptr,
      true,
      0,
      -7,
      Json(std::uint64_t{18446744073709551615u}),
      1e300,
      0.1,
      "text",
      Json::array(),
      Json::object(),
      Json{{"z", 1}, {"a", Json::array({1.5, "x", nullptr, Json::object({{"k", "v"}})})}},
  };
  // The progress values include -0.0, 3e38 (near the float limit), infinity and NaN.
  const std::vector<float> progress = {0.0f, 0.1f, 0.333333f, 1.0f, 1e-7f, -0.0f, 3e38f,
                                       std::numeric_limits<float>::infinity(),
                                       std::numeric_limits<float>::quiet_NaN()};
  std::vector<Item> items;
  // 16 texts × 3 gives 48 items. Offsets rotate the texts through the fields, so every text lands
  // in every field. For n = 3, the track becomes {"title": texts[3], texts[8]: 1}, putting a text
  // in a key.
  for (std::size_t n = 0; n < texts.size() * 3; ++n) {
    Item i;
    i.id = texts[n % texts.size()];
    i.title = texts[(n + 1) % texts.size()];
    i.artist = texts[(n + 2) % texts.size()];
    i.source = "/api/" + texts[(n + 3) % texts.size()];
    i.track = tracks[n % tracks.size()];
    i.track = n % 4 == 3 ? Json{{"title", texts[n % texts.size()]}, {texts[(n + 5) % texts.size()], 1}} : i.track;
    // n % 5 walks through the five status values in turn.
    i.status = static_cast<ItemStatus>(n % 5);
    i.progress = progress[n % progress.size()];
    if (n % 3 == 1) i.error = texts[(n + 4) % texts.size()];
    i.has_art = n % 2 == 1;
    items.push_back(std::move(i));
  }
  // Every prefix from 0 to 48 items is compared. The reference uses compact output, no ASCII
  // escaping and replacement of invalid UTF-8.
  for (std::size_t n = 0; n <= items.size(); ++n) {
    const std::vector<Item> list(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n));
    ASSERT_EQ(queue_text(list), to_json(list).dump(-1, ' ', false, Json::error_handler_t::replace)) << n;
  }
}

TEST(DownloadRecords, ReadingRules) {
  // base holds every required field except status and progress, which each case adds.
  const std::string base = R"("id":"1","title":"t","artist":"a","source":"/api/x","track":null,)";
  struct Case {
    std::string text;
    bool readable;
    ItemStatus status = ItemStatus::Pending;
  };
  // Status is a lowercase name or a one-key object with a null value. Unknown fields are ignored,
  // but a repeated known field like "id" is refused. error must be a string and has_art a boolean.
  // track is required but may be null. The array form takes 8 or 9 elements, and trailing text is
  // refused.
  const Case cases[] = {
      {"[]", true},
      {"[{" + base + R"("status":"pending","progress":0}])", true, ItemStatus::Pending},
      {"[{" + base + R"("status":{"paused":null},"progress":0.5}])", true, ItemStatus::Paused},
      {"[{" + base + R"("status":{"paused":1},"progress":0.5}])", false},
      {"[{" + base + R"("status":{"paused":null,"failed":null},"progress":0.5}])", false},
      {"[{" + base + R"("status":"stopped","progress":0}])", false},
      {"[{" + base + R"("status":"Pending","progress":0}])", false},
      {"[{" + base + R"("status":"pending","progress":"0"}])", false},
      {"[{" + base + R"("status":"pending"}])", false},
      {"[{" + base + R"("status":"pending","progress":0,"extra":[1,{"id":2}]}])", true},
      {"[{" + base + R"("status":"pending","progress":0,"id":"2"}])", false},
      {"[{" + base + R"("status":"pending","progress":0,"error":5}])", false},
      {"[{" + base + R"("status":"pending","progress":0,"has_art":null}])", false},
      {R"([{"id":"1","title":"t","artist":"a","source":"/api/x","status":"pending","progress":0}])", false},
      {R"([{"id":"1","title":"t","artist":"a","source":"/api/x","track":{"k":1,"k":2},"status":"completed","progress":1}])",
       true, ItemStatus::Completed},
      {R"([["1","t","a","/api/x",null,"completed",1,null]])", true, ItemStatus::Completed},
      {R"([["1","t","a","/api/x",null,"completed",1,null,true]])", true, ItemStatus::Completed},
      {R"([["1","t","a","/api/x",null,"completed",1]])", false},
      {R"([["1","t","a","/api/x",null,"completed",1,null,true,5]])", false},
      {R"({"id":"1"})", false},
      {"[", false},
      {"", false},
      {"[{" + base + R"("status":"pending","progress":0}] x)", false},
  };
  for (const auto& c : cases) {
    auto items = read_queue(c.text);
    EXPECT_EQ(items.has_value(), c.readable) << c.text;
    // Status is checked only for readable, non-empty lists. Unreadable cases keep the default
    // Pending, which is never compared.
    if (items && !items->empty()) {
      EXPECT_EQ(items->front().status, c.status) << c.text;
    }
  }
  // A fraction beyond the float's range is written as 0, never as null.
  auto huge = read_queue("[{" + base + R"("status":"pending","progress":1e40}])");
  ASSERT_TRUE(huge);
  auto written = read_queue(queue_text(*huge));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->front().progress, 0.0f);

  // When error and has_art are left out, they read as nullopt and false.
  auto plain = read_queue("[{" + base + R"("status":"pending","progress":0}])");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->front().error, std::nullopt);
  EXPECT_FALSE(plain->front().has_art);
}

TEST(DownloadRecords, NewItemsAsObjectsOrArraysOfFive) {
  // A new item is an object with the five fields, with extras allowed, or an array of exactly
  // five. A missing track, a numeric id or a bare string is refused.
  auto object = read_new_item(Json::parse(R"({"id":"1","title":"t","artist":"a","source":"/api/x","track":[1],"more":2})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->track, Json::parse("[1]"));
  EXPECT_TRUE(read_new_item(Json::parse(R"(["1","t","a","/api/x",null])")));
  EXPECT_FALSE(read_new_item(Json::parse(R"(["1","t","a","/api/x"])")));
  EXPECT_FALSE(read_new_item(Json::parse(R"({"id":"1","title":"t","artist":"a","source":"/api/x"})")));
  EXPECT_FALSE(read_new_item(Json::parse(R"({"id":1,"title":"t","artist":"a","source":"/api/x","track":0})")));
  EXPECT_FALSE(read_new_item(Json("text")));
}

TEST(DownloadFiles, NamesSniffingAndExportNames) {
  // Each character other than ASCII letters, digits and '-' becomes one '_', whatever its byte
  // length: "é" (2 bytes) and the 4-byte emoji each give a single '_'.
  EXPECT_EQ(file_name("ab.c/1\xC3\xA9"), "ab_c_1_.mp3");
  EXPECT_EQ(file_name("A-z09"), "A-z09.mp3");
  EXPECT_EQ(file_name("\xF0\x9F\x8E\xB5x"), "_x.mp3");

  struct Sniff {
    std::string head;
    const char* ext;
  };
  // "ftyp" at offset 4 means m4a whatever the first four bytes are. A head too short for a whole
  // signature, such as "fLa", "xxxxfty" or empty, falls back to mp3.
  const Sniff sniffs[] = {
      {std::string("\0\0\0\x20" "ftypM4A ", 12), "m4a"}, {"OggS\0\0\0\0\0\0\0\0", "ogg"},
      {"RIFF\0\0\0\0WAVE", "wav"},  {"fLaC\0\0\0\0\0\0\0\0", "flac"},
      {"ID3\x04\0\0\0\0\0\0\0\0", "mp3"}, {"fLa", "mp3"}, {"", "mp3"}, {"xxxxftyp", "m4a"}, {"xxxxfty", "mp3"},
  };
  for (const auto& s : sniffs)
    EXPECT_STREQ(ext_of(reinterpret_cast<const std::uint8_t*>(s.head.data()), s.head.size()), s.ext) << s.head;

  EXPECT_EQ(export_name("a/b:c?d", "<x>", "mp3"), "a_b_c_d - _x_.mp3");
  EXPECT_EQ(export_name("\\*\"|", "é", "flac"), "____ - é.flac");
  EXPECT_EQ(export_name("", "", "mp3"), " - .mp3");
}

}  // namespace
}  // namespace lorvane::proxy::downloads
