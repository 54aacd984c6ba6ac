// The receive pins of the usart_receive_pins program, shared with its test: every RX pin of
// every port (the datasheet's alternate-function table) but PA10, which the program leaves an
// input, so that a frame there reaches no receiver; PC11 is UART4's here (AF8), not USART3's
// (AF7).
#pragma once

#include <cstdint>

namespace usart_rx_pins {

struct RxPin {
  std::uint8_t usart;
  char port;
  std::uint8_t pin;
  std::uint8_t af;
  bool routed;  // put in its alternate function by the program
};
inline constexpr RxPin kRxPins[] = {
    {1, 'A', 10, 7, false}, {1, 'B', 7, 7, true}, {2, 'A', 3, 7, true},  {2, 'D', 6, 7, true}, {3, 'B', 11, 7, true},
    {3, 'D', 9, 7, true},   {4, 'A', 1, 8, true}, {4, 'C', 11, 8, true}, {5, 'D', 2, 8, true}, {6, 'C', 7, 8, true},
    {6, 'G', 9, 8, true},   {7, 'E', 7, 8, true}, {7, 'F', 6, 8, true},  {8, 'E', 0, 8, true},
};
inline constexpr unsigned kRxPinCount = sizeof(kRxPins) / sizeof(kRxPins[0]);
inline constexpr unsigned kRoutedCount = kRxPinCount - 1;

}  // namespace usart_rx_pins
