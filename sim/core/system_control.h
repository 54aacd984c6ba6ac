// The Cortex-M7's system control space (0xE000E000..0xE000EFFF): the NVIC, the system
// control block (SCB), the SysTick timer, the MPU's registers and the debug registers, with the
// exception model the CPU engine lacks: priorities, grouping, pending/active state and the
// arbitration between them.
//
// The part is the STM32F746's Cortex-M7, revision r0p1: 4 priority bits, 98 device interrupt
// lines, the single-precision FPv5 unit, 4 KB instruction and 4 KB data caches, an 8-region MPU.
// Sources: the ARMv7-M Architecture Reference Manual (B3.2 "System Control Space", B3.3 "The
// system timer, SysTick", B3.4 "Nested Vectored Interrupt Controller", B3.5 "Protected Memory
// System Architecture", the CPUID scheme, the debug registers), the Cortex-M7 Technical
// Reference Manual (its ID values and implementation-defined registers) and the STM32F7
// programming manual PM0253 (what the chip wires: SysTick's reference clock and calibration).
//
// Pure state, no engine: the machine asks it which exception to take and tells it what it
// took and what returned. SysTick counts the core's cycles, which the machine passes in.
//
// Registers are declared field by field with the register framework the peripheral models use
// (core/register_table.h): the plain ones (identification, configuration, fault status, the
// FPU's and the cache maintenance operations) live in a RegisterFile; the ones whose value is
// the exception state itself (NVIC, ICSR, AIRCR, SHPR, SHCSR, SysTick, the MPU's banked region
// registers, DHCSR) are decoded here with the same field constants. Whatever the board does not
// implement is reported once through the machine's report path: a field set away from its reset
// value (CCR.DC, SCR.SLEEPDEEP, ...), a request the model ignores (AIRCR.VECTRESET), the MPU's
// first use, and any access to a register the model does not have.
//
// By block: the registers' offsets and fields in scs_registers.h; SysTick in systick.h/.cpp; the
// NVIC and the exception state in nvic.cpp; the MPU in mpu.cpp; the debug registers in
// debug_registers.cpp; the SCB and the dispatch in system_control.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/peripheral.h"
#include "core/register_table.h"
#include "core/scs_registers.h"
#include "core/systick.h"

namespace sim {

class SystemControl : public Peripheral {
 public:
  // The core's priority masks that the exception state cannot see by itself.
  struct Masks {
    std::uint32_t basepri = 0, faultmask = 0;
  };

  // `cycle` gives the core's cycle count at the current access; `changed` is called when
  // something the run loop depends on changed (pending, enable, priorities, SysTick);
  // `report` takes the notices for the user; `masks` reads BASEPRI and FAULTMASK (for ICSR's
  // VECTPENDING). Without them: no notices, no masks.
  SystemControl(std::function<std::uint64_t()> cycle, std::function<void()> changed,
                std::function<void(const std::string&)> report = {}, std::function<Masks()> masks = {});
  SystemControl(const SystemControl&) = delete;
  SystemControl& operator=(const SystemControl&) = delete;

  // The core's reset (power-on or system reset; the debug registers that only a power-on
  // reset clears keep their values: see the .cpp).
  void reset();
  // The registers whose reset value the architecture leaves UNKNOWN, set after reset() to the
  // values a board gives them: BFAR, MMFAR, SysTick's RVR and CVR.
  struct Unknown {
    std::uint32_t bfar = 0, mmfar = 0, syst_rvr = 0, syst_cvr = 0;
  };
  void set_unknown(const Unknown& values);

  // --- Peripheral: the registers at offsets 0x000..0xFFF of 0xE000E000 ---
  std::string_view name() const override { return "SCS"; }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  bool read_is_stable(std::uint32_t offset) const override;

  // --- the exception model ---
  void set_pending(unsigned n);
  void clear_pending(unsigned n);
  bool pending(unsigned n) const { return pending_[n]; }
  bool active(unsigned n) const { return active_[n]; }
  bool enabled(unsigned n) const;
  void set_irq_level(unsigned irq, bool asserted);
  bool irq_level(unsigned irq) const { return level_[irq]; }

  // Priority of exception n: -3, -2, -1 for Reset, NMI, HardFault; the priority byte otherwise.
  int priority(unsigned n) const;
  // The group (pre-emption) part of a priority under the grouping in force.
  int group_priority(int priority) const;
  unsigned prigroup() const { return prigroup_; }
  // Execution priority: the most urgent group priority of the active exceptions, boosted by
  // the masks (PRIMASK, BASEPRI, FAULTMASK).
  int execution_priority(std::uint32_t primask, std::uint32_t basepri, std::uint32_t faultmask) const;
  int execution_priority_unmasked() const;
  // The pending, enabled exception that arbitration selects (priority, then sub-priority,
  // then exception number), if any.
  std::optional<unsigned> best_pending() const;
  // The exception that pre-empts now, given the masks, if any.
  std::optional<unsigned> preempting(std::uint32_t primask, std::uint32_t basepri, std::uint32_t faultmask) const;
  bool any_pending() const { return pending_count_ != 0; }
  // Where the count of pending exceptions is kept (the core's translated code reads it).
  const unsigned& pending_count() const { return pending_count_; }

  // Entry makes n active and clears its pending state; return deactivates it.
  void activate(unsigned n);
  void deactivate(unsigned n);
  unsigned active_count() const;
  void set_ipsr(unsigned n) { ipsr_ = n; }
  unsigned ipsr() const { return ipsr_; }

