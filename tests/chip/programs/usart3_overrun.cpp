// A reader too slow for its line: the console receiver is enabled and the program does not read
// until ORE is set. Records ISR then (RXNE and ORE), RDR (the first word), ISR after the read
// (ORE alone), ISR after ORECF, then the next word that arrives.
#include "usart3_console.h"

using namespace console;

int main() {
  setup();
  wait_set(kUsart3 + kIsr, kOre);
  program::record(reg(kUsart3 + kIsr) & 0x3F);
  program::record(reg(kUsart3 + kRdr));
  program::record(reg(kUsart3 + kIsr) & 0x3F);
  reg(kUsart3 + kIcr) = kOrecf;
  program::record(reg(kUsart3 + kIsr) & 0x3F);
  wait_set(kUsart3 + kIsr, kRxne);
  program::record(reg(kUsart3 + kRdr));
  return 0;
}
