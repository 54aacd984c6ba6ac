// RCC: the reset and clock control of the STM32F746 (RM0385 section 5).
//
// Oscillators and PLLs become ready after their start-up or lock time, each a scheduled event;
// the system clock switch (CFGR SW -> SWS) happens only to a ready source, a few clock cycles
// after the request. The clock tree (SYSCLK, HCLK, PCLK1, PCLK2, the USART kernel clocks) is
// computed from the registers in force, and the bus enable bits are offered to the bus as gates.
// The reset flags of CSR tell a power-on, a pin reset and a software reset apart.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "chip/blocks.h"
#include "core/ports.h"
#include "periph/core_interface.h"
#include "periph/device.h"
#include "periph/ready_flag.h"
#include "periph/register_table.h"

namespace sim::periph {

namespace rcc {
// Register offsets (RM0385 5.3).
inline constexpr std::uint32_t kCr = 0x00;
inline constexpr std::uint32_t kPllcfgr = 0x04;
inline constexpr std::uint32_t kCfgr = 0x08;
inline constexpr std::uint32_t kCir = 0x0C;
inline constexpr std::uint32_t kAhb1rstr = 0x10;
inline constexpr std::uint32_t kAhb2rstr = 0x14;
inline constexpr std::uint32_t kAhb3rstr = 0x18;
inline constexpr std::uint32_t kApb1rstr = 0x20;
inline constexpr std::uint32_t kApb2rstr = 0x24;
inline constexpr std::uint32_t kAhb1enr = 0x30;
inline constexpr std::uint32_t kAhb2enr = 0x34;
inline constexpr std::uint32_t kAhb3enr = 0x38;
inline constexpr std::uint32_t kApb1enr = 0x40;
inline constexpr std::uint32_t kApb2enr = 0x44;
inline constexpr std::uint32_t kAhb1lpenr = 0x50;
inline constexpr std::uint32_t kAhb2lpenr = 0x54;
inline constexpr std::uint32_t kAhb3lpenr = 0x58;
inline constexpr std::uint32_t kApb1lpenr = 0x60;
inline constexpr std::uint32_t kApb2lpenr = 0x64;
inline constexpr std::uint32_t kBdcr = 0x70;
inline constexpr std::uint32_t kCsr = 0x74;
inline constexpr std::uint32_t kSscgr = 0x80;
inline constexpr std::uint32_t kPlli2scfgr = 0x84;
inline constexpr std::uint32_t kPllsaicfgr = 0x88;
inline constexpr std::uint32_t kDckcfgr1 = 0x8C;
inline constexpr std::uint32_t kDckcfgr2 = 0x90;

// Write locks (Rcc::locked). Each is judged on the enable bit the manual names ("written only if
// the HSE oscillator is disabled", "... only when the PLL is disabled"), not on the ready bit,
// which falls a few cycles later.
enum Lock : std::uint8_t { kWhileHseOn = 1, kWhilePllOn, kWhileAnyPllOn, kWhilePlli2sOn, kWhilePllsaiOn, kWhileLseOn };

using enum Access;
// CR (RM0385 5.3.1).
inline constexpr Field kCrHsion = flag("HSION", 0);
inline constexpr Field kCrHsirdy = flag("HSIRDY", 1, ReadOnly);
inline constexpr Field kCrHsitrim = bits("HSITRIM", 7, 3).not_modelled();  // the HSI runs at 16 MHz
inline constexpr Field kCrHsical = bits("HSICAL", 15, 8, ReadOnly);
inline constexpr Field kCrHseon = flag("HSEON", 16);
inline constexpr Field kCrHserdy = flag("HSERDY", 17, ReadOnly);
inline constexpr Field kCrHsebyp = flag("HSEBYP", 18).locked_by(kWhileHseOn);
// The clock security system watches the HSE once it is ready; the board's crystal never fails
// after it has started, so there is nothing for it to detect, but CSSF, its NMI and the forced
// switch to the HSI are not in the model.
inline constexpr Field kCrCsson = flag("CSSON", 19).not_modelled();
inline constexpr Field kCrPllon = flag("PLLON", 24);
inline constexpr Field kCrPllrdy = flag("PLLRDY", 25, ReadOnly);
inline constexpr Field kCrPlli2son = flag("PLLI2SON", 26);
inline constexpr Field kCrPlli2srdy = flag("PLLI2SRDY", 27, ReadOnly);
inline constexpr Field kCrPllsaion = flag("PLLSAION", 28);
inline constexpr Field kCrPllsairdy = flag("PLLSAIRDY", 29, ReadOnly);
inline constexpr std::array kCrFields = {kCrHsion,    kCrHsirdy,    kCrHsitrim,  kCrHsical,   kCrHseon,
                                         kCrHserdy,   kCrHsebyp,    kCrCsson,    kCrPllon,    kCrPllrdy,
                                         kCrPlli2son, kCrPlli2srdy, kCrPllsaion, kCrPllsairdy};

// PLLCFGR: written only while the main PLL is off; M and the source are shared with PLLI2S and
// PLLSAI, so they also need those off.
inline constexpr Field kPllcfgrPllm = bits("PLLM", 5, 0).locked_by(kWhileAnyPllOn);
inline constexpr Field kPllcfgrPlln = bits("PLLN", 14, 6).locked_by(kWhilePllOn);
inline constexpr Field kPllcfgrPllp = bits("PLLP", 17, 16).locked_by(kWhilePllOn);     // /2, /4, /6, /8
inline constexpr Field kPllcfgrPllsrc = flag("PLLSRC", 22).locked_by(kWhileAnyPllOn);  // 0 HSI, 1 HSE
inline constexpr Field kPllcfgrPllq = bits("PLLQ", 27, 24).locked_by(kWhilePllOn);     // the 48 MHz clock
inline constexpr std::array kPllcfgrFields = {kPllcfgrPllm, kPllcfgrPlln, kPllcfgrPllp, kPllcfgrPllsrc, kPllcfgrPllq};

// CFGR.
inline constexpr Field kCfgrSw = bits("SW", 1, 0);
inline constexpr Field kCfgrSws = bits("SWS", 3, 2, ReadOnly);
inline constexpr Field kCfgrHpre = bits("HPRE", 7, 4);
inline constexpr Field kCfgrPpre1 = bits("PPRE1", 12, 10);
inline constexpr Field kCfgrPpre2 = bits("PPRE2", 15, 13);
// RTCPRE: HSE / RTCPRE (2..31) is the RTC's clock with RTCSEL 11; 0 and 1 give none.
inline constexpr Field kCfgrRtcpre = bits("RTCPRE", 20, 16);
inline constexpr Field kCfgrMco1 = bits("MCO1", 22, 21).not_modelled();
inline constexpr Field kCfgrI2ssrc = flag("I2SSRC", 23).not_modelled();
inline constexpr Field kCfgrMco1pre = bits("MCO1PRE", 26, 24).not_modelled();
inline constexpr Field kCfgrMco2pre = bits("MCO2PRE", 29, 27).not_modelled();
inline constexpr Field kCfgrMco2 = bits("MCO2", 31, 30).not_modelled();
inline constexpr std::array kCfgrFields = {kCfgrSw,   kCfgrSws,    kCfgrHpre,    kCfgrPpre1,   kCfgrPpre2, kCfgrRtcpre,
                                           kCfgrMco1, kCfgrI2ssrc, kCfgrMco1pre, kCfgrMco2pre, kCfgrMco2};
// SW / SWS codes.
inline constexpr std::uint32_t kSwHsi = 0;
inline constexpr std::uint32_t kSwHse = 1;
inline constexpr std::uint32_t kSwPll = 2;

// CIR: ready flags 0..6 (LSI, LSE, HSI, HSE, PLL, PLLI2S, PLLSAI) and CSSF 7, their interrupt
// enables at 8..14, their clear bits at 16..23.
inline constexpr unsigned kCirLsi = 0, kCirLse = 1, kCirHsi = 2, kCirHse = 3, kCirPll = 4, kCirPlli2s = 5,
                          kCirPllsai = 6;
inline constexpr unsigned kCirIeShift = 8;
inline constexpr unsigned kCirClearShift = 16;
inline constexpr std::array kCirFields = {
    flag("LSIRDYF", 0, ReadOnly),
    flag("LSERDYF", 1, ReadOnly),
    flag("HSIRDYF", 2, ReadOnly),
    flag("HSERDYF", 3, ReadOnly),
    flag("PLLRDYF", 4, ReadOnly),
    flag("PLLI2SRDYF", 5, ReadOnly),
    flag("PLLSAIRDYF", 6, ReadOnly),
    flag("CSSF", 7, ReadOnly),
    flag("LSIRDYIE", 8),
    flag("LSERDYIE", 9),
    flag("HSIRDYIE", 10),
    flag("HSERDYIE", 11),
    flag("PLLRDYIE", 12),
    flag("PLLI2SRDYIE", 13),
    flag("PLLSAIRDYIE", 14),
    flag("LSIRDYC", 16, WriteOnly),
    flag("LSERDYC", 17, WriteOnly),
    flag("HSIRDYC", 18, WriteOnly),
    flag("HSERDYC", 19, WriteOnly),
    flag("PLLRDYC", 20, WriteOnly),
    flag("PLLI2SRDYC", 21, WriteOnly),
    flag("PLLSAIRDYC", 22, WriteOnly),
    flag("CSSC", 23, WriteOnly),
};

// Enable bits (bit numbers in the bus's ENR register) the RCC itself looks at.
inline constexpr unsigned kAhb1GpioA = 0;  // GPIOAEN .. GPIOKEN are bits 0 .. 10
inline constexpr unsigned kAhb1DtcmRam = 20;

// The peripherals' bits of each bus's reset (RSTR), clock enable (ENR) and Sleep clock enable
// (LPENR) registers come from the chip's block table (chip/blocks.h: each row's enable and reset
// bit), a field named for its block as the registers name it; beside them, the bits that clock
// or reset no block of the table.
enum class BlockBit { Enable, Reset };

// The name of a block's bits in the RCC's registers: its first instance ("SPI2" for SPI2/I2S2),
// or the register descriptions' own name where it is not the memory map's.
constexpr std::string_view bit_name(const chip::BlockInfo& block, BlockBit kind) {
  constexpr std::array<std::array<std::string_view, 2>, 6> kOwnNames = {{{"ETHERNET MAC", "ETHMAC"},
                                                                         {"USB OTG HS", "OTGHS"},
                                                                         {"USB OTG FS", "OTGFS"},
                                                                         {"HDMI-CEC", "CEC"},
                                                                         {"LCD-TFT", "LTDC"},
                                                                         {"QUADSPI", "QSPI"}}};
  // APB2RSTR resets the three ADCs together (ADCRST); APB2ENR clocks each on its own (ADC1EN for
  // the block's row, ADC2EN and ADC3EN beside it).
  if (block.name == "ADC1/ADC2/ADC3") return kind == BlockBit::Reset ? "ADC" : "ADC1";
  for (const auto& [memory_map_name, name] : kOwnNames)
    if (block.name == memory_map_name) return name;
  return block.name.substr(0, block.name.find('/'));
}

constexpr int block_bit(const chip::BlockInfo& block, BlockBit kind) {
  return kind == BlockBit::Enable ? block.enable : block.reset;
}

constexpr std::size_t block_bit_count(chip::Bus bus, BlockBit kind, std::size_t others) {
  std::size_t n = others;
  for (const chip::BlockInfo& b : chip::register_blocks()) n += b.bus == bus && block_bit(b, kind) >= 0;
  return n;
}

// The fields of bus `B`'s register of kind `K`: a flag for each block of the table with such a bit,
// and `others`, in bit order. Two fields for one bit do not compile.
template <chip::Bus B, BlockBit K, std::size_t N = 0>
constexpr std::array<Field, block_bit_count(B, K, N)> block_bits(std::array<Field, N> others = {}) {
  std::array<Field, block_bit_count(B, K, N)> fields{};
  std::size_t n = 0;
  for (unsigned bit = 0; bit < 32; ++bit) {
    const std::size_t first = n;
    for (const chip::BlockInfo& b : chip::register_blocks())
      if (b.bus == B && block_bit(b, K) == static_cast<int>(bit)) fields[n++] = flag(bit_name(b, K), bit);
    for (const Field& f : others)
      if (f.lsb == bit) fields[n++] = f;
    if (n > first + 1) throw std::logic_error("RCC: two fields for one bit");
  }
  if (n != fields.size()) throw std::logic_error("RCC: a field outside the register");
  return fields;
}

// The same fields, kept but without effect.
template <std::size_t N>
constexpr std::array<Field, N> without_effect(std::array<Field, N> fields) {
  for (auto& f : fields) f = f.not_modelled();
  return fields;
}

using enum chip::Bus;
inline constexpr std::array kAhb1Resets = block_bits<Ahb1, BlockBit::Reset>();
// AHB1ENR also clocks the DTCM RAM (clocked at reset), the Ethernet MAC's TX, RX and PTP clocks
// and the high-speed ULPI clock.
inline constexpr std::array kAhb1Enables =
    block_bits<Ahb1, BlockBit::Enable>(std::array{flag("DTCMRAM", kAhb1DtcmRam), flag("ETHMACTX", 26),
                                                  flag("ETHMACRX", 27), flag("ETHMACPTP", 28), flag("OTGHSULPI", 30)});
// The Sleep-mode clock enables (LPENR): in Sleep mode a block's clock runs only while both its
// ENR and its LPENR bit are set (RM0385 RCC_AHBxLPENR, RCC_APBxLPENR): the clock the RCC gives
// the block (block_clock) stops. AHB1LPENR has the blocks' bits, the AXI-to-AHB bridge (bit 13),
// the flash interface (bit 15), SRAM1, SRAM2, the DTCM and the clocks above. Those of the
// memories, the GPIO ports and CRC, which run without a clock of their own in the model (nothing
// of them moves while the core sleeps but what a DMA transfer does), are kept without effect.
template <std::size_t N>
constexpr std::array<Field, N> kept_for_the_unclocked(std::array<Field, N> fields) {
  for (auto& f : fields)
    if (f.name.starts_with("GPIO") || f.name == "CRC" || f.name == "BKPSRAM") f = f.not_modelled();
  return fields;
}
inline constexpr std::array kAhb1SleepEnables = kept_for_the_unclocked(block_bits<Ahb1, BlockBit::Enable>(std::array{
    flag("AXI", 13).not_modelled(), flag("FLITF", 15).not_modelled(), flag("SRAM1", 16).not_modelled(),
    flag("SRAM2", 17).not_modelled(), flag("DTCM", 20).not_modelled(), flag("ETHMACTX", 26), flag("ETHMACRX", 27),
    flag("ETHMACPTP", 28), flag("OTGHSULPI", 30)}));
// AHB2's registers also have the bits of the cryptographic and hash processors, blocks of the
// STM32F756 that the F746 lacks (RM0385 RCC_AHB2RSTR, RCC_AHB2ENR).
inline constexpr std::array kAhb2Absent = {flag("CRYP", 4), flag("HASH", 5)};
inline constexpr std::array kAhb2Resets = block_bits<Ahb2, BlockBit::Reset>(kAhb2Absent);
inline constexpr std::array kAhb2Enables = block_bits<Ahb2, BlockBit::Enable>(kAhb2Absent);
inline constexpr std::array kAhb2SleepEnables = block_bits<Ahb2, BlockBit::Enable>(without_effect(kAhb2Absent));
inline constexpr std::array kAhb3Resets = block_bits<Ahb3, BlockBit::Reset>();
inline constexpr std::array kAhb3Enables = block_bits<Ahb3, BlockBit::Enable>();
inline constexpr std::array kAhb3SleepEnables = kAhb3Enables;
inline constexpr std::array kApb1Resets = block_bits<Apb1, BlockBit::Reset>();
inline constexpr std::array kApb1Enables = block_bits<Apb1, BlockBit::Enable>();
inline constexpr std::array kApb1SleepEnables = kApb1Enables;
inline constexpr std::array kApb2Resets = block_bits<Apb2, BlockBit::Reset>();
inline constexpr std::array kApb2Enables =
    block_bits<Apb2, BlockBit::Enable>(std::array{flag("ADC2", 9), flag("ADC3", 10)});
inline constexpr std::array kApb2SleepEnables = kApb2Enables;

// BDCR (backup domain; written only while PWR CR1 DBP is set).
inline constexpr Field kBdcrLseon = flag("LSEON", 0);
inline constexpr Field kBdcrLserdy = flag("LSERDY", 1, ReadOnly);
inline constexpr Field kBdcrLsebyp = flag("LSEBYP", 2).locked_by(kWhileLseOn);
// LSEDRV sets the drive of the crystal's amplifier: its start-up margin and its current, below
// the board's abstraction (the LSE starts after its typical time at any drive).
inline constexpr Field kBdcrLsedrv = bits("LSEDRV", 4, 3);
// RTCSEL: 00 no clock, 01 LSE, 10 LSI, 11 HSE / RTCPRE; RTCEN gates it to the RTC.
inline constexpr Field kBdcrRtcsel = bits("RTCSEL", 9, 8);
inline constexpr Field kBdcrRtcen = flag("RTCEN", 15);
inline constexpr Field kBdcrBdrst = flag("BDRST", 16);
inline constexpr std::array kBdcrFields = {kBdcrLseon,  kBdcrLserdy, kBdcrLsebyp, kBdcrLsedrv,
                                           kBdcrRtcsel, kBdcrRtcen,  kBdcrBdrst};
// CSR. The reset flags are set by the hardware on each reset of their kind, kept over every
// reset but a power-on, and cleared together by RMVF.
inline constexpr Field kCsrLsion = flag("LSION", 0);
inline constexpr Field kCsrLsirdy = flag("LSIRDY", 1, ReadOnly);
inline constexpr Field kCsrRmvf = flag("RMVF", 24, WriteOnly);
inline constexpr Field kCsrBorrstf = flag("BORRSTF", 25, ReadOnly);
inline constexpr Field kCsrPinrstf = flag("PINRSTF", 26, ReadOnly);
inline constexpr Field kCsrPorrstf = flag("PORRSTF", 27, ReadOnly);
inline constexpr Field kCsrSftrstf = flag("SFTRSTF", 28, ReadOnly);
inline constexpr Field kCsrIwdgrstf = flag("IWDGRSTF", 29, ReadOnly);
inline constexpr Field kCsrWwdgrstf = flag("WWDGRSTF", 30, ReadOnly);
// LPWRRSTF: a low-power reset, the one the option bytes nRST_STOP / nRST_STDBY make of a Stop or
// Standby entry: the board's option bytes keep them as shipped (no reset), so it stays 0.
inline constexpr Field kCsrLpwrrstf = flag("LPWRRSTF", 31, ReadOnly);
inline constexpr std::uint32_t kCsrResetFlags =
    kCsrBorrstf | kCsrPinrstf | kCsrPorrstf | kCsrSftrstf | kCsrIwdgrstf | kCsrWwdgrstf | kCsrLpwrrstf;
inline constexpr std::array kCsrFields = {kCsrLsion,   kCsrLsirdy,  kCsrRmvf,     kCsrBorrstf,  kCsrPinrstf,
                                          kCsrPorrstf, kCsrSftrstf, kCsrIwdgrstf, kCsrWwdgrstf, kCsrLpwrrstf};
// SSCGR: spread spectrum, not modelled (the clocks are exact).
inline constexpr std::array kSscgrFields = {bits("MODPER", 12, 0).not_modelled(),
                                            bits("INCSTEP", 27, 13).not_modelled(),
                                            flag("SPREADSEL", 30).not_modelled(), flag("SSCGEN", 31).not_modelled()};
// PLLI2SCFGR and PLLSAICFGR: the PLLs lock (with the same ranges as the main PLL); PLLSAI's P
// output may be the 48 MHz clock (DCKCFGR2 CK48MSEL), no modelled block runs from the others.
inline constexpr Field kPllsaicfgrPllsain = bits("PLLSAIN", 14, 6).locked_by(kWhilePllsaiOn);
inline constexpr Field kPllsaicfgrPllsaip = bits("PLLSAIP", 17, 16).locked_by(kWhilePllsaiOn);  // /2, /4, /6, /8
inline constexpr std::array kPlli2scfgrFields = {bits("PLLI2SN", 14, 6).locked_by(kWhilePlli2sOn).not_modelled(),
                                                 bits("PLLI2SP", 17, 16).locked_by(kWhilePlli2sOn).not_modelled(),
                                                 bits("PLLI2SQ", 27, 24).locked_by(kWhilePlli2sOn).not_modelled(),
                                                 bits("PLLI2SR", 30, 28).locked_by(kWhilePlli2sOn).not_modelled()};
inline constexpr std::array kPllsaicfgrFields = {kPllsaicfgrPllsain, kPllsaicfgrPllsaip,
                                                 bits("PLLSAIQ", 27, 24).locked_by(kWhilePllsaiOn).not_modelled(),
                                                 bits("PLLSAIR", 30, 28).locked_by(kWhilePllsaiOn).not_modelled()};
// DCKCFGR1: TIMPRE sets the timers' clock (Rcc::timer_clock_hz); the rest feeds audio and LCD.
inline constexpr Field kDckcfgr1Timpre = flag("TIMPRE", 24);
inline constexpr std::array kDckcfgr1Fields = {
    bits("PLLI2SDIVQ", 4, 0).not_modelled(),   bits("PLLSAIDIVQ", 12, 8).not_modelled(),
    bits("PLLSAIDIVR", 17, 16).not_modelled(), bits("SAI1SEL", 21, 20).not_modelled(),
    bits("SAI2SEL", 23, 22).not_modelled(),    kDckcfgr1Timpre};
// DCKCFGR2: two-bit kernel clock selection per U(S)ART, USART1SEL at bits 1:0 .. UART8SEL 15:14:
// 00 its APB clock, 01 SYSCLK, 10 HSI, 11 LSE; per I2C, I2C1SEL at 17:16 .. I2C4SEL 23:22: 00
// PCLK1, 01 SYSCLK, 10 HSI, 11 reserved; CK48MSEL, the 48 MHz clock (the RNG's): 0 the main
// PLL's Q output, 1 PLLSAI's P output.
inline constexpr Field kDckcfgr2Ck48msel = flag("CK48MSEL", 27);
inline constexpr std::array kDckcfgr2Fields = {
    bits("USART1SEL", 1, 0),
    bits("USART2SEL", 3, 2),
    bits("USART3SEL", 5, 4),
    bits("UART4SEL", 7, 6),
    bits("UART5SEL", 9, 8),
    bits("USART6SEL", 11, 10),
    bits("UART7SEL", 13, 12),
    bits("UART8SEL", 15, 14),
    bits("I2C1SEL", 17, 16),
    bits("I2C2SEL", 19, 18),
    bits("I2C3SEL", 21, 20),
    bits("I2C4SEL", 23, 22),
    bits("LPTIM1SEL", 25, 24).not_modelled(),
    flag("CECSEL", 26).not_modelled(),
    kDckcfgr2Ck48msel,
    flag("SDMMC1SEL", 28).not_modelled(),
};
}  // namespace rcc

// What drives an oscillator's pins on the board: a crystal (the oscillator's amplifier must run:
// with its bypass bit set there is no clock), or an external clock (which the bypass mode
// expects).
enum class OscillatorInput { Crystal, ExternalClock };
struct OscillatorInputs {
  OscillatorInput hse = OscillatorInput::Crystal;  // OSC_IN / OSC_OUT
  OscillatorInput lse = OscillatorInput::Crystal;  // OSC32_IN / OSC32_OUT
  std::uint64_t lse_hz = 32'768;                   // its frequency; 0: nothing fitted (no LSE)
};

// The kinds of reset the RCC tells apart in CSR (the low-power reset is not modelled).
enum class ResetCause {
  // leaving Standby: a power reset of everything but the backup domain (RM0385 5.1.2, "Power
  // reset": "when exiting from Standby mode"); CSR takes its power-on value (PORRSTF, PINRSTF,
  // BORRSTF: "reset flags by power reset"), PWR's SBF tells the two apart; BDCR and the LSE run on
  Standby,
  PowerOn,              // supply up: PORRSTF, BORRSTF and PINRSTF; the backup domain starts afresh too
  Pin,                  // NRST driven low from outside: PINRSTF
  Software,             // AIRCR.SYSRESETREQ: SFTRSTF, and PINRSTF (the chip drives NRST low itself)
  IndependentWatchdog,  // the IWDG ran out or was reloaded outside its window: IWDGRSTF, PINRSTF
  WindowWatchdog,       // the WWDG's T6 fell or it was refreshed outside its window: WWDGRSTF, PINRSTF
};

// Failures of the board's clock hardware, for testing the firmware's time-outs.
struct RccFaults {
  bool no_hse = false;        // the crystal never starts: HSERDY never rises
  bool pll_no_lock = false;   // the main PLL never locks: PLLRDY never rises
  bool switch_stuck = false;  // SWS never follows SW to the PLL
};

class Rcc final : public Device {
 public:
  // Frequencies of the clock sources the chip has inside (datasheet).
  static constexpr std::uint64_t kHsiHz = 16'000'000;  // HSI RC oscillator, factory-trimmed
  static constexpr std::uint64_t kLsiHz = 32'000;      // LSI RC oscillator, typical
  static constexpr std::uint64_t kLseHz = 32'768;      // LSE watch crystal

