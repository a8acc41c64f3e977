// Cover pictures: the tags' pictures first, the container's as the fallback,
// and never a whole audio file in memory.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include "audio_fixture.h"
#include "library/art.h"
#include "library/stream_art.h"
#include "library/tags.h"

namespace lorvane::library::testing {
namespace {

// One picture to embed: `type` is cast to TagLib's picture-type enum, `mime` may be empty, and
// `data` stands for the image bytes, written as given.
struct Picture {
  int type;
  std::string mime;
  std::string data;
};

// These are handed unchanged to TagLib's ID3v2 and FLAC picture Type enums, so they must equal
// those enums' front cover, back cover and artist values.
constexpr int kFront = 3, kBack = 4, kArtist = 8;

// Built from pointer and length rather than as a C string, so every byte of `s` goes in; the size
// is narrowed to unsigned.
TagLib::ByteVector bytes(const std::string& s) { return TagLib::ByteVector(s.data(), static_cast<unsigned>(s.size())); }

// Starts from a plainly tagged file, then adds one ID3v2 picture frame per entry in the given
// order, so a case can put a back cover ahead of the front one.
void picture_mp3(const fs::path& file, const std::vector<Picture>& pictures) {
  make_tagged(file, "with pictures");
  TagLib::MPEG::File f(file.c_str());
  ASSERT_TRUE(f.isValid());
  for (const auto& p : pictures) {
    // The frame is heap-allocated because the tag takes it over in addFrame; `ID3v2Tag(true)`
    // creates the tag if the file has none.
    auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
    frame->setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(p.type));
    frame->setMimeType(p.mime);
    frame->setPicture(bytes(p.data));
    f.ID3v2Tag(true)->addFrame(frame);
  }
  // An ASSERT in a void helper only returns from the helper, so the calling test carries on with
  // whatever file was saved.
  ASSERT_TRUE(f.save());
}

// FLAC picture blocks serve both the FLAC writer and the Ogg Vorbis comment below; the caller's
// addPicture takes the pointer over.
TagLib::FLAC::Picture* flac_picture(const Picture& p) {
  auto* pic = new TagLib::FLAC::Picture;
  pic->setType(static_cast<TagLib::FLAC::Picture::Type>(p.type));
  pic->setMimeType(p.mime);
  pic->setData(bytes(p.data));
  return pic;
}

void picture_flac(const fs::path& file, const std::vector<Picture>& pictures) {
  make_tagged(file, "with pictures");
  TagLib::FLAC::File f(file.c_str());
  for (const auto& p : pictures) f.addPicture(flac_picture(p));
  ASSERT_TRUE(f.save());
}

void picture_ogg(const fs::path& file, const std::vector<Picture>& pictures) {
  make_tagged(file, "with pictures");
  TagLib::Ogg::Vorbis::File f(file.c_str());
  for (const auto& p : pictures) f.tag()->addPicture(flac_picture(p));
  ASSERT_TRUE(f.save());
}

// An MP4 `covr` item carries just a format and bytes, with no picture type, so only one plain
// cover is written.
void picture_m4a(const fs::path& file, TagLib::MP4::CoverArt::Format format, const std::string& data) {
  make_tagged(file, "with pictures");
  TagLib::MP4::File f(file.c_str());
  TagLib::MP4::CoverArtList covers;
  covers.append(TagLib::MP4::CoverArt(format, bytes(data)));
  f.tag()->setItem("covr", covers);
  ASSERT_TRUE(f.save());
}

std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Folds the result into "mime bytes" or "none", so each case checks presence, type and content
// with one string.
std::string describe(const std::optional<Art>& art) {
  return art ? art->mime + " " + text(art->bytes) : "none";
}

class Covers : public LibraryTest {};

// The cases show the rule: a front cover beats an earlier back or artist picture, a lone picture
// of any type is used, an empty MIME becomes image/jpeg, image/jpg is renamed image/jpeg, and an
// unknown MIME passes through.
TEST_F(Covers, FrontCoverFirstElseTheFirstPicture) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* want;
  } cases[] = {
      {"back-front.mp3",
       [](const fs::path& f) { picture_mp3(f, {{kBack, "image/png", "back"}, {kFront, "image/png", "front"}}); },
       "image/png front"},
      {"back-only.mp3", [](const fs::path& f) { picture_mp3(f, {{kBack, "image/jpeg", "back"}}); }, "image/jpeg back"},
      {"no-mime.mp3", [](const fs::path& f) { picture_mp3(f, {{kFront, "", "bare"}}); }, "image/jpeg bare"},
      {"other-mime.mp3", [](const fs::path& f) { picture_mp3(f, {{kFront, "image/x-odd", "odd"}}); },
       "image/x-odd odd"},
      {"jpg-alias.mp3", [](const fs::path& f) { picture_mp3(f, {{kFront, "image/jpg", "j"}}); }, "image/jpeg j"},
      {"two.flac",
       [](const fs::path& f) { picture_flac(f, {{kArtist, "image/gif", "artist"}, {kFront, "image/tiff", "cover"}}); },
       "image/tiff cover"},
      {"one.ogg", [](const fs::path& f) { picture_ogg(f, {{kArtist, "image/bmp", "artist"}}); }, "image/bmp artist"},
      {"cover.m4a", [](const fs::path& f) { picture_m4a(f, TagLib::MP4::CoverArt::PNG, "png"); }, "image/png png"},
      {"none.mp3", [](const fs::path& f) { make_tagged(f, "no pictures"); }, "none"},
      {"junk.mp3", [](const fs::path& f) { make_junk(f); }, "none"},
  };
  // Each case writes its own file in the fixture's folder before reading it back.
  for (const auto& c : cases) {
    const fs::path file = dir / c.name;
    c.make(file);
    EXPECT_EQ(describe(read_art(file)), c.want) << c.name;
  }
  // A file that does not exist gives no art rather than an error.
  EXPECT_EQ(describe(read_art(dir / "missing.mp3")), "none");
}

