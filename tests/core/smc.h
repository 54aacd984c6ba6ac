// What smc_run (core_test.S) returns: the copy adds the immediate of its own first instruction
// at each call and then adds one to it, modulo 256; the first call finds 0.
#pragma once

#include <cstdint>

namespace sim::test {

constexpr std::uint32_t smc_sum(std::uint32_t runs) {
  const std::uint32_t whole = runs / 256, rest = runs % 256;
  return whole * (255 * 256 / 2) + rest * (rest - 1) / 2;
}
static_assert(smc_sum(0) == 0 && smc_sum(1) == 0 && smc_sum(3) == 0 + 1 + 2 && smc_sum(257) == 255 * 128);

}  // namespace sim::test
