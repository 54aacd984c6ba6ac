// RNG: the random number generator of the STM32F746 (RM0385 section 19, "Random number generator (RNG)"):
// a 32-bit word in DR every 40 periods of its clock (RNG_CLK, the RCC's 48 MHz clock) once
// RNGEN is set, DRDY while one waits, the clock error detection (CECS, CEIS: RNG_CLK slower than
// HCLK / 16), the seed error flags (SECS, SEIS) and the interrupt (IE) on its NVIC line.
//
// The chip's words come from an analogue noise source; the board's come from a generator seeded
// at power-on (`seed`, the f746sim option --seed), so that every run with the same seed gives
// the same words. The generator is the noise source, not a register: a reset of the block or of
// the chip does not restart its sequence. The board's noise source never fails; the fault
// switch `faults.seed_error` makes it fail once, for the firmware's recovery path.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>

#include "core/ports.h"
#include "periph/core_interface.h"
#include "periph/device.h"
#include "periph/period_counter.h"
#include "periph/register_table.h"

namespace sim::periph {

namespace rng {
inline constexpr std::uint32_t kCr = 0x00;
inline constexpr std::uint32_t kSr = 0x04;
inline constexpr std::uint32_t kDr = 0x08;

// Write locks (Rng::locked).
enum Lock : std::uint8_t { kWhileEnabled = 1 };

using enum Access;
inline constexpr Field kCrRngen = flag("RNGEN", 2);
inline constexpr Field kCrIe = flag("IE", 3);
// CED: 0 clock error detection on, 1 off; "cannot be enabled nor disabled on the fly": written
// only while RNGEN is clear.
inline constexpr Field kCrCed = flag("CED", 5).locked_by(kWhileEnabled);
inline constexpr std::array kCrFields = {kCrRngen, kCrIe, kCrCed};
inline constexpr Field kSrDrdy = flag("DRDY", 0, ReadOnly);
inline constexpr Field kSrCecs = flag("CECS", 1, ReadOnly);
inline constexpr Field kSrSecs = flag("SECS", 2, ReadOnly);
inline constexpr Field kSrCeis = flag("CEIS", 5, ClearOnZero);
inline constexpr Field kSrSeis = flag("SEIS", 6, ClearOnZero);
inline constexpr std::array kSrFields = {kSrDrdy, kSrCecs, kSrSecs, kSrCeis, kSrSeis};
inline constexpr std::array kDrFields = {bits("RNDATA", 31, 0, ReadOnly)};

// A new word every 40 RNG_CLK periods (RM0385, "RNG functional description"), the first one 40
// periods after RNGEN: the manual gives the interval between words; the model takes the same for
// the first, its analogue start-up having no figure of its own.
inline constexpr std::uint64_t kClocksPerWord = 40;
// The clock check: an error while RNG_CLK runs below HCLK / 16.
inline constexpr std::uint64_t kHclkRatio = 16;
}  // namespace rng

struct RngFaults {
  // The noise source fails once, at the second word after RNGEN: a faulty sequence (SECS and
  // SEIS set, no word), which clears after one word's time, as the manual's recovered case.
  bool seed_error = false;
};

class Rng final : public Device {
 public:
  static constexpr std::uint32_t kSize = 0x400;
  static constexpr std::uint64_t kDefaultSeed = 1;

  explicit Rng(Scheduler& scheduler, std::uint64_t seed = kDefaultSeed);
  Rng(const Rng&) = delete;
  Rng& operator=(const Rng&) = delete;

  std::string_view name() const override { return "RNG"; }
  std::vector<RegisterView> registers() const override { return regs_.views(); }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  bool read_is_stable(std::uint32_t offset) const override { return offset != rng::kDr; }
  // The name in the reference manual of the register holding byte `offset` ("" for a reserved
  // offset), for traces.
  std::string_view register_name(std::uint32_t offset) const;

  // Starts the noise source's sequence again from `seed` (the board's power-on).
  void seed(std::uint64_t seed);

  // --- ports ---
  Clock& clock() { return clock_; }  // in: RNG_CLK (0 while the RCC gives none)
  Clock& hclk() { return hclk_; }    // in: the AHB clock, for the clock check
  Line& irq() { return irq_; }       // out: the RNG's request on its NVIC line (shared with HASH)
  Line* nvic_request(unsigned index) override { return index == 0 ? &irq_ : nullptr; }
  Clock* rcc_clock_input() override { return &clock_; }  // the chip gives it the RCC's RNG clock

  // The block's reset (RCC RNGRST) or a system reset: registers to their reset values, the
  // word in progress dropped; the noise source's sequence goes on.
  void reset() override;

  bool locked(std::uint8_t lock) const;

  RngFaults faults;

 private:
  static constexpr std::size_t kRegisterCount = 3;
  using Table = std::array<Register<Rng>, kRegisterCount>;
  static const Table kTable;

  void write_cr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_sr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void read_dr();
  void update();         // the clock check, then the word in progress
  void check_clock();    // CECS and CEIS from the two clocks
  void schedule_word();  // the event at the end of the word in progress, if it runs
  void word_done();
  void update_irq();

  Scheduler& scheduler_;
  RegisterFile<Rng, kRegisterCount> regs_;
  std::mt19937 source_;
  Clock clock_{"RNG_CLK"};
  Clock hclk_{"HCLK"};
  Line irq_{"RNG"};
  // The word in progress: RNG_CLK periods of kClocksPerWord since it began.
  bool running_ = false;
  PeriodCounter word_;
  std::optional<Scheduler::EventId> word_event_;
  unsigned words_since_enable_ = 0;
  bool seed_failed_ = false;  // the fault switch's one failure has happened
};

}  // namespace sim::periph
