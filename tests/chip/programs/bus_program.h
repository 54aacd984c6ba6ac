// What the SPI and I2C programs share: the registers they touch (RM0385 memory map, RCC, GPIO,
// SPI and I2C register descriptions, the DWT cycle counter of the ARMv7-M architecture manual),
// the pins of SPI1 and I2C1 as the board's devices are wired (PA5 SCK, PA6 MISO, PA7 MOSI, PA4
// the flash's chip select; PB8 SCL, PB9 SDA), and polled transfers as a driver makes them. The
// clock is the reset one: HSI 16 MHz, PCLK1 = PCLK2 = 16 MHz.
#pragma once

#include <cstdint>

#include "program.h"

namespace bus_program {

using program::reg;
using program::reg8;

inline constexpr std::uint32_t kRcc = 0x40023800;
inline constexpr std::uint32_t kRccAhb1enr = kRcc + 0x30, kRccApb1enr = kRcc + 0x40, kRccApb2enr = kRcc + 0x44;
inline constexpr std::uint32_t kGpioA = 0x40020000, kGpioB = 0x40020400;
inline constexpr std::uint32_t kModer = 0x00, kOtyper = 0x04, kPupdr = 0x0C, kBsrr = 0x18, kAfrl = 0x20, kAfrh = 0x24;

inline constexpr std::uint32_t kSpi1 = 0x40013000;
inline constexpr std::uint32_t kSpiCr1 = 0x00, kSpiCr2 = 0x04, kSpiSr = 0x08, kSpiDr = 0x0C;
inline constexpr std::uint32_t kMstr = 1u << 2, kSpe = 1u << 6, kSsi = 1u << 8, kSsm = 1u << 9;
inline constexpr std::uint32_t kRxneie = 1u << 6, kFrxth = 1u << 12, kDs8 = 7u << 8;
inline constexpr std::uint32_t kRxne = 1u << 0, kTxe = 1u << 1, kBsy = 1u << 7;

inline constexpr std::uint32_t kI2c1 = 0x40005400;
inline constexpr std::uint32_t kI2cCr1 = 0x00, kI2cCr2 = 0x04, kI2cTimingr = 0x10, kI2cIsr = 0x18, kI2cIcr = 0x1C,
                               kI2cRxdr = 0x24, kI2cTxdr = 0x28;
inline constexpr std::uint32_t kPe = 1u << 0, kTxie = 1u << 1, kRxie = 1u << 2, kNackie = 1u << 4, kStopie = 1u << 5,
                               kTcie = 1u << 6;
inline constexpr std::uint32_t kRdWrn = 1u << 10, kStart = 1u << 13, kStop = 1u << 14, kAutoend = 1u << 25;
inline constexpr std::uint32_t kTxis = 1u << 1, kRxneI2c = 1u << 2, kNackf = 1u << 4, kStopf = 1u << 5, kTc = 1u << 6;
// RM0385's 100 kHz setting for a 16 MHz I2CCLK: PRESC 3, SCLDEL 4, SDADEL 2, SCLH 0x0F, SCLL 0x13.
inline constexpr std::uint32_t kTiming100k = 0x30420F13;

// The DWT cycle counter (DEMCR.TRCENA, the software lock, DWT_CTRL.CYCCNTENA): the core's cycles
// at 16 MHz.
inline void start_cycles() {
  reg(0xE000EDFC) |= 1u << 24;
  reg(0xE0001FB0) = 0xC5ACCE55;
  reg(0xE0001000) |= 1u;
}
inline std::uint32_t cycles() { return reg(0xE0001004); }

// Pin `pin` of the port at `port` in alternate function `af`; `open_drain` for I2C.
inline void alternate(std::uint32_t port, unsigned pin, unsigned af, bool open_drain = false) {
  reg(port + kModer) = (reg(port + kModer) & ~(3u << (2 * pin))) | (2u << (2 * pin));
  if (open_drain) reg(port + kOtyper) |= 1u << pin;
  const std::uint32_t afr = port + (pin < 8 ? kAfrl : kAfrh);
  reg(afr) = (reg(afr) & ~(0xFu << (4 * (pin % 8)))) | (af << (4 * (pin % 8)));
}
inline void output(std::uint32_t port, unsigned pin) {
  reg(port + kModer) = (reg(port + kModer) & ~(3u << (2 * pin))) | (1u << (2 * pin));
}

// --- SPI1, master, software NSS, 8-bit frames; the flash selected by PA4 ---

inline void spi1_start(unsigned br) {
  reg(kRccAhb1enr) |= 1u << 0;    // GPIOA
  reg(kRccApb2enr) |= 1u << 12;   // SPI1
  reg(kGpioA + kBsrr) = 1u << 4;  // CS high before it is an output
  output(kGpioA, 4);
  for (unsigned pin = 5; pin <= 7; ++pin) alternate(kGpioA, pin, 5);
  reg(kSpi1 + kSpiCr2) = kDs8 | kFrxth;
  reg(kSpi1 + kSpiCr1) = kMstr | kSsm | kSsi | (br << 3) | kSpe;
}
inline void select(bool on) { reg(kGpioA + kBsrr) = on ? (1u << (4 + 16)) : (1u << 4); }
inline std::uint8_t spi1_byte(std::uint8_t out) {
  while (!(reg(kSpi1 + kSpiSr) & kTxe)) {
  }
  reg8(kSpi1 + kSpiDr) = out;
  while (!(reg(kSpi1 + kSpiSr) & kRxne)) {
  }
  return reg8(kSpi1 + kSpiDr);
}
inline void spi1_idle() {
  while (reg(kSpi1 + kSpiSr) & kBsy) {
  }
}

// --- I2C1 at 100 kHz, polled ---

inline void i2c1_start() {
  reg(kRccAhb1enr) |= 1u << 1;   // GPIOB
  reg(kRccApb1enr) |= 1u << 21;  // I2C1
  for (unsigned pin = 8; pin <= 9; ++pin) alternate(kGpioB, pin, 4, true);
  reg(kI2c1 + kI2cTimingr) = kTiming100k;
  reg(kI2c1 + kI2cCr1) = kPe;
}
// Waits for any of `flags`; returns ISR.
inline std::uint32_t i2c1_wait(std::uint32_t flags) {
  std::uint32_t isr;
  while (!((isr = reg(kI2c1 + kI2cIsr)) & flags)) {
  }
  return isr;
}
// The transfer's end: STOPF waited for and cleared with NACKF; false when it was not acknowledged.
inline bool i2c1_end() {
  const bool nacked = i2c1_wait(kStopf) & kNackf;
  reg(kI2c1 + kI2cIcr) = kStopf | kNackf;
  return !nacked;
}
// Writes `n` bytes to `address`; with `stop` false the transfer ends at TC (a repeated START
// follows). False when a byte was not acknowledged.
inline bool i2c1_write(unsigned address, const std::uint8_t* bytes, unsigned n, bool stop = true) {
  reg(kI2c1 + kI2cCr2) = (address << 1) | (n << 16) | (stop ? kAutoend : 0u) | kStart;
  for (unsigned i = 0; i < n; ++i) {
    if (i2c1_wait(kTxis | kNackf) & kNackf) return i2c1_end();
    reg(kI2c1 + kI2cTxdr) = bytes[i];
  }
  if (!stop) return !(i2c1_wait(kTc | kNackf) & kNackf) || i2c1_end();
  return i2c1_end();
}
inline bool i2c1_read(unsigned address, std::uint8_t* bytes, unsigned n) {
  reg(kI2c1 + kI2cCr2) = (address << 1) | (n << 16) | kRdWrn | kAutoend | kStart;
  for (unsigned i = 0; i < n; ++i) {
    if (i2c1_wait(kRxneI2c | kNackf) & kNackf) return i2c1_end();
    bytes[i] = static_cast<std::uint8_t>(reg(kI2c1 + kI2cRxdr));
  }
  return i2c1_end();
}

}  // namespace bus_program
