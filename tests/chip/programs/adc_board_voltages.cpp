// ADC1 converts the board's voltages (RM0385 section 15, ADC): PA0 (IN0) and PA1 (IN1) in analog
// mode, PC0 (IN10) left in its reset mode (input; the manual asks for analog mode, the voltage
// reaches the converter all the same), VREFINT (IN17, with TSVREFE). Results, in order: IN0 alone; the scan of IN0, IN1,
// IN10 and IN17 (SQR1 L 3, SCAN, EOCS: an EOC after each, DR read each time); IN1 at 8 bits,
// left-aligned; the temperature sensor (IN18) at 12 bits.
#include "adc_program.h"

using namespace adc;
using program::record;

int main() {
  enable_clock(kRccAhb1enr, 0);  // GPIOA
  analog_pin(kGpioa, 0);
  analog_pin(kGpioa, 1);
  adc1_on(kTsvrefe);
  sampling(0, 3);  // 56 cycles
  sampling(1, 3);
  sampling(10, 3);
  sampling(17, 7);  // 480 cycles: 120 us, above the 10 us asked
  sampling(18, 7);
  adc1(kSqr3) = 0;
  record(convert());
  adc1(kSqr1) = 3u << 20;
  adc1(kSqr3) = 0 | (1u << 5) | (10u << 10) | (17u << 15);
  adc1(kCr1) = kScan;
  adc1(kCr2) = kAdon | kEocs | kSwstart;
  for (int k = 0; k < 4; ++k) {
    while (!(adc1(kSr) & kEoc)) {
    }
    record(adc1(kDr));
  }
  adc1(kCr1) = 2u << 24;  // RES 8 bits, SCAN off
  adc1(kSqr1) = 0;
  adc1(kSqr3) = 1;
  record(convert(kAdon | kAlign));
  adc1(kCr1) = 0;
  adc1(kSqr3) = 18;
  record(convert());
  return 0;
}
