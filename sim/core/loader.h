// What an image must be to load on this chip: every segment inside its memories, and a vector
// table at 0x08000000 (the boot address) with an initial SP in the RAM and a Thumb reset vector
// in the flash.
#pragma once

#include "core/elf.h"

namespace sim::loader {

// Throws ElfError, naming the first thing that does not fit.
void check(const ElfImage& image);

}  // namespace sim::loader
