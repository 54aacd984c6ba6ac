// Firmware that relies on what the chip leaves unknown: it sends, on USART3 at 115200 baud, the
// four bytes of a RAM word it never wrote (in .noinit, which the start-up leaves alone) and of
// SysTick's reload value (RVR, UNKNOWN after reset), least significant byte first.
#include "usart3_console.h"

namespace {
[[gnu::section(".noinit")]] volatile std::uint32_t never_written;
constexpr std::uint32_t kSystRvr = 0xE000E014;
}  // namespace

int main() {
  console::setup();
  const std::uint32_t words[2] = {never_written, console::reg(kSystRvr)};
  for (const std::uint32_t w : words)
    for (int b = 0; b < 4; ++b) console::put((w >> (8 * b)) & 0xFF);
  console::wait_set(console::kUsart3 + console::kIsr, console::kTc);
  return 0;
}
