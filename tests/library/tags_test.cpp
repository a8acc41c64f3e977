// Tag reading and local track ids, on audio files made by the tests.

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <functional>
#include <optional>
#include <set>

#include <taglib/apetag.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mpegfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <taglib/tfilestream.h>

#include "library/file_stream.h"
#include "library/tags.h"
#include "library/text.h"
#include "support.h"

namespace lorvane::library::testing {
namespace {

// Three optional fields written into one tag.
struct Fields {
  std::optional<std::string> title, artist, album;
};

void set(TagLib::Tag* tag, const Fields& f) {
  ASSERT_NE(tag, nullptr);
  if (f.title) tag->setTitle(TagLib::String(*f.title, TagLib::String::UTF8));
  if (f.artist) tag->setArtist(TagLib::String(*f.artist, TagLib::String::UTF8));
  if (f.album) tag->setAlbum(TagLib::String(*f.album, TagLib::String::UTF8));
}

// ID3v2, APE and ID3v1 tags of an MP3 file, each written as given.
void tag_mp3(const fs::path& file, const Fields& id3v2, const Fields& ape, const Fields& id3v1) {
  TagLib::MPEG::File f(file.c_str());
  ASSERT_TRUE(f.isValid());
  set(f.ID3v2Tag(true), id3v2);
  set(f.APETag(true), ape);
  set(f.ID3v1Tag(true), id3v1);
  ASSERT_TRUE(f.save(TagLib::MPEG::File::AllTags, TagLib::File::StripNone, TagLib::ID3v2::v4,
                     TagLib::File::DoNotDuplicate));
}

void tag_flac(const fs::path& file, const Fields& xiph, const Fields& id3v2) {
  TagLib::FLAC::File f(file.c_str());
  ASSERT_TRUE(f.isValid());
  set(f.xiphComment(true), xiph);
  set(f.ID3v2Tag(true), id3v2);
  ASSERT_TRUE(f.save());
}

void tag_wav(const fs::path& file, const Fields& id3v2, const Fields& info) {
  TagLib::RIFF::WAV::File f(file.c_str());
  ASSERT_TRUE(f.isValid());
  set(f.ID3v2Tag(), id3v2);
  set(f.InfoTag(), info);
  ASSERT_TRUE(f.save(TagLib::RIFF::WAV::File::AllTags, TagLib::File::StripNone));
}

std::vector<std::string> metadata(const Fields& f) {
  std::vector<std::string> args;
  if (f.title) args.insert(args.end(), {"-metadata", "title=" + *f.title});
  if (f.artist) args.insert(args.end(), {"-metadata", "artist=" + *f.artist});
  if (f.album) args.insert(args.end(), {"-metadata", "album=" + *f.album});
  return args;
}

std::string describe(const Tags& t) {
  return "title \"" + t.title + "\", artist \"" + t.artist + "\", album \"" + t.album + "\", duration " +
         (t.duration_ms ? std::to_string(*t.duration_ms) : "none");
}

TEST(LocalId, KnownValueAndShape) {
  EXPECT_EQ(local_id("abc"), "local:ba7816bf8f01cfea4141");
  const std::string id = local_id("/music/Artist/01 Intro.mp3");
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(id.rfind("local:", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos) << id;
  EXPECT_EQ(id, local_id("/music/Artist/01 Intro.mp3"));
}

// The id hashes the path text as written: no resolution of links, ".", ".."
// or case.
TEST(LocalId, OtherWritingsOfOnePathGiveOtherIds) {
  const std::vector<std::string> writings{"/music/a.mp3", "/music/./a.mp3", "/music/x/../a.mp3", "/Music/a.mp3",
                                          "/music//a.mp3"};
  std::set<std::string> ids;
  for (const auto& w : writings) ids.insert(local_id(w));
  EXPECT_EQ(ids.size(), writings.size());
}

TEST(LocalId, InvalidUtf8IsReplacedBeforeHashing) {
  // Two names that differ only in invalid bytes share one path text and one id.
  const fs::path a = std::string("/music/\xff song.mp3");
  const fs::path b = std::string("/music/\xfe song.mp3");
  EXPECT_EQ(path_text(a), "/music/\xEF\xBF\xBD song.mp3");
  EXPECT_EQ(local_id(a), local_id(b));
  EXPECT_EQ(local_id(a), local_id("/music/\xEF\xBF\xBD song.mp3"));
  EXPECT_NE(local_id(a), local_id("/music/ song.mp3"));
}

// Each maximal part of an ill-formed sequence becomes one U+FFFD.
TEST(PathText, ReplacesIllFormedSequences) {
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain/ascii.mp3", "plain/ascii.mp3"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // valid text stays
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82x", R + "x"},                       // a cut-short character is one replacement
      {"end\xF0\x9F\x98", "end" + R},
      {"\xED\xA0\x80", R + R + R},                  // a surrogate: every byte
      {"\xC0\xAF", R + R},                          // an overlong form
      {"\xF4\x90\x80\x80", R + R + R + R},          // above U+10FFFF
      {"\x80\x80", R + R},                          // lone continuation bytes
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(path_text(fs::path(bytes)), text) << "bytes of " << text;
    EXPECT_EQ(is_utf8(bytes), bytes == text);
  }
}

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEndsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {" \t Song \n", "Song"},
      {"\xE3\x80\x80Song\xC2\xA0", "Song"},          // ideographic and no-break spaces
      {"\xE2\x80\x83Inner  space\xE2\x80\xA8", "Inner  space"},
      {"   ", ""},
      {"", ""},
      {"\xE2\x80\x8BZero width", "\xE2\x80\x8BZero width"},  // not white space
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_space(in), out) << "[" << in << "]";
}

