// Two consoles at once: USART1 on PA9 (AF7, on APB2) and UART4 on PC10 (AF8, on APB1), each
// sending its own line at 115200 baud from the 16 MHz HSI (BRR 139), then waiting for TC.
#include "program.h"

using program::reg;

namespace {

constexpr std::uint32_t kRcc = 0x40023800;
constexpr std::uint32_t kGpioA = 0x40020000, kGpioC = 0x40020800;
constexpr std::uint32_t kUsart1 = 0x40011000, kUart4 = 0x40004C00;

void alternate(std::uint32_t port, unsigned pin, unsigned af) {
  reg(port + 0x00) = (reg(port + 0x00) & ~(3u << (2 * pin))) | (2u << (2 * pin));  // MODER: AF
  const std::uint32_t afr = port + (pin < 8 ? 0x20 : 0x24);
  const unsigned shift = 4 * (pin % 8);
  reg(afr) = (reg(afr) & ~(0xFu << shift)) | (af << shift);
}

void send(std::uint32_t usart, const char* text) {
  reg(usart + 0x0C) = 139;             // BRR: 16 MHz / 115200
  reg(usart + 0x00) = (1u << 3) | 1u;  // TE, UE
  for (const char* c = text; *c; ++c) {
    while (!(reg(usart + 0x1C) & (1u << 7))) {
    }  // TXE
    reg(usart + 0x28) = static_cast<std::uint8_t>(*c);
  }
  while (!(reg(usart + 0x1C) & (1u << 6))) {
  }  // TC
}

}  // namespace

int main() {
  reg(kRcc + 0x30) |= (1u << 0) | (1u << 2);  // AHB1ENR: GPIOA, GPIOC
  reg(kRcc + 0x44) |= 1u << 4;                // APB2ENR: USART1
  reg(kRcc + 0x40) |= 1u << 19;               // APB1ENR: UART4
  alternate(kGpioA, 9, 7);
  alternate(kGpioC, 10, 8);
  send(kUsart1, "one on PA9\r\n");
  send(kUart4, "four on PC10\r\n");
  return 0;
}
