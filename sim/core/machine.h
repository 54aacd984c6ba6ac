// The emulated Cortex-M7 of the STM32F746: the CPU engine, the memory map, the exception
// model (NVIC, SCB, SysTick) and the run loop that ties the core to the board's clock.
//
// Data flows one way: the core's loads and stores reach the bus, the bus hands them to the
// peripheral model that owns the address; models talk back only through the scheduler (time,
// events) and the ports the chip connects to the core: its clock and its interrupt inputs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/elf.h"
#include "core/peripheral.h"
#include "core/ports.h"
#include "core/scheduler.h"

namespace sim {

class Coverage;

// One register access seen on the bus (peripheral region 0x40000000.. and the core's
// private peripheral bus 0xE0000000..), as the trace writes it.
struct BusAccess {
  Time time = 0;
  bool write = false;
  std::uint32_t address = 0;
  std::uint32_t value = 0;
  unsigned width = 4;    // bytes: 1, 2 or 4
  std::uint32_t pc = 0;  // the instruction that made it, while Machine::access_pc is on (else 0)
};

enum class Reg {
  R0,
  R1,
  R2,
  R3,
  R4,
  R5,
  R6,
  R7,
  R8,
  R9,
  R10,
  R11,
  R12,
  SP,
  LR,
  PC,
  XPSR,
  MSP,
  PSP,
  PRIMASK,
  BASEPRI,
  FAULTMASK,
  CONTROL
};

// Why a run ended.
enum class StopReason {
  TimeReached,  // the virtual time limit of the run
  Breakpoint,   // the core reached a breakpoint or the stop address of a run or call
  Halted,       // halt() was called (a debugger's interrupt, the user quitting)
  Lockup,       // a fault the core cannot take (a fault inside HardFault): the core is stuck
  Watchpoint,   // an instruction accessed a watched RAM range: the core stopped right after it
};

// What a watchpoint watches for.
enum class WatchKind { Write, Read, Access };

// The access that stopped a run at a watchpoint.
struct WatchHit {
  std::uint32_t address = 0;        // first byte accessed, within the watched range
  bool write = false;               // the access was a store
  std::uint32_t size = 0;           // bytes accessed
  std::uint32_t pc = 0;             // the instruction that made it
  std::uint32_t watch_address = 0;  // the watchpoint it hit
  std::uint32_t watch_length = 0;
  WatchKind watch_kind = WatchKind::Write;
};

class Machine {
 public:
  explicit Machine(Scheduler& scheduler);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // --- wiring, done by the chip before load() ---
  // A register block of the chip at [base, base + size) (1 KB pages, on the peripheral buses, the
  // private peripheral bus or in the system memory): its pages reach the models mapped on them;
  // a page without a model reads 0, ignores writes and is reported once, with `name`. An access
  // where no block, model or memory lies raises a bus fault. Throws std::invalid_argument for a
  // range that cannot hold a block or overlaps one.
  void declare_block(std::string name, std::uint32_t base, std::uint32_t size);
  // Maps a peripheral model on [base, base + size). `clock_gate`, when given, gates the block
  // (its RCC enable bit): while the line is low, writes are lost and reads return 0, as on the
  // chip. The line must outlive the mapping.
  void map(std::uint32_t base, std::uint32_t size, Peripheral& model, const Line* clock_gate = nullptr);
  // The core's clock input (HCLK); 16 MHz until something connects it. A change takes effect
  // from the instruction after the access that made it (the core asks the scheduler for
  // attention and takes the new rate when the engine stops).
  Clock& core_clock();
  // The NVIC's input of device interrupt line `irq` (0..97; std::out_of_range for another): the
  // OR of the requests connected to it. The NVIC makes the line pending when it rises, and again
  // at exception return while it is still high.
  AnyOf& interrupt_input(unsigned irq);
  // The buses as the chip's other bus masters (the DMA controllers) reach them.
  SystemBus& system_bus();
  // The Cortex-M7's power-management signals. Outputs: SLEEPING, high while the core sleeps
  // (WFI, WFE, sleep-on-exit), and SLEEPDEEP, high while it sleeps with SCR.SLEEPDEEP set (the
  // chip's power controller makes that Stop or Standby); SLEEPDEEP rises before SLEEPING and
  // falls after it. Input: RXEV, whose rising edge is a WFE wake-up event (sets the event
  // register): the EXTI's event lines. While the core clock (core_clock) is 0 nothing
  // executes, the cycle count stands still and the run goes on in time from event to event.
  Line& sleeping();
  Line& sleep_deep();
  Line& event_input();
  // The RAM (DTCM, SRAM1, SRAM2) and the ITCM RAM lose their contents, as when the 1.2 V
  // domain is switched off (Standby): they take what a power-on gives them (randomize_unknown).
  void lose_ram();

