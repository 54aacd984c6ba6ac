// A firmware that drowns in interrupts: PendSV pends itself again from its own handler, so the
// core tail-chains into it for ever and thread code never runs again.
#include "program.h"

namespace {
constexpr std::uint32_t kIcsr = 0xE000ED04, kPendSvSet = 1u << 28;  // SCB ICSR, PENDSVSET
}

extern "C" void PendSV_Handler() { program::reg(kIcsr) = kPendSvSet; }

int main() {
  program::reg(kIcsr) = kPendSvSet;
  for (;;) __asm volatile("");
}
