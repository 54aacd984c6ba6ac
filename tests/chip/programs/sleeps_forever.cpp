// A firmware that sleeps for good: WFI with no interrupt enabled, so board time runs on to
// whatever limit the run has.
#include "program.h"

int main() {
  for (;;) __asm volatile("wfi");
}
