// The records of the download list: queue.json written and read, the names
// of the downloads folder's files, content sniffing and export names.

#include <gtest/gtest.h>

#include <string>

#include "proxy/downloads/downloads.h"

namespace lorvane::downloads {
namespace {

Item sample() {
  Item i;
  i.id = "42";
  i.title = "Song \"one\"";
  i.artist = "Ärtist";
  i.source = "/api/mp3/42?q=1";
  i.track = Json{{"b", 1}, {"a", Json::array({1, "x", nullptr})}};
  i.status = Status::Failed;
  i.progress = 0.1f;
  i.error = "audio 404 Not Found";
  i.has_art = true;
  return i;
}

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

  for (Status s : {Status::Pending, Status::Downloading, Status::Paused, Status::Failed, Status::Completed}) {
    Item j = sample();
    j.status = s;
    j.error.reset();
    auto again = read_queue(queue_text({j, i}));
    ASSERT_TRUE(again) << status_text(s);
    EXPECT_EQ((*again)[0], j);
  }
}

TEST(DownloadRecords, ReadingRules) {
  const std::string base = R"("id":"1","title":"t","artist":"a","source":"/api/x","track":null,)";
  struct Case {
    std::string text;
    bool readable;
    Status status = Status::Pending;
  };
  const Case cases[] = {
      {"[]", true},
      {"[{" + base + R"("status":"pending","progress":0}])", true, Status::Pending},
      {"[{" + base + R"("status":{"paused":null},"progress":0.5}])", true, Status::Paused},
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
       true, Status::Completed},
      {R"([["1","t","a","/api/x",null,"completed",1,null]])", true, Status::Completed},
      {R"([["1","t","a","/api/x",null,"completed",1,null,true]])", true, Status::Completed},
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

  auto plain = read_queue("[{" + base + R"("status":"pending","progress":0}])");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->front().error, std::nullopt);
  EXPECT_FALSE(plain->front().has_art);
}

TEST(DownloadRecords, NewItemsAsObjectsOrArraysOfFive) {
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
  EXPECT_EQ(file_name("ab.c/1\xC3\xA9"), "ab_c_1_.mp3");
  EXPECT_EQ(file_name("A-z09"), "A-z09.mp3");
  EXPECT_EQ(file_name("\xF0\x9F\x8E\xB5x"), "_x.mp3");

  struct Sniff {
    std::string head;
    const char* ext;
  };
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
}  // namespace lorvane::downloads
