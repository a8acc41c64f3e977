/*
 * Tests that embedded_art picks the cover picture out of a file's raw bytes. Fixture files are
 * built with ffmpeg from a short tone plus one-frame solid-colour images, or are tagged directly
 * with TagLib. The returned mime type and bytes are compared against the source image. The cases
 * cover a front cover preferred over an earlier picture, the first picture as fallback, FLAC and
 * M4A containers, files with no picture or unreadable bytes, and declared mime types kept as
 * written.
 */
#include "audio/decode/art.h"

#include <gtest/gtest.h>

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include <filesystem>

#include "fixtures.h"
#include "support/temp_dir.h"

namespace lorvane::audio::decode {
namespace {

using namespace lorvane::audio::test;

// One 16x16 frame of a solid colour from lavfi. Red, blue and the other colours only keep the
// fixtures apart.
std::filesystem::path picture(const std::string& name, const std::string& colour) {
  return ffmpeg_fixture(name, {"-f", "lavfi", "-i", "color=c=" + colour + ":s=16x16", "-frames:v", "1"});
}

// A half-second 440 Hz sine at 44100 Hz. It is always input 0 of the ffmpeg command.
std::vector<std::string> short_tone() {
  return {"-f", "lavfi", "-i", "aevalsrc=exprs=0.5*sin(2*PI*440*t):s=44100:d=0.5"};
}

// An MP3 with one picture per entry of `comments` (the picture type), made of
// the fixture pictures in `images` in that order.
std::filesystem::path mp3_with_pictures(const std::string& name, const std::vector<std::string>& images,
                                        const std::vector<std::string>& comments) {
  std::vector<std::string> args = short_tone();
  for (const auto& image : images) {
    args.push_back("-i");
    args.push_back(image);
  }
  args.insert(args.end(), {"-map", "0"});
  // Image i was added as input i + 1, so the picture streams follow the order of `images`.
  for (std::size_t i = 0; i < images.size(); ++i) args.insert(args.end(), {"-map", std::to_string(i + 1)});
  // "-c:v copy" stores each image's bytes unchanged. That is why the tests can compare art->bytes
  // with the source file byte for byte.
  args.insert(args.end(), {"-c:a", "libmp3lame", "-c:v", "copy", "-id3v2_version", "3"});
  for (std::size_t i = 0; i < comments.size(); ++i) {
    // The comment on video stream i carries the picture type name, for example "Cover (front)" for
    // the second stream in the test below.
    args.push_back("-metadata:s:v:" + std::to_string(i));
    args.push_back("comment=" + comments[i]);
  }
  return ffmpeg_fixture(name, args);
}

// The back cover is written first. The expected answer is still the later front-cover JPEG.
TEST(EmbeddedArt, FrontCoverWinsOverAnEarlierPicture) {
  const auto back = picture("back.png", "red");
  const auto front = picture("front.jpg", "blue");
  const auto file = mp3_with_pictures("two_pictures.mp3", {back.string(), front.string()},
                                      {"Cover (back)", "Cover (front)"});
  const auto art = embedded_art(read_bytes(file));
  ASSERT_TRUE(art.has_value());
  EXPECT_EQ(art->mime, "image/jpeg");
  EXPECT_EQ(art->bytes, read_bytes(front));
}

// Neither picture is a front cover, so the first one, the PNG artist picture, is expected.
TEST(EmbeddedArt, WithoutAFrontCoverTheFirstPictureIsTaken) {
  const auto artist = picture("artist.png", "green");
  const auto other = picture("other.jpg", "white");
  const auto file = mp3_with_pictures("artist_picture.mp3", {artist.string(), other.string()},
                                      {"Artist/performer", "Cover (back)"});
  const auto art = embedded_art(read_bytes(file));
  ASSERT_TRUE(art.has_value());
  EXPECT_EQ(art->mime, "image/png");
  EXPECT_EQ(art->bytes, read_bytes(artist));
}

TEST(EmbeddedArt, PicturesOfOtherContainers) {
  const auto cover = picture("cover.png", "yellow");
  struct Case {
    const char* file;
    std::vector<std::string> codec;
  };
  for (const Case& c : {Case{"cover.flac", {"-c:a", "flac"}}, Case{"cover.m4a", {"-c:a", "aac"}}}) {
    std::vector<std::string> args = short_tone();
    args.insert(args.end(), {"-i", cover.string(), "-map", "0", "-map", "1"});
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    // The attached_pic disposition marks the image stream as cover art in the FLAC and M4A
    // outputs.
    args.insert(args.end(), {"-c:v", "copy", "-disposition:v", "attached_pic"});
    const auto art = embedded_art(read_bytes(ffmpeg_fixture(c.file, args)));
    ASSERT_TRUE(art.has_value()) << c.file;
    EXPECT_EQ(art->mime, "image/png") << c.file;
    EXPECT_EQ(art->bytes, read_bytes(cover)) << c.file;
  }
}

TEST(EmbeddedArt, NothingWithoutPicturesOrForUnreadableFiles) {
  const auto plain = ffmpeg_fixture("plain.mp3", with(short_tone(), {"-c:a", "libmp3lame"}));
  EXPECT_FALSE(embedded_art(read_bytes(plain)).has_value());
  // Neither 5000 bytes of 0x5a nor empty input yields art. Both give an empty optional rather than
  // an error.
  const std::vector<std::uint8_t> junk(5000, 0x5a);
  EXPECT_FALSE(embedded_art(junk).has_value());
  EXPECT_FALSE(embedded_art({}).has_value());
}

// The declared type of a picture comes back as written, and a picture whose
// type is empty or unknown is still found (FFmpeg's ID3v2 and FLAC readers
// drop those and name the type after the image format).
TEST(EmbeddedArt, PicturesKeepTheirDeclaredType) {
  const auto image = read_bytes(picture("declared.jpg", "purple"));
  const TagLib::ByteVector data(reinterpret_cast<const char*>(image.data()), static_cast<unsigned>(image.size()));
  const auto plain_mp3 = ffmpeg_fixture("plain.mp3", with(short_tone(), {"-c:a", "libmp3lame"}));
  const auto plain_flac = ffmpeg_fixture("plain.flac", with(short_tone(), {"-c:a", "flac"}));
  lorvane::test::TempDir dir;
  struct Case {
    const char* declared;
    const char* answered;
  } cases[] = {{"", "image/jpeg"}, {"image/jpg", "image/jpg"}, {"image/x-odd", "image/x-odd"}, {"IMAGE/PNG", "IMAGE/PNG"}};
  for (const auto& c : cases) {
    const auto mp3 = dir / "p.mp3";
    // A fresh copy for each case, so each file holds just the one picture added below.
    std::filesystem::copy_file(plain_mp3, mp3, std::filesystem::copy_options::overwrite_existing);
    {
      TagLib::MPEG::File f(mp3.c_str());
      // The TagLib tag takes ownership of frames passed to addFrame, and the FLAC file does the
      // same for pictures passed to addPicture.
      auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
      frame->setMimeType(c.declared);
      frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
      frame->setPicture(data);
      f.ID3v2Tag(true)->addFrame(frame);
      // The enclosing block closes the TagLib file before its bytes are read back.
      ASSERT_TRUE(f.save());
    }
    const auto flac = dir / "p.flac";
    std::filesystem::copy_file(plain_flac, flac, std::filesystem::copy_options::overwrite_existing);
    {
      TagLib::FLAC::File f(flac.c_str());
      auto* pic = new TagLib::FLAC::Picture;
      pic->setMimeType(c.declared);
      pic->setType(TagLib::FLAC::Picture::FrontCover);
      pic->setData(data);
      f.addPicture(pic);
      ASSERT_TRUE(f.save());
    }
    for (const auto& file : {mp3, flac}) {
      const auto art = embedded_art(read_bytes(file));
      ASSERT_TRUE(art.has_value()) << file << " declared '" << c.declared << "'";
      EXPECT_EQ(art->mime, c.answered) << file;
      EXPECT_EQ(art->bytes, image) << file;
    }
  }
}

}  // namespace
}  // namespace lorvane::audio::decode
