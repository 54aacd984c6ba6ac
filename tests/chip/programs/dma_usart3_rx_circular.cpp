// USART3 receives into a 16-byte ring through DMA1 stream 1 channel 4 (RM0385: the DMA1
// request mapping; "Circular mode"; the USART chapter's "Reception using DMA"): peripheral to
// memory, bytes, circular, the half-transfer and transfer-complete interrupts. The handler
// copies the half just filled into a log (`kept`); the test types 48 bytes, three passes of the ring.
// Records the number of HTIF and TCIF interrupts, the log's length, NDTR and EN at the end,
// then the log's bytes.
#include "dma_program.h"
#include "usart3_console.h"

using namespace dma_program;

namespace {

constexpr unsigned kRing = 16, kLogSize = 64;
volatile std::uint8_t ring[kRing];
volatile std::uint8_t kept[kLogSize];
volatile std::uint32_t logged, half_interrupts, full_interrupts;
inline constexpr std::uint32_t kCr3Dmar = 1u << 6;

void keep(unsigned from) {
  for (unsigned i = from; i < from + kRing / 2 && logged < kLogSize; ++i) {
    kept[logged] = ring[i];
    logged = logged + 1;
  }
}

}  // namespace

extern "C" void DMA1_Stream1_IRQHandler() {
  const std::uint32_t f = flags(kDma1, 1);
  reg(kDma1 + kLifcr) = f << flag_shift(1);
  if (f & kHtif) {
    half_interrupts = half_interrupts + 1;
    keep(0);
  }
  if (f & kTcif) {
    full_interrupts = full_interrupts + 1;
    keep(kRing / 2);
  }
}

int main() {
  start_clocks();
  console::setup();
  clear_flags(kDma1, 1);
  stream(kDma1, 1, kPar) = console::kUsart3 + console::kRdr;
  stream(kDma1, 1, kM0ar) = reinterpret_cast<std::uint32_t>(ring);
  stream(kDma1, 1, kNdtr) = kRing;
  stream(kDma1, 1, kCr) = chsel(4) | kP2M | kMinc | kCirc | kHtie | kTcie;
  program::nvic_enable(12);  // DMA1 stream 1
  reg(console::kUsart3 + console::kCr3) = kCr3Dmar;
  stream(kDma1, 1, kCr) = chsel(4) | kP2M | kMinc | kCirc | kHtie | kTcie | kEn;
  while (full_interrupts < 3) {
  }
  program::record(half_interrupts);
  program::record(full_interrupts);
  program::record(logged);
  program::record(stream(kDma1, 1, kNdtr));
  program::record(stream(kDma1, 1, kCr) & kEn);
  for (unsigned i = 0; i < logged; ++i) program::record(kept[i]);
  return 0;
}
