// Reader of 32-bit little-endian ARM ELF executables: loadable segments, sections, symbols.
// Every offset and size is checked against the file; a bad file gives an ElfError that says
// what is wrong, never a crash.
//
// The image keeps one copy of the file's bytes; segment and section contents and every name are
// views into it, shared by the image's copies. So the memory an image holds stays within a small
// multiple of the file's size, however many headers describe the same bytes (a hostile file with
// 20,000 section headers over one region costs its headers, not 20,000 copies of the region).
#pragma once

#include <cstdint>
#include <memory>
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
  std::uint32_t vaddr = 0;             // run address
  std::uint32_t paddr = 0;             // load address (where the bytes lie in flash)
  std::uint32_t memsz = 0;             // size in memory; bytes past data.size() are zero
  std::uint32_t flags = 0;             // PF_R / PF_W / PF_X
  std::span<const std::uint8_t> data;  // the bytes in the file (into the image's copy)
};

struct ElfSection {
  std::string_view name;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t addr = 0;
  std::uint32_t size = 0;
  std::span<const std::uint8_t> data;  // empty for SHT_NOBITS
};

struct ElfSymbol {
  std::string_view name;
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  std::uint8_t type = 0;  // STT_*
  std::uint8_t bind = 0;  // STB_*
  std::uint16_t section = 0;
};

class ElfImage {
 public:
  // Far above any image for this chip (1 MB of flash; the firmware with its debug information
  // is about 100 KB) and small enough to read whole: a larger file is refused unread.
  static constexpr std::uint64_t kMaxFileSize = 64ull << 20;

  // Reads the file at `path`, which must be a regular file of at most kMaxFileSize bytes. Every
  // error names the file and says why (missing, unreadable, a directory, a FIFO, a device, too
  // large, or what is wrong inside it).
  static ElfImage load(const std::string& path);
  // Parses a copy of `bytes`.
  static ElfImage parse(std::span<const std::uint8_t> bytes);

  std::uint32_t entry() const { return entry_; }
  const std::vector<ElfSegment>& segments() const { return segments_; }  // PT_LOAD only
  const std::vector<ElfSection>& sections() const { return sections_; }
  const std::vector<ElfSymbol>& symbols() const { return symbols_; }

  const ElfSection* section(std::string_view name) const;
  std::optional<ElfSymbol> symbol(std::string_view name) const;
  // The function whose demangled name is `name`, given with its parameter list
  // ("ns::f(int*, unsigned long)") or without it ("ns::f", "(anonymous namespace)::g"); a C
  // function's name is its own demangled name. So a caller names a C++ function as the source
  // does, and a change of its parameter types breaks nothing. None if no function has that
  // name, or if two at different addresses do (overloads named without their parameters).
  std::optional<ElfSymbol> function(std::string_view name) const;
  // Name of the function or object that contains `addr`, if any.
  std::optional<std::string> symbol_at(std::uint32_t addr) const;

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;  // the file; everything else views it
  std::uint32_t entry_ = 0;
  std::vector<ElfSegment> segments_;
  std::vector<ElfSection> sections_;
  std::vector<ElfSymbol> symbols_;
};

}  // namespace sim
