// The RNG on the board (RM0385 RNG chapter, RCC 48 MHz clock). Its clock, PLL48CLK, is the main
// PLL's Q output: at reset PLLCFGR gives HSI / 16 * 192 / 4 = 48 MHz once the PLL is on; the
// system clock stays on the HSI (HCLK 16 MHz).
// 1. RNGEN with the PLL off: no RNG clock, a clock error (CECS, CEIS); no word comes.
// 2. The PLL on: CECS falls, CEIS stays until cleared, the first word comes.
// 3. Eight words by polling DRDY.
// 4. Four words from the interrupt (IE, NVIC line 80, shared with HASH), then IE off.
// Results: SR after 1, SR after 2 (at DRDY), SR after clearing CEIS, the eight words, the four
// words of the handler, the handler's count.
#include "program.h"

using program::record;
using program::reg;

namespace {
constexpr std::uint32_t kRccCr = 0x40023800, kRccAhb2enr = 0x40023834;
constexpr std::uint32_t kPllon = 1u << 24, kPllrdy = 1u << 25;
constexpr std::uint32_t kRng = 0x50060800;
constexpr std::uint32_t kCr = kRng + 0x0, kSr = kRng + 0x4, kDr = kRng + 0x8;
constexpr std::uint32_t kRngen = 1u << 2, kIe = 1u << 3;
constexpr std::uint32_t kDrdy = 1u << 0, kCecs = 1u << 1;
constexpr unsigned kRngIrq = 80;

volatile unsigned handled;
volatile std::uint32_t handled_words[4];

bool wait(std::uint32_t address, std::uint32_t bit, bool set) {
  for (int i = 0; i < 100000; ++i)
    if (((reg(address) & bit) != 0) == set) return true;
  return false;
}
}  // namespace

extern "C" void HASH_RNG_IRQHandler() {
  if (!(reg(kSr) & kDrdy)) return;
  handled_words[handled] = reg(kDr);
  handled = handled + 1;
  if (handled == 4) reg(kCr) = kRngen;  // IE off
}

int main() {
  reg(kRccAhb2enr) = reg(kRccAhb2enr) | (1u << 6);  // RNGEN
  const std::uint32_t read_back = reg(kRccAhb2enr);
  (void)read_back;

  reg(kCr) = kRngen;
  wait(kSr, kDrdy, true);  // in vain: a bounded wait
  record(reg(kSr));

  reg(kRccCr) = reg(kRccCr) | kPllon;
  wait(kRccCr, kPllrdy, true);
  wait(kSr, kDrdy, true);
  record(reg(kSr));
  reg(kSr) = 0;  // CEIS (rc_w0)
  record(reg(kSr));

  for (int i = 0; i < 8; ++i) {
    if (!wait(kSr, kDrdy | kCecs, true)) break;
    record(reg(kDr));
  }

  program::nvic_enable(kRngIrq);
  reg(kCr) = kRngen | kIe;
  for (int i = 0; i < 100000 && handled < 4; ++i) {
  }
  for (unsigned i = 0; i < handled && i < 4; ++i) record(handled_words[i]);
  record(handled);
  return 0;
}
