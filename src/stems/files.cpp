/*
 * Keeps separated stems on disk and moves them between disk, deck state and the audio engine. A
 * song's bytes are cached under a name hashed from their length and first 64 KiB; stems are
 * written as stereo 32-bit float WAV files, read back one at a time into deck audio plus their
 * summed mix, and exported as copies named from a cleaned title. Files written here go through
 * core::write_file_safely with a temporary name beside the target. Switching a deck's stems locks
 * the stems table, then the songs table, and takes the engine lock only after both are released.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "audio/decode/decode.h"
#include "core/files.h"
#include "core/text.h"
#include "core/mutex.h"
#include "deck/song/read.h"
#include "library/registry.h"
#include "stems/stems.h"

namespace lorvane::stems {

namespace {

namespace fs = std::filesystem;

// Only this many leading bytes, plus the total length, feed song_hash, so hashing a long song
// reads at most 64 KiB.
constexpr std::size_t kHead = 65536;
// Every WAV header carries this rate; at 8 bytes a stereo float frame the byte rate is 44100 * 8 =
// 352800.
constexpr std::uint32_t kRate = 44100;

// Writes all of `size` bytes; answers 0 or the errno of the failure.
int write_all(int fd, const std::uint8_t* data, std::size_t size) {
  // A write may take fewer bytes than asked; the loop goes on from where it stopped, and an
  // interrupted write is retried.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes `bytes` to `temp` and renames it to `target`, both synced.
Status write_then_rename(const fs::path& temp, const fs::path& target, const std::uint8_t* data, std::size_t size) {
  // The temporary name is chosen by the caller and passed through, so the caller can unlink it
  // after a failure.
  return core::write_file_safely(target, std::string_view(reinterpret_cast<const char*>(data), size), temp);
}

// Both helpers store little-endian, low byte first, as RIFF headers need: put32 of 352800
// (0x56220) stores 20 62 05 00.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Only called with b of 13, 16, 17, 21 or 32, so neither shift is by 0 or 64.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 fed in pieces.
class SipHash13 {
 public:
  // Bytes gather little-endian in tail_ and each full 8-byte word is compressed; the running
  // length is kept for finish.
  void write(const std::uint8_t* p, std::size_t n) {
    length_ += n;
    while (n > 0) {
      tail_ |= static_cast<std::uint64_t>(*p++) << (8 * filled_);
      --n;
      if (++filled_ == 8) {
        compress(tail_);
        tail_ = 0;
        filled_ = 0;
      }
    }
  }
  void write_u64(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    write(b, 8);
  }
  std::uint64_t finish() {
    // The final word puts the low byte of the total length in its top byte above the leftover
    // bytes: song_hash with a 65536-byte head writes 65552 bytes, so the top byte is 0x10 and no
    // bytes are left over.
    const std::uint64_t last = (static_cast<std::uint64_t>(length_ & 0xff) << 56) | tail_;
    compress(last);
    // One round per word and three at the end give the 1-3 of the name.
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  // The key is all zeros, so the state starts at the bare constants.
  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;
  std::size_t filled_ = 0;
  std::uint64_t length_ = 0;
};

// Lowercase hex without leading zeros, so cache names are 1 to 16 digits long.
std::string hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// A temporary name beside `target` that no other call running now uses: a
// call's temporary file is gone when it returns, so the process and the
// calling thread tell the calls apart.
fs::path unique_temp(const fs::path& target) {
  // For target "x.audio" this gives "x.audio.<pid>-<tid>.part".
  return fs::path(target.string() + "." + std::to_string(::getpid()) + "-" + std::to_string(::gettid()) + ".part");
}

// Decodes one UTF-8 character at `i`; answers its code point and length, or
// none for a malformed sequence (then one byte is taken as it is).
std::pair<std::optional<char32_t>, std::size_t> next_char(std::string_view s, std::size_t i) {
  std::size_t broken;
  const std::size_t length = core::utf8_character_at(s, i, broken);
  // A malformed sequence yields no code point and a length of 1, so the caller moves on a single
  // byte.
  if (!length) return {std::nullopt, 1};
  return {core::utf8_decode(s, i, length), length};
}

bool is_white(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

const char* label_of(std::string_view part) {
  // Only these four part names have labels; any other gets nullptr, which stems_export skips.
  if (part == "vocals") return "Vocal";
  if (part == "drums") return "Drums";
  if (part == "bass") return "Bass";
  if (part == "other") return "Melody";
  return nullptr;
}

}  // namespace

// The total length goes in before the head, so songs of different lengths with the same first 64
// KiB get different keys.
std::uint64_t song_hash(std::span<const std::uint8_t> bytes) {
  const std::size_t head = std::min(bytes.size(), kHead);
  SipHash13 h;
  h.write_u64(bytes.size());
  h.write_u64(head);
  h.write(bytes.data(), head);
  return h.finish();
}

std::optional<fs::path> keep_source(const core::AppHandle& app, std::uint64_t /*deck*/,
                                    std::span<const std::uint8_t> bytes) {
  // The deck argument is not used: the cache name depends on the bytes alone.
  const fs::path dir = app->paths().cache / "stems";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  const fs::path path = dir / (hex(song_hash(bytes)) + ".audio");
  struct stat st;
  // An existing file under the hash name is reused as it is, so a song kept once is not written
  // again.
  if (::stat(path.c_str(), &st) == 0) return path;
  const fs::path temp = unique_temp(path);
  if (!write_then_rename(temp, path, bytes.data(), bytes.size())) {
    ::unlink(temp.c_str());
    return std::nullopt;
  }
  return path;
}

