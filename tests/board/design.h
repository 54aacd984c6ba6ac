// The firmware's design, as the board tests expect it: the bytes it sends, the clock plan and
// the time each stretch of the program takes. Every figure is derived here from the design's
// numbers (crystal, dividers, baud rate, limits), not taken from a run.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "periph/core_interface.h"  // sim::Time and its units

namespace board_test::design {

using sim::kMs;
using sim::kNs;
using sim::kS;
using sim::kUs;
using sim::Time;

// --- the two messages, each sent whole with the zero byte that ends its text ---
// Banner: "This is a test program!", a space, CR LF, two TABs, "--by ", "Ardune", CR LF, 0.
inline constexpr std::string_view kBanner{"This is a test program! \r\n\t\t--by Ardune\r\n\0", 42};
inline constexpr std::string_view kReport{"User key is pressed!\r\n\0", 23};
static_assert(kBanner.size() == 42 && kBanner[23] == ' ' && kBanner[26] == '\t' && kBanner[27] == '\t');
static_assert(kReport.size() == 23 && kReport[22] == '\0');

// --- clock plan ---
inline constexpr std::uint32_t kHseHz = 8'000'000;
inline constexpr std::uint32_t kHsiHz = 16'000'000;
inline constexpr std::uint32_t kSysclk216 = kHseHz / 8 * 432 / 2;  // M 8, N 432, P 2
inline constexpr std::uint32_t kPclk1_216 = kSysclk216 / 4;
inline constexpr std::uint32_t kPclk2_216 = kSysclk216 / 2;
static_assert(kSysclk216 == 216'000'000 && kPclk1_216 == 54'000'000 && kPclk2_216 == 108'000'000);
constexpr std::uint32_t systick_reload(std::uint32_t hclk) { return hclk / 1000 - 1; }  // one tick per ms
static_assert(systick_reload(kSysclk216) == 215999 && systick_reload(kHsiHz) == 15999);

// --- serial port: 115200 baud nominal, 8N1, oversampling by 16 ---
inline constexpr std::uint32_t kBaud = 115200;
constexpr std::uint32_t brr(std::uint32_t pclk1) { return pclk1 / kBaud; }  // truncated
static_assert(brr(kPclk1_216) == 468 && brr(kHsiHz) == 138);
inline constexpr unsigned kBitsPerFrame = 10;  // start, 8 data, stop
// One bit time in picoseconds, exact as a fraction: BRR / PCLK1 seconds.
constexpr double bit_time_ps(std::uint32_t brr_value, std::uint32_t pclk1) {
  return static_cast<double>(brr_value) * 1e12 / static_cast<double>(pclk1);
}

// --- loop and time-outs, in ms of the 1 ms tick ---
inline constexpr Time kLoopDelay = 500 * kMs;                    // HAL_Delay(500): more than 499 ms, at most 500 ms
inline constexpr Time kSendTimeout = 65'535 * kMs;               // HAL_UART_Transmit's 0xFFFF, per flag wait
inline constexpr std::uint32_t kEnableAckTimeoutMs = 0x1FFFFFF;  // HAL_UART_Init's TEACK / REACK wait
inline constexpr Time kHseTimeout = 100 * kMs;
inline constexpr Time kPllTimeout = 100 * kMs;
inline constexpr Time kOverDriveTimeout = 1000 * kMs;  // per flag
inline constexpr Time kSwitchTimeout = 5000 * kMs;
// How long the code between a wait's end and the next observable step may take at most (a
// handful of instructions, or the start of the next serial frame).
inline constexpr Time kSlack = 50 * kUs;

// --- huart3, a UART_HandleTypeDef (the HAL's field order, 32-bit ARM layout) ---
namespace huart {
inline constexpr std::uint32_t kSize = 116;
inline constexpr std::uint32_t kInstance = 0;
inline constexpr std::uint32_t kBaudRate = 4, kWordLength = 8, kStopBits = 12, kParity = 16, kMode = 20,
                               kHwFlowCtl = 24, kOverSampling = 28, kOneBitSampling = 32;
inline constexpr std::uint32_t kAdvFeatureInit = 36;
inline constexpr std::uint32_t kLock = 104, kState = 108, kErrorCode = 112;
inline constexpr std::uint32_t kStateReset = 0x00, kStateReady = 0x01, kStateBusy = 0x02, kStateBusyTx = 0x12;
inline constexpr std::uint32_t kUnlocked = 0, kLocked = 1;
inline constexpr std::uint32_t kModeTxRx = 0xC;
}  // namespace huart

}  // namespace board_test::design
