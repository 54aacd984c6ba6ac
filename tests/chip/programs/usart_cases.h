// The U(S)ART cases of the usart_formats program, shared by the program (which runs them in
// order) and its test (which decodes the TX pins): port, kernel clock, baud rate and frame
// format, and the two words each case sends back to back. Written from RM0385 (USART chapter,
// RCC DCKCFGR2) and the datasheet's alternate-function table.
#pragma once

#include <cstdint>

namespace usart_cases {

// The clock plan of the program: SYSCLK from the 8 MHz HSE, APB1 = SYSCLK / 4, APB2 =
// SYSCLK / 2, so that the four kernel clocks a U(S)ART can take all differ.
inline constexpr std::uint32_t kSysclkHz = 8'000'000;
inline constexpr std::uint32_t kPclk1Hz = 2'000'000;
inline constexpr std::uint32_t kPclk2Hz = 4'000'000;
inline constexpr std::uint32_t kHsiHz = 16'000'000;

// DCKCFGR2 USARTxSEL codes.
enum Source : std::uint8_t { kPclk = 0, kSysclk = 1, kHsi = 2 };
enum Parity : std::uint8_t { kNone, kEven, kOdd };

struct Port {
  std::uint32_t base;
  bool apb2;         // on APB2 (USART1, USART6), else APB1
  std::uint8_t bit;  // its bit in RCC APBxENR / APBxRSTR
  bool smartcard;    // a USART (synchronous and smartcard modes), not a UART
};
// U(S)ART 1..8 as DCKCFGR2 numbers them.
inline constexpr Port kPorts[9] = {
    {},
    {0x40011000, true, 4, true},     // USART1
    {0x40004400, false, 17, true},   // USART2
    {0x40004800, false, 18, true},   // USART3
    {0x40004C00, false, 19, false},  // UART4
    {0x40005000, false, 20, false},  // UART5
    {0x40011400, true, 5, true},     // USART6
    {0x40007800, false, 30, false},  // UART7
    {0x40007C00, false, 31, false},  // UART8
};

// The transmit pins the program puts in their alternate function (pull-up on), per port: every
// TX pin of each port, except PC10, which USART3 takes here (UART4 shares it in AF8).
struct Pin {
  std::uint8_t usart;
  char port;
  std::uint8_t pin;
  std::uint8_t af;
};
inline constexpr Pin kPins[] = {
    {1, 'A', 9, 7}, {1, 'B', 6, 7},  {2, 'A', 2, 7}, {2, 'D', 5, 7},  {3, 'B', 10, 7}, {3, 'C', 10, 7}, {3, 'D', 8, 7},
    {4, 'A', 0, 8}, {5, 'C', 12, 8}, {6, 'C', 6, 8}, {6, 'G', 14, 8}, {7, 'E', 8, 8},  {7, 'F', 7, 8},  {8, 'E', 1, 8},
};

struct Format {
  std::uint8_t source;  // Source
  std::uint32_t baud;
  std::uint8_t word_bits;  // 7, 8 or 9 (M), parity included
  std::uint8_t parity;     // Parity
  std::uint8_t stop_bits;  // 1 or 2
  bool over8;
  std::uint16_t words[2];  // written to TDR (the parity bit, if any, replaces the MSB)
};
// Every word length with every parity, 1 and 2 stop bits, both oversamplings and the three
// kernel clocks.
inline constexpr Format kFormats[] = {
    {kPclk, 19200, 8, kNone, 1, false, {0x055, 0x0A3}},   {kSysclk, 19200, 8, kEven, 1, true, {0x041, 0x043}},
    {kHsi, 57600, 8, kOdd, 2, false, {0x041, 0x0FF}},     {kPclk, 19200, 7, kNone, 2, true, {0x07F, 0x02A}},
    {kSysclk, 57600, 7, kEven, 1, false, {0x021, 0x03F}}, {kHsi, 19200, 7, kOdd, 1, true, {0x000, 0x015}},
    {kHsi, 19200, 9, kNone, 1, false, {0x1A5, 0x0C3}},    {kPclk, 57600, 9, kEven, 2, true, {0x0FF, 0x181}},
    {kSysclk, 19200, 9, kOdd, 1, false, {0x0A5, 0x100}},  {kSysclk, 57600, 8, kNone, 2, true, {0x0FE, 0x001}},
    {kHsi, 57600, 7, kNone, 1, false, {0x05A, 0x033}},    {kHsi, 57600, 9, kNone, 2, true, {0x155, 0x0AA}},
};
inline constexpr unsigned kFormatCount = sizeof(kFormats) / sizeof(kFormats[0]);
// Every format on an APB2 USART, an APB1 USART and a UART; then one 8N1 case on each other port.
inline constexpr std::uint8_t kAllFormatPorts[] = {1, 2, 7};
inline constexpr std::uint8_t kOtherPorts[] = {3, 4, 5, 6, 8};
inline constexpr Format k8n1 = {kPclk, 19200, 8, kNone, 1, false, {'U', 0x0F}};

struct Case {
  std::uint8_t usart;  // 1..8
  Format format;
};
inline constexpr unsigned kCaseCount = 3 * kFormatCount + 5;
inline constexpr Case case_at(unsigned i) {
  if (i < 3 * kFormatCount) return {kAllFormatPorts[i / kFormatCount], kFormats[i % kFormatCount]};
  return {kOtherPorts[i - 3 * kFormatCount], k8n1};
}

inline constexpr std::uint32_t kernel_hz(const Case& c) {
  if (c.format.source == kSysclk) return kSysclkHz;
  if (c.format.source == kHsi) return kHsiHz;
  return kPorts[c.usart].apb2 ? kPclk2Hz : kPclk1Hz;
}

// "USART baud rate generation": baud = f_ck / USARTDIV (OVER8 = 0) or 2 f_ck / USARTDIV
// (OVER8 = 1), USARTDIV rounded to the nearest; BRR = USARTDIV, or with OVER8 BRR[15:4] =
// USARTDIV[15:4], BRR[2:0] = USARTDIV[3:0] >> 1, BRR[3] = 0.
inline constexpr std::uint32_t usartdiv(const Case& c) {
  const std::uint32_t f = c.format.over8 ? 2 * kernel_hz(c) : kernel_hz(c);
  return (f + c.format.baud / 2) / c.format.baud;
}
inline constexpr std::uint32_t brr(const Case& c) {
  const std::uint32_t div = usartdiv(c);
  return c.format.over8 ? ((div & 0xFFF0u) | ((div & 0xFu) >> 1)) : div;
}

}  // namespace usart_cases