class ReadTags : public ::testing::Test {
 protected:
  TempDir dir;
};

// Which tag a field comes from: the first one, in the format's order, whose
// value is not blank after trimming.
// The stream tags are read through answers every seek, position, length
// and read as TagLib's own file stream does, inside its window, across it,
// backwards and past the end.
TEST(NamedStream, ReadsAsTagLibsFileStream) {
  TempDir dir;
  const fs::path file = dir.path() / "bytes.mp3";
  std::string bytes(100000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const int fd = open_regular(file);
  ASSERT_GE(fd, 0);
  NamedStream ours(fd, file.native());
  TagLib::FileStream theirs(file.c_str(), true);
  ASSERT_TRUE(ours.isOpen() && theirs.isOpen());
  EXPECT_EQ(std::string(ours.name()), file.native());
  EXPECT_TRUE(ours.readOnly());
  using P = TagLib::IOStream::Position;
  struct Step {
    long seek;
    P from;
    unsigned long read;
  } steps[] = {
      {0, P::Beginning, 10},      {0, P::Current, 1},         {5000, P::Beginning, 1024},  {-128, P::End, 128},
      {-1024, P::End, 1024},      {-2048, P::Current, 1024},  {-3000, P::Current, 1024},   {20000, P::Beginning, 16384},
      {0, P::Current, 16385},     {70000, P::Beginning, 40000}, {99990, P::Beginning, 100}, {100000, P::Beginning, 1},
      {200000, P::Beginning, 10}, {-5, P::Beginning, 10},     {0, P::Beginning, 0},        {4090, P::Beginning, 12},
      {32760, P::Beginning, 20},  {-40000, P::End, 33000},    {1, P::Beginning, 100000},   {0, P::End, 5},
  };
  for (const auto& step : steps) {
    ours.seek(step.seek, step.from);
    theirs.seek(step.seek, step.from);
    ASSERT_EQ(ours.tell(), theirs.tell()) << step.seek;
    ASSERT_EQ(ours.length(), theirs.length());
    const TagLib::ByteVector a = ours.readBlock(step.read);
    const TagLib::ByteVector b = theirs.readBlock(step.read);
    EXPECT_EQ(a, b) << "seek " << step.seek << " read " << step.read;
    EXPECT_EQ(ours.tell(), theirs.tell()) << step.seek;
  }
}

TEST_F(ReadTags, FieldsFallThroughBlankTags) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    Tags want;
  };
  const std::vector<Case> cases{
      {"blank.mp3",
       [](const fs::path& f) {
         make_audio(f, 4800, 48000, {"-c:a", "libmp3lame"});
         tag_mp3(f, {"   ", std::nullopt, std::nullopt}, {}, {" Song ", std::nullopt, std::nullopt});
       },
       {"Song", "", "", {}}},
      {"each.mp3",
       [](const fs::path& f) {
         make_audio(f, 4800, 48000, {"-c:a", "libmp3lame"});
         tag_mp3(f, {"First", "", std::nullopt}, {"Ape title", " Ape artist ", "\t"}, {"V1", "V1 artist", "V1 album"});
       },
       {"First", "Ape artist", "V1 album", {}}},
      {"xiph.flac",
       [](const fs::path& f) {
         make_audio(f, 4800, 48000);
         tag_flac(f, {"\t \t", "Xiph artist", std::nullopt}, {"Id3 title", "Id3 artist", "Id3 album"});
       },
       {"Id3 title", "Xiph artist", "Id3 album", {}}},
      {"info.wav",
       [](const fs::path& f) {
         make_audio(f, 4800, 48000);
         tag_wav(f, {" ", std::nullopt, "Id3 album"}, {"Info title", "Info artist", "Info album"});
       },
       {"Info title", "Info artist", "Id3 album", {}}},
      {"inner.m4a",
       [](const fs::path& f) {
         make_audio(f, 4800, 48000, metadata({"  Inner  space ", "\xE3\x80\x80M4a artist", "Album"}));
       },
       {"Inner  space", "M4a artist", "Album", {}}},
      {"vorbis.ogg",
       [](const fs::path& f) {
         make_audio(f, 4800, 48000, metadata({"Vorbis\xC2\xA0", std::nullopt, " Ogg album"}));
       },
       {"Vorbis", "", "Ogg album", {}}},
      {"tagged.opus", [](const fs::path& f) { make_audio(f, 4800, 48000, metadata({"Opus", "O", std::nullopt})); },
       {"Opus", "O", "", {}}},
      {"LOUD.MP3",
       [](const fs::path& f) {
         make_audio(f, 4800, 48000, {"-f", "mp3", "-c:a", "libmp3lame", "-metadata", "title=Upper case name"});
       },
       {"Upper case name", "", "", {}}},
      // TagLib does not know .aac: the container's metadata as FFmpeg reads it.
      {"adts.aac",
       [](const fs::path& f) {
         auto args = metadata({" Aac title", "Aac artist", "Aac album"});
         args.insert(args.end(), {"-c:a", "aac", "-write_id3v2", "1"});
         make_audio(f, 4800, 48000, args);
       },
       {"Aac title", "Aac artist", "Aac album", {}}},
      // No title anywhere: the file name without its last extension.
      {"01 Intro.mp3", [](const fs::path& f) { make_audio(f, 4800, 48000, {"-c:a", "libmp3lame"}); },
       {"01 Intro", "", "", {}}},
      {"a.b.flac", [](const fs::path& f) { make_audio(f, 4800, 48000, metadata({"   ", "A", std::nullopt})); },
       {"a.b", "A", "", {}}},
      {"plain.aac", [](const fs::path& f) { make_audio(f, 4800, 48000, {"-c:a", "aac"}); }, {"plain", "", "", {}}},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / c.name;
    c.make(file);
    if (HasFatalFailure()) return;
    const Tags got = read_tags(file);
    EXPECT_EQ(got.title, c.want.title) << c.name << ": " << describe(got);
    EXPECT_EQ(got.artist, c.want.artist) << c.name << ": " << describe(got);
    EXPECT_EQ(got.album, c.want.album) << c.name << ": " << describe(got);
    EXPECT_TRUE(got.duration_ms.has_value()) << c.name << ": " << describe(got);
  }
}

