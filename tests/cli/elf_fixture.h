// Small ELF images built byte by byte, for the front end's and the board's tests.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace fixture {

struct Segment {
  std::uint32_t addr;
  std::vector<std::uint8_t> bytes;
};

inline std::vector<std::uint8_t> make_elf(std::uint16_t machine, const std::vector<Segment>& segments) {
  Elf32_Ehdr eh = {};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS32;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = machine;
  eh.e_version = EV_CURRENT;
  eh.e_entry = segments.empty() ? 0 : segments[0].addr;
  eh.e_phoff = sizeof(Elf32_Ehdr);
  eh.e_ehsize = sizeof(Elf32_Ehdr);
  eh.e_phentsize = sizeof(Elf32_Phdr);
  eh.e_phnum = static_cast<std::uint16_t>(segments.size());
  std::vector<std::uint8_t> file(sizeof eh + segments.size() * sizeof(Elf32_Phdr));
  std::memcpy(file.data(), &eh, sizeof eh);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    Elf32_Phdr ph = {};
    ph.p_type = PT_LOAD;
    ph.p_offset = static_cast<std::uint32_t>(file.size());
    ph.p_vaddr = ph.p_paddr = segments[i].addr;
    ph.p_filesz = ph.p_memsz = static_cast<std::uint32_t>(segments[i].bytes.size());
    ph.p_flags = PF_R | PF_X;
    ph.p_align = 4;
    std::memcpy(file.data() + sizeof eh + i * sizeof ph, &ph, sizeof ph);
    file.insert(file.end(), segments[i].bytes.begin(), segments[i].bytes.end());
  }
  return file;
}

// A vector table whose reset vector points at an endless loop: a minimal runnable image.
inline std::vector<std::uint8_t> vector_table_and_loop() {
  std::vector<std::uint8_t> v(0x200, 0);
  auto put32 = [&](std::size_t at, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
  };
  put32(0, 0x20000400);      // initial SP
  put32(4, 0x08000100 | 1);  // Reset: Thumb
  v[0x100] = 0xFE;           // b . (0xE7FE)
  v[0x101] = 0xE7;
  return v;
}

}  // namespace fixture
