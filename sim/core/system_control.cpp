// The system control space as one register block: its table of plain registers, the dispatch of
// every access to the part that owns it (nvic.cpp, mpu.cpp, debug_registers.cpp, systick.cpp),
// and the system control block (SCB) itself: identification, configuration, ICSR, AIRCR, the
// system handlers' priorities and state, fault status, CPACR, the FPU's context control and the
// cache maintenance operations.
#include "core/system_control.h"

#include <algorithm>

namespace sim {

using namespace scs;

namespace {

// --- identification: the Cortex-M7 of the STM32F746, r0p1 ---
// CPUID (ARMv7-M, "CPUID Base Register"; Cortex-M7 TRM, its identification values): Arm
// (0x41), variant 0, architecture 0xF (ARMv7-M with the CPUID scheme), part 0xC27 (Cortex-M7),
// revision 1: r0p1, the core of the STM32F74x/75x (the STM32F76x/77x have r1p0, 0x411FC270).
constexpr Field kCpuidRevision = bits("REVISION", 3, 0, ReadOnly), kCpuidPartNo = bits("PARTNO", 15, 4, ReadOnly),
                kCpuidArchitecture = bits("ARCHITECTURE", 19, 16, ReadOnly),
                kCpuidVariant = bits("VARIANT", 23, 20, ReadOnly),
                kCpuidImplementer = bits("IMPLEMENTER", 31, 24, ReadOnly);
constexpr std::array kCpuidFields = {kCpuidRevision, kCpuidPartNo, kCpuidArchitecture, kCpuidVariant,
                                     kCpuidImplementer};
constexpr std::uint32_t kCpuidValue = kCpuidImplementer.put(0x41) | kCpuidVariant.put(0) | kCpuidArchitecture.put(0xF) |
                                      kCpuidPartNo.put(0xC27) | kCpuidRevision.put(1);
static_assert(kCpuidValue == 0x410FC271);

// The CPUID scheme's feature registers, as the Cortex-M7 TRM gives them ("Processor Feature
// Registers", "Instruction Set Attribute Registers", "Memory Model Feature Registers"); the CPU
// engine carries the same values for its own Cortex-M7 (read from its library). Read-only
// constants: no fields, so every bit keeps its reset value. ID_ISAR5 is reserved (RAZ) on ARMv7-M.
constexpr std::uint32_t kIdPfr0Value = 0x00000030;   // Thumb-2 instruction set
constexpr std::uint32_t kIdPfr1Value = 0x00000200;   // M-profile programmers' model
constexpr std::uint32_t kIdDfr0Value = 0x00100000;   // M-profile debug model
constexpr std::uint32_t kIdMmfr0Value = 0x00100030;  // PMSAv7, auxiliary control register
constexpr std::uint32_t kIdMmfr2Value = 0x01000000;  // WFI stalling
constexpr std::uint32_t kIdIsar0Value = 0x01101110, kIdIsar1Value = 0x02112000, kIdIsar2Value = 0x20232231,
                        kIdIsar3Value = 0x01111131, kIdIsar4Value = 0x01310132;
// FPv5, single precision only (Cortex-M7 TRM, "Media and FP Feature Registers"; double precision
// would read 0x10110221 / 0x12000011): 16 double-word registers, single-precision arithmetic,
// divide and square root, FPSCR rounding modes; FZ and DN; half-precision conversion and fused
// multiply-accumulate; VRINT, VSEL, VMAXNM/VMINNM and the directed conversions in MVFR2.
constexpr std::uint32_t kMvfr0Value = 0x10110021, kMvfr1Value = 0x11000011, kMvfr2Value = 0x00000040;

// ICTR: 98 lines, in words of 32: INTLINESNUM = 3 (up to 128 lines)
constexpr Field kIctrIntLinesNum = bits("INTLINESNUM", 3, 0, ReadOnly);
constexpr std::array kIctrFields = {kIctrIntLinesNum};
constexpr std::uint32_t kIctrValue = kIctrIntLinesNum.put((exc::kIrqLines + 31) / 32 - 1);

// SysTick calibration (PM0253, "SysTick calibration value register"): NOREF 0, the reference
// clock (HCLK / 8) exists; SKEW 1 and TENMS 0, no exact 10 ms value is given.
constexpr std::array kCalibFields = {kCalibTenms, kCalibSkew, kCalibNoref};
constexpr std::uint32_t kCalibValue = kCalibSkew;

// Caches (ARMv7-M, "Cache Level ID", "Cache Type", "Cache Size ID" registers; Cortex-M7 TRM):
// separate instruction and data caches at level 1 (CLIDR 0x09000003: LoUU and LoC at level 2);
// CTR: ARMv7 format, 8-word lines for both (DminLine, IminLine 3), CWG 3, PIPT instruction cache.
constexpr std::uint32_t kClidrValue = 0x09000003, kCtrValue = 0x8303C003;
// CCSIDR, the level-1 cache that CSSELR selects (InD, bit 0: 1 = instruction). The STM32F746 has
// 4 KB of each, with 32-byte lines. Fields: WT, WB, RA, WA in bits 31..28, NumSets - 1 in 27..13,
// Associativity - 1 in 12..3, LineSize = log2(words per line) - 2 in 2..0.
constexpr std::uint32_t ccsidr(std::uint32_t sets, std::uint32_t ways, std::uint32_t line_bytes) {
  std::uint32_t line_size = 0;
  while ((4u << (line_size + 2)) < line_bytes) ++line_size;
  return 0xF0000000u | ((sets - 1) << 13) | ((ways - 1) << 3) | line_size;
}
constexpr std::uint32_t kCcsidrDCache = ccsidr(32, 4, 32);  // 32 sets x 4 ways x 32 bytes
constexpr std::uint32_t kCcsidrICache = ccsidr(64, 2, 32);  // 64 sets x 2 ways x 32 bytes
static_assert(kCcsidrDCache == 0xF003E019 && kCcsidrICache == 0xF007E009);
// CSSELR: only level 1 exists; a Level other than 0 selects nothing (CCSIDR is UNKNOWN then:
// the board gives the level-1 cache's, by InD).
constexpr Field kCsselrInD = flag("InD", 0), kCsselrLevel = bits("Level", 3, 1);
constexpr std::array kCsselrFields = {kCsselrInD, kCsselrLevel};

// --- configuration ---
// ACTLR (Cortex-M7 TRM, "Auxiliary Control Register"): every field tunes the pipeline, the
// branch target cache, the AXI interface or the FPU's exception outputs, none of which the board
// has (one instruction per cycle, no bus timing): kept, no effect.
constexpr std::array kActlrFields = {
    flag("DISFOLD", 2).not_modelled(),        flag("FPEXCODIS", 10).not_modelled(),
    flag("DISRAMODE", 11).not_modelled(),     flag("DISITMATBFLUSH", 12).not_modelled(),
    flag("DISBTACREAD", 13).not_modelled(),   flag("DISBTACALLOC", 14).not_modelled(),
    flag("DISCRITAXIRUR", 15).not_modelled(), bits("DISDI", 20, 16).not_modelled(),
    bits("DISISSCH1", 25, 21).not_modelled(), flag("DISDYNADD", 26).not_modelled(),
    flag("DISCRITAXIRUW", 27).not_modelled(), flag("DISFPUISSOPT", 28).not_modelled()};

// VTOR: TBLOFF, bits 31..7. The Cortex-M7 takes its reset value from its INITVTOR inputs
// (Cortex-M7 TRM, "Vector Table Offset Register": the reset value is implementation defined), and
// the STM32F7 drives them with the boot address it boots from (RM0385, "Boot configuration":
// BOOT_ADD0[15:0] give address bits 29:14 with BOOT low). The option bytes leave the factory
// with BOOT_ADD0 = 0x0080, the flash through the ITCM interface: VTOR reads 0x00200000 after
// reset, where the core fetched its initial SP and PC, and exceptions find their vectors there
// (the same bytes as 0x08000000) until the firmware moves VTOR.
constexpr Field kVtorTblOff = bits("TBLOFF", 31, 7);
constexpr std::array kVtorFields = {kVtorTblOff};
constexpr std::uint32_t kVtorReset = 0x00200000;  // BOOT_ADD0 0x0080 << 14

constexpr std::array kScrFields = {kScrSleepOnExit, kScrSleepDeep, kScrSevOnPend};
constexpr std::array kCcrFields = {kCcrNonBaseThrdEna, kCcrUserSetMPend, kCcrUnalignTrp, kCcrDiv0Trp, kCcrBfhfNmIgn,
                                   kCcrStkAlign,       kCcrDc,           kCcrIc,         kCcrBp};
constexpr std::uint32_t kCcrReset = kCcrBp | kCcrStkAlign;  // 0x00040200

// CPACR: CP10 and CP11, the FPU's access (the other coprocessor fields do not exist: RAZ/WI).
// The engine's FPU is always on, whatever they say; the run loop reports floating-point code
// that runs while they deny access (the chip would take a NOCP UsageFault there).
constexpr Field kCpacrCp10 = bits("CP10", 21, 20), kCpacrCp11 = bits("CP11", 23, 22);
constexpr std::array kCpacrFields = {kCpacrCp10, kCpacrCp11};
static_assert(kCpacrCp10.put(3) + kCpacrCp11.put(3) == 0x00F00000 &&
              kCpacrCp10.put(1) + kCpacrCp11.put(1) == 0x00500000);

// --- fault status ---
constexpr std::array kCfsrFields = {kCfsrIaccViol,  kCfsrDaccViol, kCfsrMUnstkErr,  kCfsrMStkErr,      kCfsrMLspErr,
                                    kCfsrMmarValid, kCfsrIbusErr,  kCfsrPreciseErr, kCfsrImpreciseErr, kCfsrUnstkErr,
                                    kCfsrStkErr,    kCfsrLspErr,   kCfsrBfarValid,  kCfsrUndefInstr,   kCfsrInvState,
                                    kCfsrInvPc,     kCfsrNoCp,     kCfsrUnaligned,  kCfsrDivByZero};
constexpr std::array kHfsrFields = {kHfsrVectTbl, kHfsrForced, kHfsrDebugEvt};
constexpr std::array kDfsrFields = {kDfsrHalted, kDfsrBkpt, kDfsrDwtTrap, kDfsrVCatch, kDfsrExternal};
// MMFAR, BFAR: read-write; the fault that sets the VALID bit writes them.
constexpr std::array kAddressFields = {bits("ADDRESS", 31, 0)};
// AFSR: implementation defined; the Cortex-M7 sets nothing there (its bus fault details are in
// ABFSR): it reads 0.

// --- MPU: TYPE reads what the part has, so that firmware probing it sees 8 regions ---
constexpr std::array kMpuCtrlFields = {kMpuCtrlEnable, kMpuCtrlHfNmiEna, kMpuCtrlPrivDefEna};
constexpr std::array kMpuRnrFields = {kMpuRnrRegion};
constexpr std::uint32_t kMpuTypeValue = kMpuTypeDRegion.put(kMpuRegions);

// --- debug ---
// DEMCR: vector catch halts the core for a debugger (halting debug is not modelled); TRCENA
// powers DWT and ITM, which are not modelled; MON_EN enables the DebugMonitor exception and
// MON_PEND is its pending state; MON_REQ is a semaphore with no effect of its own.
constexpr std::array kDemcrFields = {flag("VC_CORERESET", 0).not_modelled(),
                                     flag("VC_MMERR", 4).not_modelled(),
                                     flag("VC_NOCPERR", 5).not_modelled(),
                                     flag("VC_CHKERR", 6).not_modelled(),
                                     flag("VC_STATERR", 7).not_modelled(),
                                     flag("VC_BUSERR", 8).not_modelled(),
                                     flag("VC_INTERR", 9).not_modelled(),
                                     flag("VC_HARDERR", 10).not_modelled(),
                                     kDemcrMonEn,
                                     kDemcrMonPend,
                                     kDemcrMonStep,
                                     kDemcrMonReq,
                                     kDemcrTrcEna};
// DCRDR: the debugger's data register, which software may use as a mailbox: kept.
constexpr std::array kDcrdrFields = {bits("DBGTMP", 31, 0)};

// --- STIR: software-triggered interrupt (write-only) ---
constexpr std::array kStirFields = {kStirIntId};

// --- FPU context control (ARMv7-M, "Floating-point Context Control Register") ---
// ASPEN: the engine sets CONTROL.FPCA on every floating-point instruction, as with ASPEN 1 (0 is
// kept and reported: the chip would then leave FPCA to software).
// LSPEN 1 (the reset value): lazy state preservation. An exception taken with FPCA set reserves
// the extended frame but leaves its FP words unwritten: FPCAR takes the address of their space,
// LSPACT is set and the ready bits record the state at entry (exceptions.cpp); the first
// floating-point instruction after that (in the handler, or any code before the return) writes
// S0-S15 and FPSCR there and clears LSPACT, and a return while LSPACT is still set leaves the FP
// registers as they are. LSPEN 0: the FP words are written at entry.
constexpr std::array kFpccrFields = {kFpccrLspact, kFpccrUser,   kFpccrThread, kFpccrHfRdy, kFpccrMmRdy,
                                     kFpccrBfRdy,  kFpccrMonRdy, kFpccrLspen,  kFpccrAspen};
constexpr std::uint32_t kFpccrReset = 0xC0000000;  // ASPEN, LSPEN
constexpr std::array kFpcarFields = {kFpcarAddress};
// FPDSCR: the defaults a new FP context takes. The engine gives a new context the reset
// defaults (round to nearest, no flush to zero, no default NaN, IEEE half precision) and cannot
// be given others: a value other than 0 is reported.
constexpr std::array kFpdscrFields = {bits("RMode", 23, 22).not_modelled(), flag("FZ", 24).not_modelled(),
                                      flag("DN", 25).not_modelled(), flag("AHP", 26).not_modelled()};

// --- cache maintenance (ARMv7-M, "Cache and branch predictor maintenance operations") ---
// Write-only operations. The caches are not modelled, so memory is always what the core last
// wrote and there is nothing to invalidate or clean: each is accepted and does nothing, which
// is exactly what it leaves on the board. Reads give 0.
constexpr std::array kIgnoredFields = {bits("IGNORED", 31, 0, WriteOnly)};
constexpr std::array kMvaFields = {bits("MVA", 31, 0, WriteOnly)};
constexpr std::array kSetWayFields = {bits("SETWAY", 31, 0, WriteOnly)};

// --- the Cortex-M7's memory-system control (its TRM, "Cortex-M7 implementation defined
// registers") ---
// ITCMCR, DTCMCR: SZ gives this part's TCMs, 16 KB of ITCM RAM (0b0101) and 64 KB of DTCM
// (0b0111); EN resets to the core's INITTCMEN inputs, which the STM32F7 ties high: both TCMs
// are on from reset (RM0385, "Memory map": the ITCM RAM at 0x00000000, the DTCM at 0x20000000,
// usable without set-up). The board's TCMs are always there: a TCM turned off (EN 0, which
// sends its addresses to the AXI master instead) is kept and reported. RMW (read-modify-write
// for ECC) and RETEN (retry after an ECC error) concern the TCMs' ECC, which this part lacks.
constexpr Field kTcmcrEn = flag("EN", 0).not_modelled(), kTcmcrRmw = flag("RMW", 1).not_modelled(),
                kTcmcrReten = flag("RETEN", 2).not_modelled(), kTcmcrSz = bits("SZ", 6, 3, ReadOnly);
constexpr std::array kTcmcrFields = {kTcmcrEn, kTcmcrRmw, kTcmcrReten, kTcmcrSz};
constexpr std::uint32_t kItcmcrReset = kTcmcrSz.put(0b0101) | kTcmcrEn;  // 16 KB, on: 0x29
constexpr std::uint32_t kDtcmcrReset = kTcmcrSz.put(0b0111) | kTcmcrEn;  // 64 KB, on: 0x39
static_assert(kItcmcrReset == 0x29 && kDtcmcrReset == 0x39);
// AHBPCR: the peripheral port (AHBP) over 0x40000000..0x5FFFFFFF, 512 MB (SZ 0b100), on from
// reset (INITAHBPEN high on the STM32F7); turning it off would send those addresses to the AXI
// master: kept and reported.
constexpr Field kAhbpcrEn = flag("EN", 0).not_modelled(), kAhbpcrSz = bits("SZ", 3, 1, ReadOnly);
constexpr std::array kAhbpcrFields = {kAhbpcrEn, kAhbpcrSz};
constexpr std::uint32_t kAhbpcrReset = kAhbpcrSz.put(0b100) | kAhbpcrEn;  // 0x09
// CACR: the caches' write policy (SIWT: shared memory write-through; FORCEWT: every cacheable
// store write-through) and their ECC (this part's caches have none). The caches are not
// modelled, memory is always what the core last wrote, so the policy changes nothing the board
// shows: kept, reported when set.
constexpr std::array kCacrFields = {flag("SIWT", 0).not_modelled(), flag("ECCEN", 1).not_modelled(),
                                    flag("FORCEWT", 2).not_modelled()};
// AHBSCR: the AHB slave port's arbitration between the core and DMA into the TCMs; the board's
// bus masters never contend (a DMA transfer and the core's accesses are not interleaved in
// bus cycles): kept, reported when set.
constexpr std::array kAhbscrFields = {bits("CTL", 1, 0).not_modelled(), bits("TPRI", 10, 2).not_modelled(),
                                      bits("INITCOUNT", 15, 11).not_modelled()};

// Registers of this core that the board does not have: any access is reported once. The
// auxiliary bus fault status (which interface an asynchronous bus fault came from) and the
// SCS's CoreSight identification.
struct Named {
  std::uint32_t offset;
  std::string_view name;
};
constexpr Named kAbsent[] = {{0xFA8, "ABFSR"}, {0xFD0, "PID4"}, {0xFD4, "PID5"}, {0xFD8, "PID6"}, {0xFDC, "PID7"},
                             {0xFE0, "PID0"},  {0xFE4, "PID1"}, {0xFE8, "PID2"}, {0xFEC, "PID3"}, {0xFF0, "CID0"},
                             {0xFF4, "CID1"},  {0xFF8, "CID2"}, {0xFFC, "CID3"}};

// SHCSR bits for the active and pended state of the system handlers
struct ShcsrBit {
  unsigned exception;
  Field bit;
};
constexpr ShcsrBit kShcsrActive[] = {{exc::kMemManage, kShcsrMemFaultAct},   {exc::kBusFault, kShcsrBusFaultAct},
                                     {exc::kUsageFault, kShcsrUsgFaultAct},  {exc::kSvCall, kShcsrSvCallAct},
                                     {exc::kDebugMonitor, kShcsrMonitorAct}, {exc::kPendSv, kShcsrPendSvAct},
                                     {exc::kSysTick, kShcsrSysTickAct}};
constexpr ShcsrBit kShcsrPended[] = {{exc::kUsageFault, kShcsrUsgFaultPended},
                                     {exc::kMemManage, kShcsrMemFaultPended},
                                     {exc::kBusFault, kShcsrBusFaultPended},
                                     {exc::kSvCall, kShcsrSvCallPended}};
constexpr std::uint32_t kShcsrEnables = kShcsrMemFaultEna | kShcsrBusFaultEna | kShcsrUsgFaultEna;

constexpr bool has_priority_byte(unsigned n) {
  return (n >= exc::kMemManage && n <= exc::kUsageFault) || n == exc::kSvCall || n == exc::kDebugMonitor ||
         n >= exc::kPendSv;
}

}  // namespace

using Reg = regs::Register<SystemControl>;
const SystemControl::Table SystemControl::kTable = {{
    {kIctr, "ICTR", kIctrValue, kIctrFields},
    {kActlr, "ACTLR", 0, kActlrFields},
    {kSystCalib, "SYST_CALIB", kCalibValue, kCalibFields},
    {kCpuid, "CPUID", kCpuidValue, kCpuidFields},
    {kVtor, "VTOR", kVtorReset, kVtorFields},
    {kScr, "SCR", 0, kScrFields},
    {kCcr, "CCR", kCcrReset, kCcrFields},
    {kCfsr, "CFSR", 0, kCfsrFields},
    {kHfsr, "HFSR", 0, kHfsrFields},
    {kDfsr, "DFSR", 0, kDfsrFields},
    {kMmfar, "MMFAR", 0, kAddressFields},
    {kBfar, "BFAR", 0, kAddressFields},
    {kAfsr, "AFSR", 0, {}},
    {kIdPfr0, "ID_PFR0", kIdPfr0Value, {}},
    {kIdPfr1, "ID_PFR1", kIdPfr1Value, {}},
    {kIdDfr0, "ID_DFR0", kIdDfr0Value, {}},
    {kIdAfr0, "ID_AFR0", 0, {}},
    {kIdMmfr0, "ID_MMFR0", kIdMmfr0Value, {}},
    {kIdMmfr1, "ID_MMFR1", 0, {}},
    {kIdMmfr2, "ID_MMFR2", kIdMmfr2Value, {}},
    {kIdMmfr3, "ID_MMFR3", 0, {}},
    {kIdIsar0, "ID_ISAR0", kIdIsar0Value, {}},
    {kIdIsar1, "ID_ISAR1", kIdIsar1Value, {}},
    {kIdIsar2, "ID_ISAR2", kIdIsar2Value, {}},
    {kIdIsar3, "ID_ISAR3", kIdIsar3Value, {}},
    {kIdIsar4, "ID_ISAR4", kIdIsar4Value, {}},
    {kIdIsar5, "ID_ISAR5", 0, {}},
    {kClidr, "CLIDR", kClidrValue, {}},
    {kCtr, "CTR", kCtrValue, {}},
    {kCsselr, "CSSELR", 0, kCsselrFields},
    {kCpacr, "CPACR", 0, kCpacrFields},
    {kMpuType, "MPU_TYPE", kMpuTypeValue, {}},
    {kMpuCtrl, "MPU_CTRL", 0, kMpuCtrlFields},
    {kMpuRnr, "MPU_RNR", 0, kMpuRnrFields},
    {kDcrdr, "DCRDR", 0, kDcrdrFields},
    {kDemcr, "DEMCR", 0, kDemcrFields, &SystemControl::demcr_written},
    {kStir, "STIR", 0, kStirFields, &SystemControl::stir_written},
    {kFpccr, "FPCCR", kFpccrReset, kFpccrFields},
    {kFpcar, "FPCAR", 0, kFpcarFields},
    {kFpdscr, "FPDSCR", 0, kFpdscrFields},
    {kMvfr0, "MVFR0", kMvfr0Value, {}},
    {kMvfr1, "MVFR1", kMvfr1Value, {}},
    {kMvfr2, "MVFR2", kMvfr2Value, {}},
    {kIciallu, "ICIALLU", 0, kIgnoredFields},
    {kIcimvau, "ICIMVAU", 0, kMvaFields},
    {kDcimvac, "DCIMVAC", 0, kMvaFields},
    {kDcisw, "DCISW", 0, kSetWayFields},
    {kDccmvau, "DCCMVAU", 0, kMvaFields},
    {kDccmvac, "DCCMVAC", 0, kMvaFields},
    {kDccsw, "DCCSW", 0, kSetWayFields},
    {kDccimvac, "DCCIMVAC", 0, kMvaFields},
    {kDccisw, "DCCISW", 0, kSetWayFields},
    {kBpiall, "BPIALL", 0, kIgnoredFields},
    {kItcmcr, "ITCMCR", kItcmcrReset, kTcmcrFields},
    {kDtcmcr, "DTCMCR", kDtcmcrReset, kTcmcrFields},
    {kAhbpcr, "AHBPCR", kAhbpcrReset, kAhbpcrFields},
    {kCacr, "CACR", 0, kCacrFields},
    {kAhbscr, "AHBSCR", 0, kAhbscrFields},
}};

SystemControl::SystemControl(std::function<std::uint64_t()> cycle, std::function<void()> changed,
                             std::function<void(const std::string&)> report, std::function<Masks()> masks)
    : cycle_(std::move(cycle)),
      changed_(std::move(changed)),
      report_(std::move(report)),
      masks_(std::move(masks)),
      regs_(kTable, 0x1000) {
  reset();
}

void SystemControl::reset() {
  systick_.reset();
  pending_ = {};
  active_ = {};
  enabled_ = {};
  priority_ = {};
  pending_count_ = 0;
  active_count_ = 0;
  ipsr_ = 0;
  prigroup_ = 0;
  shcsr_enables_ = 0;
  reset_request_ = false;
  event_ = false;
  // The debug registers are reset by a power-on reset only (ARMv7-M, "Debug system
  // registers"): vector catch and TRCENA must outlive the reset a debugger asks for, and the
  // mailbox DCRDR keeps its word. MON_EN, MON_PEND, MON_STEP and MON_REQ belong to the
  // DebugMonitor exception and are cleared with the rest of the exception state (the board's
  // choice; a system reset resets the core). The board's power-on is the model's construction.
  const std::uint32_t demcr = regs_[kDemcr] & ~(kDemcrMonEn | kDemcrMonPend | kDemcrMonStep | kDemcrMonReq);
  const std::uint32_t dcrdr = regs_[kDcrdr];
  regs_.reset();
  regs_[kDemcr] = demcr;
  regs_[kDcrdr] = dcrdr;
  mpu_rbar_ = {};
  mpu_rasr_ = {};
  reset_seen_ = true;
  retire_mark_ = 0;
  // the interrupt inputs keep their levels: they belong to the peripherals
  for (unsigned i = 0; i < exc::kIrqLines; ++i)
    if (level_[i]) set_pending(exc::kFirstIrq + i);
}

void SystemControl::set_unknown(const Unknown& values) {
  regs_[kBfar] = values.bfar;
  regs_[kMmfar] = values.mmfar;
  systick_.reset(values.syst_rvr, values.syst_cvr);
}

std::uint32_t SystemControl::vtor() const { return regs_[kVtor]; }
bool SystemControl::trace_enabled() const { return (regs_[kDemcr] & kDemcrTrcEna) != 0; }

bool SystemControl::sleep_on_exit() const { return regs_[kScr] & kScrSleepOnExit; }
bool SystemControl::sleep_deep() const { return regs_[kScr] & kScrSleepDeep; }
std::uint32_t SystemControl::cfsr() const { return regs_[kCfsr]; }
std::uint32_t SystemControl::fpccr() const { return regs_[kFpccr]; }
std::uint32_t SystemControl::fpcar() const { return regs_[kFpcar]; }
void SystemControl::set_lazy_fp(std::uint32_t fpcar, std::uint32_t ready_bits) {
  regs_[kFpcar] = fpcar & kFpcarAddress;
  const std::uint32_t ready = kFpccrUser | kFpccrThread | kFpccrHfRdy | kFpccrMmRdy | kFpccrBfRdy | kFpccrMonRdy;
  regs_[kFpccr] = (regs_[kFpccr] & ~ready) | (ready_bits & ready) | kFpccrLspact;
}
void SystemControl::clear_lspact() { regs_[kFpccr] &= ~kFpccrLspact.mask(); }
std::uint32_t SystemControl::hfsr() const { return regs_[kHfsr]; }

void SystemControl::record_fault(std::uint32_t cfsr_bits, std::optional<std::uint32_t> bfar,
                                 std::optional<std::uint32_t> mmfar) {
  std::uint32_t& cfsr = regs_[kCfsr];
  cfsr |= cfsr_bits & regs::mask_of(kCfsrFields, ClearOnOne);
  if (bfar) {
    regs_[kBfar] = *bfar;
    cfsr |= kCfsrBfarValid;
  }
  if (mmfar) {
    regs_[kMmfar] = *mmfar;
    cfsr |= kCfsrMmarValid;
  }
}

void SystemControl::record_hardfault(std::uint32_t hfsr_bits) {
  regs_[kHfsr] |= hfsr_bits & regs::mask_of(kHfsrFields, ClearOnOne);
}
void SystemControl::record_debug_event(std::uint32_t dfsr_bits) {
  regs_[kDfsr] |= dfsr_bits & regs::mask_of(kDfsrFields, ClearOnOne);
}

void SystemControl::advance(std::uint64_t cycle) {
  if (systick_.advance(cycle)) set_pending(exc::kSysTick);
}

// ICSR (ARMv7-M, "Interrupt Control and State Register").
std::uint32_t SystemControl::icsr() const {
  std::uint32_t v = kIcsrVectActive.put(ipsr_);
  // RETTOBASE: in Handler mode, no active exception other than the one IPSR names (UNKNOWN in
  // Thread mode: the board gives 0)
  if (ipsr_ != 0 && active_count() == 1) v |= kIcsrRetToBase;
  // VECTPENDING: the highest-priority pending enabled exception "including the effect of the
  // BASEPRI and FAULTMASK registers, but not any effect of the PRIMASK register": one those
  // masks hold back is not shown. The priority of the active exceptions does not enter.
  if (const auto p = best_pending()) {
    bool masked = false;
    if (masks_) {
      const Masks m = masks_();
      const int exception = group_priority(priority(*p));
      if ((m.basepri & kPriorityBits) && exception >= group_priority(static_cast<int>(m.basepri & kPriorityBits)))
        masked = true;
      if ((m.faultmask & 1) && exception >= -1) masked = true;
    }
    if (!masked) v |= kIcsrVectPending.put(*p);
  }
  // ISRPENDING: a device interrupt is pending (enabled or not); ISRPREEMPT is for a debugger
  // stepping the core: 0
  for (unsigned n = exc::kFirstIrq; n < exc::kCount; ++n)
    if (pending_[n]) {
      v |= kIcsrIsrPending;
      break;
    }
  if (pending_[exc::kSysTick]) v |= kIcsrPendStSet;
  if (pending_[exc::kPendSv]) v |= kIcsrPendSvSet;
  if (pending_[exc::kNmi]) v |= kIcsrNmiPendSet;
  return v;
}

void SystemControl::write_icsr(std::uint32_t v) {
  // Writing 1 to both the set and the clear bit of one exception is UNPREDICTABLE (ARMv7-M): the
  // board lets the set win. NMIPENDSET 0 changes nothing; entry clears it.
  if (v & kIcsrPendStSet)
    set_pending(exc::kSysTick);
  else if (v & kIcsrPendStClr)
    clear_pending(exc::kSysTick);
  if (v & kIcsrPendSvSet)
    set_pending(exc::kPendSv);
  else if (v & kIcsrPendSvClr)
    clear_pending(exc::kPendSv);
  if (v & kIcsrNmiPendSet) set_pending(exc::kNmi);
}

// AIRCR (ARMv7-M, "Application Interrupt and Reset Control Register"): a write without VECTKEY
// in its upper half-word is ignored whole, so byte and half-word writes to the lower half never
// act.
void SystemControl::write_aircr(std::uint32_t value, std::uint32_t mask) {
  if ((mask & kAircrVectKey) != kAircrVectKey || kAircrVectKey.get(value) != kAircrWriteKey) return;
  if (mask & kAircrPriGroup) prigroup_ = kAircrPriGroup.get(value);
  // SYSRESETREQ resets the whole chip (RM0385, "System reset": the software reset); the run loop
  // takes it after the instruction that asked
  if (value & kAircrSysResetReq) reset_request_ = true;
  if (value & kAircrVectReset) report_unmodelled("AIRCR", kAircr, kAircrVectReset);
  if (value & kAircrVectClrActive) report_unmodelled("AIRCR", kAircr, kAircrVectClrActive);
}

// SHCSR (ARMv7-M, "System Handler Control and State Register"): the active and pended bits are
// the exceptions' state itself; writing them changes it (software that does so without
// adjusting the stacked frames gets what the chip would give it).
std::uint32_t SystemControl::shcsr() const {
  std::uint32_t v = shcsr_enables_;
  for (const auto& b : kShcsrActive)
    if (active_[b.exception]) v |= b.bit;
  for (const auto& b : kShcsrPended)
    if (pending_[b.exception]) v |= b.bit;
  return v;
}

void SystemControl::write_shcsr(std::uint32_t value, std::uint32_t mask) {
  const std::uint32_t n = merge(shcsr(), value, mask);
  shcsr_enables_ = n & kShcsrEnables;
  for (const auto& b : kShcsrActive)
    if (mask & b.bit) set_active(b.exception, n & b.bit);
  for (const auto& b : kShcsrPended) {
    if (!(mask & b.bit)) continue;
    if (n & b.bit)
      set_pending(b.exception);
    else
      clear_pending(b.exception);
  }
}

namespace {
// ISER, ICER, ISPR, ICPR, IABR: 0x40 bytes each, 0x80 apart; then IPR
constexpr bool in_nvic(std::uint32_t offset) {
  return (offset >= kIser && offset < kIabr + kNvicArrayBytes && (offset & 0x7F) < kNvicArrayBytes) ||
         offset - kIpr < kIprBytes;
}
}  // namespace

std::uint32_t SystemControl::read(std::uint32_t offset) {
  if (in_nvic(offset)) return nvic_read(offset);
  if (offset - kMpuRbar < kMpuEnd - kMpuRbar) return mpu_read(offset);
  switch (offset) {
    case kSystCsr: return systick_.ctrl(cycle_());
    case kSystRvr: return systick_.load();
    case kSystCvr: return systick_.value(cycle_());
    case kIcsr: return icsr();
    case kAircr: return kAircrVectKey.put(kAircrReadKey) | kAircrPriGroup.put(prigroup_);
    case kShpr1:
    case kShpr2:
    case kShpr3: {
      std::uint32_t v = 0;
      for (unsigned i = 0; i < 4; ++i) {
        const unsigned n = exc::kMemManage + (offset - kShpr1) + i;
        if (has_priority_byte(n)) v |= std::uint32_t{priority_[n]} << (8 * i);
      }
      return v;
    }
    case kShcsr: return shcsr();
    case kCcsidr: return (regs_[kCsselr] & kCsselrInD) ? kCcsidrICache : kCcsidrDCache;
    case kDhcsr: return dhcsr_read();
    case kDcrsr: return 0;  // write-only
    case kDemcr:            // MON_PEND is the DebugMonitor's pending state
      regs_[kDemcr] = (regs_[kDemcr] & ~kDemcrMonPend) | (pending_[exc::kDebugMonitor] ? kDemcrMonPend.mask() : 0);
      return regs_[kDemcr];
    default:
      if (regs_.find(offset) != nullptr) return regs_.read(*this, offset);
      absent(offset);
      return 0;
  }
}

void SystemControl::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  const std::uint32_t v = value & mask;
  if (in_nvic(offset)) {
    nvic_write(offset, v, mask);
  } else if (offset - kMpuRbar < kMpuEnd - kMpuRbar) {
    mpu_write(offset, v, mask);
  } else {
    const std::uint64_t cycle = cycle_();
    switch (offset) {
      case kSystCsr: systick_.write_ctrl(cycle, merge(systick_.peek_ctrl(), v, mask)); break;
      case kSystRvr: systick_.write_load(cycle, merge(systick_.load(), v, mask)); break;
      case kSystCvr: systick_.write_value(cycle); break;
      case kIcsr: write_icsr(v); break;
      case kAircr: write_aircr(v, mask); break;
      case kShpr1:
      case kShpr2:
      case kShpr3:
        for (unsigned i = 0; i < 4; ++i) {
          const unsigned n = exc::kMemManage + (offset - kShpr1) + i;
          if (((mask >> (8 * i)) & 0xFF) && has_priority_byte(n)) priority_[n] = (v >> (8 * i)) & kPriorityBits;
        }
        break;
      case kShcsr: write_shcsr(v, mask); break;
      case kCcsidr: break;  // read-only
      case kDhcsr: dhcsr_write(v, mask); break;
      case kDcrsr: dcrsr_write(); break;
      default:
        if (regs_.find(offset) != nullptr)
          regs_.write(*this, offset, value, mask);
        else
          absent(offset);
        break;
    }
  }
  if (offset - kMpuCtrl < kMpuEnd - kMpuCtrl) mpu_written();
  if (changed_) changed_();
}

