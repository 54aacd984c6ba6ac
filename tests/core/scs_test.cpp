// The system control space register by register: identification, reset values and writable
// bits, write-1-to-clear fault status, the exception state behind SHCSR and ICSR, the NVIC's
// lines past the last one, the MPU's registers, the debug registers, and what the board reports
// once because it does not implement it. Sections are those of the ARMv7-M Architecture
// Reference Manual unless another document is named.
#include <algorithm>

#include "core/system_control.h"
#include "fixture.h"

namespace sim::test {
namespace {

// The system control space on its own: a cycle count, BASEPRI/FAULTMASK and the notices are the
// test's.
class Scs : public ::testing::Test {
 public:
  std::uint64_t cycle = 0;
  SystemControl::Masks masks;
  std::vector<std::string> notices;
  SystemControl scs{[this] { return cycle; }, [] {}, [this](const std::string& m) { notices.push_back(m); },
                    [this] { return masks; }};

  std::uint32_t rd(std::uint32_t offset) { return scs.read(offset); }
  void wr(std::uint32_t offset, std::uint32_t value, std::uint32_t mask = 0xFFFFFFFF) {
    scs.write(offset, value & mask, mask);
  }
  std::size_t notices_with(const std::string& text) const {
    return static_cast<std::size_t>(std::count_if(notices.begin(), notices.end(), [&](const std::string& n) {
      return n.find(text) != std::string::npos;
    }));
  }
};

// ---------------------------------------------------------------- identification

struct IdCase {
  std::uint32_t offset;
  const char* name;  // and where the value comes from
  std::uint32_t value;
};

// "CPUID Base Register" (Cortex-M7 r0p1: the STM32F74x core), the CPUID scheme's feature
// registers (values of the Cortex-M7 TRM), "Interrupt Controller Type Register" (98 lines),
// "Cache Level ID", "Cache Type", "MPU Type" (8 regions), "Media and FP Feature Registers"
// (FPv5 single precision), and PM0253's "SysTick calibration value register" (SKEW, no TENMS).
// Read-only: writes change nothing, and nothing is reported.
TEST_F(Scs, IdentificationRegistersReadThePartsValuesAndIgnoreWrites) {
  const IdCase cases[] = {
      {scs::kCpuid, "CPUID", 0x410FC271},      {scs::kIctr, "ICTR", 0x00000003},
      {scs::kIdPfr0, "ID_PFR0", 0x00000030},   {scs::kIdPfr1, "ID_PFR1", 0x00000200},
      {scs::kIdDfr0, "ID_DFR0", 0x00100000},   {scs::kIdAfr0, "ID_AFR0", 0},
      {scs::kIdMmfr0, "ID_MMFR0", 0x00100030}, {scs::kIdMmfr1, "ID_MMFR1", 0},
      {scs::kIdMmfr2, "ID_MMFR2", 0x01000000}, {scs::kIdMmfr3, "ID_MMFR3", 0},
      {scs::kIdIsar0, "ID_ISAR0", 0x01101110}, {scs::kIdIsar1, "ID_ISAR1", 0x02112000},
      {scs::kIdIsar2, "ID_ISAR2", 0x20232231}, {scs::kIdIsar3, "ID_ISAR3", 0x01111131},
      {scs::kIdIsar4, "ID_ISAR4", 0x01310132}, {scs::kIdIsar5, "ID_ISAR5 (reserved)", 0},
      {scs::kClidr, "CLIDR", 0x09000003},      {scs::kCtr, "CTR", 0x8303C003},
      {scs::kMpuType, "MPU_TYPE", 0x00000800}, {scs::kSystCalib, "SYST_CALIB", 0x40000000},
      {scs::kMvfr0, "MVFR0", 0x10110021},      {scs::kMvfr1, "MVFR1", 0x11000011},
      {scs::kMvfr2, "MVFR2", 0x00000040},      {scs::kAfsr, "AFSR", 0},
  };
  for (const IdCase& c : cases) {
    EXPECT_EQ(rd(c.offset), c.value) << c.name;
    wr(c.offset, 0xFFFFFFFF);
    wr(c.offset, 0);
    EXPECT_EQ(rd(c.offset), c.value) << c.name << " after writes";
  }
  EXPECT_TRUE(notices.empty()) << notices.front();
}

// ---------------------------------------------------------------- reset values, writable bits

struct RwCase {
  std::uint32_t offset;
  const char* name;
  std::uint32_t reset, after_ones, after_zeros;
};

// Each register's reset value, what all ones and then all zeros leave in it (reserved bits stay
// 0, read-only ones keep their value), and the reset that brings it back. VTOR: TBLOFF 31..7;
// SCR: SLEEPONEXIT, SLEEPDEEP, SEVONPEND; CCR: the Cortex-M7's reset value 0x00040200 with BP
// and STKALIGN fixed at 1; SHPR1-3: the upper 4 bits of the bytes that exist; SHCSR: active,
// pended and enable bits all writable; CPACR: CP10 and CP11 only; FPCCR 0xC0000000 (ASPEN,
// LSPEN; bits 2 and 7 reserved); FPCAR 31..3; FPDSCR: AHP, DN, FZ, RMode; CSSELR: Level, InD;
// ACTLR: the Cortex-M7 TRM's fields; AIRCR: nothing without its key, VECTKEYSTAT 0xFA05.
TEST_F(Scs, ResetValuesWritableBitsAndResetAgain) {
  const RwCase cases[] = {
      {scs::kVtor, "VTOR", 0x00200000, 0xFFFFFF80, 0},
      {scs::kScr, "SCR", 0, 0x00000016, 0},
      {scs::kCcr, "CCR", 0x00040200, 0x0007031B, 0x00040200},
      {scs::kShpr1, "SHPR1", 0, 0x00F0F0F0, 0},
      {scs::kShpr2, "SHPR2", 0, 0xF0000000, 0},
      {scs::kShpr3, "SHPR3", 0, 0xF0F000F0, 0},
      {scs::kShcsr, "SHCSR", 0, 0x0007FD8B, 0},
      {scs::kCpacr, "CPACR", 0, 0x00F00000, 0},
      {scs::kFpccr, "FPCCR", 0xC0000000, 0xC000017B, 0},
      {scs::kFpcar, "FPCAR", 0, 0xFFFFFFF8, 0},
      {scs::kFpdscr, "FPDSCR", 0, 0x07C00000, 0},
      {scs::kCsselr, "CSSELR", 0, 0x0000000F, 0},
      {scs::kActlr, "ACTLR", 0, 0x1FFFFC04, 0},
      {scs::kMmfar, "MMFAR", 0, 0xFFFFFFFF, 0},
      {scs::kBfar, "BFAR", 0, 0xFFFFFFFF, 0},
      {scs::kMpuCtrl, "MPU_CTRL", 0, 0x00000007, 0},
      {scs::kMpuRnr, "MPU_RNR", 0, 0x000000FF, 0},
      {scs::kAircr, "AIRCR", 0xFA050000, 0xFA050000, 0xFA050000},
      // the Cortex-M7 TRM's memory-system control: this part's 16 KB ITCM and 64 KB DTCM, on from
      // reset; the 512 MB peripheral port, on; the caches' write policy
      {scs::kItcmcr, "ITCMCR", 0x00000029, 0x0000002F, 0x00000028},
      {scs::kDtcmcr, "DTCMCR", 0x00000039, 0x0000003F, 0x00000038},
      {scs::kAhbpcr, "AHBPCR", 0x00000009, 0x00000009, 0x00000008},
      {scs::kCacr, "CACR", 0, 0x00000007, 0},
      {scs::kAhbscr, "AHBSCR", 0, 0x0000FFFF, 0},
  };
  for (const RwCase& c : cases) {
    EXPECT_EQ(rd(c.offset), c.reset) << c.name << " at reset";
    wr(c.offset, 0xFFFFFFFF);
    EXPECT_EQ(rd(c.offset), c.after_ones) << c.name << " after all ones";
    wr(c.offset, 0);
    EXPECT_EQ(rd(c.offset), c.after_zeros) << c.name << " after all zeros";
    wr(c.offset, 0xFFFFFFFF);
  }
  scs.reset();
  for (const RwCase& c : cases) EXPECT_EQ(rd(c.offset), c.reset) << c.name << " after reset";
}

// "Configurable Fault Status Register", "HardFault Status Register", "Debug Fault Status
// Register": the core sets the bits, software clears each by writing 1; a 0 leaves it, reserved
// bits are never set. BFAR and MMFAR take the fault address with their VALID bit.
TEST_F(Scs, FaultStatusBitsClearOnlyWhereOnesAreWritten) {
  scs.record_fault(0xFFFFFFFF, 0x40001234, 0x20000010);  // every bit: only the defined ones exist
  scs.record_hardfault(0xFFFFFFFF);
  scs.record_debug_event(0xFFFFFFFF);
  EXPECT_EQ(rd(scs::kCfsr), 0x030FBFBBu);
  EXPECT_EQ(rd(scs::kHfsr), 0xC0000002u);
  EXPECT_EQ(rd(scs::kDfsr), 0x0000001Fu);
  EXPECT_EQ(rd(scs::kMmfar), 0x20000010u);
  wr(scs::kCfsr, 0xFFFFFFFF);
  wr(scs::kHfsr, 0xFFFFFFFF);
  wr(scs::kDfsr, 0xFFFFFFFF);
  EXPECT_EQ(rd(scs::kCfsr), 0u);
  EXPECT_EQ(rd(scs::kHfsr), 0u);
  EXPECT_EQ(rd(scs::kDfsr), 0u);

  scs.record_fault(scs::kCfsrPreciseErr | scs::kCfsrUndefInstr, 0x40001234, std::nullopt);
  scs.record_hardfault(scs::kHfsrForced);
  scs.record_debug_event(scs::kDfsrBkpt);
  EXPECT_EQ(rd(scs::kCfsr), scs::kCfsrPreciseErr | scs::kCfsrBfarValid | scs::kCfsrUndefInstr);
  EXPECT_EQ(rd(scs::kBfar), 0x40001234u);
  wr(scs::kCfsr, 0);                                 // zeros clear nothing
  wr(scs::kCfsr, scs::kCfsrUndefInstr, 0xFFFF0000);  // a half-word write to UFSR
  EXPECT_EQ(rd(scs::kCfsr), scs::kCfsrPreciseErr | scs::kCfsrBfarValid);
  wr(scs::kCfsr, scs::kCfsrBfarValid, 0x0000FF00);  // a byte write to BFSR: only BFARVALID goes
  EXPECT_EQ(rd(scs::kCfsr), scs::kCfsrPreciseErr.mask());
  EXPECT_EQ(rd(scs::kBfar), 0x40001234u);  // the address stays, as written
  EXPECT_EQ(rd(scs::kHfsr), scs::kHfsrForced.mask());
  wr(scs::kHfsr, scs::kHfsrForced);
  EXPECT_EQ(rd(scs::kHfsr), 0u);
  EXPECT_EQ(rd(scs::kDfsr), scs::kDfsrBkpt.mask());
  wr(scs::kDfsr, scs::kDfsrBkpt);
  EXPECT_EQ(rd(scs::kDfsr), 0u);
}

// ---------------------------------------------------------------- exception state

// "System Handler Control and State Register": the active bits are the exceptions' active state
// (the execution priority follows them), the pended bits their pending state.
TEST_F(Scs, ShcsrActiveAndPendedBitsAreTheExceptionState) {
  wr(scs::kShpr2, 0x40000000);  // SVCall at 0x40
  wr(scs::kShcsr, scs::kShcsrSvCallAct);
  EXPECT_TRUE(scs.active(exc::kSvCall));
  EXPECT_EQ(scs.execution_priority_unmasked(), 0x40);
  wr(scs::kShcsr, scs::kShcsrSvCallAct | scs::kShcsrUsgFaultPended | scs::kShcsrUsgFaultEna);
  EXPECT_TRUE(scs.pending(exc::kUsageFault));
  EXPECT_EQ(scs.best_pending(), std::optional<unsigned>(exc::kUsageFault));       // enabled now
  EXPECT_EQ(scs.preempting(0, 0, 0), std::optional<unsigned>(exc::kUsageFault));  // priority 0 beats 0x40
  // a read-modify-write inside the handler keeps its own active bit
  wr(scs::kShcsr, rd(scs::kShcsr) & ~scs::kShcsrUsgFaultPended);
  EXPECT_TRUE(scs.active(exc::kSvCall));
  EXPECT_FALSE(scs.pending(exc::kUsageFault));
  wr(scs::kShcsr, scs::kShcsrUsgFaultEna);
  EXPECT_FALSE(scs.active(exc::kSvCall));
  EXPECT_EQ(scs.execution_priority_unmasked(), kThreadPriority);
  EXPECT_TRUE(scs.enabled(exc::kUsageFault));
}

// "Interrupt Control and State Register": VECTPENDING "includes the effect of the BASEPRI and
// FAULTMASK registers, but not any effect of the PRIMASK register"; the active exceptions'
// priority does not enter. The BASEPRI comparison is by group priority.
TEST_F(Scs, VectPendingLeavesOutWhatBasepriAndFaultmaskHoldBack) {
  wr(scs::kAircr, 0x05FA0500);  // grouping 5: group in bits 7..6
  wr(scs::kIpr, 0x00000050);    // line 0: group 0x40, sub-priority 0x10
  wr(scs::kIser, 1);
  wr(scs::kIspr, 1);
  const auto vectpending = [&] { return scs::kIcsrVectPending.get(rd(scs::kIcsr)); };
  EXPECT_EQ(vectpending(), 16u);
  masks.basepri = 0x60;  // group 0x40: holds back group 0x40
  EXPECT_EQ(vectpending(), 0u);
  EXPECT_EQ(rd(scs::kIcsr) & scs::kIcsrIsrPending, scs::kIcsrIsrPending.mask());  // still pending
  masks.basepri = 0x80;
  EXPECT_EQ(vectpending(), 16u);
  masks.faultmask = 1;
  EXPECT_EQ(vectpending(), 0u);
  wr(scs::kIcsr, scs::kIcsrNmiPendSet);
  EXPECT_EQ(vectpending(), 2u);  // NMI is above FAULTMASK
  masks = {};
  wr(scs::kShcsr, scs::kShcsrSvCallAct);  // an active exception does not hide it
  EXPECT_EQ(vectpending(), 2u);
}

// ICSR's set and clear bits for PendSV and SysTick (the clear bits are write-only), and
// NMIPENDSET, which only entry clears. Writing set and clear together is UNPREDICTABLE: the
// board lets the set win.
TEST_F(Scs, IcsrPendsAndUnpendsPendSvSysTickAndNmi) {
  EXPECT_EQ(rd(scs::kIcsr), 0u);  // reset: nothing pending or active
  struct Bits {
    const char* name;
    unsigned exception;
    std::uint32_t set, clear;
  };
  for (const Bits b : {Bits{"PendSV", exc::kPendSv, scs::kIcsrPendSvSet, scs::kIcsrPendSvClr},
                       Bits{"SysTick", exc::kSysTick, scs::kIcsrPendStSet, scs::kIcsrPendStClr}}) {
    wr(scs::kIcsr, b.set);
    EXPECT_TRUE(scs.pending(b.exception)) << b.name;
    EXPECT_EQ(rd(scs::kIcsr) & b.set, b.set) << b.name;
    EXPECT_EQ(rd(scs::kIcsr) & b.clear, 0u) << b.name << ": the clear bit reads 0";
    wr(scs::kIcsr, 0);
    EXPECT_TRUE(scs.pending(b.exception)) << b.name << ": a 0 changes nothing";
    wr(scs::kIcsr, b.clear);
    EXPECT_FALSE(scs.pending(b.exception)) << b.name;
    wr(scs::kIcsr, b.set | b.clear);
    EXPECT_TRUE(scs.pending(b.exception)) << b.name << ": set and clear together";
    wr(scs::kIcsr, b.clear);
  }
  wr(scs::kIcsr, scs::kIcsrNmiPendSet);
  EXPECT_TRUE(scs.pending(exc::kNmi));
  wr(scs::kIcsr, 0);
  EXPECT_TRUE(scs.pending(exc::kNmi));
  scs.activate(exc::kNmi);
  EXPECT_EQ(rd(scs::kIcsr) & scs::kIcsrNmiPendSet, 0u);
}

// NVIC (B3.4): 98 lines. Bits and priority bytes of lines 98 and up, and the words of each
// array past the part's last line, read 0 and ignore writes, without a notice (that is the
// architecture's rule for lines not implemented). IABR is read-only; STIR pends lines 0..97 only.
TEST_F(Scs, NvicLinesPastTheLastReadZeroAndIgnoreWrites) {
  for (const std::uint32_t array : {scs::kIser, scs::kIspr}) {
    wr(array + 12, 0xFFFFFFFF);
    EXPECT_EQ(rd(array + 12), 0x3u);  // lines 96, 97
    for (std::uint32_t word = 4; word < 16; ++word) {
      wr(array + 4 * word, 0xFFFFFFFF);
      EXPECT_EQ(rd(array + 4 * word), 0u);
    }
  }
  wr(scs::kIpr + 96, 0xFFFFFFFF);
  EXPECT_EQ(rd(scs::kIpr + 96), 0x0000F0F0u);  // lines 96, 97; 98 and 99 do not exist
  wr(scs::kIpr + 0x1EC, 0xFFFFFFFF);
  EXPECT_EQ(rd(scs::kIpr + 0x1EC), 0u);
  wr(scs::kIabr, 0xFFFFFFFF);
  EXPECT_EQ(rd(scs::kIabr), 0u);
  wr(scs::kIcpr + 12, 0x3);
  wr(scs::kStir, 98);
  EXPECT_FALSE(scs.any_pending());
  wr(scs::kStir, 97);
  EXPECT_TRUE(scs.pending(exc::kFirstIrq + 97));
  EXPECT_EQ(rd(scs::kStir), 0u);  // write-only
  EXPECT_TRUE(notices.empty()) << notices.front();
}

// "Application Interrupt and Reset Control Register": a write acts only with VECTKEY in the
// same access, so a byte or half-word write to the lower half never does, and the key alone
// (an upper half-word) changes nothing; a keyed word sets PRIGROUP and may ask for the reset.
TEST_F(Scs, AircrActsOnlyOnAKeyedWrite) {
  wr(scs::kAircr, 0x00000500, 0x0000FFFF);
  wr(scs::kAircr, 0x00000004, 0x000000FF);  // SYSRESETREQ by a byte
  wr(scs::kAircr, 0x05FA0000, 0xFFFF0000);
  EXPECT_EQ(rd(scs::kAircr), 0xFA050000u);
  EXPECT_FALSE(scs.take_reset_request());
  wr(scs::kAircr, 0x05FA0704);
  EXPECT_EQ(rd(scs::kAircr), 0xFA050700u);
  EXPECT_EQ(scs.prigroup(), 7u);
  EXPECT_TRUE(scs.take_reset_request());
  EXPECT_EQ(rd(scs::kAircr) & scs::kAircrEndianness, 0u);  // little-endian
}

// ---------------------------------------------------------------- MPU

// B3.5: RBAR and RASR act on the region RNR selects; RBAR written with VALID selects the region
// in its REGION field first, and reads give the selected region's number; the aliases A1..A3 are
// the same registers. RNR past region 7 selects nothing here (UNPREDICTABLE on the chip). Nothing
// is enforced, and the first use is reported once.
TEST_F(Scs, MpuRegionsAreKeptPerRegionAndTheirUseIsReportedOnce) {
  EXPECT_EQ(scs::kMpuTypeDRegion.get(rd(scs::kMpuType)), 8u);
  wr(scs::kMpuRnr, 3);
  wr(scs::kMpuRbar, 0x20000000);
  wr(scs::kMpuRasr, 0x13070021);  // XN, AP 3, TEX 0, C, B... SIZE 16, ENABLE
  EXPECT_EQ(rd(scs::kMpuRbar), 0x20000003u);
  EXPECT_EQ(rd(scs::kMpuRasr), 0x13070021u);
  wr(scs::kMpuRbar, 0x08000000 | scs::kMpuRbarValid | 5);  // selects region 5
  EXPECT_EQ(rd(scs::kMpuRnr), 5u);
  EXPECT_EQ(rd(scs::kMpuRbar), 0x08000005u);
  EXPECT_EQ(rd(scs::kMpuRasr), 0u);
  wr(scs::kMpuRasr + 8, 0xFFFFFFFF);  // RASR_A1
  EXPECT_EQ(rd(scs::kMpuRasr), 0x173FFF3Fu);
  EXPECT_EQ(rd(scs::kMpuRbar + 16), 0x08000005u);  // RBAR_A2
  wr(scs::kMpuRnr, 3);
  EXPECT_EQ(rd(scs::kMpuRbar), 0x20000003u);
  wr(scs::kMpuRnr, 9);
  wr(scs::kMpuRasr, 0xFFFFFFFF);
  EXPECT_EQ(rd(scs::kMpuRasr), 0u);
  wr(scs::kMpuCtrl, scs::kMpuCtrlEnable | scs::kMpuCtrlPrivDefEna);
  EXPECT_EQ(notices_with("SCS MPU (0xE000ED90) is not modelled"), 1u);
  EXPECT_EQ(notices.size(), 1u);
  scs.reset();
  wr(scs::kMpuRnr, 3);
  EXPECT_EQ(rd(scs::kMpuRbar), 0x00000003u);
  EXPECT_EQ(rd(scs::kMpuCtrl), 0u);
}

// ---------------------------------------------------------------- debug registers

// "Debug Halting Control and Status Register": software cannot enable halting debug, so the
// control bits read 0 and a keyed write is reported and ignored; S_RESET_ST and S_RETIRE_ST are
// sticky until read. "Debug Exception and Monitor Control Register": MON_EN enables the
// DebugMonitor exception, MON_PEND is its pending state; vector catch and TRCENA outlive a
// system reset (power-on reset only), MON_* do not; DCRDR keeps its word.
TEST_F(Scs, DebugRegistersAsSoftwareSeesThem) {
  EXPECT_EQ(rd(scs::kDhcsr), scs::kDhcsrSResetSt.mask());  // reset since the last read, nothing retired yet
  EXPECT_EQ(rd(scs::kDhcsr), 0u);
  cycle = 100;
  EXPECT_EQ(rd(scs::kDhcsr), scs::kDhcsrSRetireSt.mask());
  EXPECT_EQ(rd(scs::kDhcsr), 0u);
  wr(scs::kDhcsr, scs::kDhcsrCDebugEn | scs::kDhcsrCHalt);  // no key: ignored, nothing to say
  EXPECT_TRUE(notices.empty());
  wr(scs::kDhcsr, 0xA05F0000 | scs::kDhcsrCDebugEn | scs::kDhcsrCHalt);
  EXPECT_EQ(rd(scs::kDhcsr) & scs::kDhcsrCDebugEn, 0u);
  EXPECT_EQ(notices_with("DHCSR"), 1u);

  EXPECT_FALSE(scs.enabled(exc::kDebugMonitor));
  wr(scs::kDemcr, scs::kDemcrMonEn | scs::kDemcrMonPend);
  EXPECT_TRUE(scs.enabled(exc::kDebugMonitor));
  EXPECT_TRUE(scs.pending(exc::kDebugMonitor));
  scs.activate(exc::kDebugMonitor);  // entry clears the pending state: MON_PEND follows
  EXPECT_EQ(rd(scs::kDemcr), scs::kDemcrMonEn.mask());
  EXPECT_EQ(scs::kShcsrMonitorAct.get(rd(scs::kShcsr)), 1u);
  wr(scs::kDemcr, scs::kDemcrMonEn | scs::kDemcrMonPend | scs::kDemcrTrcEna | 0x7F1);  // vector catch bits too
  wr(scs::kDcrdr, 0x12345678);
  scs.reset();
  EXPECT_EQ(rd(scs::kDemcr), scs::kDemcrTrcEna | 0x7F1u);
  EXPECT_FALSE(scs.pending(exc::kDebugMonitor));
  EXPECT_EQ(rd(scs::kDcrdr), 0x12345678u);
  EXPECT_EQ(rd(scs::kDhcsr) & scs::kDhcsrSResetSt, scs::kDhcsrSResetSt.mask());
}

// ---------------------------------------------------------------- what is reported

struct NoticeCase {
  const char* what;
  std::function<void(Scs&)> act;
  const char* notice;  // nullptr: nothing to report
};

class Notices : public Scs, public ::testing::WithParamInterface<NoticeCase> {};

// Fields and registers the board keeps without their effect, requests it ignores and registers
// it does not have are reported once, by name and address; what it implements in full (cache
// maintenance without caches, the NVIC's missing lines, writes without a key) is not.
TEST_P(Notices, OnceOrNotAtAll) {
  const NoticeCase& c = GetParam();
  c.act(*this);
  c.act(*this);
  if (c.notice == nullptr) {
    EXPECT_TRUE(notices.empty()) << c.what << ": " << notices.front();
  } else {
    ASSERT_EQ(notices.size(), 1u) << c.what;
    EXPECT_NE(notices[0].find(c.notice), std::string::npos) << c.what << ": " << notices[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scs, Notices,
    ::testing::Values(
        NoticeCase{"CCR.DC: the data cache",
                   [](Scs& t) { t.wr(scs::kCcr, scs::kCcrDc | scs::kCcrBp | scs::kCcrStkAlign); },
                   "SCS CCR.DC (0xE000ED14 bit 16) is not modelled: kept, no effect"},
        NoticeCase{"CCR.DIV_0_TRP", [](Scs& t) { t.wr(scs::kCcr, scs::kCcrDiv0Trp | scs::kCcrBp | scs::kCcrStkAlign); },
                   "SCS CCR.DIV_0_TRP (0xE000ED14 bit 4)"},
        NoticeCase{"SCR.SLEEPDEEP (the core's deep sleep)", [](Scs& t) { t.wr(scs::kScr, scs::kScrSleepDeep); },
                   nullptr},
        NoticeCase{"SCR.SEVONPEND (WFE's wake-up events)", [](Scs& t) { t.wr(scs::kScr, scs::kScrSevOnPend); },
                   nullptr},
        NoticeCase{"AIRCR.VECTRESET with the key",
                   [](Scs& t) {
                     t.wr(scs::kAircr, 0x05FA0001);
                     EXPECT_FALSE(t.scs.take_reset_request());
                   },
                   "SCS AIRCR.VECTRESET (0xE000ED0C bit 0) is not modelled: the request is ignored"},
        NoticeCase{"AIRCR.VECTCLRACTIVE with the key", [](Scs& t) { t.wr(scs::kAircr, 0x05FA0002); },
                   "SCS AIRCR.VECTCLRACTIVE (0xE000ED0C bit 1)"},
        NoticeCase{"AIRCR.VECTRESET without the key", [](Scs& t) { t.wr(scs::kAircr, 0x00000001); }, nullptr},
        NoticeCase{"FPCCR.ASPEN cleared", [](Scs& t) { t.wr(scs::kFpccr, 0x40000000); },
                   "SCS FPCCR.ASPEN (0xE000EF34 bit 31)"},
        NoticeCase{"FPDSCR.FZ", [](Scs& t) { t.wr(scs::kFpdscr, 1u << 24); }, "SCS FPDSCR.FZ (0xE000EF3C bit 24)"},
        NoticeCase{"DEMCR.TRCENA: the DWT's cycle counter", [](Scs& t) { t.wr(scs::kDemcr, scs::kDemcrTrcEna); },
                   nullptr},
        NoticeCase{"ACTLR.DISFOLD", [](Scs& t) { t.wr(scs::kActlr, 1u << 2); }, "SCS ACTLR.DISFOLD (0xE000E008 bit 2)"},
        NoticeCase{"MPU_CTRL.ENABLE", [](Scs& t) { t.wr(scs::kMpuCtrl, scs::kMpuCtrlEnable); },
                   "SCS MPU (0xE000ED90) is not modelled"},
        NoticeCase{"MPU_CTRL written with its reset value", [](Scs& t) { t.wr(scs::kMpuCtrl, 0); }, nullptr},
        NoticeCase{"ITCMCR and DTCMCR read", [](Scs& t) { t.rd(scs::kItcmcr), t.rd(scs::kDtcmcr); }, nullptr},
        NoticeCase{"ITCMCR: the ITCM turned off", [](Scs& t) { t.wr(scs::kItcmcr, 0); },
                   "SCS ITCMCR.EN (0xE000EF90 bit 0) is not modelled"},
        NoticeCase{"CACR.FORCEWT", [](Scs& t) { t.wr(scs::kCacr, 4); }, "SCS CACR.FORCEWT (0xE000EF9C bit 2)"},
        NoticeCase{"ABFSR read", [](Scs& t) { EXPECT_EQ(t.rd(0xFA8), 0u); },
                   "SCS ABFSR (0xE000EFA8) is not modelled: reads 0, writes ignored"},
        NoticeCase{"PID4 read", [](Scs& t) { t.rd(0xFD0); }, "SCS PID4 (0xE000EFD0)"},
        NoticeCase{"an offset with no register", [](Scs& t) { EXPECT_EQ(t.rd(0x00C), 0u); },
                   "SCS has no register at 0xE000E00C that the board models: reads 0, writes ignored"},
        NoticeCase{"DCRSR written", [](Scs& t) { t.wr(scs::kDcrsr, 0x10000); }, "SCS DCRSR (0xE000EDF4)"},
        NoticeCase{"cache maintenance",
                   [](Scs& t) {
                     for (const std::uint32_t op :
                          {scs::kIciallu, scs::kIcimvau, scs::kDcimvac, scs::kDcisw, scs::kDccmvau, scs::kDccmvac,
                           scs::kDccsw, scs::kDccimvac, scs::kDccisw, scs::kBpiall}) {
                       t.wr(op, 0x20000000);
                       EXPECT_EQ(t.rd(op), 0u);
                     }
                   },
                   nullptr},
        NoticeCase{"CCSIDR written (read-only)", [](Scs& t) { t.wr(scs::kCcsidr, 0); }, nullptr},
        NoticeCase{"CPACR, VTOR, SHPR, SysTick",
                   [](Scs& t) {
                     t.wr(scs::kCpacr, 0x00F00000);
                     t.wr(scs::kVtor, 0x20000000);
                     t.wr(scs::kShpr3, 0xF0F00000);
                     t.wr(scs::kSystRvr, 999);
                     t.wr(scs::kSystCsr, 7);
                   },
                   nullptr}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// ---------------------------------------------------------------- on the core

using ScsOnCore = CoreTest;

// A BKPT with halting debug off is a debug event (DFSR.BKPT). With DEMCR.MON_EN the DebugMonitor
// exception takes it, its handler returns past it, and nothing escalates; without, it escalates
// to HardFault with HFSR.DEBUGEVT and not FORCED, which is for faults ("Debug event behavior",
// "HardFault Status Register").
TEST_F(ScsOnCore, BkptGoesToTheDebugMonitorWhenItIsEnabled) {
  machine.write32(scs::kBase + scs::kDemcr, scs::kDemcrMonEn);
  call("do_bkpt");
  EXPECT_EQ(log(), (std::vector<std::uint32_t>{exc::kDebugMonitor, exc::kDebugMonitor | 0x100}));
  EXPECT_EQ(machine.read32(scs::kBase + scs::kDfsr), scs::kDfsrBkpt.mask());
  EXPECT_EQ(machine.read32(scs::kBase + scs::kHfsr), 0u);

  machine.write32(scs::kBase + scs::kDemcr, 0);
  machine.write32(scs::kBase + scs::kDfsr, scs::kDfsrBkpt);
  machine.set_reg(Reg::PC, sym("do_bkpt"));
  run_for(10 * kUs);
  EXPECT_EQ(machine.active_exception(), exc::kHardFault);
  EXPECT_EQ(machine.read32(scs::kBase + scs::kHfsr), scs::kHfsrDebugEvt.mask());
  EXPECT_EQ(machine.read32(scs::kBase + scs::kDfsr), scs::kDfsrBkpt.mask());
}

// "Coprocessor Access Control Register": the engine's FPU runs whatever CP10/CP11 say; where
// they deny access the chip takes a NOCP UsageFault, so the board reports it, once.
TEST_F(ScsOnCore, FloatingPointCodeWhileCpacrDeniesTheFpuIsReported) {
  const auto fpu_notices = [&] {
    return std::count_if(reports.begin(), reports.end(), [](const std::string& r) {
      return r.find("CPACR (0xE000ED88) denies the FPU") != std::string::npos;
    });
  };
  machine.write32(scs::kBase + scs::kCpacr, 0x00F00000);
  EXPECT_EQ(call("fp_double", {0x3F800000}), 0x40000000u);  // 1.0f + 1.0f
  EXPECT_EQ(fpu_notices(), 0);
  machine.write32(scs::kBase + scs::kCpacr, 0);
  machine.add_breakpoint(sym("fp_double") + 2);  // a new block: decoded while access is denied
  machine.remove_breakpoint(sym("fp_double") + 2);
  EXPECT_EQ(call("fp_double", {0x3F800000}), 0x40000000u);
  EXPECT_EQ(call("fp_double", {0x3F800000}), 0x40000000u);
  EXPECT_EQ(fpu_notices(), 1);
}

}  // namespace
}  // namespace sim::test
