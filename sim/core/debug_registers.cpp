// The core's debug registers (ARMv7-M, "Debug system registers"): DHCSR, DCRSR, DEMCR.
#include "core/system_control.h"

namespace sim {

using namespace scs;

// DHCSR (ARMv7-M, "Debug Halting Control and Status Register"). Halting debug is enabled by a
// debugger through the debug port, never by software (C_DEBUGEN "can only be written from the
// DAP"), and the board's debugger (sim/debug) stops the core from outside: C_DEBUGEN and every
// other control bit read 0, S_HALT and S_SLEEP too (the core runs when it reads). The sticky
// S_RESET_ST (a reset since the last read) and S_RETIRE_ST (instructions retired since the last
// read) are kept; reading clears them.
std::uint32_t SystemControl::dhcsr_read() {
  std::uint32_t v = 0;
  if (reset_seen_) v |= kDhcsrSResetSt;
  const std::uint64_t c = cycle_ ? cycle_() : 0;
  if (c != retire_mark_) v |= kDhcsrSRetireSt;
  reset_seen_ = false;
  retire_mark_ = c;
  return v;
}

void SystemControl::dhcsr_write(std::uint32_t value, std::uint32_t mask) {
  // a write without DBGKEY is ignored; with it, the control bits could act only for a debugger
  if ((mask & kDhcsrDbgKey) != kDhcsrDbgKey || kDhcsrDbgKey.get(value) != kDhcsrKey) return;
  const std::uint32_t control = kDhcsrCDebugEn | kDhcsrCHalt | kDhcsrCStep | kDhcsrCMaskInts | kDhcsrCSnapStall;
  if (value & mask & control)
    notice_once(kAbsentKey | kDhcsr, "SCS DHCSR (0xE000EDF0): halting debug is not modelled (the board's debugger "
                                     "stops the core itself): the write is ignored");
}

void SystemControl::dcrsr_write() {
  notice_once(kAbsentKey | kDcrsr, "SCS DCRSR (0xE000EDF4): core register transfers need the core halted "
                                   "by a debugger, which is not modelled: the request is ignored");
}

void SystemControl::demcr_written(std::uint32_t, std::uint32_t value, std::uint32_t mask) {
  if (!(mask & kDemcrMonPend)) return;
  if (value & kDemcrMonPend)
    set_pending(exc::kDebugMonitor);
  else
    clear_pending(exc::kDebugMonitor);
}

}  // namespace sim
