// libFuzzer target: the ELF reader must turn any input into an image or an ElfError, never
// crash, hang or read outside the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/elf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto image = sim::ElfImage::parse(std::span<const std::uint8_t>(data, size));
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
