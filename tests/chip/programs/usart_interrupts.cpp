// Each U(S)ART's interrupt reaches the NVIC on its own line (RM0385 vector table: USART1 37,
// USART2 38, USART3 39, UART4 52, UART5 53, USART6 71, UART7 82, UART8 83; "USART interrupts":
// TC with TCIE). In turn each port sends one word at HSI 16 MHz with TCIE set once the word is
// in TDR; its handler records the port's number and the ISR it found, clears TC with TCCF and
// TCIE, and the program goes on to the next port.
#include "usart_cases.h"
#include "usart_program.h"

using namespace usart_program;
using usart_cases::kPorts;

namespace {

// NVIC lines of U(S)ART 1..8.
constexpr unsigned kIrq[9] = {0, 37, 38, 39, 52, 53, 71, 82, 83};

volatile unsigned handled = 0;

void on_interrupt(unsigned n) {
  const std::uint32_t u = kPorts[n].base;
  program::record(n);
  program::record(reg(u + kIsr) & kTc);
  reg(u + kIcr) = kTc;  // TCCF
  reg(u + kCr1) = reg(u + kCr1) & ~kTcie;
  handled = n;
}

}  // namespace

extern "C" {
void USART1_IRQHandler() { on_interrupt(1); }
void USART2_IRQHandler() { on_interrupt(2); }
void USART3_IRQHandler() { on_interrupt(3); }
void UART4_IRQHandler() { on_interrupt(4); }
void UART5_IRQHandler() { on_interrupt(5); }
void USART6_IRQHandler() { on_interrupt(6); }
void UART7_IRQHandler() { on_interrupt(7); }
void UART8_IRQHandler() { on_interrupt(8); }
}

int main() {
  for (unsigned n = 1; n <= 8; ++n) {
    const usart_cases::Port& p = kPorts[n];
    start_port(p.base, p.apb2, p.bit, 139, kUe | kTe, kTeack);
    program::nvic_enable(kIrq[n]);
    reg(p.base + kTdr) = '0' + n;  // clears TC
    reg(p.base + kCr1) = kUe | kTe | kTcie;
    while (handled != n) {
    }
  }
  return 0;
}
