#pragma once

// Stem separation's files and deck attachment: the kept copy of each loaded
// song, the subsystem's folders, the four stem files of a song, handing stems
// to a deck, switching a deck between stems and its plain song, and export.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/decode/track.h"
#include "core/app.h"
#include "core/result.h"
#include "deck/commands/state.h"
#include "stems/separate/transforms.h"

namespace lorvane::stems {

// The stem names in the order of reading, of the engine's stems and of the
// four entries kept per deck; the files are "{name}.wav".
inline constexpr std::array<std::string_view, 4> kStemNames = {"vocals", "drums", "bass", "other"};

inline constexpr const char* kNoStemsLoaded = "this song has no stems loaded";
inline constexpr const char* kNoSongOnDeck = "no song on this deck";
inline constexpr const char* kStemsNotSaved = "these stems are no longer saved";
inline constexpr const char* kWavTooLong = "this stem is too long for a WAV file (over 4 GiB)";

// SipHash-1-3 with a key of 16 zero bytes over the song's length, the length
// of its head (both 8-byte little-endian) and the head: its first 64 KiB.
std::uint64_t song_hash(std::span<const std::uint8_t> bytes);

// Keeps a loaded song's bytes for a later separation: "{hash:x}.audio" in the
// folder "stems" of the application cache directory, written once (through a
// temporary file and a rename, so that a crash never leaves half a song under
// the name). Answers the path, or nothing when it cannot be written. Called by
// deck loading on its task; the deck is not used.
std::optional<std::filesystem::path> keep_source(const core::AppHandle& app, std::uint64_t deck,
                                                 std::span<const std::uint8_t> bytes);

// Writes a whole file through a temporary name beside it and a rename.
// Errors: the system's text.
Status write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// The folder `name` of the application data directory, created with missing
// parents. Errors: the system's text.
Result<std::filesystem::path> folder(const core::AppHandle& app, const std::string& name);

// The 44-byte header of a 32-bit float stereo WAV at 44100 Hz holding
// `frames` frames; fails with kWavTooLong when the data would not fit the
// format's 32-bit sizes.
Result<std::array<std::uint8_t, 44>> wav_header(std::uint64_t frames);

// Writes one stem (left and right of equal length) as a WAV file: written to
// the target with the extension "part" (a temporary file removed again when
// writing fails), then renamed over the target; after a failed rename the
// temporary file stays. Errors: kWavTooLong, the system's text.
Status write_wav(const std::filesystem::path& target, const separate::Planar& stem);

// Reads the four stem files of `dir` back as deck audio (in the order of
// kStemNames) and their sum, the mix. Errors: the text of the first
// unreadable file (read_song_file's), the decoder's text. Any thread.
Result<deck::commands::DeckStems> read_stems(const std::filesystem::path& dir);

// Reads the four stem files of `dir`, keeps them (and their sum) as the
// deck's stems in the managed deck::commands::AudioState and sends AttachStems to
// the engine. Errors: the system's text of the first unreadable file, the
// decoder's text, "poisoned lock: another task failed inside", "audio command
// queue full". Runs on a worker thread.
Status attach(const core::AppHandle& app, const std::shared_ptr<deck::commands::EngineLock>& engine, std::uint64_t deck,
              const std::filesystem::path& dir);

// Command `stems_use`: plays the deck's stored stems (on) or its plain song
// again (off; forget drops the stored stems, handed to the state's disposer
// so that their memory is not freed here). Errors: "no such deck",
// kNoStemsLoaded, kNoSongOnDeck, the poisoned-lock text, the engine's text.
// Main thread.
Status stems_use(deck::commands::AudioState& state, std::uint64_t deck, bool on, bool forget);

// A title made safe for a file name: the characters / \ : * ? " < > | and the
// control characters become spaces, by character (never splitting one), then
// white space is trimmed from both ends.
std::string clean_title(std::string_view title);

// Command `stems_export`: copies the chosen stems of a track's recorded
// directory into `dest` as "{title} ({label}).wav", never over an existing
// file (" 2", " 3", … before the extension). Each copy goes through a
// temporary file beside it (core::copy_to_new_file), so that no file is ever
// half written under its name; when a part fails, the files this export
// wrote before it are removed again. Answers the written paths (malformed
// UTF-8 replaced). Errors: kStemsNotSaved, the system's text.
Result<std::vector<std::string>> stems_export(const core::AppHandle& app, const std::string& track, const std::vector<std::string>& parts,
                          const std::filesystem::path& dest, const std::string& title);

// Where an export notes its temporary files while it copies, so that the
// next start (stems::start) removes one that a crash left in the user's
// folder: "exporting/stems" in the application data directory; empty when
// that is unknown.
std::filesystem::path export_notes(const core::AppHandle& app);

}  // namespace lorvane::stems
