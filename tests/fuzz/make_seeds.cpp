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
  return sim::test::with_symbols(
      sim::test::make_elf({{0x08000000, 0x08000000, sim::test::words({0x20000400, 0x08000009, 0xE7FE})}}),
      {{"Reset_Handler", 0x08000009, 2}});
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
