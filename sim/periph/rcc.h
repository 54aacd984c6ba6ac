// RCC: the reset and clock control of the STM32F746 (RM0385 section 5).
//
// Oscillators and PLLs become ready after their start-up or lock time, each a scheduled event;
// the system clock switch (CFGR SW -> SWS) happens only to a ready source, a few clock cycles
// after the request. The clock tree (SYSCLK, HCLK, PCLK1, PCLK2, the USART kernel clocks) is
// computed from the registers in force, and the bus enable bits are offered to the bus as gates.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "periph/core_interface.h"
#include "periph/register_table.h"

namespace sim::periph {

inline constexpr std::uint32_t kRccBase = 0x40023800;  // RM0385 memory map (AHB1)
inline constexpr std::uint32_t kRccSize = 0x400;
inline constexpr unsigned kRccIrq = 5;  // RCC global interrupt, NVIC line 5

// The five buses whose peripherals have an enable and a reset bit in the RCC.
enum class Bus { Ahb1, Ahb2, Ahb3, Apb1, Apb2 };

namespace rcc {
// Register offsets (RM0385 5.3).
inline constexpr std::uint32_t kCr = 0x00;
inline constexpr std::uint32_t kPllcfgr = 0x04;
inline constexpr std::uint32_t kCfgr = 0x08;
inline constexpr std::uint32_t kCir = 0x0C;
inline constexpr std::uint32_t kAhb1rstr = 0x10;
inline constexpr std::uint32_t kAhb2rstr = 0x14;
inline constexpr std::uint32_t kAhb3rstr = 0x18;
inline constexpr std::uint32_t kApb1rstr = 0x20;
inline constexpr std::uint32_t kApb2rstr = 0x24;
inline constexpr std::uint32_t kAhb1enr = 0x30;
inline constexpr std::uint32_t kAhb2enr = 0x34;
inline constexpr std::uint32_t kAhb3enr = 0x38;
inline constexpr std::uint32_t kApb1enr = 0x40;
inline constexpr std::uint32_t kApb2enr = 0x44;
inline constexpr std::uint32_t kAhb1lpenr = 0x50;
inline constexpr std::uint32_t kAhb2lpenr = 0x54;
inline constexpr std::uint32_t kAhb3lpenr = 0x58;
inline constexpr std::uint32_t kApb1lpenr = 0x60;
inline constexpr std::uint32_t kApb2lpenr = 0x64;
inline constexpr std::uint32_t kBdcr = 0x70;
inline constexpr std::uint32_t kCsr = 0x74;
inline constexpr std::uint32_t kSscgr = 0x80;
inline constexpr std::uint32_t kPlli2scfgr = 0x84;
inline constexpr std::uint32_t kPllsaicfgr = 0x88;
inline constexpr std::uint32_t kDckcfgr1 = 0x8C;
inline constexpr std::uint32_t kDckcfgr2 = 0x90;

// CR bits.
inline constexpr std::uint32_t kCrHsion = bit(0);
inline constexpr std::uint32_t kCrHsirdy = bit(1);
inline constexpr std::uint32_t kCrHsitrim = field_mask(7, 3);
inline constexpr std::uint32_t kCrHsical = field_mask(15, 8);
inline constexpr std::uint32_t kCrHseon = bit(16);
inline constexpr std::uint32_t kCrHserdy = bit(17);
inline constexpr std::uint32_t kCrHsebyp = bit(18);
inline constexpr std::uint32_t kCrCsson = bit(19);
inline constexpr std::uint32_t kCrPllon = bit(24);
inline constexpr std::uint32_t kCrPllrdy = bit(25);
inline constexpr std::uint32_t kCrPlli2son = bit(26);
inline constexpr std::uint32_t kCrPlli2srdy = bit(27);
inline constexpr std::uint32_t kCrPllsaion = bit(28);
inline constexpr std::uint32_t kCrPllsairdy = bit(29);

// PLLCFGR fields.
inline constexpr std::uint32_t kPllcfgrPllm = field_mask(5, 0);
inline constexpr unsigned kPllcfgrPllnShift = 6;
inline constexpr std::uint32_t kPllcfgrPlln = field_mask(14, 6);
inline constexpr unsigned kPllcfgrPllpShift = 16;
inline constexpr std::uint32_t kPllcfgrPllp = field_mask(17, 16);
inline constexpr std::uint32_t kPllcfgrPllsrc = bit(22);  // 0 HSI, 1 HSE
inline constexpr unsigned kPllcfgrPllqShift = 24;
inline constexpr std::uint32_t kPllcfgrPllq = field_mask(27, 24);

// CFGR fields.
inline constexpr std::uint32_t kCfgrSw = field_mask(1, 0);
inline constexpr unsigned kCfgrSwsShift = 2;
inline constexpr std::uint32_t kCfgrSws = field_mask(3, 2);
inline constexpr unsigned kCfgrHpreShift = 4;
inline constexpr std::uint32_t kCfgrHpre = field_mask(7, 4);
inline constexpr unsigned kCfgrPpre1Shift = 10;
inline constexpr std::uint32_t kCfgrPpre1 = field_mask(12, 10);
inline constexpr unsigned kCfgrPpre2Shift = 13;
inline constexpr std::uint32_t kCfgrPpre2 = field_mask(15, 13);
// SW / SWS codes.
inline constexpr std::uint32_t kSwHsi = 0;
inline constexpr std::uint32_t kSwHse = 1;
inline constexpr std::uint32_t kSwPll = 2;

// CIR: ready flags 0..6 (LSI, LSE, HSI, HSE, PLL, PLLI2S, PLLSAI) and CSSF 7, their interrupt
// enables at 8..14, their clear bits at 16..23.
inline constexpr unsigned kCirLsi = 0, kCirLse = 1, kCirHsi = 2, kCirHse = 3, kCirPll = 4, kCirPlli2s = 5,
                          kCirPllsai = 6;
inline constexpr unsigned kCirIeShift = 8;
inline constexpr unsigned kCirClearShift = 16;

// BDCR and CSR bits.
inline constexpr std::uint32_t kBdcrLseon = bit(0);
inline constexpr std::uint32_t kBdcrLserdy = bit(1);
inline constexpr std::uint32_t kBdcrLsebyp = bit(2);
inline constexpr std::uint32_t kBdcrRtcsel = field_mask(9, 8);
inline constexpr std::uint32_t kBdcrBdrst = bit(16);
inline constexpr std::uint32_t kCsrLsion = bit(0);
inline constexpr std::uint32_t kCsrLsirdy = bit(1);
inline constexpr std::uint32_t kCsrRmvf = bit(24);
inline constexpr std::uint32_t kCsrResetFlags = field_mask(31, 25);  // BORRSTF..LPWRRSTF

// DCKCFGR2: two-bit kernel clock selection per U(S)ART, USART1SEL at bits 1:0 .. UART8SEL 15:14.
inline constexpr unsigned kDckcfgr2Usart3selShift = 4;
inline constexpr std::uint32_t kDckcfgr2Usart3sel = field_mask(5, 4);

// Enable bits the board gates its models with (bit numbers in the bus's ENR register).
inline constexpr unsigned kAhb1GpioA = 0;  // GPIOAEN .. GPIOKEN are bits 0 .. 10
inline constexpr unsigned kAhb1DtcmRam = 20;
inline constexpr unsigned kApb1Usart2 = 17;
inline constexpr unsigned kApb1Usart3 = 18;
inline constexpr unsigned kApb1Pwr = 28;
inline constexpr unsigned kApb2Usart1 = 4;
inline constexpr unsigned kApb2Syscfg = 14;
}  // namespace rcc

// Failures of the board's clock hardware, for testing the firmware's time-outs.
struct RccFaults {
  bool no_hse = false;        // the crystal never starts: HSERDY never rises
  bool pll_no_lock = false;   // the main PLL never locks: PLLRDY never rises
  bool switch_stuck = false;  // SWS never follows SW to the PLL
};

class Rcc final : public Peripheral {
 public:
  // Frequencies of the clock sources the chip has inside (datasheet).
  static constexpr std::uint64_t kHsiHz = 16'000'000;  // HSI RC oscillator, factory-trimmed
  static constexpr std::uint64_t kLsiHz = 32'000;      // LSI RC oscillator, typical
  static constexpr std::uint64_t kLseHz = 32'768;      // LSE watch crystal