Status write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  const fs::path temp = unique_temp(path);
  auto written = write_then_rename(temp, path, bytes.data(), bytes.size());
  if (!written) ::unlink(temp.c_str());
  return written;
}

// create_directories succeeds when the folder already exists, so only a real failure gives an
// error.
Result<fs::path> folder(const core::AppHandle& app, const std::string& name) {
  const fs::path dir = app->paths().data / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Failure{ec.message()};
  return dir;
}

Result<std::array<std::uint8_t, 44>> wav_header(std::uint64_t frames) {
  constexpr std::uint64_t kLimit = 0xFFFFFFFFull - 36;
  // The RIFF size field holds data + 36 in 32 bits, which caps frames at 536870907, about 3.4
  // hours at 44100 Hz.
  if (frames > kLimit / 8) return Failure{kWavTooLong};
  const auto data = static_cast<std::uint32_t>(frames * 8);
  std::array<std::uint8_t, 44> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put32(h.data() + 4, data + 36);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put32(h.data() + 16, 16);
  // Format tag 3 (IEEE float), 2 channels, 32 bits a sample, 8 bytes a frame, matching what
  // write_wav writes.
  put16(h.data() + 20, 3);
  put16(h.data() + 22, 2);
  put32(h.data() + 24, kRate);
  put32(h.data() + 28, kRate * 8);
  put16(h.data() + 32, 8);
  put16(h.data() + 34, 32);
  std::memcpy(h.data() + 36, "data", 4);
  put32(h.data() + 40, data);
  return h;
}

Status write_wav(const fs::path& target, const separate::Planar& stem) {
  // Samples of the longer channel past the shorter one are dropped.
  const std::size_t frames = std::min(stem.left.size(), stem.right.size());
  auto header = wav_header(frames);
  if (!header) return Failure{header.error()};
  fs::path temp = target;
  // The temporary name replaces the extension: "vocals.wav" becomes "vocals.part".
  temp.replace_extension("part");
  // Interleaved a block at a time into one reused buffer, so that a long stem
  // needs no second copy of itself in memory.
  constexpr std::size_t kBlockFrames = std::size_t{1} << 17;
  // At most 131072 frames, 1 MiB of floats; with zero frames the buffer is empty and only the
  // header is written.
  std::vector<float> block(2 * std::min(frames, kBlockFrames));
  auto fill = [&](int fd) -> int {
    if (int e = write_all(fd, header->data(), header->size())) return e;
    for (std::size_t at = 0; at < frames; at += kBlockFrames) {
      const std::size_t n = std::min(kBlockFrames, frames - at);
      for (std::size_t i = 0; i < n; ++i) {
        block[2 * i] = stem.left[at + i];
        block[2 * i + 1] = stem.right[at + i];
      }
      // Each frame is two 4-byte floats, hence n * 8 bytes, written in memory byte order.
      if (int e = write_all(fd, reinterpret_cast<const std::uint8_t*>(block.data()), n * 8)) return e;
    }
    return 0;
  };
  return core::write_file_safely(target, fill, temp);
}