// Durations are whole milliseconds with the fraction dropped, present only
// above 0. Lossless formats and Ogg streams count their sample frames
// exactly; the other coders add their own frames of delay and padding.
TEST_F(ReadTags, DurationsDropTheFractionOfAMillisecond) {
  struct Case {
    const char* name;
    long frames;
    int rate;
    std::vector<std::string> args;
    std::optional<std::int64_t> want;  // exactly, or
    std::int64_t tolerance;            // within this many ms above
  };
  const std::vector<Case> cases{
      {"exact.wav", 14998, 5000, {}, 2999, 0},         // 2.9996 s
      {"exact.flac", 14998, 5000, {}, 2999, 0},
      {"exact.aiff", 14998, 5000, {}, 2999, 0},
      {"exact.ogg", 143980, 48000, {"-c:a", "libvorbis"}, 2999, 0},  // 2.99958 s
      {"exact.opus", 143980, 48000, {"-c:a", "libopus"}, 2999, 0},
      {"short.wav", 2, 5000, {}, std::nullopt, 0},    // 0.0004 s
      {"short.flac", 2, 5000, {}, std::nullopt, 0},
      {"coded.mp3", 143980, 48000, {"-c:a", "libmp3lame"}, 2999, 60},
      {"coded.m4a", 143980, 48000, {"-c:a", "aac"}, 2999, 60},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / c.name;
    make_audio(file, c.frames, c.rate, c.args);
    if (HasFatalFailure()) return;
    const Tags got = read_tags(file);
    if (!c.want) {
      EXPECT_FALSE(got.duration_ms.has_value()) << c.name << ": " << describe(got);
    } else if (c.tolerance == 0) {
      EXPECT_EQ(got.duration_ms, c.want) << c.name << ": " << describe(got);
    } else {
      ASSERT_TRUE(got.duration_ms.has_value()) << c.name;
      EXPECT_GE(*got.duration_ms, *c.want) << c.name;
      EXPECT_LE(*got.duration_ms, *c.want + c.tolerance) << c.name;
    }
  }
}

