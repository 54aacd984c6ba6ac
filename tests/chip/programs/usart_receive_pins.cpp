// Every U(S)ART receives on each of its RX pins in its alternate function, and only there: the
// pins of usart_rx_pins.h in AF7 / AF8 with their pull-ups, every port at 115200 baud from its
// PCLK after reset (16 MHz HSI, BRR 139) with UE and RE. Records (port << 8) | RDR for each
// word in the order the words arrive, until one per routed pin has come.
#include "usart_cases.h"
#include "usart_program.h"
#include "usart_rx_pins.h"

using namespace usart_program;
using usart_cases::kPorts;
using namespace usart_rx_pins;

namespace {

constexpr std::uint32_t kRe = 1u << 2, kRxne = 1u << 5, kReack = 1u << 22, kRdr = 0x24;

}  // namespace

int main() {
  reg(kRccAhb1enr) |= 0x7F;  // GPIOA..GPIOG
  for (const RxPin& p : kRxPins) {
    if (!p.routed) continue;
    const std::uint32_t port = kGpioA + 0x400u * static_cast<std::uint32_t>(p.port - 'A');
    set_field(port + (p.pin < 8 ? kAfrl : kAfrh), 4 * (p.pin % 8), 4, p.af);
    set_field(port + kPupdr, 2 * p.pin, 2, 1);
    set_field(port + kModer, 2 * p.pin, 2, 2);
  }
  for (unsigned n = 1; n <= 8; ++n) {
    const usart_cases::Port& u = kPorts[n];
    start_port(u.base, u.apb2, u.bit, 139, kUe | kRe, kReack);
  }
  program::record(0xFFFF);  // ready
  unsigned got = 0;
  while (got < kRoutedCount) {
    for (unsigned n = 1; n <= 8; ++n) {
      const std::uint32_t base = kPorts[n].base;
      if (reg(base + kIsr) & kRxne) {
        program::record((n << 8) | reg(base + kRdr));
        ++got;
      }
    }
  }
  return 0;
}