  // The flash memory's cells, for the chip's flash interface: what it programs or erases there
  // the core reads and fetches from its next instruction on (through both of the flash's
  // interfaces, 0x08000000 and the ITCM's 0x00200000).
  FlashArray& flash_array();
  // The core's stores to the flash through its AXIM interface (0x08000000..) go to `stores`
  // (none: a bus fault, as where nothing takes a store). Through the ITCM interface
  // (0x00200000..), which reads only, a store stays a bus fault.
  void route_flash_stores(FlashStores* stores);

  // --- loading ---
  // Copies every loadable segment to its load address. Throws ElfError (and leaves the
  // machine unchanged) for a segment outside the chip's memory or an image without a vector
  // table at 0x08000000.
  void load(const ElfImage& image);
  // Reset: core registers, NVIC, SCB and SysTick to their reset state; SP and PC from the
  // vector table. Memory contents stay.
  void reset();
  // The chip's system reset, the one AIRCR.SYSRESETREQ makes: the board resets its models
  // (on_system_reset), then the core resets as reset() does. For a debugger's reset command.
  void system_reset();
  // A system reset a model asks for (a watchdog that runs out): taken as SYSRESETREQ's is,
  // between two instructions (at the end of the running block when asked during an access),
  // through on_system_reset and then the core's reset.
  void request_system_reset();

  // What the chip leaves UNKNOWN after a reset: the RAM's contents at power-on, r0-r12, PSP,
  // the FP registers, SysTick's RVR and CVR, BFAR and MMFAR (ARMv7-M, TakeReset() and the
  // registers' descriptions). By default the board gives them 0, always the same; with a seed
  // they take pseudo-random values from it instead (the same seed, the same values), so that
  // firmware relying on them shows. The RAM takes its values at the next load(), the registers at
  // every reset from then on; a system reset keeps the RAM as it is, as on the chip.
  void randomize_unknown(std::optional<std::uint64_t> seed);

  // --- running ---
  StopReason run_until(Time limit);
  // Runs until the core is about to execute `address` (Thumb bit ignored) or `limit` passes.
  StopReason run_to(std::uint32_t address, Time limit);
  // Calls a firmware function with up to four arguments, as thread code would (AAPCS), and
  // runs until it returns; the result is r0. Registers other than r0 are restored afterwards.
  // It returns to a breakpoint at the end of the flash (0x080ffff0), which the image must leave
  // erased. Nothing when `limit` passes first or the core stops otherwise (the state is then
  // left as it stopped); more than four arguments throw std::invalid_argument.
  std::optional<std::uint32_t> call(std::uint32_t function, std::span<const std::uint32_t> args, Time limit);
  // One instruction (an exception entry counts as one step; an IT instruction and each
  // instruction of its block are a step each, whether their condition passes or not).
  // Returns Breakpoint when it stopped normally, Watchpoint when the instruction hit one,
  // Lockup if the core locked up.
  StopReason step();
  // From a callback, another thread or a signal handler (it stores one lock-free atomic flag):
  // the current run stops before its next block of instructions, or the next run at once.
  void halt();

  void add_breakpoint(std::uint32_t address);
  void remove_breakpoint(std::uint32_t address);

  // Data watchpoints on the RAM (0x20000000-0x2004ffff, DTCM and SRAM); false for any other
  // range, for a length the debug unit's comparators cannot watch (each watches a power of two
  // of bytes from 1 to 32 KiB, aligned to its size), or for a fifth one (the chip's debug unit
  // has four comparators). While at
  // least one exists the engine runs with memory hooks and an instruction hook, several times
  // slower; with none, there are no hooks. The hooks follow the set at the start of the next
  // run or step, with one drop of all translations per change of the set. A run stops with
  // StopReason::Watchpoint after the instruction whose load or store touched the range, with
  // the counts that instruction leaves. Accesses by exception stacking and by the debugger
  // are not watched. remove_watchpoint takes the same arguments; false if there is no such one.
  bool add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  bool remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  // True while a watchpoint is set (its engine hooks are there from the next run on).
  bool watching() const;
  // The access of the last stop at a watchpoint (kept until the next such stop or a reset).
  std::optional<WatchHit> last_watch_hit() const;

