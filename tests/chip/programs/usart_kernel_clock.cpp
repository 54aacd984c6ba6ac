// A U(S)ART's kernel clock changed and stopped in the middle of a frame (RM0385 "USART baud rate
// generation": one bit is USARTDIV kernel clock cycles; RCC DCKCFGR2, CR HSION/HSIRDY). USART1
// on PA9 (AF7, pulled up) sends 0x55, whose every bit boundary is an edge, with BRR 800 / 1600
// (100 us per bit):
//   1. at HSI 16 MHz, kernel clock PCLK2 = 8 MHz; about 4.5 bits in, DCKCFGR2 selects the HSI
//      (16 MHz): the rest of the frame at 50 us per bit;
//   2. SYSCLK from the HSE (8 MHz), kernel clock the HSI, BRR 1600; about 4.5 bits in, HSION is
//      cleared, 1 ms later set again: the line holds while HSIRDY is low.
// PB0 toggles right after the DCKCFGR2 write, at TC, once HSIRDY is seen low, before HSION is
// set, once HSIRDY is seen high, and at TC.
#include "usart_program.h"

using namespace usart_program;

namespace {

constexpr std::uint32_t kSystCsr = 0xE000E010, kSystRvr = 0xE000E014, kSystCvr = 0xE000E018;

// SysTick on the processor clock: `cycles` of it.
void delay(std::uint32_t cycles) {
  reg(kSystRvr) = cycles - 1;
  reg(kSystCvr) = 0;
  reg(kSystCsr) = 0b101;                   // ENABLE, CLKSOURCE = processor clock
  while (!(reg(kSystCsr) & (1u << 16))) {  // COUNTFLAG
  }
  reg(kSystCsr) = 0;
}

// USART1 enabled with `brr`, its idle frame sent, 0x55 in the shift register.
void start_frame(std::uint32_t brr) {
  reg(kUsart1 + kCr1) = 0;
  reg(kUsart1 + kBrr) = brr;
  reg(kUsart1 + kCr1) = kUe | kTe;
  wait_set(kUsart1 + kIsr, kTeack);
  reg(kUsart1 + kTdr) = 0x55;      // waits for the idle frame
  wait_set(kUsart1 + kIsr, kTxe);  // now in the shift register: the start bit begins
}

}  // namespace

int main() {
  reg(kRccAhb1enr) |= 0b11;     // GPIOA, GPIOB
  reg(kRccApb2enr) |= 1u << 4;  // USART1
  set_field(kGpioB + kModer, 0, 2, 0b01);
  set_field(kGpioA + kPupdr, 18, 2, 0b01);
  set_field(kGpioA + kAfrh, 4, 4, 7);
  set_field(kGpioA + kModer, 18, 2, 0b10);

  // 1. PCLK2 = 16 MHz / 2; then the HSI.
  set_field(kRccCfgr, 13, 3, 0b100);  // PPRE2 /2
  start_frame(800);
  delay(16 * 450);                      // 450 us at 16 MHz
  set_field(kRccDckcfgr2, 0, 2, 0b10);  // USART1SEL: HSI
  mark();
  wait_set(kUsart1 + kIsr, kTc);
  mark();

  // 2. SYSCLK from the HSE, the HSI stopped mid-frame.
  reg(kRccCr) |= kHseon;
  wait_set(kRccCr, kHserdy);
  set_field(kRccCfgr, 0, 2, 0b01);
  while (((reg(kRccCfgr) >> 2) & 0x3) != 0b01) {
  }
  start_frame(1600);
  delay(8 * 450);  // 450 us at 8 MHz
  reg(kRccCr) &= ~kHsion;
  while (reg(kRccCr) & kHsirdy) {
  }
  mark();
  delay(8 * 1000);
  mark();
  reg(kRccCr) |= kHsion;
  wait_set(kRccCr, kHsirdy);
  mark();
  wait_set(kUsart1 + kIsr, kTc);
  mark();
  return 0;
}
