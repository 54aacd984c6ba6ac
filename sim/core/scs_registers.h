// The registers of the Cortex-M7's system control space (0xE000E000..0xE000EFFF): the exception
// numbers, each register's offset and its fields, declared with the register framework
// (core/register_table.h). Sources: see core/system_control.h.
#pragma once

#include <cstdint>

#include "core/register_table.h"

namespace sim {

// Exception numbers (the index of the handler's word in the vector table).
namespace exc {
inline constexpr unsigned kReset = 1, kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6,
                          kSvCall = 11, kDebugMonitor = 12, kPendSv = 14, kSysTick = 15, kFirstIrq = 16;
inline constexpr unsigned kIrqLines = 98;  // device interrupt lines of the STM32F746
inline constexpr unsigned kCount = kFirstIrq + kIrqLines;
}  // namespace exc

// Execution priority of thread mode with nothing active and nothing masked.
inline constexpr int kThreadPriority = 256;

// The registers of the system control space: offsets in the block and their fields.
namespace scs {
using enum regs::Access;
using regs::bits;
using regs::Field;
using regs::flag;

inline constexpr std::uint32_t kBase = 0xE000E000;

// Offsets
inline constexpr std::uint32_t kIctr = 0x004, kActlr = 0x008;
inline constexpr std::uint32_t kSystCsr = 0x010, kSystRvr = 0x014, kSystCvr = 0x018, kSystCalib = 0x01C;
// NVIC: 16 words of each (lines 0..511), of which this part implements lines 0..97; the rest of
// each array reads 0 and ignores writes, as the architecture defines for lines not implemented.
inline constexpr std::uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300;
inline constexpr std::uint32_t kNvicArrayBytes = 0x40;
inline constexpr std::uint32_t kIpr = 0x400, kIprBytes = 0x1F0;  // IPR0..IPR123
inline constexpr std::uint32_t kCpuid = 0xD00, kIcsr = 0xD04, kVtor = 0xD08, kAircr = 0xD0C, kScr = 0xD10, kCcr = 0xD14;
inline constexpr std::uint32_t kShpr1 = 0xD18, kShpr2 = 0xD1C, kShpr3 = 0xD20, kShcsr = 0xD24;
inline constexpr std::uint32_t kCfsr = 0xD28, kHfsr = 0xD2C, kDfsr = 0xD30, kMmfar = 0xD34, kBfar = 0xD38,
                               kAfsr = 0xD3C;
inline constexpr std::uint32_t kIdPfr0 = 0xD40, kIdPfr1 = 0xD44, kIdDfr0 = 0xD48, kIdAfr0 = 0xD4C;
inline constexpr std::uint32_t kIdMmfr0 = 0xD50, kIdMmfr1 = 0xD54, kIdMmfr2 = 0xD58, kIdMmfr3 = 0xD5C;
inline constexpr std::uint32_t kIdIsar0 = 0xD60, kIdIsar1 = 0xD64, kIdIsar2 = 0xD68, kIdIsar3 = 0xD6C, kIdIsar4 = 0xD70,
                               kIdIsar5 = 0xD74;
inline constexpr std::uint32_t kClidr = 0xD78, kCtr = 0xD7C, kCcsidr = 0xD80, kCsselr = 0xD84, kCpacr = 0xD88;
inline constexpr std::uint32_t kMpuType = 0xD90, kMpuCtrl = 0xD94, kMpuRnr = 0xD98, kMpuRbar = 0xD9C, kMpuRasr = 0xDA0;
inline constexpr std::uint32_t kMpuEnd = 0xDBC;  // RBAR/RASR and their aliases A1..A3 up to 0xDB8
inline constexpr std::uint32_t kDhcsr = 0xDF0, kDcrsr = 0xDF4, kDcrdr = 0xDF8, kDemcr = 0xDFC;
inline constexpr std::uint32_t kStir = 0xF00;
inline constexpr std::uint32_t kFpccr = 0xF34, kFpcar = 0xF38, kFpdscr = 0xF3C, kMvfr0 = 0xF40, kMvfr1 = 0xF44,
                               kMvfr2 = 0xF48;
inline constexpr std::uint32_t kIciallu = 0xF50, kIcimvau = 0xF58, kDcimvac = 0xF5C, kDcisw = 0xF60, kDccmvau = 0xF64,
                               kDccmvac = 0xF68, kDccsw = 0xF6C, kDccimvac = 0xF70, kDccisw = 0xF74, kBpiall = 0xF78;
// The Cortex-M7's own memory-system control (its TRM, "Cortex-M7 implementation defined registers")
inline constexpr std::uint32_t kItcmcr = 0xF90, kDtcmcr = 0xF94, kAhbpcr = 0xF98, kCacr = 0xF9C, kAhbscr = 0xFA0;

// SysTick (ARMv7-M B3.3; the STM32F7's wiring in PM0253, "SysTick timer (STK)")
inline constexpr Field kCsrEnable = flag("ENABLE", 0), kCsrTickInt = flag("TICKINT", 1),
                       kCsrClkSource = flag("CLKSOURCE", 2), kCsrCountFlag = flag("COUNTFLAG", 16, ReadOnly);
inline constexpr Field kRvrReload = bits("RELOAD", 23, 0);
inline constexpr Field kCvrCurrent = bits("CURRENT", 23, 0);
inline constexpr Field kCalibTenms = bits("TENMS", 23, 0, ReadOnly), kCalibSkew = flag("SKEW", 30, ReadOnly),
                       kCalibNoref = flag("NOREF", 31, ReadOnly);

// ICSR
inline constexpr Field kIcsrVectActive = bits("VECTACTIVE", 8, 0, ReadOnly),
                       kIcsrRetToBase = flag("RETTOBASE", 11, ReadOnly),
                       kIcsrVectPending = bits("VECTPENDING", 20, 12, ReadOnly),
                       kIcsrIsrPending = flag("ISRPENDING", 22, ReadOnly),
                       kIcsrIsrPreempt = flag("ISRPREEMPT", 23, ReadOnly),
                       kIcsrPendStClr = flag("PENDSTCLR", 25, WriteOnly), kIcsrPendStSet = flag("PENDSTSET", 26),
                       kIcsrPendSvClr = flag("PENDSVCLR", 27, WriteOnly), kIcsrPendSvSet = flag("PENDSVSET", 28),
                       kIcsrNmiPendSet = flag("NMIPENDSET", 31);

// AIRCR: writes need VECTKEY 0x05FA in the upper half-word; reads give VECTKEYSTAT 0xFA05.
// VECTRESET and VECTCLRACTIVE are for a debugger with the core halted (UNPREDICTABLE otherwise
// on ARMv7-M; PM0253: "reserved for debug use"): the board ignores them and says so.
inline constexpr Field kAircrVectReset = flag("VECTRESET", 0, WriteOnly).not_modelled(),
                       kAircrVectClrActive = flag("VECTCLRACTIVE", 1, WriteOnly).not_modelled(),
                       kAircrSysResetReq = flag("SYSRESETREQ", 2, WriteOnly), kAircrPriGroup = bits("PRIGROUP", 10, 8),
                       kAircrEndianness = flag("ENDIANNESS", 15, ReadOnly), kAircrVectKey = bits("VECTKEY", 31, 16);
inline constexpr std::uint32_t kAircrWriteKey = 0x05FA, kAircrReadKey = 0xFA05;

// SHCSR: the active and pended state of the system handlers (read-write: writing them changes
// that state, as ARMv7-M defines), and the enables of the configurable faults.
inline constexpr Field kShcsrMemFaultAct = flag("MEMFAULTACT", 0), kShcsrBusFaultAct = flag("BUSFAULTACT", 1),
                       kShcsrUsgFaultAct = flag("USGFAULTACT", 3), kShcsrSvCallAct = flag("SVCALLACT", 7),
                       kShcsrMonitorAct = flag("MONITORACT", 8), kShcsrPendSvAct = flag("PENDSVACT", 10),
                       kShcsrSysTickAct = flag("SYSTICKACT", 11), kShcsrUsgFaultPended = flag("USGFAULTPENDED", 12),
                       kShcsrMemFaultPended = flag("MEMFAULTPENDED", 13),
                       kShcsrBusFaultPended = flag("BUSFAULTPENDED", 14), kShcsrSvCallPended = flag("SVCALLPENDED", 15),
                       kShcsrMemFaultEna = flag("MEMFAULTENA", 16), kShcsrBusFaultEna = flag("BUSFAULTENA", 17),
                       kShcsrUsgFaultEna = flag("USGFAULTENA", 18);

// CFSR (MMFSR, BFSR, UFSR) and HFSR, DFSR: set by the core, write 1 to clear.
inline constexpr Field kCfsrIaccViol = flag("IACCVIOL", 0, ClearOnOne), kCfsrDaccViol = flag("DACCVIOL", 1, ClearOnOne),
                       kCfsrMUnstkErr = flag("MUNSTKERR", 3, ClearOnOne), kCfsrMStkErr = flag("MSTKERR", 4, ClearOnOne),
                       kCfsrMLspErr = flag("MLSPERR", 5, ClearOnOne), kCfsrMmarValid = flag("MMARVALID", 7, ClearOnOne),
                       kCfsrIbusErr = flag("IBUSERR", 8, ClearOnOne),
                       kCfsrPreciseErr = flag("PRECISERR", 9, ClearOnOne),
                       kCfsrImpreciseErr = flag("IMPRECISERR", 10, ClearOnOne),
                       kCfsrUnstkErr = flag("UNSTKERR", 11, ClearOnOne), kCfsrStkErr = flag("STKERR", 12, ClearOnOne),
                       kCfsrLspErr = flag("LSPERR", 13, ClearOnOne), kCfsrBfarValid = flag("BFARVALID", 15, ClearOnOne),
                       kCfsrUndefInstr = flag("UNDEFINSTR", 16, ClearOnOne),
                       kCfsrInvState = flag("INVSTATE", 17, ClearOnOne), kCfsrInvPc = flag("INVPC", 18, ClearOnOne),
                       kCfsrNoCp = flag("NOCP", 19, ClearOnOne), kCfsrUnaligned = flag("UNALIGNED", 24, ClearOnOne),
                       kCfsrDivByZero = flag("DIVBYZERO", 25, ClearOnOne);
inline constexpr Field kHfsrVectTbl = flag("VECTTBL", 1, ClearOnOne), kHfsrForced = flag("FORCED", 30, ClearOnOne),
                       kHfsrDebugEvt = flag("DEBUGEVT", 31, ClearOnOne);
inline constexpr Field kDfsrHalted = flag("HALTED", 0, ClearOnOne), kDfsrBkpt = flag("BKPT", 1, ClearOnOne),
                       kDfsrDwtTrap = flag("DWTTRAP", 2, ClearOnOne), kDfsrVCatch = flag("VCATCH", 3, ClearOnOne),
                       kDfsrExternal = flag("EXTERNAL", 4, ClearOnOne);

// SCR
inline constexpr Field kScrSleepOnExit = flag("SLEEPONEXIT", 1);
// SLEEPDEEP: the core's sleep is a deep one (its SLEEPDEEP output: the chip's Stop or Standby
// mode, by PWR_CR1.PDDS).
inline constexpr Field kScrSleepDeep = flag("SLEEPDEEP", 2);
// SEVONPEND: an exception becoming pending, even a disabled one, is a WFE wake-up event.
inline constexpr Field kScrSevOnPend = flag("SEVONPEND", 4);

// CCR (Cortex-M7 reset value 0x00040200: BP and STKALIGN, both fixed at 1 on this core)
inline constexpr Field kCcrNonBaseThrdEna = flag("NONBASETHRDENA", 0).not_modelled(),  // the board never checks
    kCcrUserSetMPend = flag("USERSETMPEND", 1).not_modelled(),                         // no unprivileged checks here
    kCcrUnalignTrp = flag("UNALIGN_TRP", 3).not_modelled(),  // the engine never traps unaligned
    kCcrDiv0Trp = flag("DIV_0_TRP", 4).not_modelled(),       // the engine divides by 0 into 0
    kCcrBfhfNmIgn = flag("BFHFNMIGN", 8).not_modelled(),
                       kCcrStkAlign = flag("STKALIGN", 9, ReadOnly),  // 8-byte frames, as the board stacks them
    kCcrDc = flag("DC", 16).not_modelled(),  // the caches are not modelled: memory is always coherent
    kCcrIc = flag("IC", 17).not_modelled(), kCcrBp = flag("BP", 18, ReadOnly);

// MPU (ARMv7-M B3.5): 8 regions, not enforced by the board
inline constexpr Field kMpuTypeDRegion = bits("DREGION", 15, 8, ReadOnly);
inline constexpr Field kMpuCtrlEnable = flag("ENABLE", 0), kMpuCtrlHfNmiEna = flag("HFNMIENA", 1),
                       kMpuCtrlPrivDefEna = flag("PRIVDEFENA", 2);
inline constexpr Field kMpuRnrRegion = bits("REGION", 7, 0);
inline constexpr Field kMpuRbarRegion = bits("REGION", 3, 0), kMpuRbarValid = flag("VALID", 4, WriteOnly),
                       kMpuRbarAddr = bits("ADDR", 31, 5);
inline constexpr Field kMpuRasrEnable = flag("ENABLE", 0), kMpuRasrSize = bits("SIZE", 5, 1),
                       kMpuRasrSrd = bits("SRD", 15, 8), kMpuRasrB = flag("B", 16), kMpuRasrC = flag("C", 17),
                       kMpuRasrS = flag("S", 18), kMpuRasrTex = bits("TEX", 21, 19), kMpuRasrAp = bits("AP", 26, 24),
                       kMpuRasrXn = flag("XN", 28);
inline constexpr unsigned kMpuRegions = 8;

// Debug registers (ARMv7-M, "Debug system registers")
inline constexpr Field kDhcsrCDebugEn = flag("C_DEBUGEN", 0), kDhcsrCHalt = flag("C_HALT", 1),
                       kDhcsrCStep = flag("C_STEP", 2), kDhcsrCMaskInts = flag("C_MASKINTS", 3),
                       kDhcsrCSnapStall = flag("C_SNAPSTALL", 5), kDhcsrSRetireSt = flag("S_RETIRE_ST", 24, ReadOnly),
                       kDhcsrSResetSt = flag("S_RESET_ST", 25, ReadOnly),
                       kDhcsrDbgKey = bits("DBGKEY", 31, 16, WriteOnly);
inline constexpr std::uint32_t kDhcsrKey = 0xA05F;
inline constexpr Field kDemcrMonEn = flag("MON_EN", 16), kDemcrMonPend = flag("MON_PEND", 17),
                       kDemcrMonStep = flag("MON_STEP", 18).not_modelled(), kDemcrMonReq = flag("MON_REQ", 19),
                       kDemcrTrcEna = flag("TRCENA", 24);  // the DWT's cycle counter; ITM, ETM, TPIU are not modelled

// STIR: software-triggered interrupt (write-only)
inline constexpr Field kStirIntId = bits("INTID", 8, 0, WriteOnly);

// FPCCR (ARMv7-M, "Floating-point Context Control Register"): lazy state preservation.
inline constexpr Field kFpccrLspact = flag("LSPACT", 0), kFpccrUser = flag("USER", 1), kFpccrThread = flag("THREAD", 3),
                       kFpccrHfRdy = flag("HFRDY", 4), kFpccrMmRdy = flag("MMRDY", 5), kFpccrBfRdy = flag("BFRDY", 6),
                       kFpccrMonRdy = flag("MONRDY", 8), kFpccrLspen = flag("LSPEN", 30),
                       kFpccrAspen = flag("ASPEN", 31).not_modelled();
inline constexpr Field kFpcarAddress = bits("ADDRESS", 31, 3);

// Priority bytes keep their top 4 bits: the low 4 read as 0.
inline constexpr std::uint32_t kPriorityBits = 0xF0;
}  // namespace scs

}  // namespace sim
