// Each U(S)ART's interrupt reaches the NVIC on its own line (RM0385 vector table: USART1 37,
// USART2 38, USART3 39, UART4 52, UART5 53, USART6 71, UART7 82, UART8 83; "USART interrupts":
// TC with TCIE). In turn each port sends one word at HSI 16 MHz with TCIE set once the word is
// in TDR; its handler records the port's number and the ISR it found, clears TC with TCCF and
// TCIE, and the program goes on to the next port.
#include "program.h"

using program::reg;

namespace {

constexpr std::uint32_t kRcc = 0x40023800;
constexpr std::uint32_t kRccApb1enr = kRcc + 0x40, kRccApb2enr = kRcc + 0x44;
constexpr std::uint32_t kCr1 = 0x00, kBrr = 0x0C, kIsr = 0x1C, kIcr = 0x20, kTdr = 0x28;
constexpr std::uint32_t kUe = 1u << 0, kTe = 1u << 3, kTcie = 1u << 6;
constexpr std::uint32_t kTc = 1u << 6, kTeack = 1u << 21;

struct Port {
  std::uint32_t base;
  bool apb2;
  unsigned enable_bit;
  unsigned irq;
};
constexpr Port kPorts[9] = {{},
                            {0x40011000, true, 4, 37},   {0x40004400, false, 17, 38}, {0x40004800, false, 18, 39},
                            {0x40004C00, false, 19, 52}, {0x40005000, false, 20, 53}, {0x40011400, true, 5, 71},
                            {0x40007800, false, 30, 82}, {0x40007C00, false, 31, 83}};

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
    const Port& p = kPorts[n];
    reg(p.apb2 ? kRccApb2enr : kRccApb1enr) |= 1u << p.enable_bit;
    reg(p.base + kBrr) = 139;
    reg(p.base + kCr1) = kUe | kTe;
    while (!(reg(p.base + kIsr) & kTeack)) {
    }
    program::nvic_enable(p.irq);
    reg(p.base + kTdr) = '0' + n;  // clears TC
    reg(p.base + kCr1) = kUe | kTe | kTcie;
    while (handled != n) {
    }
  }
  return 0;
}