Result<deck::commands::DeckStems> read_stems(const fs::path& dir) {
  // One stem at a time: read, decode, add into the mix, keep as deck audio,
  // and let its float samples go before the next.
  deck::commands::DeckStems stems;
  audio::decode::Track mix;
  // Slot i of stems.stems matches kStemNames[i]; any stem that fails to read or decode fails the
  // whole call.
  for (std::size_t i = 0; i < kStemNames.size(); ++i) {
    auto bytes = deck::song::read_song_file(dir / (std::string(kStemNames[i]) + ".wav"));
    if (!bytes) return Failure{bytes.error()};
    auto decoded = audio::decode::decode(std::move(*bytes));
    if (!decoded.is_ok()) return Failure{decoded.error()};
    const audio::decode::Track& track = decoded.track();
    // The rate comes from the first stem alone.
    if (i == 0) mix.rate = track.rate;
    // The mix grows to the longest stem, zero-padded, so shorter stems add into its start.
    if (mix.samples.size() < track.samples.size()) mix.samples.resize(track.samples.size(), 0.0f);
    for (std::size_t k = 0; k < track.samples.size(); ++k) mix.samples[k] += track.samples[k];
    stems.stems[i] = std::make_shared<const audio::decode::Pcm>(audio::decode::Pcm::from_track(track));
  }
  stems.mix = std::make_shared<const audio::decode::Pcm>(audio::decode::Pcm::from_track(mix));
  return stems;
}

Status attach(const core::AppHandle& app, const std::shared_ptr<deck::commands::EngineLock>& engine, std::uint64_t deck,
              const fs::path& dir) {
  if (deck >= deck::commands::kDecks) return Failure{deck::commands::kNoSuchDeck};
  auto read = read_stems(dir);
  if (!read) return Failure{read.error()};
  deck::commands::DeckStems stems = std::move(*read);

  // The kept copy is stored before the engine hears of it; a poisoned stems lock skips keeping but
  // still attaches.
  if (auto state = app->state<deck::commands::AudioState>()) {
    auto kept = state->stems.lock();
    if (!kept.poisoned()) (*kept)[deck] = stems;
  }
  auto box = std::make_unique<audio::voice::Stems>(stems.stems);
  auto locked = engine->lock();
  if (locked.poisoned()) return Failure{kPoisonedLock};
  return (*locked)->send(audio::mixer::Command::AttachStems{deck, stems.mix, std::move(box)});
}

// Turning on needs stems kept for the deck; turning off with none kept answers success and sends
// nothing.
Status stems_use(deck::commands::AudioState& state, std::uint64_t deck, bool on, bool forget) {
  if (deck >= deck::commands::kDecks) return Failure{deck::commands::kNoSuchDeck};
  // Forgotten stems (0.5 to 2 GB for a long song) are handed to the state's
  // disposer once the tables are unlocked, whatever the answer.
  std::shared_ptr<const deck::commands::DeckStems> forgotten;
  auto use = [&]() -> Status {
    std::optional<audio::mixer::Command> message;
    {
      auto stems = state.stems.lock();
      if (stems.poisoned()) return Failure{kPoisonedLock};
      auto& entry = (*stems)[deck];
      if (on) {
        if (!entry) return Failure{kNoStemsLoaded};
        message = audio::mixer::Command{audio::mixer::Command::AttachStems{
            deck, entry->mix, std::make_unique<audio::voice::Stems>(entry->stems)}};
      } else {
        const bool had = entry.has_value();
        // The stems are forgotten before the song is checked, so they are gone even if the answer
        // is kNoSongOnDeck.
        if (forget && had) {
          forgotten = std::make_shared<const deck::commands::DeckStems>(std::move(*entry));
          entry.reset();
        }
        if (!had) return {};
        auto songs = state.songs.lock();
        if (songs.poisoned()) return Failure{kPoisonedLock};
        if (!(*songs)[deck]) return Failure{kNoSongOnDeck};
        // Detaching hands the engine the deck's song, which it plays in place of the stems.
        message = audio::mixer::Command{audio::mixer::Command::DetachStems{deck, (*songs)[deck]}};
      }
    }
    auto engine = state.engine->lock();
    if (engine.poisoned()) return Failure{kPoisonedLock};
    return (*engine)->send(std::move(*message));
  };
  Status used = use();
  // Disposal comes after use() returns, so a large free never happens under the tables' locks.
  state.dispose(std::move(forgotten));
  return used;
}

