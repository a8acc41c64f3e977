/*
 * Reads the pictures in a file's tags with TagLib and picks its cover. pictures_of chooses which
 * tags to read, and in what order, from the file's concrete TagLib class. Each add_ function
 * appends that tag's pictures as Found entries, in the tag's own order. tag_cover then takes the
 * first entry of front-cover type, else the first entry, and copies its bytes out of TagLib's
 * buffer. The in-memory overload wraps the bytes in a TagLib stream and takes the same path.
 */
#include "core/av/pictures.h"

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
#include <taglib/tbytevectorstream.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <utility>

namespace lorvane::core::av {

namespace {

// One picture, its bytes still in the reader's buffer.
struct Found {
  // ID3v2 picture numbering; 0 for every MP4 cover and for APE items other than front and back.
  int type = 0;
  // The media type as the tag writes it; empty for APE items and for MP4 formats the switch below
  // does not name.
  std::string declared;
  TagLib::ByteVector data;
};

using Pictures = std::vector<Found>;

// Only frames filed under "APIC" are read, and a frame that does not cast to AttachedPictureFrame
// is skipped; to8Bit(true) gives the text as UTF-8.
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

void add_flac(Pictures& out, const TagLib::List<TagLib::FLAC::Picture*>& pictures) {
  for (const TagLib::FLAC::Picture* p : pictures)
    out.push_back({static_cast<int>(p->type()), p->mimeType().to8Bit(true), p->data()});
}

// APE cover items hold a file name, a zero byte and the picture.
void add_ape(Pictures& out, const TagLib::APE::Tag* tag) {
  if (!tag) return;
  for (const auto& [key, item] : tag->itemListMap()) {
    const std::string name = key.upper().to8Bit(true);
    // rfind at position 0 is a prefix test on the upper-cased key, so "Cover Art (Front)" matches
    // too; only binary items are kept.
    if (name.rfind("COVER ART", 0) != 0 || item.type() != TagLib::APE::Item::Binary) continue;
    const TagLib::ByteVector value = item.binaryData();
    // find answers -1 when there is no zero byte, and such an item is skipped. For
    // "a.jpg\0<picture>" zero is 5, and mid(6) keeps everything after the name.
    const int zero = value.find('\0');
    if (zero < 0) continue;
    // In ID3v2 numbering a front cover is kFrontCoverType and a back cover is 4; any other cover
    // item gets 0.
    out.push_back({name == "COVER ART (FRONT)" ? kFrontCoverType : name == "COVER ART (BACK)" ? 4 : 0, {},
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
    // An MP4 cover has no picture type, so it gets 0 and is never taken as a front cover;
    // tag_cover falls back to the first entry.
    out.push_back({0, std::move(declared), cover.data()});
  }
}

Pictures pictures_of(TagLib::File* file) {
  Pictures out;
  // The order here is the order tag_cover searches: for MPEG the ID3v2 pictures come before the
  // APE covers, and for FLAC the native picture blocks come before ID3v2.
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

}  // namespace

std::optional<TagPicture> tag_cover(TagLib::IOStream& stream) {
  if (!stream.isOpen()) return std::nullopt;
  // false: audio properties are not read, only the tags. isNull is true when TagLib recognises no
  // format.
  TagLib::FileRef ref(&stream, false);
  if (ref.isNull()) return std::nullopt;
  const Pictures pictures = pictures_of(ref.file());
  if (pictures.empty()) return std::nullopt;
  // With types [0, 3, 3] the entry at index 1 is chosen; with [0, 4] no front cover exists, so
  // index 0 is chosen.
  auto chosen = std::find_if(pictures.begin(), pictures.end(), [](const Found& p) { return p.type == kFrontCoverType; });
  if (chosen == pictures.end()) chosen = pictures.begin();
  // The bytes are copied into a new vector, so the answer outlives the FileRef and its buffer.
  const auto* data = reinterpret_cast<const std::uint8_t*>(chosen->data.data());
  return TagPicture{chosen->type, chosen->declared, std::vector<std::uint8_t>(data, data + chosen->data.size())};
}

std::optional<TagPicture> tag_cover(std::span<const std::uint8_t> bytes) {
  // ByteVector takes an unsigned length, so a larger span could not be passed whole.
  if (bytes.size() > 0xFFFFFFFFu) return std::nullopt;  // beyond what the reader can hold
  // The reader copies the bytes once into its own buffer.
  TagLib::ByteVector data(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
  TagLib::ByteVectorStream stream(data);
  return tag_cover(stream);
}

}  // namespace lorvane::core::av
