// TIM8's update DMA request drives PB0 through DMA2 (RM0385: the DMA2 request mapping puts
// TIM8_UP on stream 1 channel 7; the timer chapter's DIER.UDE; DMA2's peripheral port reaches
// the AHB1 GPIO): memory to peripheral, words from a table into GPIOB BSRR, one per update.
// TIM8 on PCLK2 16 MHz, PSC 15, ARR 99: an update every 100 us; UG with URS loads PSC without a
// request. PB7 toggles as CEN is set. Records NDTR, EN and the stream's flags at the end.
#include "dma_program.h"

using namespace dma_program;

namespace {

inline constexpr std::uint32_t kRccApb2enr = 0x40023844;
inline constexpr std::uint32_t kTim8 = 0x40010400;
inline constexpr std::uint32_t kTimCr1 = 0x00, kTimDier = 0x0C, kTimSr = 0x10, kTimEgr = 0x14, kTimPsc = 0x28,
                               kTimArr = 0x2C;
inline constexpr std::uint32_t kCen = 1u << 0, kUrs = 1u << 2, kUde = 1u << 8, kUg = 1u << 0;
inline constexpr std::uint32_t kGpiobBsrr = 0x40020418;

// PB0 set, reset, set, reset, set, reset.
constexpr std::uint32_t kPattern[] = {1u << 0, 1u << 16, 1u << 0, 1u << 16, 1u << 0, 1u << 16};

}  // namespace

int main() {
  start_clocks();
  reg(kRccApb2enr) = reg(kRccApb2enr) | (1u << 1);  // TIM8EN
  const std::uint32_t read_back = reg(kRccApb2enr);
  (void)read_back;
  reg(kGpiobModer) = (reg(kGpiobModer) & ~(3u << 14)) | (1u << 14);  // PB7 an output too

  clear_flags(kDma2, 1);
  stream(kDma2, 1, kPar) = kGpiobBsrr;
  stream(kDma2, 1, kM0ar) = reinterpret_cast<std::uint32_t>(kPattern);
  stream(kDma2, 1, kNdtr) = sizeof kPattern / sizeof kPattern[0];
  stream(kDma2, 1, kCr) = chsel(7) | kM2P | kMinc | psize(2) | msize(2) | kEn;

  reg(kTim8 + kTimPsc) = 15;
  reg(kTim8 + kTimArr) = 99;
  reg(kTim8 + kTimCr1) = kUrs;
  reg(kTim8 + kTimEgr) = kUg;
  reg(kTim8 + kTimSr) = 0;
  reg(kTim8 + kTimDier) = kUde;
  reg(kTim8 + kTimCr1) = kUrs | kCen;
  reg(kGpiobOdr) = reg(kGpiobOdr) ^ (1u << 7);
  while (!(flags(kDma2, 1) & kTcif)) {
  }
  for (int i = 0; i < 2000; ++i) __asm volatile("");  // two more updates, with no stream to serve them
  reg(kTim8 + kTimCr1) = 0;
  program::record(stream(kDma2, 1, kNdtr));
  program::record(stream(kDma2, 1, kCr) & kEn);
  program::record(flags(kDma2, 1));
  return 0;
}
