// Every U(S)ART sends two words back to back in each of the cases of usart_cases.h, on every
// one of its transmit pins (RM0385 USART chapter: "USART transmitter", "USART baud rate
// generation", the register descriptions; RCC DCKCFGR2 for the kernel clock). Per case it
// records BRR as read back and ISR once TC is set, and toggles PB0 (LD1) when it sees TC.
#include "program.h"
#include "usart_cases.h"

using program::reg;
using namespace usart_cases;

namespace {

constexpr std::uint32_t kRcc = 0x40023800;
constexpr std::uint32_t kRccCr = kRcc + 0x00, kRccCfgr = kRcc + 0x08, kRccAhb1enr = kRcc + 0x30;
constexpr std::uint32_t kRccApb1rstr = kRcc + 0x20, kRccApb2rstr = kRcc + 0x24;
constexpr std::uint32_t kRccApb1enr = kRcc + 0x40, kRccApb2enr = kRcc + 0x44, kRccDckcfgr2 = kRcc + 0x90;
constexpr std::uint32_t kGpioA = 0x40020000;  // port p at kGpioA + 0x400 * p
constexpr std::uint32_t kModer = 0x00, kPupdr = 0x0C, kOdr = 0x14, kAfrl = 0x20;
// USART registers.
constexpr std::uint32_t kCr1 = 0x00, kCr2 = 0x04, kBrr = 0x0C, kIsr = 0x1C, kTdr = 0x28;
constexpr std::uint32_t kUe = 1u << 0, kTe = 1u << 3, kPs = 1u << 9, kPce = 1u << 10, kM0 = 1u << 12,
                        kOver8 = 1u << 15, kM1 = 1u << 28;
constexpr std::uint32_t kTc = 1u << 6, kTxe = 1u << 7, kTeack = 1u << 21;

void wait_set(std::uint32_t address, std::uint32_t bits) {
  while ((reg(address) & bits) != bits) {
  }
}

void set_field(std::uint32_t address, unsigned shift, unsigned width, std::uint32_t value) {
  const std::uint32_t mask = ((1u << width) - 1) << shift;
  reg(address) = (reg(address) & ~mask) | (value << shift);
}

// SYSCLK from the HSE (8 MHz on this board), APB1 /4, APB2 /2 (RCC CR, CFGR).
void clocks() {
  reg(kRccCr) |= 1u << 16;  // HSEON
  wait_set(kRccCr, 1u << 17);  // HSERDY
  set_field(kRccCfgr, 10, 3, 0b101);  // PPRE1: /4
  set_field(kRccCfgr, 13, 3, 0b100);  // PPRE2: /2
  set_field(kRccCfgr, 0, 2, 0b01);    // SW: HSE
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
  set_field(kGpioA + 0x400 + kModer, 0, 2, 0b01);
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
  reg(kGpioA + 0x400 + kOdr) ^= 1u;  // PB0: TC seen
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
