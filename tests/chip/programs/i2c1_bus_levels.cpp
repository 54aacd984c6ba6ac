// I2C1 on a board without devices: first with PB8/PB9 open drain and no pull-up anywhere (the
// lines float and read low: the START cannot go out, START stays 1, no flag rises); then with
// the pins' pull-ups, an address nobody answers (NACKF, STOPF), timed in core cycles from the
// START to STOPF with the kernel clock PCLK1 at 16 MHz, at 8 MHz (APB1 prescaler 2), and with
// DCKCFGR2's I2C1SEL on HSI (16 MHz again, PCLK1 still 8 MHz). The TIMINGR of 100 kHz at 16 MHz
// throughout.
#include "bus_program.h"

using namespace bus_program;
using program::record;

namespace {

constexpr std::uint32_t kRccCfgr = kRcc + 0x08, kRccDckcfgr2 = kRcc + 0x90;

std::uint32_t nack_time() {
  const std::uint32_t idle = cycles();
  while (cycles() - idle < 1600) {  // 100 us: the bus free time after the last STOP is over
  }
  const std::uint32_t t0 = cycles();
  reg(kI2c1 + kI2cCr2) = (0x50u << 1) | (1u << 16) | kAutoend | kStart;
  const std::uint32_t isr = i2c1_wait(kStopf);
  const std::uint32_t t = cycles() - t0;
  record(isr);
  reg(kI2c1 + kI2cIcr) = kStopf | kNackf;
  return t;
}

}  // namespace

int main() {
  start_cycles();
  i2c1_start();  // open drain, no pull

  reg(kI2c1 + kI2cCr2) = (0x50u << 1) | (1u << 16) | kAutoend | kStart;
  const std::uint32_t t0 = cycles();
  while (cycles() - t0 < 160'000) {  // 10 ms
  }
  record(reg(kI2c1 + kI2cCr2) & kStart ? 1 : 0);  // 1: still waiting to start
  record(reg(kI2c1 + kI2cIsr));                   // 2: TXE alone
  record(reg(kGpioB + 0x10) >> 8 & 3);            // 3: IDR: both lines low

  reg(kI2c1 + kI2cCr1) = 0;                                                      // PE 0: START cleared
  reg(kGpioB + kPupdr) = (reg(kGpioB + kPupdr) & ~(0xFu << 16)) | (0x5u << 16);  // PB8, PB9 pulled up
  reg(kI2c1 + kI2cCr1) = kPe;
  record(nack_time());  // 4 (ISR), 5: at 16 MHz

  reg(kRccCfgr) = (reg(kRccCfgr) & ~(7u << 10)) | (4u << 10);  // PPRE1: HCLK / 2
  record(nack_time());                                         // 6, 7: the kernel clock at 8 MHz

  reg(kRccDckcfgr2) = (reg(kRccDckcfgr2) & ~(3u << 16)) | (2u << 16);  // I2C1SEL: HSI
  record(nack_time());                                                 // 8, 9: 16 MHz again
  return 0;
}
