// The chip's identification as firmware reads it (RM0385 "Debug support (DBG)", "MCU device ID
// code"; section 41, "Device electronic signature"; "One-time programmable bytes"): DBGMCU
// IDCODE, the flash size F_SIZE and the 96-bit unique ID by word, half-word and byte loads, the
// OTP area, writes to the read-only words, and a load past the system memory, which faults.
#include <cstdint>

#include "program.h"

using program::record;
using program::reg;
using program::reg16;
using program::reg8;

namespace {

constexpr std::uint32_t kDbgmcuIdcode = 0xE0042000;
constexpr std::uint32_t kDbgmcuCr = 0xE0042004;
constexpr std::uint32_t kDbgmcuApb1Fz = 0xE0042008;
constexpr std::uint32_t kUid = 0x1FF0F420;        // 96 bits
constexpr std::uint32_t kFlashSize = 0x1FF0F442;  // F_SIZE, 16 bits, in KB
constexpr std::uint32_t kOtp = 0x1FF0F000;        // 16 blocks of 64 bytes
constexpr std::uint32_t kOtpLock = 0x1FF0F400;    // LOCKB0..LOCKB15
constexpr std::uint32_t kOtpItcm = 0x0010F000;    // the OTP area through the ITCM
constexpr std::uint32_t kPastSystemMemory = 0x1FF0F800;
constexpr std::uint32_t kCfsr = 0xE000ED28, kBfar = 0xE000ED38;

}  // namespace

// The load past the system memory ends here: what the fault says, then the end.
extern "C" void HardFault_Handler() {
  record(reg(kCfsr));
  record(reg(kBfar));
  program::done();
}

int main() {
  record(reg(kDbgmcuIdcode));                                       // 0
  record(reg16(kFlashSize));                                        // 1
  for (std::uint32_t i = 0; i < 3; ++i) record(reg(kUid + 4 * i));  // 2..4: words
  for (std::uint32_t i = 0; i < 3; ++i)                             // 5..7: half-words
    record(reg16(kUid + 4 * i) | static_cast<std::uint32_t>(reg16(kUid + 4 * i + 2)) << 16);
  for (std::uint32_t i = 0; i < 3; ++i) {  // 8..10: bytes
    std::uint32_t w = 0;
    for (std::uint32_t k = 0; k < 4; ++k) w |= static_cast<std::uint32_t>(reg8(kUid + 4 * i + k)) << (8 * k);
    record(w);
  }
  record(reg8(kFlashSize) | static_cast<std::uint32_t>(reg8(kFlashSize + 1)) << 8);  // 11
  record(reg(kUid + 2));  // 12: an unaligned word (the code region is normal memory): ID bytes 2..5

  // Read-only: the stores go through, nothing changes.
  reg(kDbgmcuIdcode) = 0;
  reg(kUid) = 0;
  reg16(kFlashSize) = 0x0800;
  reg8(kOtpLock) = 0x00;       // would lock OTP block 0
  record(reg(kDbgmcuIdcode));  // 13
  record(reg(kUid));           // 14
  record(reg16(kFlashSize));   // 15

  // The OTP area as the factory leaves it: erased, every block unlocked.
  record(reg(kOtp));             // 16
  record(reg(kOtp + 0x3FC));     // 17: the last word of block 15
  record(reg8(kOtpLock));        // 18: LOCKB0
  record(reg8(kOtpLock + 15));   // 19: LOCKB15
  record(reg(kOtpItcm + 0x40));  // 20: block 1 through the ITCM

  // DBGMCU's configuration and freeze bits keep what is written.
  reg(kDbgmcuCr) = 0x7;          // DBG_SLEEP, DBG_STOP, DBG_STANDBY
  reg(kDbgmcuApb1Fz) = 1u << 0;  // DBG_TIM2_STOP
  record(reg(kDbgmcuCr));        // 21
  record(reg(kDbgmcuApb1Fz));    // 22

  record(reg(kPastSystemMemory));  // the chip has nothing there: a bus fault
  return 0;
}