  // --- state ---
  std::uint32_t reg(Reg r) const;
  void set_reg(Reg r, std::uint32_t value);
  // Debug access to memory: RAM and flash directly; a peripheral address goes through its
  // model like a core access (with its side effects); what a read meets that the board does not
  // model is said once per block, not register by register (a debugger's look is not the
  // firmware's use, whose first use is still told). False where nothing is mapped. A write
  // into code memory drops the engine's translations of what it covers, in the flash through
  // both of its interfaces (0x08000000 and the ITCM's 0x00200000): the core fetches the new
  // bytes from its next instruction on.
  bool read_memory(std::uint32_t address, std::span<std::uint8_t> out);
  bool write_memory(std::uint32_t address, std::span<const std::uint8_t> data);
  std::uint32_t read32(std::uint32_t address);
  void write32(std::uint32_t address, std::uint32_t value);

  // Floating-point registers s0-s31 and FPSCR.
  struct FpRegs {
    std::array<std::uint32_t, 32> s{};
    std::uint32_t fpscr = 0;
  };
  FpRegs fp_regs() const;
  void set_fp_regs(const FpRegs& regs);

  // Exception number being served (IPSR), 0 in thread mode.
  unsigned active_exception() const;
  std::uint64_t instructions() const;  // executed (and exactly skipped) instructions
  std::uint64_t cycles() const;        // core cycles since reset
  Time now() const;
  // Of instructions(): those that skipping ahead accounted for without running them.
  std::uint64_t skipped_instructions() const;
  // How the run loop went, for benchmarks.
  struct Stats {
    std::uint64_t engine_runs = 0;                    // starts of the CPU engine
    std::uint64_t runs_to_a_deadline_in_a_block = 0;  // of those, up to an instruction inside a block
    std::uint64_t loop_candidates = 0;                // spins checked for a repeating state
    std::uint64_t skips = 0;                          // jumps over whole iterations
    std::uint64_t translations = 0;                   // blocks the engine translated
    std::uint64_t cache_removals = 0;                 // ranges of translations dropped
    std::uint64_t cut_blocks = 0;                     // instructions that carry a code hook for deadlines
    std::uint64_t code_buffer_flushes = 0;            // the engine's code buffer emptied before it filled
    std::uint64_t watch_flushes = 0;                  // translations dropped for a new set of watchpoints
    std::uint64_t block_decodes = 0;     // blocks whose instructions the run loop decoded (the flash's facts are
                                         // kept until code or a breakpoint over them changes)
    bool fast_stores = false;            // the engine's fast store path is in use
    std::uint64_t slow_stores = 0;       // guest stores that took the engine's slow path (while in use)
    std::uint64_t code_pages = 0;        // RAM and flash pages (1 KB) that held translated code
    bool inline_blocks = false;          // the translated code counts its blocks (the hook only where needed)
    std::uint64_t block_hook_calls = 0;  // calls of the block hook
    bool inline_cuts = false;            // the stops inside blocks share one code hook, called only where armed
  };
  Stats stats() const;

  // --- coverage ---
  // Records from the next run on every instruction the core executes and the way each
  // conditional branch goes (see core/coverage.h); the record is exact however a run is cut by
  // deadlines, stops and faults, and skipping ahead leaves out only repeats of iterations
  // already recorded. Off (the default) nothing is recorded and no engine hook is added.
  // Turning it off drops the record.
  void record_coverage(bool on);
  // The record so far, or null while not recording.
  const Coverage* coverage() const;

  // --- observers ---
  std::function<void(const BusAccess&)> on_access;    // every peripheral/core register access
  std::function<void(const std::string&)> on_report;  // messages for the user (stderr)
  // A system reset (AIRCR.SYSRESETREQ) resets the whole chip: the board resets its models here,
  // just before the core takes its reset.
  std::function<void()> on_system_reset;
  // Whether a core that locks up will be reset (a watchdog runs): the run then goes on in time
  // to that reset instead of ending with StopReason::Lockup. Without it, a lockup ends the run.
  std::function<bool()> lockup_ends_in_reset;
  bool skip_ahead = true;  // skipping provably idle spinning; the trace is the same either way
  // Each access's instruction in BusAccess::pc, for the register trace: from the next run on,
  // the engine runs with the instruction hook a watchpoint uses (several times slower).
  bool access_pc = false;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