  static constexpr std::uint32_t kSize = 0x400;

  // `hse_hz` is the frequency of the board's crystal (or external clock) on OSC_IN/OSC_OUT.
  // `inputs` says what the board puts on the HSE and LSE pins. The registers start as after a
  // power-on.
  Rcc(Scheduler& scheduler, std::uint64_t hse_hz, OscillatorInputs inputs = {});
  Rcc(const Rcc&) = delete;
  Rcc& operator=(const Rcc&) = delete;

  std::string_view name() const override { return "RCC"; }
  std::vector<RegisterView> registers() const override { return regs_.views(); }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  // The name in the reference manual of the register holding byte `offset` ("" for a reserved
  // offset), for traces.
  std::string_view register_name(std::uint32_t offset) const;

  // --- clock tree, from the registers in force (Hz) ---
  enum class SysclkSource { Hsi, Hse, Pll };
  SysclkSource sysclk_source() const;  // what SWS reports
  std::uint64_t hse_hz() const { return hse_hz_; }
  std::uint64_t pll_input_hz() const;  // HSI or HSE per PLLSRC
  std::uint64_t pll_p_hz() const;      // main PLL P output: input / M * N / P (0 for a bad setting)
  std::uint64_t pll_q_hz() const;      // main PLL Q output: input / M * N / Q
  std::uint64_t sysclk_hz() const;
  std::uint64_t hclk_hz() const;   // SYSCLK / HPRE
  std::uint64_t pclk1_hz() const;  // HCLK / PPRE1
  std::uint64_t pclk2_hz() const;  // HCLK / PPRE2
  // The 48 MHz clock (PLL48CLK, the RNG's) per DCKCFGR2 CK48MSEL: the main PLL's Q output or
  // PLLSAI's P output while that PLL is locked, else 0.
  std::uint64_t ck48_hz() const;
  // The LSI's frequency while it runs (LSIRDY), else 0.
  std::uint64_t lsi_hz() const;
  // Kernel clock of USART1..UART8 (n = 1..8) per DCKCFGR2: its APB clock, SYSCLK, HSI or LSE;
  // 0 while the selected oscillator is not running. Throws std::out_of_range for another n.
  std::uint64_t usart_kernel_hz(unsigned n) const;
  // Kernel clock of I2C1..I2C4 (n = 1..4) per DCKCFGR2: PCLK1, SYSCLK or HSI (0 while it is not
  // running); the reserved code 11 gives no clock (the manual names none for it). Throws
  // std::out_of_range for another n.
  std::uint64_t i2c_kernel_hz(unsigned n) const;
  // The clock of the timers on `bus` (Apb1 or Apb2; std::invalid_argument for another): with
  // DCKCFGR1 TIMPRE clear, the APB clock when its prescaler is 1, else twice the APB clock; with
  // TIMPRE set, HCLK when the prescaler is 1, 2 or 4, else four times the APB clock.
  std::uint64_t timer_clock_hz(chip::Bus bus) const;

