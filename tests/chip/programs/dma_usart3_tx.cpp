// USART3 transmits through DMA1 (RM0385: the DMA1 request mapping puts USART3_TX on stream 3
// channel 4 and on stream 4 channel 7; the USART chapter's "Transmission using DMA"): the
// console at 115200 baud, CR3.DMAT, TC cleared before; memory to peripheral, bytes.
// 1. Stream 3 in direct mode with the transfer-complete interrupt, whose handler toggles PB0 and
//    records USART TC (0: the last byte is still in the shift register) and NDTR and EN.
// 2. Stream 4 in FIFO mode, words read from memory, bytes to TDR, polled; then TC.
// Records those, then USART TC after each transfer.
#include "dma_program.h"
#include "usart3_console.h"

using namespace dma_program;

namespace {

constexpr char kFirst[] = "DMA1 stream 3 sends this line\r\n";
alignas(4) constexpr char kSecond[] = "and stream 4 this one, in words.\r\n";  // 36 bytes
constexpr std::uint32_t kTdrAddress = console::kUsart3 + console::kTdr;
inline constexpr std::uint32_t kIcrTccf = 1u << 6, kCr3Dmat = 1u << 7;

volatile std::uint32_t interrupts, tc_at_interrupt, ndtr_at_interrupt, en_at_interrupt;

void send(unsigned n, const char* text, std::uint32_t length, std::uint32_t fcr, std::uint32_t cr) {
  clear_flags(kDma1, n);
  stream(kDma1, n, kPar) = kTdrAddress;
  stream(kDma1, n, kM0ar) = reinterpret_cast<std::uint32_t>(text);
  stream(kDma1, n, kNdtr) = length;
  stream(kDma1, n, kFcr) = fcr;
  stream(kDma1, n, kCr) = kM2P | kMinc | cr;
  reg(console::kUsart3 + console::kIcr) = kIcrTccf;
  stream(kDma1, n, kCr) = kM2P | kMinc | cr | kEn;
}

}  // namespace

extern "C" void DMA1_Stream3_IRQHandler() {
  mark();
  tc_at_interrupt = (reg(console::kUsart3 + console::kIsr) & console::kTc) != 0;
  ndtr_at_interrupt = stream(kDma1, 3, kNdtr);
  en_at_interrupt = stream(kDma1, 3, kCr) & kEn;
  clear_flags(kDma1, 3);
  interrupts = interrupts + 1;
}

int main() {
  start_clocks();
  console::setup();
  reg(console::kUsart3 + console::kCr3) = kCr3Dmat;
  program::nvic_enable(14);  // DMA1 stream 3

  send(3, kFirst, sizeof kFirst - 1, 0, chsel(4) | kTcie);
  while (interrupts == 0) {
  }
  console::wait_set(console::kUsart3 + console::kIsr, console::kTc);
  program::record(interrupts);
  program::record(tc_at_interrupt);
  program::record(ndtr_at_interrupt);
  program::record(en_at_interrupt);

  send(4, kSecond, sizeof kSecond - 1, kDmdis | fth(1), chsel(7) | psize(0) | msize(2));
  while (!(flags(kDma1, 4) & kTcif)) {
  }
  program::record((reg(console::kUsart3 + console::kIsr) & console::kTc) != 0);
  console::wait_set(console::kUsart3 + console::kIsr, console::kTc);
  program::record(stream(kDma1, 4, kNdtr));
  program::record(flags(kDma1, 4));
  program::record(interrupts);
  return 0;
}
