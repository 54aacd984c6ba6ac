// ADC1 samples a waveform on PA0 (IN0, analog mode): 40 single conversions, a few hundred
// microseconds apart, each started right after PB0 toggles, which marks its time for the test
// (RM0385 section 15, ADC: the conversion starts at the ADCCLK edge after SWSTART; the input is held
// at the end of the sampling time, 56 cycles of ADCCLK = 14 us at 4 MHz). Results: the 40 codes.
#include "adc_program.h"

using namespace adc;
using program::record;

int main() {
  enable_clock(kRccAhb1enr, 0);  // GPIOA
  enable_clock(kRccAhb1enr, 1);  // GPIOB: PB0 output
  reg(kGpiob) = (reg(kGpiob) & ~3u) | 1u;
  analog_pin(kGpioa, 0);
  adc1_on();
  sampling(0, 3);
  adc1(kSqr3) = 0;
  for (int k = 0; k < 40; ++k) {
    reg(kGpiob + 0x14) = reg(kGpiob + 0x14) ^ 1u;
    record(convert());
    pause(300);
  }
  return 0;
}
