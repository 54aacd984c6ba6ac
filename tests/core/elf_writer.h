// Writes small ARM ELF executables for the tests: a list of loadable segments, and, if asked
// for, a symbol table.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sim::test {

// Builds an ELF image in memory as a byte vector. make_elf lays out the file header, the program
// headers and then each segment's data; with_symbols takes such an image, appends string tables,
// symbols and section headers, and rewrites the file header to point at them. It must therefore
// run after make_elf, on an image with at least one segment, because the first program header
// describes .text.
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
  // Space for all headers is reserved first, so out.size() is the file offset of the next
  // segment's data: with two segments the first starts at 52 + 2 * 32 = 116.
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
    // A memsz above the data size leaves a tail without file bytes, which a loader fills with
    // zeros.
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
  // 0x08000100 becomes 00 01 00 08.
  std::vector<std::uint8_t> b;
  for (std::uint32_t w : ws)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return b;
}

// The value goes into the table as given, so a Thumb bit is the caller's to set.
struct TestSymbol {
  std::string name;
  std::uint32_t value;
  std::uint32_t size = 0;
  unsigned char type = STT_FUNC;
  unsigned char bind = STB_GLOBAL;
};

// `elf` (from make_elf, without sections) with a symbol table of `symbols` appended: sections
// .text (the first segment), .shstrtab, .strtab and .symtab. Every symbol is in .text.
inline std::vector<std::uint8_t> with_symbols(std::vector<std::uint8_t> elf, const std::vector<TestSymbol>& symbols) {
  // The explicit length keeps the embedded NULs; without it the string would end at the first one.
  // The names start at 1, 7, 17 and 25, the sh_name values below.
  const std::string shstr = std::string("\0.text\0.shstrtab\0.strtab\0.symtab\0", 34);
  std::string str(1, '\0');
  // Entry 0 stays zero as ELF's reserved null symbol, hence i + 1.
  std::vector<Elf32_Sym> syms(1 + symbols.size());
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    syms[i + 1].st_name = static_cast<std::uint32_t>(str.size());
    syms[i + 1].st_value = symbols[i].value;
    syms[i + 1].st_size = symbols[i].size;
    syms[i + 1].st_info = ELF32_ST_INFO(symbols[i].bind, symbols[i].type);
    syms[i + 1].st_shndx = 1;
    str += symbols[i].name;
    str += '\0';
  }
  // Returns the offset where the appended bytes begin, taken before elf grows.
  const auto add = [&](const void* p, std::size_t n) {
    const auto off = static_cast<std::uint32_t>(elf.size());
    elf.insert(elf.end(), static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
    return off;
  };
  Elf32_Ehdr eh;
  std::memcpy(&eh, elf.data(), sizeof eh);
  Elf32_Phdr text;
  std::memcpy(&text, elf.data() + eh.e_phoff, sizeof text);
  const auto shstr_off = add(shstr.data(), shstr.size());
  const auto str_off = add(str.data(), str.size());
  const auto sym_off = add(syms.data(), syms.size() * sizeof(Elf32_Sym));
  const auto sym_size = static_cast<std::uint32_t>(syms.size() * sizeof(Elf32_Sym));
  Elf32_Shdr sh[5]{};
  sh[1] = {1, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, text.p_vaddr, text.p_offset, text.p_filesz, 0, 0, 4, 0};
  sh[2] = {7, SHT_STRTAB, 0, 0, shstr_off, static_cast<std::uint32_t>(shstr.size()), 0, 0, 1, 0};
  sh[3] = {17, SHT_STRTAB, 0, 0, str_off, static_cast<std::uint32_t>(str.size()), 0, 0, 1, 0};
  // Link 3 is the index of .strtab, which holds the symbol names.
  sh[4] = {25, SHT_SYMTAB, 0, 0, sym_off, sym_size, 3, 1, 4, sizeof(Elf32_Sym)};
  eh.e_shoff = add(sh, sizeof sh);
  eh.e_shentsize = sizeof(Elf32_Shdr);
  eh.e_shnum = 5;
  eh.e_shstrndx = 2;
  std::memcpy(elf.data(), &eh, sizeof eh);
  return elf;
}

}  // namespace sim::test