// A Matroska file with a picture attached: a container the tag reader does
// not know.
void picture_mka(const fs::path& file, const std::string& data) {
  // The image goes beside the audio file, named after its stem, and make_audio attaches it with
  // the image/png MIME type.
  const fs::path picture = file.parent_path() / (file.stem().string() + "-cover.png");
  write_file(picture, data);
  make_audio(file, 4410, 44100, {"-attach", picture.string(), "-metadata:s:t", "mimetype=image/png"});
}

TEST_F(Covers, ContainerPictureWhenTheTagReaderFails) {
  picture_mka(dir / "attached.mka", "png bytes");
  // The tag reader does not know Matroska, so this answer can only come from the container
  // fallback.
  EXPECT_EQ(describe(read_art(dir / "attached.mka")), "image/png png bytes");

  // The container reader on its own: the front cover wins there too.
  picture_mp3(dir / "b.mp3", {{kBack, "image/png", "back"}, {kFront, "image/png", "front"}});
  EXPECT_EQ(describe(stream_art(dir / "b.mp3")), "image/png front");
  picture_mp3(dir / "c.mp3", {{kArtist, "image/jpeg", "artist"}});
  EXPECT_EQ(describe(stream_art(dir / "c.mp3")), "image/jpeg artist");
  make_tagged(dir / "plain.mp3", "no pictures");
  EXPECT_EQ(describe(stream_art(dir / "plain.mp3")), "none");

  // A file under another format's name is still read by its content.
  fs::rename(dir / "b.mp3", dir / "mislabelled.ogg");
  // The renamed MP3 still yields its front cover, so the format is not chosen by the `.ogg`
  // extension.
  EXPECT_EQ(describe(read_art(dir / "mislabelled.ogg")), "image/png front");
}

TEST_F(Covers, LocalArtLooksTheTrackUp) {
  const fs::path file = dir / "song.mp3";
  picture_mp3(file, {{kFront, "image/png", "front"}});
  const std::string id = local_id(file);
  {
    auto db = library->lock();
    // The track row names folder 1, so the folder row goes in first.
    db->execute("INSERT INTO folders (id, path, name, added_at) VALUES (1, '/m', 'm', 1)");
    db->execute("INSERT INTO local_tracks VALUES (?1, 1, ?2, 't', '', '', NULL, 1, 1)", {id, file.string()});
  }
  EXPECT_EQ(describe(local_art(app, id)), "image/png front");
  // The id of a file never recorded in local_tracks finds nothing, even though its path lies in
  // the same folder.
  EXPECT_EQ(describe(local_art(app, local_id(dir / "other.mp3"))), "none");
  // A path that equals an id is no track.
  fs::copy_file(file, dir / "local-id");
  // A string that is also an existing file's path is not opened as a file; only ids recorded in
  // the table lead to art.
  EXPECT_EQ(describe(local_art(app, (dir / "local-id").string())), "none");
  // Once the library is poisoned, the lookup fails and local_art reports none rather than
  // throwing.
  poison(*library);
  EXPECT_EQ(describe(local_art(app, id)), "none");
}

TEST_F(Covers, NamedPipeIsNeverOpened) {
  ASSERT_EQ(::mkfifo((dir / "x.mp3").c_str(), 0644), 0);
  std::optional<Art> art;
  // Opening a FIFO for reading can block until a writer appears; the second callback opens and
  // closes the write end, which would release such a blocked read, so the 20 s limit cannot hang
  // the test.
  ASSERT_TRUE(finishes_within(
      std::chrono::seconds(20), [&] { art = read_art(dir / "x.mp3"); },
      [&] { ::close(::open((dir / "x.mp3").c_str(), O_WRONLY | O_NONBLOCK)); }));
  EXPECT_FALSE(art.has_value());
}

long peak_rss_kib() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is the peak resident size in KiB on Linux and never falls, so a difference of two
  // readings measures only new peak growth.
  return usage.ru_maxrss;
}

// Large files, mostly a hole: reading one whole would raise the peak memory
// of the process by its size.
TEST_F(Covers, LargeFilesAreNotReadIntoMemory) {
  // 256 MiB; truncate extends each file with a hole past the written tags, so the pictures stay
  // readable at the start while the files look huge.
  constexpr off_t kSize = 256 << 20;
  picture_mp3(dir / "big.mp3", {{kFront, "image/png", "front"}});
  picture_mka(dir / "big.mka", "attached");  // only the container reader serves this one
  ASSERT_EQ(::truncate((dir / "big.mp3").c_str(), kSize), 0);
  ASSERT_EQ(::truncate((dir / "big.mka").c_str(), kSize), 0);
  const long before = peak_rss_kib();
  EXPECT_EQ(describe(read_art(dir / "big.mp3")), "image/png front");
  EXPECT_EQ(describe(read_art(dir / "big.mka")), "image/png attached");
  // The allowed growth, 64 MiB, is a quarter of either file, so reading one whole would fail this.
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024) << "KiB more at the peak";
}

}  // namespace
}  // namespace lorvane::library::testing
