// ADC1's analogue watchdog and its interrupt (RM0385 section 15, ADC, analog watchdog; ADC_CR1 AWDEN,
// AWDSGL, AWDCH, AWDIE; ADC_HTR, ADC_LTR; NVIC line 18): PA0 converted again and again (CONT, 3
// cycles of sampling at ADCCLK 4 MHz), the watchdog on IN0 alone. Its window starts as 0..3000:
// the first result above 3000 sets AWD, and the handler toggles PB0 and moves the window to
// 3000..4095, so that the next AWD is the first result below 3000, which moves it back. PB0 thus
// marks each crossing of code 3000, up and down. After six the program stops the converter.
// Results: the six codes that set AWD, each read from DR in the handler.
#include "adc_program.h"

using namespace adc;
using program::record;

namespace {

constexpr std::uint32_t kHtr = 0x24, kLtr = 0x28;
constexpr std::uint32_t kAwd = 1u << 0;
constexpr std::uint32_t kAwdsgl = 1u << 9, kAwden = 1u << 23, kAwdie = 1u << 6;
constexpr std::uint32_t kCont = 1u << 1;
constexpr std::uint32_t kGpiobOdr = kGpiob + 0x14;
constexpr std::uint32_t kThreshold = 3000;
constexpr unsigned kAdcIrq = 18;

volatile unsigned crossings = 0;

}  // namespace

extern "C" void ADC_IRQHandler() {
  const bool above = adc1(kLtr) == 0;  // the window was 0..3000: this result is above it
  record(adc1(kDr));
  reg(kGpiobOdr) = reg(kGpiobOdr) ^ 1u;
  adc1(kHtr) = above ? 0xFFF : kThreshold;
  adc1(kLtr) = above ? kThreshold : 0;
  adc1(kSr) = ~kAwd;  // AWD cleared (rc_w0)
  crossings = crossings + 1;
}

int main() {
  enable_clock(kRccAhb1enr, 0);  // GPIOA
  enable_clock(kRccAhb1enr, 1);  // GPIOB: PB0 the mark
  reg(kGpiob) = (reg(kGpiob) & ~3u) | 1u;
  analog_pin(kGpioa, 0);
  adc1_on();
  sampling(0, 0);
  adc1(kSqr3) = 0;
  adc1(kHtr) = kThreshold;
  adc1(kLtr) = 0;
  adc1(kCr1) = kAwden | kAwdsgl | kAwdie;  // AWDCH 0
  program::nvic_enable(kAdcIrq);
  adc1(kCr2) = kAdon | kCont | kSwstart;
  while (crossings < 6) {
  }
  adc1(kCr2) = 0;
  return 0;
}
