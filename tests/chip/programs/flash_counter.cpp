// A count of its own runs kept in the flash, for the front end's --flash-file: the words of
// sector 7 (0x080C0000) programmed to 0 count the runs before this one; the program sends that
// count as a decimal digit on the console (USART3, 115200 baud), programs the next word to 0
// and ends. After ten runs it erases the sector and starts again from 0.
#include "flash_program.h"
#include "usart3_console.h"

namespace {
constexpr std::uint32_t kSector7 = 0x080C0000;
}  // namespace

int main() {
  console::setup();
  unsigned runs = 0;
  while (runs < 10 && flash::reg(kSector7 + 4 * runs) == 0) ++runs;
  console::put('0' + runs % 10);
  flash::unlock();
  if (runs == 10) {
    flash::reg(flash::kCr) = flash::kSer | flash::snb(7) | flash::kX32;
    flash::reg(flash::kCr) = flash::kSer | flash::snb(7) | flash::kX32 | flash::kStrt;
    flash::wait_idle();
    runs = 0;
  }
  flash::reg(flash::kCr) = flash::kPg | flash::kX32;
  flash::reg(kSector7 + 4 * runs) = 0;
  flash::wait_idle();
  flash::reg(flash::kCr) = flash::kLock;
  console::wait_set(console::kUsart3 + console::kIsr, console::kTc);
  return 0;
}
