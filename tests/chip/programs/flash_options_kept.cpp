// The option bytes kept over power cycles, for the front end's --flash-file (RM0385 "Option
// bytes", "Option bytes programming"): each run sends on the console (USART3, 115200 baud)
// whether the option bytes in force write-protect sector 7 ('P': nWRP bit 7 clear) or not ('U'),
// then what a word programmed into sector 7 gives ('W': WRPERR, refused; 'D': done), then
// programs the other setting with OPTSTRT, which the next power-on (the next run) brings into
// force, and ends.
#include "flash_program.h"
#include "usart3_console.h"

using namespace flash;

namespace {
constexpr std::uint32_t kSector7 = 0x080C0000;
constexpr std::uint32_t kNwrp7 = 1u << (16 + 7);
}  // namespace

int main() {
  console::setup();
  console::put((reg(kOptcr) & kNwrp7) ? 'U' : 'P');
  unlock();
  reg(kCr) = kPg | kX32;
  reg(kSector7) = 0;
  wait_idle();
  console::put((reg(kSr) & kWrperr) ? 'W' : 'D');
  reg(kSr) = kErrors;
  reg(kCr) = kLock;
  unlock_options();
  const std::uint32_t other = (reg(kOptcr) & ~kOptlock) ^ kNwrp7;
  reg(kOptcr) = other;
  reg(kOptcr) = other | kOptstrt;
  wait_idle();
  reg(kOptcr) = other | kOptlock;
  console::wait_set(console::kUsart3 + console::kIsr, console::kTc);
  return 0;
}