std::string clean_title(std::string_view title) {
  std::string out;
  std::vector<std::pair<std::size_t, bool>> marks;  // byte offset of each character, white or not
  for (std::size_t i = 0; i < title.size();) {
    auto [cp, len] = next_char(title, i);
    const std::size_t at = out.size();
    // Control characters (below 32 and 127 to 159) and the characters "/\:*?"<>|" each become one
    // space, counted as white.
    if (cp && (*cp < 32 || (*cp >= 127 && *cp <= 159) || std::u32string_view(U"/\\:*?\"<>|").find(*cp) !=
                                                              std::u32string_view::npos)) {
      out += ' ';
      marks.emplace_back(at, true);
    } else {
      // A malformed byte is copied unchanged and counts as non-white.
      out.append(title.substr(i, len));
      marks.emplace_back(at, cp && is_white(*cp));
    }
    i += len;
  }
  // Leading and trailing white characters are trimmed: "  a/b " yields "a b"; an all-white title
  // yields "".
  std::size_t first = 0, last = marks.size();
  while (first < last && marks[first].second) ++first;
  while (last > first && marks[last - 1].second) --last;
  if (first == last) return {};
  const std::size_t from = marks[first].first;
  const std::size_t to = last < marks.size() ? marks[last].first : out.size();
  return out.substr(from, to - from);
}

fs::path export_notes(const core::AppHandle& app) {
  const fs::path& data = app->paths().data;
  // With no data folder the notes path is empty.
  if (data.empty()) return {};
  return data / "exporting" / "stems";
}

Result<std::vector<std::string>> stems_export(const core::AppHandle& app, const std::string& track,
                                              const std::vector<std::string>& parts, const fs::path& dest,
                                              const std::string& title) {
  auto dir = library::stems_dir(app, track);
  if (!dir) return Failure{kStemsNotSaved};
  const std::string clean = clean_title(title);
  const fs::path notes = export_notes(app);
  std::vector<fs::path> written;
  // A failed export takes back what it wrote: the user gets all the parts
  // asked for or none.
  auto fail = [&](const std::string& text) -> Result<std::vector<std::string>> {
    // Every file written so far is removed, so the destination holds all the parts asked for or
    // none of them.
    for (const auto& path : written) ::unlink(path.c_str());
    if (!written.empty()) (void)core::sync_folder_of(written.front());
    return Failure{text};
  };
  for (const auto& part : parts) {
    const char* label = label_of(part);
    // Unknown part names are skipped without error, so they are missing from the answer.
    if (!label) continue;
    const fs::path from = *dir / (part + ".wav");
    std::string name = clean + " (" + label + ").wav";
    // A taken name gets a counter: "Song (Vocal).wav", then "Song (Vocal) 2.wav", "Song (Vocal)
    // 3.wav".
    for (std::uint64_t counter = 2;; ++counter) {
      auto copied = core::copy_to_new_file(from, dest / name, notes);
      if (!copied) return fail(copied.error());
      if (*copied) break;
      name = clean + " (" + label + ") " + std::to_string(counter) + ".wav";
    }
    written.push_back(dest / name);
  }
  std::vector<std::string> answer;
  answer.reserve(written.size());
  // Paths are reported as lossy UTF-8, so names that are not valid UTF-8 still reach the page as
  // text.
  for (const auto& path : written) answer.push_back(core::lossy_utf8(path.string()));
  return answer;
}

}  // namespace lorvane::stems