  // `hse_hz` is the frequency of the board's crystal (or external clock) on OSC_IN/OSC_OUT.
  // `irq`, when given, receives the RCC global interrupt (line 5) from CIR.
  Rcc(Scheduler& scheduler, std::uint64_t hse_hz, InterruptLines* irq = nullptr);
  Rcc(const Rcc&) = delete;
  Rcc& operator=(const Rcc&) = delete;

  std::string_view name() const override { return "RCC"; }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  // The name in the reference manual of the register holding byte `offset` ("" for a reserved
  // offset), for traces.
  std::string_view register_name(std::uint32_t offset) const;

  // --- clock tree, from the registers in force (Hz) ---
  enum class SysclkSource { Hsi, Hse, Pll };
  SysclkSource sysclk_source() const;  // what SWS reports
  std::uint64_t hse_hz() const { return hse_hz_; }
  std::uint64_t pll_input_hz() const;  // HSI or HSE per PLLSRC
  std::uint64_t pll_p_hz() const;      // main PLL P output: input / M * N / P (0 for a bad setting)
  std::uint64_t pll_q_hz() const;      // main PLL Q output: input / M * N / Q
  std::uint64_t sysclk_hz() const;
  std::uint64_t hclk_hz() const;   // SYSCLK / HPRE
  std::uint64_t pclk1_hz() const;  // HCLK / PPRE1
  std::uint64_t pclk2_hz() const;  // HCLK / PPRE2
  // Kernel clock of USART1..UART8 (n = 1..8) per DCKCFGR2: its APB clock, SYSCLK, HSI or LSE;
  // 0 while the selected oscillator is not running. Throws std::out_of_range for another n.
  std::uint64_t usart_kernel_hz(unsigned n) const;
  std::uint64_t usart3_kernel_hz() const { return usart_kernel_hz(3); }

