/*
 * Reads an ELF header from a shared library's first bytes and checks that it is of this machine's
 * class and program-header size. It then checks each loaded segment's byte range against the
 * file's length, answering a reason text, or empty when nothing is wrong or the headers cannot be
 * read.
 */
#include "shell/module_file.h"

#include <elf.h>
#include <link.h>

#include <cstring>

namespace lorvane::shell {

std::string cut_short(std::span<const std::uint8_t> head, std::uint64_t size) {
  ElfW(Ehdr) header;
  if (head.size() < sizeof header) return {};
  std::memcpy(&header, head.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return {};
  if (header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) return {};
  if (header.e_phentsize != sizeof(ElfW(Phdr))) return {};
  const std::uint64_t table = header.e_phoff;
  const std::uint64_t table_size = std::uint64_t{header.e_phnum} * sizeof(ElfW(Phdr));
  // Compared by subtraction so the sum cannot overflow: with size 100, table 90 and table_size 20,
  // 20 > 10 gives the reason.
  if (table > size || table_size > size - table) return "its program headers lie past its end";
  // The table lies inside the file but past `head`, so it cannot be read here.
  if (table > head.size() || table_size > head.size() - table) return {};
  for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) part;
    std::memcpy(&part, head.data() + table + i * sizeof part, sizeof part);
    if (part.p_type != PT_LOAD) continue;
    // The same overflow-free form as the table's check.
    if (part.p_offset > size || part.p_filesz > size - part.p_offset)
      return "it is cut short (" + std::to_string(size) + " bytes, its parts need " +
             std::to_string(part.p_offset + part.p_filesz) + ")";
  }
  return {};
}

}  // namespace lorvane::shell
