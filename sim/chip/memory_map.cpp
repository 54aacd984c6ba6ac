#include "chip/memory_map.h"

#include <array>

namespace sim::chip {
namespace {

constexpr std::uint32_t K = 1024;

// The Cortex-M7's own components on its private peripheral bus (ARMv7-M ARM and the Cortex-M7
// TRM); the chip's register blocks are declared by the chip (Machine::declare_block).
constexpr std::array kBlocks = {
    Block{"ITM", 0xE0000000, 4 * K},       Block{"DWT", kDwtBase, 4 * K},    Block{"FPB", 0xE0002000, 4 * K},
    Block{"SCS", kScsBase, kScsSize},      Block{"TPIU", 0xE0040000, 4 * K}, Block{"ETM", 0xE0041000, 4 * K},
    Block{"ROM table", 0xE00FF000, 4 * K},
};

constexpr bool sorted_and_paged() {
  for (std::size_t i = 0; i < kBlocks.size(); ++i) {
    if (kBlocks[i].base % kPage != 0 || kBlocks[i].size % kPage != 0) return false;
    if (i > 0 && kBlocks[i - 1].base + kBlocks[i - 1].size > kBlocks[i].base) return false;
  }
  return true;
}
static_assert(sorted_and_paged(), "register blocks must be page aligned, sorted and disjoint");

}  // namespace

std::span<const Block> core_blocks() { return kBlocks; }

}  // namespace sim::chip
