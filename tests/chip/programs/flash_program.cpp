// Programming the flash from a program of our own (RM0385 "Embedded flash memory"), running
// from sector 0 (HCLK 16 MHz, 0 wait states):
// 1. CR reads LOCK after reset; the keys unlock it.
// 2. Sector 6 (256 KB at 0x08080000) erased at x32, EOPIE and ERRIE on: PB0 high from STRT until
//    BSY falls (the test times it: the datasheet's typical 1 s); the EOP interrupt (line 4).
// 3. Programmed at every parallelism: bytes at x8, half-words at x16, a word at x32, a double
//    word at x64 (two word writes), read back.
// 4. The errors: a byte at x32 (PGPERR, OPERR with ERRIE: the interrupt), a word at 2 mod 4
//    (the core makes it two half-words: PGPERR, OPERR), a double word at x64 whose first word
//    is not at a double word's address (PGAERR, OPERR), a store with PG clear (ERSERR, no
//    OPERR); nothing programmed.
// 5. Code: `movs r0, #n; bx lr` programmed at 0x08080100 and called through the flash's AXIM
//    address and its ITCM one (0x00280100): n both times; programmed again (cells only go to 0)
//    to another n, called again.
// 6. LOCK set again; a wrong key: a bus error, the BusFault handler (BUSFAULTENA) sees
//    IMPRECISERR; the right keys no longer unlock until reset.
// Results, in order, are listed in flash_test.cpp.
#include "flash_program.h"

using namespace flash;
using program::record;
using program::reg16;
using program::reg8;

namespace {
constexpr std::uint32_t kRccAhb1enr = 0x40023830;
constexpr std::uint32_t kGpiobModer = 0x40020400, kGpiobBsrr = 0x40020418;
constexpr std::uint32_t kShcsr = 0xE000ED24, kCfsr = 0xE000ED28;
constexpr std::uint32_t kSector6 = 0x08080000, kSector6Itcm = 0x00280000;

volatile unsigned eop_interrupts, error_interrupts, bus_faults;
volatile std::uint32_t fault_status;

void program_word(std::uint32_t address, std::uint32_t value) {
  reg(address) = value;
  wait_idle();
}

using Function = int (*)();
int call(std::uint32_t address) { return reinterpret_cast<Function>(address | 1)(); }
}  // namespace

extern "C" void FLASH_IRQHandler() {
  const std::uint32_t sr = reg(kSr);
  if (sr & kEop) eop_interrupts = eop_interrupts + 1;
  if (sr & kOperr) error_interrupts = error_interrupts + 1;
  reg(kSr) = sr & (kEop | kErrors);  // rc_w1
}

extern "C" void BusFault_Handler() {
  fault_status = reg(kCfsr);
  reg(kCfsr) = fault_status;  // rc_w1; imprecise: nothing to step over
  bus_faults = bus_faults + 1;
}

int main() {
  reg(kRccAhb1enr) = reg(kRccAhb1enr) | (1u << 1);
  reg(kGpiobModer) = (reg(kGpiobModer) & ~3u) | 1u;
  reg(kShcsr) = reg(kShcsr) | (1u << 17);  // BUSFAULTENA
  program::nvic_enable(kFlashIrq);

  // 1
  record(reg(kCr));
  unlock();
  record(reg(kCr));

  // 2
  reg(kCr) = kSer | snb(6) | kX32 | kEopie | kErrie;
  reg(kGpiobBsrr) = 1u << 0;
  reg(kCr) = kSer | snb(6) | kX32 | kEopie | kErrie | kStrt;
  record(wait_idle());
  reg(kGpiobBsrr) = 1u << 16;
  std::uint32_t not_erased = 0;
  for (std::uint32_t a = kSector6; a < kSector6 + 0x40000; a += 4) not_erased += reg(a) != 0xFFFFFFFF;
  record(not_erased);
  record(eop_interrupts);

  // 3
  reg(kCr) = kPg | kX8 | kEopie | kErrie;
  reg8(kSector6 + 0) = 0x11;
  wait_idle();
  reg8(kSector6 + 1) = 0x22;
  wait_idle();
  reg(kCr) = kPg | kX16 | kEopie | kErrie;
  reg16(kSector6 + 2) = 0x4433;
  wait_idle();
  reg(kCr) = kPg | kX32 | kEopie | kErrie;
  program_word(kSector6 + 4, 0x88776655);
  reg(kCr) = kPg | kX64 | kEopie | kErrie;
  reg(kSector6 + 8) = 0xCCBBAA99;
  reg(kSector6 + 12) = 0x00FFEEDD;
  wait_idle();
  for (std::uint32_t a = kSector6; a < kSector6 + 16; a += 4) record(reg(a));
  record(eop_interrupts);
  record(reg(kSr));

  // 4
  reg(kCr) = kPg | kX32 | kEopie | kErrie;
  reg8(kSector6 + 16) = 0;
  record(reg(kSr));
  reg(kSr) = kErrors;
  reg(kSector6 + 18) = 0;
  record(reg(kSr));
  reg(kSr) = kErrors;
  reg(kCr) = kPg | kX64 | kEopie | kErrie;
  reg(kSector6 + 28) = 0;
  reg(kSector6 + 32) = 0;
  record(reg(kSr));
  reg(kSr) = kErrors;
  reg(kCr) = kX32 | kEopie | kErrie;
  reg(kSector6 + 20) = 0;
  record(reg(kSr));
  reg(kSr) = kErrors;
  for (std::uint32_t a = kSector6 + 16; a < kSector6 + 40; a += 4) record(reg(a));
  record(error_interrupts);

  // 5
  reg(kCr) = kPg | kX32;
  program_word(kSector6 + 0x100, 0x4770202A);  // movs r0, #42; bx lr
  record(static_cast<std::uint32_t>(call(kSector6 + 0x100)));
  record(static_cast<std::uint32_t>(call(kSector6Itcm + 0x100)));
  program_word(kSector6 + 0x100, 0x47702002);  // movs r0, #2 (42 & 2: the cells only lose bits)
  record(static_cast<std::uint32_t>(call(kSector6Itcm + 0x100)));
  record(static_cast<std::uint32_t>(call(kSector6 + 0x100)));

  // 6
  reg(kCr) = kLock;
  record(reg(kCr));
  reg(kKeyr) = 0x45670123;
  reg(kKeyr) = 0x12345678;  // wrong
  __asm volatile("dsb");
  wait_idle();  // the fault comes after the store
  record(bus_faults);
  record(fault_status);
  unlock();
  record(reg(kCr));
  return 0;
}