  // --- gates for the bus ---
  // Whether the clock of enable bit `bit` (0..31) of `bus`'s ENR register runs: the bit is set,
  // and in Sleep mode its LPENR bit too (std::invalid_argument for a bus without one:
  // chip::has_rcc_bits).
  bool enabled(chip::Bus bus, unsigned bit) const;
  // Whether reset bit `bit` (0..31) of `bus`'s RSTR register is set: the block is held in reset.
  bool held_in_reset(chip::Bus bus, unsigned bit) const;
  bool hsi_ready() const;
  bool hse_ready() const;
  bool pll_ready() const;
  bool pll_enabled() const;  // PLLON

  // --- ports ---
  // The clocks of the tree as the registers in force make them (Hz; 0 while stopped), each set
  // at every change (after scheduler.request_attention()): SYSCLK, HCLK, PCLK1, PCLK2, the
  // timers' clock of APB1 and APB2 (timer_clock_hz), the kernel clock of U(S)ART n (1..8).
  Clock& sysclk() { return sysclk_; }
  Clock& hclk() { return hclk_; }
  Clock& pclk1() { return pclk1_; }
  Clock& pclk2() { return pclk2_; }
  Clock& timer_clock(chip::Bus apb);      // std::invalid_argument for a bus but APB1 and APB2
  Clock& usart_kernel_clock(unsigned n);  // std::out_of_range for another n
  Clock& i2c_kernel_clock(unsigned n);    // I2C1..I2C4 (i2c_kernel_hz); std::out_of_range for another
  // The clock a block of the table runs on behind its enable bit: a U(S)ART's or an I2C's kernel
  // clock, a timer's clock of its APB, the RNG's 48 MHz clock, its bus clock otherwise (HCLK on
  // an AHB, PCLK1 or PCLK2); 0 while the bit is clear. std::invalid_argument for a block without
  // an enable bit.
  Clock& block_clock(const chip::BlockInfo& block);
  // `source` (one of the clocks above) behind enable bit `bit` of `bus`'s ENR register: the clock
  // of a part of a block with an enable bit of its own (ADC2EN, ADC3EN).
  Clock& gated_clock(chip::Bus bus, unsigned bit, Clock& source);
  // Enable bit `bit` of `bus`'s ENR register and reset bit `bit` of its RSTR register as lines:
  // the clock gate of a block on the bus, and its reset (a block is reset when its line rises
  // and held in reset while it stays high). std::invalid_argument / std::out_of_range as for
  // enabled().
  Line& enable_line(chip::Bus bus, unsigned bit);
  Line& reset_line(chip::Bus bus, unsigned bit);
  Line& irq() { return irq_; }                          // the RCC global interrupt: a CIR ready flag with its enable
  Line& pll_on() { return pll_on_; }                    // CR PLLON (PWR's voltage scale follows it)
  Line& sysclk_from_pll() { return sysclk_from_pll_; }  // SWS selects the PLL
  // Input: the backup domain's write protection (PWR CR1 DBP): while low, writes to BDCR are
  // lost. High (always writable) until connected.
  Line& backup_domain_writable() { return backup_writable_; }
  // The 48 MHz clock (ck48_hz()) and the LSI (lsi_hz()), at every change.
  Clock& ck48_clock() { return ck48_clock_; }
  Clock& lsi_clock() { return lsi_clock_; }
  // Input: the IWDG forces the LSI on while it runs (RM0385 IWDG: "the LSI is forced on"),
  // whatever LSION says; LSION keeps software's value, LSIRDY shows the oscillator.
  Line& lsi_forced() { return lsi_forced_; }
  // In, from PWR: Sleep mode (the LPENR gates apply); Stop or Standby (every clock of the 1.2 V
  // domain stops: at the rise the hardware clears HSEON, PLLON, PLLI2SON and PLLSAION and
  // selects the HSI as system clock, stopped too; at the fall it sets HSION and the HSI runs at
  // once, its start-up being part of the wake-up time; the LSE, the LSI and RTCCLK from them run
  // on); and, read at Stop's rise, whether a debugger keeps FCLK and HCLK running on the HSI
  // (DBG_STOP, DBG_STANDBY).
  Line& sleep_mode_input() { return sleep_mode_in_; }
  Line& stop_mode_input() { return stop_mode_in_; }
  Line& debug_clock_input() { return debug_clock_in_; }

