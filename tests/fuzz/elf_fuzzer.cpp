// libFuzzer target: the ELF reader must turn any input into an image or an ElfError, never
// crash, hang or read outside the input, and the image must hold memory in proportion to the
// input: one copy of it and its tables, however many headers describe the same bytes.
#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "core/elf.h"

namespace {

// What an image may hold for an input of `size` bytes: the copy, section and symbol records a
// little larger than their headers in the file, and the containers' slack.
std::size_t memory_bound(std::size_t size) { return 8 * size + 1024; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t before = __sanitizer_get_current_allocated_bytes();
  try {
    const auto image = sim::ElfImage::parse(std::span<const std::uint8_t>(data, size));
    const std::size_t held = __sanitizer_get_current_allocated_bytes() - before;
    if (held > memory_bound(size)) {
      std::fprintf(stderr, "an image of a %zu-byte input holds %zu bytes\n", size, held);
      __builtin_trap();
    }
    // touch what a loader reads
    std::size_t total = 0;
    for (const auto& s : image.segments()) total += s.data.size() + s.memsz;
    for (const auto& s : image.sections()) total += s.name.size() + s.data.size();
    if (!image.symbols().empty()) {
      (void)image.symbol(image.symbols().front().name);
      (void)image.symbol_at(image.symbols().back().value);
    }
    (void)image.section(".text");
    return total == 0xFFFFFFFF;  // keep the loop from being optimised away
  } catch (const sim::ElfError&) {
    return 0;
  }
}
