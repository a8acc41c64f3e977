#pragma once

// Files that must survive a crash or a power cut whole: a new content is
// written under a temporary name in the target's folder, synced, renamed over
// the target and the folder synced, so that the target holds either its old
// content or the whole new one, never an empty or half-written file.
//
//   write_file_safely(dir / "queue.json", text, dir / "queue.json.tmp");
//   write_file_safely(target, [&](int fd) { return write_all(fd, head, 44); });
//   replace_file_safely(part, audio);   // a file written piece by piece
//   copy_file_safely(song, user_folder / name, notes);   // a copy for the user
//
// Copies into the user's folders go through a temporary file named
// ".lorvane-export-<random>.part" beside the destination. While one runs, a
// note in a folder of the program's own names it; a copy that a crash cut
// short is cleaned up at the next start by remove_copy_leftovers(notes).
//
// Threads: any; every call waits on the disk (never on the page's thread).

#include <csignal>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace lorvane::core {

// The text of a system error number ("No space left on device").
std::string errno_text(int error);

// 16 hexadecimal digits that no other name of the moment is likely to share:
// the part of a temporary file's name that keeps two writers apart.
std::string random_hex();

// Writes all `size` bytes to `fd`, again after interruptions and short
// writes; 0, or the errno of the failure.
int write_all(int fd, const void* data, std::size_t size);

// Syncs the folder that holds `path`, so that a rename or creation in it is
// on the disk. A file system that cannot sync folders counts as synced.
Status sync_folder_of(const std::filesystem::path& path);

// Writes the whole new content of `target`: `fill` writes it to the open
// temporary file and answers 0 or an errno. The temporary file is `temp`, or
// the target's name with ".tmp" appended when `temp` is empty; it must lie in
// the target's folder. On failure the target keeps its old content and the
// temporary file is removed; the answer is the cause's text. A failed sync of
// the folder after the rename is reported too: the new content is then in
// place but may not survive a power cut.
Status write_file_safely(const std::filesystem::path& target, const std::function<int(int fd)>& fill,
                         const std::filesystem::path& temp = {});
Status write_file_safely(const std::filesystem::path& target, std::string_view bytes,
                         const std::filesystem::path& temp = {});

// Puts `from`, a complete file written by the caller, in place of `to` (same
// folder): syncs its content, renames it and syncs the folder. On failure
// `from` stays as it was.
Status replace_file_safely(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` unless something (a dangling link too) is at `to`:
// 0, EEXIST when something is there, or the errno of the failure. On a file
// system that cannot refuse a rename itself, the check and the rename are
// two steps.
int rename_new(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies `source` to `destination`, replacing what is there, through a
// temporary ".lorvane-export-<random>.part" beside it: synced, renamed, and
// the folder synced. On failure nothing is left under either name (an
// earlier file at `destination` stays whole) and the answer is the cause's
// text. `notes` is a folder of the program's own that holds a note of the
// temporary file while the copy runs (made when missing; empty: no note).
Status copy_file_safely(const std::filesystem::path& source, const std::filesystem::path& destination,
                        const std::filesystem::path& notes);

// The same copy into a new file: when something (a dangling link too) is at
// `destination` it is left alone and the answer is false, with nothing written.
Result<bool> copy_to_new_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                              const std::filesystem::path& notes);

// Removes the temporary files that copies noted in `notes` left behind when
// the program ended during them, and their notes. Only a file named as our
// temporary files are is removed. Called at start, before any copy of this
// run can begin; failures are ignored.
void remove_copy_leftovers(const std::filesystem::path& notes);

// Lets writes that fail answer their error instead of ending the program:
// SIGPIPE (a peer gone: EPIPE) and SIGXFSZ (a file past the process's size
// limit: EFBIG) are ignored. Called once at the program's start.
// Inline: the launcher, which links no layer, calls it too.
inline void ignore_failed_write_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace lorvane::core
