// Writes the fuzzer's seed corpus: small valid ELF images (one segment; code, data and bss
// segments with sections and symbols) and a few near-misses.
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../core/elf_writer.h"

namespace {

void save(const std::string& dir, const char* name, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An image with sections: .text, .shstrtab, .strtab, .symtab (one function symbol).
std::vector<std::uint8_t> with_sections() {
  auto elf = sim::test::make_elf({{0x08000000, 0x08000000, sim::test::words({0x20000400, 0x08000009, 0xE7FE})}});
  const std::string shstr = std::string("\0.text\0.shstrtab\0.strtab\0.symtab\0", 34);
  const std::string str = std::string("\0Reset_Handler\0", 15);
  Elf32_Sym syms[2]{};
  syms[1].st_name = 1;
  syms[1].st_value = 0x08000009;
  syms[1].st_size = 2;
  syms[1].st_info = ELF32_ST_INFO(STB_GLOBAL, STT_FUNC);
  syms[1].st_shndx = 1;
  const auto add = [&](const void* p, std::size_t n) {
    const auto off = static_cast<std::uint32_t>(elf.size());
    elf.insert(elf.end(), static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
    return off;
  };
  const auto shstr_off = add(shstr.data(), shstr.size());
  const auto str_off = add(str.data(), str.size());
  const auto sym_off = add(syms, sizeof syms);
  Elf32_Shdr sh[5]{};
  sh[1] = {1, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x08000000, sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr), 12, 0, 0, 4, 0};
  sh[2] = {7, SHT_STRTAB, 0, 0, shstr_off, static_cast<std::uint32_t>(shstr.size()), 0, 0, 1, 0};
  sh[3] = {17, SHT_STRTAB, 0, 0, str_off, static_cast<std::uint32_t>(str.size()), 0, 0, 1, 0};
  sh[4] = {25, SHT_SYMTAB, 0, 0, sym_off, sizeof syms, 3, 1, 4, sizeof(Elf32_Sym)};
  const auto sh_off = add(sh, sizeof sh);
  Elf32_Ehdr eh;
  std::memcpy(&eh, elf.data(), sizeof eh);
  eh.e_shoff = sh_off;
  eh.e_shentsize = sizeof(Elf32_Shdr);
  eh.e_shnum = 5;
  eh.e_shstrndx = 2;
  std::memcpy(elf.data(), &eh, sizeof eh);
  return elf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  using sim::test::make_elf;
  using sim::test::words;
  save(dir, "one_segment.elf", make_elf({{0x08000000, 0x08000000, words({0x20000400, 0x08000009, 0xE7FE})}}));
  save(dir, "code_data_bss.elf",
       make_elf({{0x08000000, 0x08000000, words({0x20000400, 0x08000009, 0xE7FE})},
                 {0x08000100, 0x20000000, words({1, 2, 3})},
                 {0x0800010C, 0x2000000C, {}, 256}}));
  save(dir, "sections.elf", with_sections());
  auto x86 = make_elf({{0x08000000, 0x08000000, words({0x20000400, 0x08000009})}}, EM_X86_64);
  save(dir, "not_arm.elf", x86);
  return 0;
}
