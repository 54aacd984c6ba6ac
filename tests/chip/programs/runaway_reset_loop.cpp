// A firmware that resets itself as soon as it starts: AIRCR.SYSRESETREQ from main, boot after
// boot. Counts its boots in RAM that the start-up leaves alone.
#include "program.h"

namespace {
constexpr std::uint32_t kAircr = 0xE000ED0C, kVectKey = 0x05FAu << 16, kSysResetReq = 1u << 2;
}

__attribute__((section(".noinit"))) volatile program::KeptOverReset kept;

int main() {
  kept.boot();
  program::reg(kAircr) = kVectKey | kSysResetReq;
  for (;;) __asm volatile("");
}