// What cannot be read as audio gives the fallback title and nothing else. A
// named pipe or device with an audio name is never opened for reading, so it
// cannot block the caller.
TEST_F(ReadTags, UnreadableFilesGiveTheFallbackTitle) {
  write_file(dir / "junk.mp3", std::string(4096, 'x'));
  write_file(dir / "empty.flac", "");
  write_file(dir / "junk.aac", "not audio at all");
  fs::create_directory(dir / "folder.wav");
  ASSERT_EQ(::mkfifo((dir / "pipe.mp3").c_str(), 0600), 0);
  const std::vector<std::pair<fs::path, std::string>> cases{
      {dir / "junk.mp3", "junk"},       {dir / "empty.flac", "empty"}, {dir / "junk.aac", "junk"},
      {dir / "folder.wav", "folder"},   {dir / "gone.ogg", "gone"},    {dir / "pipe.mp3", "pipe"},
      {"/dev/null", "null"},            {dir.path() / "", ""},
  };
  for (const auto& [file, title] : cases) {
    auto reading = std::async(std::launch::async, [file = file] { return read_tags(file); });
    if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Release a reader stuck on the pipe before failing.
      const int fd = ::open((dir / "pipe.mp3").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      FAIL() << "reading " << file << " blocked";
    }
    const Tags got = reading.get();
    EXPECT_EQ(got.title, title) << file;
    EXPECT_EQ(got.artist, "") << file;
    EXPECT_EQ(got.album, "") << file;
    EXPECT_FALSE(got.duration_ms.has_value()) << file;
  }
}

TEST_F(ReadTags, FallbackTitleOfAnInvalidUtf8Name) {
  const fs::path file = dir / std::string("bad\xff name.mp3");
  write_file(file, "not audio");
  EXPECT_EQ(read_tags(file).title, "bad\xEF\xBF\xBD name");
}

}  // namespace
}  // namespace lorvane::library::testing
