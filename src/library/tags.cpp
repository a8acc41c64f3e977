#include "library/tags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <taglib/aifffile.h>
#include <taglib/apetag.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/oggpageheader.h>
#include <taglib/opusfile.h>
#include <taglib/tfilestream.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xingheader.h>
#include <taglib/xiphcomment.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/av/input.h"
#include "library/file_stream.h"
#include "library/text.h"

namespace lorvane::library {

namespace {

// The title of a file without a title tag: its name without the last extension.
std::string fallback_title(const std::filesystem::path& file) {
  const auto name = file.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return path_text(name.stem());
}

std::string lower_extension(const std::filesystem::path& file) {
  std::string ext = file.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return ext;
}

bool taglib_knows(const std::string& ext) {
  static const std::vector<std::string> known = [] {
    std::vector<std::string> list;
    for (const auto& e : TagLib::FileRef::defaultFileExtensions()) list.push_back(e.to8Bit(true));
    return list;
  }();
  return !ext.empty() && std::find(known.begin(), known.end(), ext) != known.end();
}

// The first non-blank value of each field, looked for in the order of the
// candidates.
struct Fields {
  std::string title, artist, album;

  void take(std::string& field, const std::string& value) {
    if (!field.empty()) return;
    field = trim_space(value);
  }
  void take(const TagLib::Tag* tag) {
    if (!tag) return;
    take(title, tag->title().to8Bit(true));
    take(artist, tag->artist().to8Bit(true));
    take(album, tag->album().to8Bit(true));
  }
};

// A file's tags in the order they are looked at: the format's primary tag
// first. TagLib's merged tag would stop at a field that is blank but present.
std::vector<const TagLib::Tag*> candidate_tags(TagLib::File* file) {
  if (auto* f = dynamic_cast<TagLib::MPEG::File*>(file))
    return {f->ID3v2Tag(), f->APETag(), f->ID3v1Tag()};
  if (auto* f = dynamic_cast<TagLib::FLAC::File*>(file))
    return {f->xiphComment(), f->ID3v2Tag(), f->ID3v1Tag()};
  if (auto* f = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) return {f->ID3v2Tag(), f->InfoTag()};
  return {file->tag()};
}

std::int64_t frames_to_ms(unsigned long long frames, long long rate) {
  if (rate <= 0) return 0;
  const unsigned __int128 ms = static_cast<unsigned __int128>(frames) * 1000 / static_cast<unsigned long long>(rate);
  return ms > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(ms);
}

// The lowest average bit rate a real audio file has: 64 bits (8 bytes) a
// second. The most compact files we read stay well above it: digital silence
// in FLAC at 8 kHz mono takes about 190 bits a second, Opus with
// discontinuous transmission in Ogg about 800, MP3 at least 8000. A duration
// read from a header that the file's size could not hold at this rate (a
// damaged or crafted header, a granule position of years) is unknown.
constexpr std::int64_t kMaxMsPerByte = 1000 / 8;

bool plausible(std::int64_t ms, std::int64_t file_bytes) {
  return ms > 0 && file_bytes > 0 && ms / kMaxMsPerByte <= file_bytes;
}

// The duration of the first sound track of an MP4 file from its media header,
// in whole milliseconds; none when the boxes cannot be read.
std::optional<std::int64_t> mp4_duration(TagLib::File& file) {
  struct Box {
    long long payload;  // offset of the box's contents
    long long end;
    TagLib::ByteVector type;
  };
  auto children = [&file](long long begin, long long end) {
    std::vector<Box> boxes;
    long long pos = begin;
    while (pos + 8 <= end) {
      file.seek(pos);
      const TagLib::ByteVector head = file.readBlock(8);
      if (head.size() < 8) break;
      unsigned long long size = head.toUInt(0U, true);
      long long header = 8;
      if (size == 1) {
        const TagLib::ByteVector large = file.readBlock(8);
        if (large.size() < 8) break;
        size = static_cast<unsigned long long>(large.toLongLong(0U, true));
        header = 16;
      } else if (size == 0) {
        size = static_cast<unsigned long long>(end - pos);
      }
      if (size < static_cast<unsigned long long>(header) || size > static_cast<unsigned long long>(end - pos)) break;
      boxes.push_back({pos + header, pos + static_cast<long long>(size), head.mid(4, 4)});
      pos += static_cast<long long>(size);
    }
    return boxes;
  };
  auto find = [](const std::vector<Box>& boxes, const char* type) -> const Box* {
    for (const auto& b : boxes)
      if (b.type == TagLib::ByteVector(type, 4)) return &b;
    return nullptr;
  };

  const auto top = children(0, file.length());
  const Box* moov = find(top, "moov");
  if (!moov) return std::nullopt;
  for (const auto& trak : children(moov->payload, moov->end)) {
    if (trak.type != TagLib::ByteVector("trak", 4)) continue;
    const auto in_trak = children(trak.payload, trak.end);
    const Box* mdia = find(in_trak, "mdia");
    if (!mdia) continue;
    const auto in_mdia = children(mdia->payload, mdia->end);
    const Box* hdlr = find(in_mdia, "hdlr");
    const Box* mdhd = find(in_mdia, "mdhd");
    if (!hdlr || !mdhd) continue;
    file.seek(hdlr->payload + 8);
    if (file.readBlock(4) != TagLib::ByteVector("soun", 4)) continue;
    file.seek(mdhd->payload);
    const TagLib::ByteVector h = file.readBlock(32);
    if (h.size() < 24) return std::nullopt;
    unsigned long long scale, duration;
    if (h[0] == 1) {
      if (h.size() < 32) return std::nullopt;
      scale = h.toUInt(20U, true);
      duration = static_cast<unsigned long long>(h.toLongLong(24U, true));
      if (duration == ~0ULL) return std::nullopt;
    } else {
      scale = h.toUInt(12U, true);
      duration = h.toUInt(16U, true);
      if (duration == 0xFFFFFFFFULL) return std::nullopt;
    }
    return frames_to_ms(duration, static_cast<long long>(scale));
  }
  return std::nullopt;
}

// The duration in whole milliseconds, the fraction dropped. TagLib rounds its
// own lengths to the nearest millisecond, so they are computed here from the
// sample frames wherever TagLib makes those available.
std::int64_t duration_ms(TagLib::File* file) {
  const TagLib::AudioProperties* props = file->audioProperties();
  if (!props) return 0;
  if (auto* f = dynamic_cast<TagLib::FLAC::File*>(file)) {
    if (auto* p = f->audioProperties(); p && p->sampleFrames() > 0) return frames_to_ms(p->sampleFrames(), p->sampleRate());
  } else if (auto* f = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
    if (auto* p = f->audioProperties(); p && p->sampleFrames() > 0) return frames_to_ms(p->sampleFrames(), p->sampleRate());
  } else if (auto* f = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
    if (auto* p = f->audioProperties(); p && p->sampleFrames() > 0) return frames_to_ms(p->sampleFrames(), p->sampleRate());
  } else if (auto* f = dynamic_cast<TagLib::MPEG::File*>(file)) {
    const auto* p = f->audioProperties();
    const TagLib::MPEG::XingHeader* xing = p ? p->xingHeader() : nullptr;
    if (xing && xing->isValid() && xing->totalFrames() > 0) {
      const int per_frame = p->layer() == 1 ? 384
                            : p->layer() == 2 || p->version() == TagLib::MPEG::Header::Version1 ? 1152
                                                                                                 : 576;
      return frames_to_ms(static_cast<unsigned long long>(xing->totalFrames()) * per_frame, p->sampleRate());
    }
  } else if (auto* f = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) {
    const auto* first = f->firstPageHeader();
    const auto* last = f->lastPageHeader();
    if (first && last) {
      const long long start = first->absoluteGranularPosition(), end = last->absoluteGranularPosition();
      if (start >= 0 && end > start) return frames_to_ms(static_cast<unsigned long long>(end - start), props->sampleRate());
    }
  } else if (auto* f = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) {
    const auto* first = f->firstPageHeader();
    const auto* last = f->lastPageHeader();
    const TagLib::ByteVector head = f->packet(0);
    if (first && last && head.size() >= 12 && head.startsWith("OpusHead")) {
      const long long start = first->absoluteGranularPosition(), end = last->absoluteGranularPosition();
      // Checked before any arithmetic: a negative first granule position
      // (as in a damaged or crafted file) would overflow the difference.
      if (start < 0 || end <= start) return 0;
      const long long frames = end - start - static_cast<long long>(head.toUShort(10U, false));
      if (frames > 0) return frames_to_ms(static_cast<unsigned long long>(frames), 48000);
      return 0;
    }
  } else if (auto* f = dynamic_cast<TagLib::MP4::File*>(file)) {
    if (auto ms = mp4_duration(*f)) return *ms;
  }
  return props->lengthInMilliseconds();
}

Tags read_with_taglib(int fd, const std::filesystem::path& file, std::int64_t file_bytes, Tags tags) {
  NamedStream stream(fd, file.native(), static_cast<off_t>(file_bytes));
  if (!stream.isOpen()) {
    ::close(fd);
    return tags;
  }
  TagLib::FileRef ref(&stream, true, TagLib::AudioProperties::Average);
  if (ref.isNull()) return tags;
  Fields fields;
  for (const TagLib::Tag* tag : candidate_tags(ref.file())) fields.take(tag);
  if (!fields.title.empty()) tags.title = std::move(fields.title);
  tags.artist = std::move(fields.artist);
  tags.album = std::move(fields.album);
  if (const std::int64_t ms = duration_ms(ref.file()); plausible(ms, file_bytes)) tags.duration_ms = ms;
  return tags;
}

// Formats TagLib does not know: the container's metadata as FFmpeg reads it.
Tags read_with_ffmpeg(int fd, std::int64_t file_bytes, Tags tags) {
  std::string error;
  auto input = core::av::Input::from_fd(fd, error);
  if (!input) return tags;
  AVFormatContext* ctx = input->format();
  avformat_find_stream_info(ctx, nullptr);
  std::vector<const AVDictionary*> sources{ctx->metadata};
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) sources.push_back(ctx->streams[i]->metadata);
  }
  Fields fields;
  for (const AVDictionary* dict : sources) {
    auto value = [dict](const char* key) {
      const AVDictionaryEntry* e = av_dict_get(dict, key, nullptr, 0);
      return std::string(e && e->value ? e->value : "");
    };
    fields.take(fields.title, value("title"));
    fields.take(fields.artist, value("artist"));
    fields.take(fields.album, value("album"));
  }
  if (!fields.title.empty()) tags.title = std::move(fields.title);
  tags.artist = std::move(fields.artist);
  tags.album = std::move(fields.album);
  if (ctx->duration != AV_NOPTS_VALUE && plausible(ctx->duration / 1000, file_bytes)) tags.duration_ms = ctx->duration / 1000;
  return tags;
}

}  // namespace

Tags read_tags(const std::filesystem::path& file) {
  // Only a regular file is read: opening never waits (a named pipe or a device
  // with an audio name is refused), and the check is made on what was opened.
  const int fd = open_regular(file);
  if (fd < 0) return Tags{fallback_title(file), {}, {}, std::nullopt};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return Tags{fallback_title(file), {}, {}, std::nullopt};
  }
  return read_tags(fd, st.st_size, file);
}

Tags read_tags(int fd, std::int64_t size, const std::filesystem::path& file) {
  Tags tags{fallback_title(file), {}, {}, std::nullopt};
  const std::string ext = lower_extension(file);
  if (taglib_knows(ext)) return read_with_taglib(fd, file, size, std::move(tags));
  return read_with_ffmpeg(fd, size, std::move(tags));
}

std::string local_id(const std::filesystem::path& file) {
  const std::string text = path_text(file);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "local:";
  for (int i = 0; i < 10; ++i) {
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 0x0F]);
  }
  return id;
}

}  // namespace lorvane::library
