// Which U(S)ART a transmit pin carries, and what it shows while its transmitter is off (RM0385
// GPIO "alternate functions", the USART signal description: "When the transmitter is disabled,
// the output pin returns to its I/O port configuration. When the transmitter is enabled and
// nothing is to be transmitted, the TX pin is at high level"; the datasheet's alternate-function
// table: PC10 is USART3_TX in AF7 and UART4_TX in AF8). HSI 16 MHz, every bus at 16 MHz.
//   1. PC10 in AF8: USART3 sends '3' and UART4 'U' at once; PC10 carries UART4's.
//   2. PC10 in AF7: USART3 sends '4', UART4 'V'; PC10 carries USART3's.
//   3. PA9 in AF7, pulled down: USART1 with UE only, then TE, one word, then TE cleared again.
//   4. USART2 with no pin in its alternate function sends 'n': TC comes all the same.
// PB0 toggles after each step (and within step 3 after each change). Recorded: whether TEACK
// rose with UE alone, then ISR of USART2 at TC.
#include "usart_program.h"

using namespace usart_program;

namespace {

void start(std::uint32_t usart, std::uint32_t brr) {
  reg(usart + kBrr) = brr;
  reg(usart + kCr1) = kUe | kTe;
  wait_set(usart + kIsr, kTeack);
}

void send(std::uint32_t usart, char c) { reg(usart + kTdr) = static_cast<std::uint8_t>(c); }

}  // namespace

int main() {
  reg(kRccAhb1enr) |= 0b111;                                 // GPIOA, B, C
  reg(kRccApb1enr) |= (1u << 17) | (1u << 18) | (1u << 19);  // USART2, USART3, UART4
  reg(kRccApb2enr) |= 1u << 4;                               // USART1
  set_field(kGpioB + kModer, 0, 2, 0b01);                    // PB0: output, the marks
  set_field(kGpioC + kPupdr, 20, 2, 0b01);                   // PC10: pull-up, AF8 (UART4_TX)
  set_field(kGpioC + kAfrh, 8, 4, 8);
  set_field(kGpioC + kModer, 20, 2, 0b10);
  set_field(kGpioA + kPupdr, 18, 2, 0b10);  // PA9: pull-down, AF7 (USART1_TX)
  set_field(kGpioA + kAfrh, 4, 4, 7);
  set_field(kGpioA + kModer, 18, 2, 0b10);

  start(kUsart3, 139);  // 115,108 baud
  start(kUart4, 278);   // 57,554 baud
  send(kUsart3, '3');
  send(kUart4, 'U');
  wait_set(kUsart3 + kIsr, kTc);
  wait_set(kUart4 + kIsr, kTc);
  mark();

  set_field(kGpioC + kAfrh, 8, 4, 7);  // PC10: USART3_TX
  send(kUsart3, '4');
  send(kUart4, 'V');
  wait_set(kUsart3 + kIsr, kTc);
  wait_set(kUart4 + kIsr, kTc);
  mark();

  reg(kUsart1 + kBrr) = 139;
  reg(kUsart1 + kCr1) = kUe;
  bool teack = false;  // a while with UE and no TE: no TEACK
  for (int i = 0; i < 1000; ++i) teack = teack || (reg(kUsart1 + kIsr) & kTeack);
  program::record(teack);
  mark();
  reg(kUsart1 + kCr1) = kUe | kTe;
  wait_set(kUsart1 + kIsr, kTeack);
  mark();
  send(kUsart1, 'x');
  wait_set(kUsart1 + kIsr, kTc);
  mark();
  reg(kUsart1 + kCr1) = kUe;
  while (reg(kUsart1 + kIsr) & kTeack) {
  }
  mark();
  reg(kUsart1 + kCr1) = 0;

  start(kUsart2, 139);
  send(kUsart2, 'n');
  wait_set(kUsart2 + kIsr, kTc);
  program::record(reg(kUsart2 + kIsr));
  mark();
  return 0;
}
