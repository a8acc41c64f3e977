#include "library/art.h"

#include <taglib/aifffile.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <array>
#include <utility>

#include "library/file_stream.h"
#include "library/registry.h"
#include "library/stream_art.h"

namespace lorvane::library {

namespace {

// The attached-picture type of a front cover.
constexpr int kFrontCover = 3;

// One picture of a tag as the tag reader gives it.
struct TagPicture {
  int type = 0;
  std::string declared;  // the declared MIME type, empty when none
  TagLib::ByteVector data;
};

using Pictures = std::vector<TagPicture>;

void add_id3v2(Pictures& out, const TagLib::ID3v2::Tag* tag) {
  if (!tag) return;
  const auto& frames = tag->frameListMap();
  auto found = frames.find("APIC");
  if (found == frames.end()) return;
  for (const TagLib::ID3v2::Frame* frame : found->second) {
    const auto* apic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame);
    if (apic) out.push_back({static_cast<int>(apic->type()), apic->mimeType().to8Bit(true), apic->picture()});
  }
}

void add_flac(Pictures& out, TagLib::List<TagLib::FLAC::Picture*> pictures) {
  for (const TagLib::FLAC::Picture* p : pictures)
    out.push_back({static_cast<int>(p->type()), p->mimeType().to8Bit(true), p->data()});
}

// APE cover items hold a file name, a zero byte and the picture.
void add_ape(Pictures& out, const TagLib::APE::Tag* tag) {
  if (!tag) return;
  for (const auto& [key, item] : tag->itemListMap()) {
    const std::string name = key.upper().to8Bit(true);
    if (name.rfind("COVER ART", 0) != 0 || item.type() != TagLib::APE::Item::Binary) continue;
    const TagLib::ByteVector value = item.binaryData();
    const int zero = value.find('\0');
    if (zero < 0) continue;
    out.push_back({name == "COVER ART (FRONT)" ? kFrontCover : name == "COVER ART (BACK)" ? 4 : 0, {},
                   value.mid(static_cast<unsigned>(zero) + 1)});
  }
}

void add_mp4(Pictures& out, TagLib::MP4::Tag* tag) {
  if (!tag || !tag->contains("covr")) return;
  for (const auto& cover : tag->item("covr").toCoverArtList()) {
    std::string declared;
    switch (cover.format()) {
      case TagLib::MP4::CoverArt::JPEG: declared = "image/jpeg"; break;
      case TagLib::MP4::CoverArt::PNG: declared = "image/png"; break;
      case TagLib::MP4::CoverArt::BMP: declared = "image/bmp"; break;
      case TagLib::MP4::CoverArt::GIF: declared = "image/gif"; break;
      default: break;
    }
    out.push_back({0, std::move(declared), cover.data()});
  }
}

// The pictures of all tags of a file, the tags in the reader's order.
Pictures pictures_of(TagLib::File* file) {
  Pictures out;
  if (auto* f = dynamic_cast<TagLib::MPEG::File*>(file)) {
    add_id3v2(out, f->ID3v2Tag());
    add_ape(out, f->APETag());
  } else if (auto* f = dynamic_cast<TagLib::FLAC::File*>(file)) {
    add_flac(out, f->pictureList());
    add_id3v2(out, f->ID3v2Tag());
  } else if (auto* f = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
    add_id3v2(out, f->ID3v2Tag());
  } else if (auto* f = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
    add_id3v2(out, f->tag());
  } else if (auto* f = dynamic_cast<TagLib::MP4::File*>(file)) {
    add_mp4(out, f->tag());
  } else if (auto* xiph = dynamic_cast<TagLib::Ogg::XiphComment*>(file->tag())) {
    add_flac(out, xiph->pictureList());
  } else if (auto* ape = dynamic_cast<TagLib::APE::Tag*>(file->tag())) {
    add_ape(out, ape);
  }
  return out;
}

std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return text;
}

// The pictures of the file's tags; none when the tag reader cannot read it.
std::optional<Pictures> tag_pictures(const std::filesystem::path& file) {
  const int fd = open_regular(file);
  if (fd < 0) return std::nullopt;
  NamedStream stream(fd, file.native());
  if (!stream.isOpen()) {
    ::close(fd);
    return std::nullopt;
  }
  TagLib::FileRef ref(&stream, false);
  if (ref.isNull()) return std::nullopt;
  return pictures_of(ref.file());
}

}  // namespace

std::string art_mime(const std::string& declared) {
  static const std::array<std::pair<const char*, const char*>, 6> kKnown = {{
      {"image/png", "image/png"},
      {"image/jpeg", "image/jpeg"},
      {"image/jpg", "image/jpeg"},
      {"image/tiff", "image/tiff"},
      {"image/bmp", "image/bmp"},
      {"image/gif", "image/gif"},
  }};
  if (declared.empty()) return "image/jpeg";
  const std::string lower = ascii_lower(declared);
  for (const auto& [name, mime] : kKnown)
    if (lower == name) return mime;
  return declared;
}

std::optional<Art> read_art(const std::filesystem::path& file) {
  if (auto pictures = tag_pictures(file); pictures && !pictures->empty()) {
    auto chosen = std::find_if(pictures->begin(), pictures->end(), [](const TagPicture& p) { return p.type == kFrontCover; });
    if (chosen == pictures->end()) chosen = pictures->begin();
    const auto* data = reinterpret_cast<const std::uint8_t*>(chosen->data.data());
    return Art{art_mime(chosen->declared), std::vector<std::uint8_t>(data, data + chosen->data.size())};
  }
  // Read as a stream: only the container's header, never the whole file.
  return stream_art(file);
}

std::optional<Art> local_art(const core::AppHandle& app, const std::string& id) {
  auto path = local_path(app, id);
  if (!path) return std::nullopt;
  return read_art(*path);
}

}  // namespace lorvane::library
