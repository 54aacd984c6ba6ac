// Polled echo on the console: a prompt "> " once the console is set up, then every word
// received (RXNE, then RDR) is sent back (TXE, then TDR) until a line feed has gone out. Records the number of words and, for each, the ISR's
// error flags seen with it (PE, FE, NF, ORE).
#include "usart3_console.h"

using namespace console;

int main() {
  setup();
  put('>');
  put(' ');
  std::uint32_t count = 0;
  for (;;) {
    wait_set(kUsart3 + kIsr, kRxne);
    const std::uint32_t errors = reg(kUsart3 + kIsr) & 0xF;
    const std::uint32_t word = reg(kUsart3 + kRdr);
    put(word);
    ++count;
    program::record(errors);
    if (word == '\n') break;
  }
  wait_set(kUsart3 + kIsr, kTc);
  program::record(count);
  return 0;
}