bool SystemControl::read_is_stable(std::uint32_t offset) const {
  // SysTick's counter moves every cycle and reading CTRL clears COUNTFLAG; reading DHCSR clears
  // its sticky bits
  return offset != kSystCsr && offset != kSystCvr && offset != kDhcsr;
}

void SystemControl::report_unmodelled(std::string_view reg, std::uint32_t offset, const regs::Field& field) {
  notice_once((std::uint64_t{offset} << 8) | field.lsb, regs::unmodelled_notice(name(), reg, kBase + offset, field));
}

void SystemControl::absent(std::uint32_t offset) {
  std::string_view reg;
  for (const Named& r : kAbsent)
    if (r.offset == offset) reg = r.name;
  const std::string where = regs::address_text(kBase + offset);
  notice_once(kAbsentKey | offset, reg.empty() ? std::string(name()) + " has no register at " + where +
                                                     " that the board models: reads 0, writes ignored"
                                               : std::string(name()) + " " + std::string(reg) + " (" + where +
                                                     ") is not modelled: reads 0, writes ignored");
}

void SystemControl::fp_access_denied(std::uint32_t pc) {
  // privileged access (CP10 = CP11 = 01) counts as granted: the board does not track privilege
  notice_once(kAbsentKey | kCpacr, "SCS CPACR (0xE000ED88) denies the FPU (CP10, CP11) but floating-point code runs "
                                   "at " +
                                       regs::address_text(pc) +
                                       ": the chip takes a NOCP UsageFault there, the "
                                       "board's FPU is always on");
}

void SystemControl::notice_once(std::uint64_t key, const std::string& message) {
  if (std::find(noticed_.begin(), noticed_.end(), key) != noticed_.end()) return;
  if (DebuggerRead::holds_notice()) return;
  noticed_.push_back(key);
  if (report_) report_(message);
}

}  // namespace sim
