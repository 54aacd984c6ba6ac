// Four RNG words on the console, for the front end's --seed: the main PLL on at its reset
// setting (48 MHz on PLLQ from the HSI), the RNG on, then each word's four bytes (least
// significant first) sent on USART3 at 115200 baud as soon as DRDY says it is there.
#include "usart3_console.h"

namespace {
constexpr std::uint32_t kRccCr = 0x40023800, kRccAhb2enr = 0x40023834;
constexpr std::uint32_t kRng = 0x50060800;
}  // namespace

int main() {
  console::setup();
  console::reg(kRccCr) |= 1u << 24;      // PLLON
  console::wait_set(kRccCr, 1u << 25);   // PLLRDY
  console::reg(kRccAhb2enr) |= 1u << 6;  // RNGEN
  console::reg(kRng) = 1u << 2;          // CR.RNGEN
  for (int w = 0; w < 4; ++w) {
    console::wait_set(kRng + 4, 1u << 0);  // SR.DRDY
    const std::uint32_t word = console::reg(kRng + 8);
    for (int b = 0; b < 4; ++b) console::put((word >> (8 * b)) & 0xFF);
  }
  console::wait_set(console::kUsart3 + console::kIsr, console::kTc);
  return 0;
}