  std::uint32_t vtor() const;
  bool sleep_on_exit() const;
  bool sleep_deep() const;  // SCR.SLEEPDEEP
  // The event register (ARMv7-M B1.5.18, "Wait For Event and Send Event"): set by SEV, by an
  // exception becoming pending while SCR.SEVONPEND is set (set_pending), by an exception return
  // and the machine's other events; WFE takes it. A reset clears it.
  void send_event() { event_ = true; }
  bool take_event() { return std::exchange(event_, false); }
  bool event_registered() const { return event_; }
  bool trace_enabled() const;  // DEMCR.TRCENA: the DWT (and trace) enabled
  // Fault status, as the faults set them.
  void record_fault(std::uint32_t cfsr_bits, std::optional<std::uint32_t> bfar, std::optional<std::uint32_t> mmfar);
  void record_hardfault(std::uint32_t hfsr_bits);
  void record_debug_event(std::uint32_t dfsr_bits);
  std::uint32_t cfsr() const;
  // Lazy FP state preservation (FPCCR, FPCAR): the register values, an exception entry that
  // reserved FP space at `fpcar` (LSPACT set, the ready bits as given), and its end.
  std::uint32_t fpccr() const;
  std::uint32_t fpcar() const;
  bool lazy_fp_active() const { return (fpccr() & scs::kFpccrLspact) != 0; }
  void set_lazy_fp(std::uint32_t fpcar, std::uint32_t ready_bits);
  void clear_lspact();
  std::uint32_t hfsr() const;
  bool take_reset_request() { return std::exchange(reset_request_, false); }

  // CPACR: floating-point instructions at `pc` are about to run. The engine's FPU is always on;
  // where CP10/CP11 deny access the chip would take a NOCP UsageFault instead: reported once.
  void floating_point_code(std::uint32_t pc) {
    if ((regs_[scs::kCpacr] & kCpacrFpuFull) != kCpacrFpuFull &&
        (regs_[scs::kCpacr] & kCpacrFpuFull) != kCpacrFpuPrivileged)
      fp_access_denied(pc);
  }

  SysTick& systick() { return systick_; }
  // Processes SysTick up to `cycle` (pends the exception on a wrap with TICKINT).
  void advance(std::uint64_t cycle);

  // For the register file: a field firmware used that the board does not implement, once.
  void report_unmodelled(std::string_view reg, std::uint32_t offset, const regs::Field& field);

 private:
  static constexpr std::size_t kRegisterCount = 58;
  using Table = std::array<regs::Register<SystemControl>, kRegisterCount>;
  static const Table kTable;

  void set_pending_bits(unsigned first, std::uint32_t bits, bool set);
  std::uint32_t icsr() const;
  std::uint32_t shcsr() const;
  void write_icsr(std::uint32_t v);
  void write_aircr(std::uint32_t value, std::uint32_t mask);
  void write_shcsr(std::uint32_t value, std::uint32_t mask);
  std::uint32_t nvic_read(std::uint32_t offset) const;
  void nvic_write(std::uint32_t offset, std::uint32_t v, std::uint32_t mask);
  std::uint32_t mpu_read(std::uint32_t offset) const;
  void mpu_write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask);
  std::uint32_t dhcsr_read();
  void dhcsr_write(std::uint32_t value, std::uint32_t mask);
  void dcrsr_write();
  void mpu_written();  // after a write to an MPU register: its first use is reported
  // notice keys of whole registers and of the MPU, apart from those of fields
  static constexpr std::uint64_t kAbsentKey = std::uint64_t{1} << 40;
  static constexpr std::uint64_t kMpuKey = std::uint64_t{2} << 40;
  // Registers the board does not have: reported once per offset.
  void absent(std::uint32_t offset);
  void notice_once(std::uint64_t key, const std::string& message);
  void fp_access_denied(std::uint32_t pc);
  static constexpr std::uint32_t kCpacrFpuFull = 0x00F00000, kCpacrFpuPrivileged = 0x00500000;
  // write effects of table registers
  void stir_written(std::uint32_t old_value, std::uint32_t value, std::uint32_t mask);
  void demcr_written(std::uint32_t old_value, std::uint32_t value, std::uint32_t mask);

  std::function<std::uint64_t()> cycle_;
  std::function<void()> changed_;
  std::function<void(const std::string&)> report_;
  std::function<Masks()> masks_;
  regs::RegisterFile<SystemControl, kRegisterCount> regs_;
  SysTick systick_;
  std::array<bool, exc::kCount> pending_{}, active_{}, enabled_{};
  std::array<bool, exc::kIrqLines> level_{};
  std::array<std::uint8_t, exc::kCount> priority_{};
  unsigned pending_count_ = 0;
  unsigned active_count_ = 0;  // the true entries of active_, so that the scans stop at the last
  void set_active(unsigned n, bool active);
  unsigned ipsr_ = 0;
  unsigned prigroup_ = 0;
  std::uint32_t shcsr_enables_ = 0;  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA
  bool reset_request_ = false;
  bool event_ = false;
  // MPU: the registers of each region (RBAR's address, RASR), kept, not enforced
  std::array<std::uint32_t, scs::kMpuRegions> mpu_rbar_{}, mpu_rasr_{};
  // DHCSR's sticky status bits: set at reset and when instructions retire, cleared by a read
  bool reset_seen_ = true;
  std::uint64_t retire_mark_ = 0;
  std::vector<std::uint64_t> noticed_;
};

}  // namespace sim
