#include "periph/dbgmcu.h"

#include <bit>
#include <string>

namespace sim::periph {

using namespace dbgmcu;

// REV_ID 0x1001, revision Z: the STM32F74x/F75x errata sheet (ES0290) names two silicon
// revisions of device 0x449, A (REV_ID 0x1000) and Z (0x1001), and the open-source flash
// tools' revision tables for 0x449 list the same two (from memory; no source read here confirms
// 0x449 in particular, and the F7 table in the shared notes mixes in the F76x's revisions).
// Z is the production revision, the one boards on sale carry.
//
// Access widths: the manual supports 32-bit accesses only, for every DBGMCU register. The bus
// hands a model each access as its word and byte lanes. A narrower read gets those bytes of the
// word: reads have no side effect, and an APB slave answers a read with the whole word whatever
// its width. A narrower write changes only the bytes it covers and is reported once: the chip's
// answer is not documented (a slave that ignores byte strobes would take the other lanes too),
// and a stricter board (a fault, a lost write) would have no evidence either.
const Dbgmcu::Table Dbgmcu::kTable = {{
    {kIdcode, "IDCODE", kIdcodeValue, kIdcodeFields},
    {kCr, "CR", 0, kCrFields, &Dbgmcu::write_cr},
    {kApb1Fz, "APB1_FZ", 0, kApb1FzFields},
    {kApb2Fz, "APB2_FZ", 0, kApb2FzFields},
}};

Dbgmcu::Dbgmcu() : regs_(kTable, kSize) {}

std::uint32_t Dbgmcu::read(std::uint32_t offset) { return regs_.read(*this, offset); }

void Dbgmcu::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  if (mask != 0xFFFFFFFF && !narrow_write_reported_ && regs_.find(offset) != nullptr) {
    narrow_write_reported_ = true;
    const auto lane = static_cast<std::uint32_t>(std::countr_zero(mask) / 8);
    notify("DBGMCU " + std::string(regs_.name_at(offset)) + " at " + hex(base() + offset + lane) +
           " written by a narrower access than 32 bits, which the manual does not support: the board "
           "takes it as a write of those bytes alone");
  }
  regs_.write(*this, offset, value, mask);
}

void Dbgmcu::write_cr(std::uint32_t, std::uint32_t, std::uint32_t) {
  debug_stop_.set((regs_[kCr] & kCrDbgStop) != 0);
  debug_standby_.set((regs_[kCr] & kCrDbgStandby) != 0);
}

std::string_view Dbgmcu::register_name(std::uint32_t offset) const { return regs_.name_at(offset); }

bool Dbgmcu::frozen(std::string_view block) const {
  for (const Freeze& f : kFreezes)
    if (f.block == block) return (regs_[f.reg] & f.field) != 0;
  return false;
}

}  // namespace sim::periph