  // --- gates for the bus ---
  // Whether enable bit `bit` (0..31) of `bus`'s ENR register is set.
  bool enabled(Bus bus, unsigned bit) const;
  bool hsi_ready() const;
  bool hse_ready() const;
  bool pll_ready() const;
  bool pll_enabled() const;  // PLLON

  // --- notifications ---
  // Called (after scheduler.request_attention()) whenever SYSCLK, HCLK, PCLK1, PCLK2 or a
  // kernel clock selection may have changed.
  void add_clock_listener(std::function<void()> listener);
  // Called with the new PLLON state whenever it changes (PWR's voltage scaling follows it).
  void add_pll_listener(std::function<void(bool pll_on)> listener);
  // Called when software sets a bit of a peripheral reset register (the reset is asserted).
  void add_reset_listener(std::function<void(Bus bus, unsigned bit)> listener);

  // The backup domain's write protection (PWR CR1 DBP): while `writable` returns false, writes
  // to BDCR are lost. Without it BDCR is always writable.
  void set_backup_domain_access(std::function<bool()> writable);

  // A system reset: every register returns to its reset value except the backup domain (BDCR,
  // the LSE) and the reset flags of CSR; pending oscillator and switch events are dropped; the
  // clock and PLL listeners are told.
  void reset();

  RccFaults faults;

 private:
  static constexpr std::size_t kRegisterCount = 26;
  using Table = std::array<Register<Rcc>, kRegisterCount>;
  static const Table kTable;

  // An oscillator or PLL: its enable bit, its ready bit and the pending change of the latter.
  struct Source {
    std::uint32_t reg;        // register holding both bits
    std::uint32_t on;         // enable bit
    std::uint32_t ready;      // ready bit (read-only)
    unsigned cir_flag;        // its ready flag in CIR
    std::optional<Scheduler::EventId> event;
    bool event_rises = false;  // direction of the pending event
  };
  enum SourceIndex { kHsi, kHse, kPll, kPlli2s, kPllsai, kLse, kLsi, kSourceCount };

  void write_cr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_pllcfgr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_plli2scfgr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_pllsaicfgr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_cfgr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_cir(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  template <Bus B>
  void write_rstr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_bdcr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_csr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_dckcfgr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);

  bool is_on(SourceIndex s) const;
  bool is_ready(SourceIndex s) const;
  bool can_become_ready(SourceIndex s) const;  // fault switches and preconditions at the event
  Time start_time(SourceIndex s) const;
  Time stop_time(SourceIndex s) const;
  void update_source(SourceIndex s);  // schedules the ready bit to follow the enable bit
  void set_ready(SourceIndex s, bool ready);
  void update_all();
  bool used_by_sysclk(SourceIndex s) const;
  bool used_by_source(std::uint32_t sw, SourceIndex s) const;

  void update_switch();
  bool switch_target_ready(std::uint32_t sw) const;
  std::uint64_t source_hz(std::uint32_t sws_code) const;
  void update_irq();
  void notify_clocks();

  Scheduler& scheduler_;
  InterruptLines* irq_;
  std::uint64_t hse_hz_;
  RegisterFile<Rcc, kRegisterCount> regs_;
  std::array<Source, kSourceCount> sources_;
  std::optional<Scheduler::EventId> switch_event_;
  std::uint32_t switch_target_ = 0;
  bool irq_level_ = false;
  std::vector<std::function<void()>> clock_listeners_;
  std::vector<std::function<void(bool)>> pll_listeners_;
  std::vector<std::function<void(Bus, unsigned)>> reset_listeners_;
  std::function<bool()> backup_writable_;
};

}  // namespace sim::periph
