// Reader of 32-bit little-endian ARM ELF executables: loadable segments, sections, symbols.
// Every offset and size is checked against the file; a bad file gives an ElfError that says
// what is wrong, never a crash.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct ElfError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ElfSegment {
  std::uint32_t vaddr = 0;   // run address
  std::uint32_t paddr = 0;   // load address (where the bytes lie in flash)
  std::uint32_t memsz = 0;   // size in memory; bytes past data.size() are zero
  std::uint32_t flags = 0;   // PF_R / PF_W / PF_X
  std::vector<std::uint8_t> data;
};

struct ElfSection {
  std::string name;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t addr = 0;
  std::uint32_t size = 0;
  std::vector<std::uint8_t> data;  // empty for SHT_NOBITS
};

struct ElfSymbol {
  std::string name;
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  std::uint8_t type = 0;   // STT_*
  std::uint8_t bind = 0;   // STB_*
  std::uint16_t section = 0;
};

class ElfImage {
 public:
  static ElfImage load(const std::string& path);
  static ElfImage parse(std::span<const std::uint8_t> bytes);

  std::uint32_t entry() const { return entry_; }
  const std::vector<ElfSegment>& segments() const { return segments_; }  // PT_LOAD only
  const std::vector<ElfSection>& sections() const { return sections_; }
  const std::vector<ElfSymbol>& symbols() const { return symbols_; }

  const ElfSection* section(std::string_view name) const;
  std::optional<ElfSymbol> symbol(std::string_view name) const;
  // Name of the function or object that contains `addr`, if any.
  std::optional<std::string> symbol_at(std::uint32_t addr) const;

 private:
  std::uint32_t entry_ = 0;
  std::vector<ElfSegment> segments_;
  std::vector<ElfSection> sections_;
  std::vector<ElfSymbol> symbols_;
};

}  // namespace sim
