/*
 * Validates an ELF image against the chip's memory map before anything is loaded. A first pass
 * over the segments tests load and run ranges, a second picks the initial SP and reset vector out
 * of the segment that holds the first eight bytes of flash, and the two words are then judged. The
 * first test that fails throws ElfError, so a plain return means the image passed them.
 */
#include "core/loader.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "chip/memory_map.h"

namespace sim::loader {
namespace {

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

}  // namespace

void check(const ElfImage& image) {
  const auto in_memory = [](std::uint32_t a, std::uint32_t size) {
    // Unsigned wrap-around rejects an address below the base: one byte under it gives a difference
    // of 0xFFFFFFFF. The size is compared with the room left, as a + size could overflow.
    const auto within = [&](std::uint32_t base, std::uint32_t length) {
      return a - base <= length && size <= length - (a - base);
    };
    return within(chip::kFlashBase, chip::kFlashSize) || within(chip::kItcmFlashBase, chip::kFlashSize) ||
           within(chip::kRamBase, chip::kRamSize) || within(chip::kItcmRamBase, chip::kItcmRamSize);
  };
  // The file bytes go to the load address; a zero-filled tail is the start-up code's to
  // clear at the run address, which must be memory too.
  for (const auto& s : image.segments()) {
    const auto size = static_cast<std::uint32_t>(s.data.size());
    const bool ok = (size == 0 || in_memory(s.paddr, size)) && (s.memsz == size || in_memory(s.vaddr, s.memsz));
    if (!ok)
      throw ElfError("segment at " + hex(size ? s.paddr : s.vaddr) + " (" + std::to_string(s.memsz) +
                     " bytes) lies outside the chip's memory (flash 0x08000000-0x080fffff, RAM "
                     "0x20000000-0x2004ffff, ITCM RAM 0x00000000-0x00003fff)");
  }
  std::optional<std::uint32_t> sp, reset;
  for (const auto& s : image.segments()) {
    // The end is summed in 64 bits so that it cannot wrap, and both words must lie in one segment.
    if (s.paddr <= chip::kFlashBase && chip::kFlashBase + 8 <= std::uint64_t{s.paddr} + s.data.size()) {
      const std::size_t off = chip::kFlashBase - s.paddr;
      std::uint32_t w[2];
      std::memcpy(w, s.data.data() + off, 8);
      sp = w[0];
      reset = w[1];
    }
  }
  if (!sp) throw ElfError("no vector table at 0x08000000: no segment holds the initial SP and the reset vector there");
  // The stack is full-descending, so an SP just past the RAM (0x20050000) is valid, while its base
  // leaves no room for a push.
  if (!(*sp > chip::kRamBase && *sp <= chip::kRamBase + chip::kRamSize))
    throw ElfError("no vector table at 0x08000000: initial SP " + hex(*sp) + " lies outside the RAM");
  const std::uint32_t entry = *reset & ~1u;
  if (!(*reset & 1) || !(chip::in_flash(entry) || chip::in_itcm_flash(entry)))
    throw ElfError("no vector table at 0x08000000: reset vector " + hex(*reset) +
                   (!(*reset & 1) ? " lacks the Thumb bit" : " lies outside the flash"));
}

}  // namespace sim::loader
