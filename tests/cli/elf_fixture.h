// Small ELF images built byte by byte, for the front end's and the board's tests.
#pragma once

#include <cstdint>
#include <vector>

#include "../core/elf_writer.h"

namespace fixture {

struct Segment {
  std::uint32_t addr;
  std::vector<std::uint8_t> bytes;
};

// An executable of `machine` whose segments load and run at their addresses.
inline std::vector<std::uint8_t> make_elf(std::uint16_t machine, const std::vector<Segment>& segments) {
  std::vector<sim::test::LoadSegment> loadable;
  for (const auto& s : segments) loadable.push_back({s.addr, s.addr, s.bytes});
  return sim::test::make_elf(loadable, machine);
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
