#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace lorvane::shell {

// Whether a shared library file is cut short: the loader maps the parts its
// headers name without checking them against the file's length, and the first
// touch past the end kills the process (SIGBUS). `head` is the file's first
// bytes (64 KiB are plenty), `size` its length. Answers the reason, or empty
// when every loaded part lies inside the file, when the headers lie past
// `head`, or when it is no ELF file of this machine's class at all (the
// loader says so itself).
std::string cut_short(std::span<const std::uint8_t> head, std::uint64_t size);

}  // namespace lorvane::shell