  // --- the backup domain ---
  // RTCCLK: the source RTCSEL selects (LSE, LSI or HSE / RTCPRE) while it runs and RTCEN is
  // set; 0 otherwise.
  Clock& rtc_clock() { return rtc_clock_; }
  // BDCR BDRST: high while software holds the backup domain in reset.
  Line& backup_reset() { return backup_reset_; }
  // BDCR as a battery keeps it over a power cycle, and its return at the next power-on: the LSE
  // oscillates on through the cycle (LSERDY as saved, no new start-up).
  std::uint32_t backup_domain() const;
  void restore_backup_domain(std::uint32_t bdcr);

  // A system reset: every register returns to its reset value except the backup domain (BDCR,
  // the LSE) and the reset flags of CSR, which gain the flags of `cause`; pending oscillator and
  // switch events are dropped; the clocks and lines follow. A power-on also resets the
  // backup domain (no battery keeps it) and leaves only its own flags.
  void reset(ResetCause cause);
  // The system reset the chip has: a software reset (AIRCR.SYSRESETREQ).
  void reset() override { reset(ResetCause::Software); }

  // The field locks of its registers (rcc::Lock).
  bool locked(std::uint8_t lock) const;

  RccFaults faults;

 private:
  static constexpr std::size_t kRegisterCount = 26;
  using Table = std::array<Register<Rcc>, kRegisterCount>;
  static const Table kTable;

