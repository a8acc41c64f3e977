// The length check of the program module's file before the loader maps it.
#include <gtest/gtest.h>
#include <elf.h>
#include <link.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "shell/module_file.h"

namespace lorvane::shell {
namespace {

// An ELF header of this machine followed by program headers of the given
// (type, offset, size in the file).
struct Part {
  std::uint32_t type;
  std::uint64_t offset, size;
};
// Builds the header with the magic, the class of this pointer width, little-endian data, ET_DYN
// and e_phoff set to `table`. The program headers are always appended right after the header,
// whatever `table` says. For example, on 64 bits two parts give 64 + 2 × 56 = 176 bytes. With a
// larger `table`, the declared table lies beyond the returned bytes.
std::vector<std::uint8_t> elf(const std::vector<Part>& parts, std::uint64_t table = sizeof(ElfW(Ehdr))) {
  ElfW(Ehdr) header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_type = ET_DYN;
  header.e_phoff = table;
  header.e_phentsize = sizeof(ElfW(Phdr));
  header.e_phnum = static_cast<std::uint16_t>(parts.size());
  std::vector<std::uint8_t> out(sizeof header);
  std::memcpy(out.data(), &header, sizeof header);
  for (const auto& p : parts) {
    ElfW(Phdr) ph{};
    ph.p_type = p.type;
    ph.p_offset = p.offset;
    // The file size and the memory size are set equal, so each part's file extent is just offset
    // plus size.
    ph.p_filesz = p.size;
    ph.p_memsz = p.size;
    const auto at = out.size();
    out.resize(at + sizeof ph);
    std::memcpy(out.data() + at, &ph, sizeof ph);
  }
  return out;
}

TEST(ModuleFile, TellsAFileCutShortFromAWholeOne) {
  // far is 2^64 − 11, so far + 100 overflows a 64-bit sum; the check must still call this part cut
  // short.
  const std::uint64_t far = ~std::uint64_t{0} - 10;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> head;
    std::uint64_t size;
    const char* reason;  // a part of the answer; "" for none
  } cases[] = {
      {"parts end at the file's end", elf({{PT_LOAD, 0, 4096}, {PT_LOAD, 4096, 8192}}), 12288, ""},
      {"one byte short", elf({{PT_LOAD, 0, 4096}, {PT_LOAD, 4096, 8192}}), 12287, "cut short (12287 bytes"},
      {"a part past the end that is not loaded", elf({{PT_LOAD, 0, 4096}, {PT_NOTE, 1 << 20, 64}}), 4096, ""},
      {"an offset that would wrap around", elf({{PT_LOAD, far, 100}}), 4096, "cut short"},
      {"program headers past the end", elf({{PT_LOAD, 0, 64}}, 1 << 20), 4096, "program headers"},
      {"program headers past the bytes read", elf({}, 100000), 200000, ""},
      {"not an ELF file", {'n', 'o', 't', ' ', 'E', 'L', 'F'}, 7, ""},
      {"shorter than a header", {0x7f, 'E', 'L', 'F'}, 4, ""},
  };
  // Cases: 0+4096 and 4096+8192 end at 12288, so 12287 is one byte short. A PT_NOTE past the end
  // is not counted. A table at 1 MiB in a 4096-byte file names the program headers. A table at
  // 100000 lies past the bytes given for a 200000-byte file and yields no answer, as do non-ELF
  // and too-short input.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = cut_short(c.head, c.size);
    // A non-empty reason only needs to appear somewhere in the answer.
    if (*c.reason) {
      EXPECT_NE(answer.find(c.reason), std::string::npos) << answer;
    } else {
      EXPECT_EQ(answer, "");
    }
  }
}

// This test program itself: whole, and cut after its first 64 KiB (its code
// alone is larger).
TEST(ModuleFile, ARealFileIsWholeAndItsFirst64KiBAreNot) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  std::ifstream in(self, std::ios::binary);
  std::vector<std::uint8_t> head(64 * 1024);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  // gcount gives the bytes actually read, so head shrinks when the file is under 64 KiB.
  head.resize(static_cast<std::size_t>(in.gcount()));
  const auto size = std::filesystem::file_size(self);
  EXPECT_EQ(cut_short(head, size), "");
  // This is checked after the whole-file case so that head.size() is known to be 64 KiB. Passing
  // it as the file size then claims the file ends inside its loaded parts.
  ASSERT_EQ(head.size(), 64u * 1024);
  EXPECT_NE(cut_short(head, head.size()).find("cut short"), std::string::npos);
}

}  // namespace
}  // namespace lorvane::shell
