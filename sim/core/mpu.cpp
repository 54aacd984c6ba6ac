// The MPU's registers (ARMv7-M B3.5): kept region by region, not enforced.
#include "core/system_control.h"

namespace sim {

using namespace scs;

namespace {
constexpr std::uint32_t kMpuRasrMask = kMpuRasrEnable | kMpuRasrSize | kMpuRasrSrd | kMpuRasrB | kMpuRasrC | kMpuRasrS |
                                       kMpuRasrTex | kMpuRasrAp | kMpuRasrXn;
}  // namespace

// MPU (ARMv7-M B3.5): the registers read back what was written, region by region, and MPU_TYPE
// gives the part's 8 regions; no access is checked against them. RBAR and RASR (and their
// aliases A1..A3) act on the region RNR selects; an RBAR write with VALID set selects the region
// in its REGION field first. RNR values of 8 and above select no region (UNPREDICTABLE on the
// chip): RBAR and RASR then read 0 and ignore writes.
std::uint32_t SystemControl::mpu_read(std::uint32_t offset) const {
  const std::uint32_t region = regs_[kMpuRnr] & kMpuRnrRegion;
  if (region >= kMpuRegions) return 0;
  if ((offset - kMpuRbar) % 8 == 0) return mpu_rbar_[region] | kMpuRbarRegion.put(region);
  return mpu_rasr_[region];
}

void SystemControl::mpu_write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  const bool rbar = (offset - kMpuRbar) % 8 == 0;
  if (rbar && (mask & kMpuRbarValid) && (value & kMpuRbarValid)) regs_[kMpuRnr] = kMpuRbarRegion.get(value);
  const std::uint32_t region = regs_[kMpuRnr] & kMpuRnrRegion;
  if (region >= kMpuRegions) return;
  if (rbar)
    mpu_rbar_[region] = merge(mpu_rbar_[region], value, mask & kMpuRbarAddr);
  else
    mpu_rasr_[region] = merge(mpu_rasr_[region], value, mask & kMpuRasrMask);
}

void SystemControl::mpu_written() {
  // the MPU's first use, once: a value away from its reset state in any of its registers
  bool used = regs_[kMpuCtrl] != 0 || regs_[kMpuRnr] != 0;
  for (unsigned r = 0; r < kMpuRegions; ++r) used = used || mpu_rbar_[r] != 0 || mpu_rasr_[r] != 0;
  if (used)
    notice_once(kMpuKey, "SCS MPU (0xE000ED90) is not modelled: its registers keep what is written, no access is "
                         "checked against the regions");
}

}  // namespace sim
