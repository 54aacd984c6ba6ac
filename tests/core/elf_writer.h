// Writes small ARM ELF executables for the tests: a list of loadable segments, no sections.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace sim::test {

struct LoadSegment {
  std::uint32_t paddr;
  std::uint32_t vaddr;
  std::vector<std::uint8_t> data;
  std::uint32_t memsz = 0;  // 0: the size of data
};

inline std::vector<std::uint8_t> make_elf(const std::vector<LoadSegment>& segments, std::uint16_t machine = EM_ARM) {
  Elf32_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS32;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = machine;
  eh.e_version = EV_CURRENT;
  eh.e_entry = segments.empty() ? 0 : segments[0].vaddr;
  eh.e_phoff = sizeof(Elf32_Ehdr);
  eh.e_ehsize = sizeof(Elf32_Ehdr);
  eh.e_phentsize = sizeof(Elf32_Phdr);
  eh.e_phnum = static_cast<std::uint16_t>(segments.size());
  std::vector<std::uint8_t> out(sizeof eh + segments.size() * sizeof(Elf32_Phdr));
  std::memcpy(out.data(), &eh, sizeof eh);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    Elf32_Phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_offset = static_cast<std::uint32_t>(out.size());
    ph.p_vaddr = s.vaddr;
    ph.p_paddr = s.paddr;
    ph.p_filesz = static_cast<std::uint32_t>(s.data.size());
    ph.p_memsz = s.memsz ? s.memsz : ph.p_filesz;
    ph.p_flags = PF_R | PF_X;
    ph.p_align = 4;
    std::memcpy(out.data() + sizeof eh + i * sizeof ph, &ph, sizeof ph);
    out.insert(out.end(), s.data.begin(), s.data.end());
  }
  return out;
}

// Little-endian words as bytes.
inline std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> ws) {
  std::vector<std::uint8_t> b;
  for (std::uint32_t w : ws)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return b;
}

}  // namespace sim::test
