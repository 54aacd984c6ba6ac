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

static_assert(sorted_and_paged(kBlocks), "register blocks must be page aligned, sorted and disjoint");

}  // namespace

std::span<const Block> core_blocks() { return kBlocks; }

}  // namespace sim::chip
