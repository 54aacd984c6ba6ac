// Every U(S)ART sends two words back to back in each of the cases of usart_cases.h, on every
// one of its transmit pins (RM0385 USART chapter: "USART transmitter", "USART baud rate
// generation", the register descriptions; RCC DCKCFGR2 for the kernel clock). Per case it
// records BRR as read back and ISR once TC is set, and toggles PB0 (the green LED) when it sees TC.
#include "usart_cases.h"
#include "usart_program.h"

using namespace usart_cases;
using namespace usart_program;

namespace {

// SYSCLK from the HSE (8 MHz on this board), APB1 /4, APB2 /2 (RCC CR, CFGR).
void clocks() {
  reg(kRccCr) |= kHseon;
  wait_set(kRccCr, kHserdy);
  set_field(kRccCfgr, 10, 3, 0b101);              // PPRE1: /4
  set_field(kRccCfgr, 13, 3, 0b100);              // PPRE2: /2
  set_field(kRccCfgr, 0, 2, 0b01);                // SW: HSE
  while (((reg(kRccCfgr) >> 2) & 0x3) != 0b01) {  // SWS
  }
}

// Every pin of kPins in its alternate function, pulled up; PB0 a push-pull output.
void pins() {
  for (const Pin& p : kPins) {
    const unsigned port = static_cast<unsigned>(p.port - 'A');
    reg(kRccAhb1enr) |= 1u << port;
    const std::uint32_t gpio = kGpioA + 0x400 * port;
    set_field(gpio + kPupdr, 2 * p.pin, 2, 0b01);
    set_field(gpio + kAfrl + 4 * (p.pin / 8), 4 * (p.pin % 8), 4, p.af);
    set_field(gpio + kModer, 2 * p.pin, 2, 0b10);
  }
  reg(kRccAhb1enr) |= 1u << 1;
  set_field(kGpioB + kModer, 0, 2, 0b01);
}

void run(const Case& c) {
  const Port& port = kPorts[c.usart];
  const Format& f = c.format;
  // The block clocked and freshly reset.
  const std::uint32_t bit = 1u << port.bit;
  reg(port.apb2 ? kRccApb2enr : kRccApb1enr) |= bit;
  reg(port.apb2 ? kRccApb2rstr : kRccApb1rstr) |= bit;
  reg(port.apb2 ? kRccApb2rstr : kRccApb1rstr) &= ~bit;
  set_field(kRccDckcfgr2, 2 * (c.usart - 1), 2, f.source);

  const std::uint32_t u = port.base;
  reg(u + kBrr) = brr(c);
  reg(u + kCr2) = (f.stop_bits == 2 ? 0b10u : 0b00u) << 12;
  std::uint32_t cr1 = kUe | kTe;
  if (f.word_bits == 9) cr1 |= kM0;
  if (f.word_bits == 7) cr1 |= kM1;
  if (f.parity != kNone) cr1 |= kPce;
  if (f.parity == kOdd) cr1 |= kPs;
  if (f.over8) cr1 |= kOver8;
  reg(u + kCr1) = cr1;  // one write: the frame format is taken while UE was still 0
  wait_set(u + kIsr, kTeack);
  program::record(reg(u + kBrr));
  for (std::uint16_t w : f.words) {
    wait_set(u + kIsr, kTxe);
    reg(u + kTdr) = w;
  }
  wait_set(u + kIsr, kTc);
  mark();  // TC seen
  program::record(reg(u + kIsr));
  reg(u + kCr1) = 0;  // the pins fall back to their pull-ups
}

}  // namespace

int main() {
  clocks();
  pins();
  for (unsigned i = 0; i < kCaseCount; ++i) run(case_at(i));
  return 0;
}
