#include "chip/pins.h"

#include <array>

namespace sim::chip {
namespace {

using enum Signal;

// DS10916 (STM32F745xx/STM32F746xx datasheet), the alternate function mapping table, for the
// signals of the U(S)ARTs, SPIs and I2Cs, by port and pin. The columns of the table: AF4 the
// I2Cs, AF5 SPI1..SPI6 (SPI3 only on PD6), AF6 SPI3, AF7 USART1..3 and SPI2_NSS on PB4, AF8
// UART4, UART5, USART6, UART7, UART8. PC10 and PC11 carry USART3 in AF7 and UART4 in AF8; PH5
// and PH7 carry SPI5 in AF5 and I2C2/I2C3 in AF4. The pins only the larger packages bond (ports
// H to K beyond PH0/PH1) are listed too: the chip has them, the LQFP144 leaves them unbonded.
// Left out: mappings the STM32F76x/F77x datasheet gives that this part's table does not (or that
// could not be confirmed for it): SPI1 on PD7 and PG9..PG11, SPI3_MOSI on PB2, SPI6 in AF8 on
// ports A and B, UART4 on PH13, PH14 and PI9, UART5 on port B, UART7 on PA8, PA15, PB3 and PB4,
// I2C4 in AF11 on port B.
constexpr std::array kPins = {
    PinFunction{'A', 0, 8, "UART4", Tx},   PinFunction{'A', 1, 8, "UART4", Rx},   PinFunction{'A', 2, 7, "USART2", Tx},
    PinFunction{'A', 3, 7, "USART2", Rx},  PinFunction{'A', 4, 5, "SPI1", Nss},   PinFunction{'A', 4, 6, "SPI3", Nss},
    PinFunction{'A', 5, 5, "SPI1", Sck},   PinFunction{'A', 6, 5, "SPI1", Miso},  PinFunction{'A', 7, 5, "SPI1", Mosi},
    PinFunction{'A', 8, 4, "I2C3", Scl},   PinFunction{'A', 9, 5, "SPI2", Sck},   PinFunction{'A', 9, 7, "USART1", Tx},
    PinFunction{'A', 10, 7, "USART1", Rx}, PinFunction{'A', 15, 5, "SPI1", Nss},  PinFunction{'A', 15, 6, "SPI3", Nss},
    PinFunction{'B', 3, 5, "SPI1", Sck},   PinFunction{'B', 3, 6, "SPI3", Sck},   PinFunction{'B', 4, 5, "SPI1", Miso},
    PinFunction{'B', 4, 6, "SPI3", Miso},  PinFunction{'B', 4, 7, "SPI2", Nss},   PinFunction{'B', 5, 5, "SPI1", Mosi},
    PinFunction{'B', 5, 6, "SPI3", Mosi},  PinFunction{'B', 6, 4, "I2C1", Scl},   PinFunction{'B', 6, 7, "USART1", Tx},
    PinFunction{'B', 7, 4, "I2C1", Sda},   PinFunction{'B', 7, 7, "USART1", Rx},  PinFunction{'B', 8, 4, "I2C1", Scl},
    PinFunction{'B', 9, 4, "I2C1", Sda},   PinFunction{'B', 9, 5, "SPI2", Nss},   PinFunction{'B', 10, 4, "I2C2", Scl},
    PinFunction{'B', 10, 5, "SPI2", Sck},  PinFunction{'B', 10, 7, "USART3", Tx}, PinFunction{'B', 11, 4, "I2C2", Sda},
    PinFunction{'B', 11, 7, "USART3", Rx}, PinFunction{'B', 12, 5, "SPI2", Nss},  PinFunction{'B', 13, 5, "SPI2", Sck},
    PinFunction{'B', 14, 5, "SPI2", Miso}, PinFunction{'B', 15, 5, "SPI2", Mosi}, PinFunction{'C', 1, 5, "SPI2", Mosi},
    PinFunction{'C', 2, 5, "SPI2", Miso},  PinFunction{'C', 3, 5, "SPI2", Mosi},  PinFunction{'C', 6, 8, "USART6", Tx},
    PinFunction{'C', 7, 8, "USART6", Rx},  PinFunction{'C', 9, 4, "I2C3", Sda},   PinFunction{'C', 10, 6, "SPI3", Sck},
    PinFunction{'C', 10, 7, "USART3", Tx}, PinFunction{'C', 10, 8, "UART4", Tx},  PinFunction{'C', 11, 6, "SPI3", Miso},
    PinFunction{'C', 11, 7, "USART3", Rx}, PinFunction{'C', 11, 8, "UART4", Rx},  PinFunction{'C', 12, 6, "SPI3", Mosi},
    PinFunction{'C', 12, 8, "UART5", Tx},  PinFunction{'D', 2, 8, "UART5", Rx},   PinFunction{'D', 3, 5, "SPI2", Sck},
    PinFunction{'D', 5, 7, "USART2", Tx},  PinFunction{'D', 6, 5, "SPI3", Mosi},  PinFunction{'D', 6, 7, "USART2", Rx},
    PinFunction{'D', 8, 7, "USART3", Tx},  PinFunction{'D', 9, 7, "USART3", Rx},  PinFunction{'D', 12, 4, "I2C4", Scl},
    PinFunction{'D', 13, 4, "I2C4", Sda},  PinFunction{'E', 0, 8, "UART8", Rx},   PinFunction{'E', 1, 8, "UART8", Tx},
    PinFunction{'E', 2, 5, "SPI4", Sck},   PinFunction{'E', 4, 5, "SPI4", Nss},   PinFunction{'E', 5, 5, "SPI4", Miso},
    PinFunction{'E', 6, 5, "SPI4", Mosi},  PinFunction{'E', 7, 8, "UART7", Rx},   PinFunction{'E', 8, 8, "UART7", Tx},
    PinFunction{'E', 11, 5, "SPI4", Nss},  PinFunction{'E', 12, 5, "SPI4", Sck},  PinFunction{'E', 13, 5, "SPI4", Miso},
    PinFunction{'E', 14, 5, "SPI4", Mosi}, PinFunction{'F', 0, 4, "I2C2", Sda},   PinFunction{'F', 1, 4, "I2C2", Scl},
    PinFunction{'F', 6, 5, "SPI5", Nss},   PinFunction{'F', 6, 8, "UART7", Rx},   PinFunction{'F', 7, 5, "SPI5", Sck},
    PinFunction{'F', 7, 8, "UART7", Tx},   PinFunction{'F', 8, 5, "SPI5", Miso},  PinFunction{'F', 9, 5, "SPI5", Mosi},
    PinFunction{'F', 11, 5, "SPI5", Mosi}, PinFunction{'F', 14, 4, "I2C4", Scl},  PinFunction{'F', 15, 4, "I2C4", Sda},
    PinFunction{'G', 8, 5, "SPI6", Nss},   PinFunction{'G', 9, 8, "USART6", Rx},  PinFunction{'G', 12, 5, "SPI6", Miso},
    PinFunction{'G', 13, 5, "SPI6", Sck},  PinFunction{'G', 14, 5, "SPI6", Mosi}, PinFunction{'G', 14, 8, "USART6", Tx},
    PinFunction{'H', 4, 4, "I2C2", Scl},   PinFunction{'H', 5, 4, "I2C2", Sda},   PinFunction{'H', 5, 5, "SPI5", Nss},
    PinFunction{'H', 6, 5, "SPI5", Sck},   PinFunction{'H', 7, 4, "I2C3", Scl},   PinFunction{'H', 7, 5, "SPI5", Miso},
    PinFunction{'H', 8, 4, "I2C3", Sda},   PinFunction{'H', 11, 4, "I2C4", Scl},  PinFunction{'H', 12, 4, "I2C4", Sda},
    PinFunction{'I', 0, 5, "SPI2", Nss},   PinFunction{'I', 1, 5, "SPI2", Sck},   PinFunction{'I', 2, 5, "SPI2", Miso},
    PinFunction{'I', 3, 5, "SPI2", Mosi},
};

constexpr bool well_formed() {
  for (std::size_t i = 0; i < kPins.size(); ++i) {
    const PinFunction& p = kPins[i];
    if (p.port < 'A' || p.port > 'K' || p.pin > 15 || p.af > 15) return false;
    if (i == 0) continue;
    const PinFunction& q = kPins[i - 1];
    // sorted by port, pin and code; one signal per pin and code
    if (q.port > p.port || (q.port == p.port && (q.pin > p.pin || (q.pin == p.pin && q.af >= p.af)))) return false;
  }
  return true;
}
static_assert(well_formed(), "pin functions: ports A..K, pins 0..15, codes 0..15, sorted, one per pin and code");

constexpr std::array<std::string_view, kSignalCount> kSignalNames = {"TX",   "RX",  "SCK", "MISO",
                                                                     "MOSI", "NSS", "SCL", "SDA"};

}  // namespace

std::string_view signal_name(Signal signal) { return kSignalNames.at(static_cast<unsigned>(signal)); }

std::span<const PinFunction> pin_functions() { return kPins; }

std::vector<PinFunction> pins_of(std::string_view block, Signal signal) {
  std::vector<PinFunction> out;
  for (const PinFunction& p : kPins)
    if (p.block == block && p.signal == signal) out.push_back(p);
  return out;
}

std::vector<PinFunction> functions_of(char port, unsigned pin) {
  std::vector<PinFunction> out;
  for (const PinFunction& p : kPins)
    if (p.port == port && p.pin == pin) out.push_back(p);
  return out;
}

}  // namespace sim::chip