  // An oscillator or PLL: its enable bit, its ready bit and the change of the latter on its way.
  struct Source {
    std::uint32_t reg;    // register holding both bits
    std::uint32_t on;     // enable bit
    std::uint32_t ready;  // ready bit (read-only)
    unsigned cir_flag;    // its ready flag in CIR
    ReadyFlag ready_flag;
  };
  enum SourceIndex { kHsi, kHse, kPll, kPlli2s, kPllsai, kLse, kLsi, kSourceCount };

  void write_cr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_cfgr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_cir(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  template <chip::Bus B>
  void write_rstr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_bdcr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_csr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_dckcfgr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  template <chip::Bus B>
  void write_enr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_lpenr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void sleep_mode_changed();
  void enter_stop();
  void leave_stop();

  bool is_on(SourceIndex s) const;
  bool is_ready(SourceIndex s) const;
  bool can_become_ready(SourceIndex s) const;  // fault switches and preconditions at the event
  void check_pll_ranges(SourceIndex s);        // notices for a VCO outside the manual's ranges
  Time start_time(SourceIndex s) const;
  Time stop_time(SourceIndex s) const;
  void update_source(SourceIndex s);  // schedules the ready bit to follow the enable bit
  void set_ready(SourceIndex s, bool ready);
  void update_all();
  bool used_by_sysclk(SourceIndex s) const;
  bool used_by_source(std::uint32_t sw, SourceIndex s) const;

  void update_switch();
  bool switch_target_ready(std::uint32_t sw) const;
  std::uint64_t source_hz(std::uint32_t sws_code) const;
  void update_irq();
  void notify_clocks();  // the clock ports take their new rates
  void update_clock_ports();
  void update_block_clocks();
  void update_lines(std::uint32_t offset);  // the lines of an ENR or RSTR register follow it
  Line& bit_line(std::uint32_t offset, unsigned bit);
  void update_outputs();  // the output clocks from the registers in force
  void update_rtc_clock();

  Scheduler& scheduler_;
  std::uint64_t hse_hz_;
  OscillatorInputs inputs_;
  RegisterFile<Rcc, kRegisterCount> regs_;
  std::array<Source, kSourceCount> sources_;
  std::optional<Scheduler::EventId> switch_event_;
  std::uint32_t switch_target_ = 0;
  Clock sysclk_{"SYSCLK"}, hclk_{"HCLK"}, pclk1_{"PCLK1"}, pclk2_{"PCLK2"};
  std::array<Clock, 2> timer_clocks_{Clock{"TIMCLK APB1"}, Clock{"TIMCLK APB2"}};
  std::array<std::unique_ptr<Clock>, 8> usart_clocks_;
  std::array<std::unique_ptr<Clock>, 4> i2c_clocks_;
  // The blocks' gated clocks, made as the chip asks for them.
  struct BlockClock {
    chip::Bus bus;
    unsigned enable;
    Clock* source;  // one of the clocks above
    std::unique_ptr<Clock> clock;
  };
  std::vector<BlockClock> block_clocks_;
  // Lines of the ENR and RSTR bits, made as the chip asks for them: [register][bit].
  struct BitLines {
    std::uint32_t offset;  // of the register
    std::array<std::unique_ptr<Line>, 32> lines;
  };
  std::vector<BitLines> bit_lines_;
  Line irq_{"RCC"};
  Line pll_on_{"PLLON"};
  Line sysclk_from_pll_{"SWS=PLL"};
  Line backup_writable_{"DBP", true};
  Clock ck48_clock_{"CK48"};
  Clock lsi_clock_{"LSI"};
  Line lsi_forced_{"LSI forced on"};
  Clock rtc_clock_{"RTCCLK"};
  Line backup_reset_{"BDRST"};
  Line sleep_mode_in_{"Sleep mode"}, stop_mode_in_{"Stop mode"}, debug_clock_in_{"debug clock"};
  bool clocks_stopped_ = false;  // in Stop or Standby, the 1.2 V domain's clocks (HSI included)
};

}  // namespace sim::periph
