// Firmware for the second example board (boards/two-leds-usart1.toml): its console on USART1,
// PA9 (AF7), at 115200 baud from the 16 MHz HSI (BRR 139); its amber and white LEDs on PG2 and
// PG3, each lit while its pin drives low; its mode key on PA0, low while pressed. It says it is
// ready, lights amber, waits for the key, lights white and says so.
#include "program.h"

using program::reg;

namespace {

constexpr std::uint32_t kRcc = 0x40023800;
constexpr std::uint32_t kGpioA = 0x40020000, kGpioG = 0x40021800;
constexpr std::uint32_t kUsart1 = 0x40011000;

void send(const char* text) {
  for (const char* c = text; *c; ++c) {
    while (!(reg(kUsart1 + 0x1C) & (1u << 7))) {
    }  // TXE
    reg(kUsart1 + 0x28) = static_cast<std::uint8_t>(*c);
  }
  while (!(reg(kUsart1 + 0x1C) & (1u << 6))) {
  }  // TC
}

}  // namespace

int main() {
  reg(kRcc + 0x30) |= (1u << 0) | (1u << 6);  // AHB1ENR: GPIOA, GPIOG
  reg(kRcc + 0x44) |= 1u << 4;                // APB2ENR: USART1
  // The LEDs off (pins high) before the pins become outputs.
  reg(kGpioG + 0x18) = (1u << 2) | (1u << 3);                              // BSRR: PG2, PG3 high
  reg(kGpioG + 0x00) = (reg(kGpioG + 0x00) & ~(0xFu << 4)) | (0x5u << 4);  // MODER: PG2, PG3 output
  reg(kGpioA + 0x00) = (reg(kGpioA + 0x00) & ~(3u << 18)) | (2u << 18);    // MODER: PA9 alternate
  reg(kGpioA + 0x24) = (reg(kGpioA + 0x24) & ~(0xFu << 4)) | (7u << 4);    // AFRH: PA9 AF7
  reg(kUsart1 + 0x0C) = 139;                                               // BRR: 16 MHz / 115200
  reg(kUsart1 + 0x00) = (1u << 3) | 1u;                                    // TE, UE
  send("two-leds-usart1: ready\r\n");
  reg(kGpioG + 0x18) = 1u << (16 + 2);  // BSRR: PG2 low, amber lit
  while (reg(kGpioA + 0x10) & 1u) {
  }                                     // IDR: PA0 high while the key is released
  reg(kGpioG + 0x18) = 1u << (16 + 3);  // BSRR: PG3 low, white lit
  send("mode pressed\r\n");
  return 0;
}
