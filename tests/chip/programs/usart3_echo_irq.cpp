// Echo on the console through the receive interrupt (RXNEIE, NVIC line 39): the handler moves
// each word from RDR into a ring; the main loop sends what the ring holds, and ends once a line
// feed has gone out. Records how many interrupts were taken and the number of words.
#include "usart3_console.h"

using namespace console;

namespace {

volatile std::uint8_t ring[64];
volatile std::uint32_t head = 0;
volatile std::uint32_t interrupts = 0;

}  // namespace

extern "C" void USART3_IRQHandler() {
  interrupts = interrupts + 1;
  while (reg(kUsart3 + kIsr) & kRxne) {  // reading RDR clears RXNE, and the line with it
    ring[head % sizeof ring] = static_cast<std::uint8_t>(reg(kUsart3 + kRdr));
    head = head + 1;
  }
}

int main() {
  setup(kRxneie);
  program::nvic_enable(kUsart3Irq);
  std::uint32_t tail = 0;
  for (;;) {
    if (tail == head) continue;
    const std::uint8_t word = ring[tail % sizeof ring];
    ++tail;
    put(word);
    if (word == '\n') break;
  }
  wait_set(kUsart3 + kIsr, kTc);
  program::record(interrupts);
  program::record(tail);
  return 0;
}
