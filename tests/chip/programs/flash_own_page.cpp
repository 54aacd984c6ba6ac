// A program that programs the flash page its own code runs from (RM0385 "Embedded flash memory",
// flash programming sequence; the ARMv7-M architecture manual's rule for code that writes
// instructions: DSB, then ISB, before executing them).
//
// `program_and_run` (below, 44 bytes in one 1 KB page of sector 0) ends in an erased slot: it
// programs a word into the slot (PG, x32), waits for BSY to fall, DSB, ISB, and runs on into
// the slot, which holds `movs r0, #n; pop {r4, pc}`: the function returns n. Each call
// programs the slot again with fewer bits set (the cells only go from 1 to 0), so that each
// call runs code that is not the code the slot held when the core last ran it:
//   1. called at its AXIM address (0x08...), n 42;
//   2. called at its ITCM address (0x0020...), n 10;
//   3. at the AXIM address again, whose slot the core ran in call 1: n 2;
//   4. at the ITCM address again, whose slot the core ran in call 2: n 0.
// Results, in order: the four n returned, FLASH_SR after them (0: no error), the slot's word
// read back, 1 when the function and its slot share a 1 KB page, 1 when they are in sector 0
// with the rest of the program.
#include "flash_program.h"

using namespace flash;
using program::record;

extern "C" int program_and_run(std::uint32_t word);
extern "C" const std::uint32_t program_and_run_slot[2];

// r0: the word to program into the slot. FLASH_SR and the slot's AXIM address are literals
// before the function; called at either of its addresses, it runs on into the slot at the same
// one (ISB ends what the core fetched before it).
asm(R"(
  .section .text.program_and_run,"ax",%progbits
  .balign 64
1: .word 0x40023C0C
2: .word program_and_run_slot
  .global program_and_run
  .global program_and_run_slot
  .thumb_func
  .type program_and_run, %function
program_and_run:
  push {r4, lr}
  ldr.w r2, 1b
  ldr.w r3, 2b
  str r0, [r3]
3:
  ldr r4, [r2]
  tst r4, #0x10000
  bne 3b
  dsb
  isb
  .balign 4
program_and_run_slot:
  .word 0xFFFFFFFF, 0xFFFFFFFF
  .size program_and_run, . - program_and_run
  .text
)");

namespace {
constexpr std::uint32_t kFlashBase = 0x08000000, kItcmFlashBase = 0x00200000;
constexpr std::uint32_t kPage = 1024, kSector0End = 0x08008000;

// `movs r0, #n; pop {r4, pc}` as the slot's word (the first half-word at the lower address).
constexpr std::uint32_t returning(std::uint8_t n) { return 0xBD100000u | 0x2000u | n; }

using Function = int (*)(std::uint32_t);
int call_at(std::uint32_t address, std::uint32_t word) { return reinterpret_cast<Function>(address | 1)(word); }
}  // namespace

int main() {
  const auto axim = reinterpret_cast<std::uint32_t>(&program_and_run) & ~1u;
  const std::uint32_t itcm = axim - kFlashBase + kItcmFlashBase;
  const auto slot = reinterpret_cast<std::uint32_t>(&program_and_run_slot[0]);

  unlock();
  reg(kCr) = kPg | kX32;
  record(static_cast<std::uint32_t>(call_at(axim, returning(42))));
  record(static_cast<std::uint32_t>(call_at(itcm, returning(10))));
  record(static_cast<std::uint32_t>(call_at(axim, returning(2))));
  record(static_cast<std::uint32_t>(call_at(itcm, returning(0))));
  record(reg(kSr));
  reg(kCr) = kLock;
  record(program_and_run_slot[0]);
  record(axim / kPage == (slot + 7) / kPage ? 1 : 0);
  record(slot + 8 <= kSector0End ? 1 : 0);
  return 0;
}
