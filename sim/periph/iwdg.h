// IWDG: the independent watchdog of the STM32F746 (RM0385 section 27, "Independent watchdog (IWDG)"): a
// 12-bit down-counter on the LSI through a prescaler of 4 to 256, started by the key 0xCCCC,
// reloaded by 0xAAAA, its prescaler (PR), reload value (RLR) and window (WINR) writable after
// 0x5555 and taken over by the watchdog's LSI domain a few LSI cycles later (PVU, RVU, WVU);
// it resets the chip when the counter runs out, or when software reloads it while the counter
// is above the window.
//
// The LSI is the RCC's: the board's LSI runs at its typical 32 kHz exactly (the datasheet gives
// 17 to 47 kHz for the part; a board of its own keeps runs reproducible and the firmware's time-
// outs at their nominal values, and a firmware must allow for the range on silicon). While the
// watchdog runs it forces the LSI on (the `lsi_request` output to the RCC).
//
// The debugger: the board's time stands still while a debugger halts the core, so the counter
// stops then whatever DBGMCU's DBG_IWDG_STOP says (sim/periph/dbgmcu.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/ports.h"
#include "periph/core_interface.h"
#include "periph/device.h"
#include "periph/period_counter.h"
#include "periph/register_table.h"

namespace sim::periph {

namespace iwdg {
inline constexpr std::uint32_t kKr = 0x00;
inline constexpr std::uint32_t kPr = 0x04;
inline constexpr std::uint32_t kRlr = 0x08;
inline constexpr std::uint32_t kSr = 0x0C;
inline constexpr std::uint32_t kWinr = 0x10;

// Write locks (Iwdg::locked).
enum Lock : std::uint8_t { kWhileProtected = 1 };

using enum Access;
inline constexpr std::array kKrFields = {bits("KEY", 15, 0, WriteOnly)};
// PR, RLR, WINR: written only after the key 0x5555; a read gives the value in force in the
// watchdog's domain, the old one until the update flag falls.
inline constexpr Field kPrPr = bits("PR", 2, 0).locked_by(kWhileProtected);
inline constexpr std::array kPrFields = {kPrPr};
inline constexpr Field kRlrRl = bits("RL", 11, 0).locked_by(kWhileProtected);
inline constexpr std::array kRlrFields = {kRlrRl};
inline constexpr Field kSrPvu = flag("PVU", 0, ReadOnly);
inline constexpr Field kSrRvu = flag("RVU", 1, ReadOnly);
inline constexpr Field kSrWvu = flag("WVU", 2, ReadOnly);
inline constexpr std::array kSrFields = {kSrPvu, kSrRvu, kSrWvu};
inline constexpr Field kWinrWin = bits("WIN", 11, 0).locked_by(kWhileProtected);
inline constexpr std::array kWinrFields = {kWinrWin};

inline constexpr std::uint32_t kKeyAccess = 0x5555;  // PR, RLR and WINR writable
inline constexpr std::uint32_t kKeyReload = 0xAAAA;  // the counter takes RLR
inline constexpr std::uint32_t kKeyStart = 0xCCCC;   // the watchdog starts (and the LSI with it)
inline constexpr std::uint32_t kCounterMax = 0xFFF;  // the counter's value at the start

// An update of PR, RLR or WINR reaches the LSI domain within 5 LSI cycles (RM0385 IWDG_SR: "up
// to 5 RC 40 kHz cycles"); the model takes the 5.
inline constexpr std::uint64_t kUpdateCycles = 5;

// The counter's clock divider for a PR code: 4, 8, ... 256; 6 and 7 both give 256.
constexpr std::uint64_t divider(std::uint32_t pr) { return std::uint64_t{4} << (pr < 6 ? pr : 6); }
}  // namespace iwdg

class Iwdg final : public Device {
 public:
  static constexpr std::uint32_t kSize = 0x400;

  explicit Iwdg(Scheduler& scheduler);
  Iwdg(const Iwdg&) = delete;
  Iwdg& operator=(const Iwdg&) = delete;

  std::string_view name() const override { return "IWDG"; }
  std::vector<RegisterView> registers() const override { return regs_.views(); }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  // The name in the reference manual of the register holding byte `offset` ("" for a reserved
  // offset), for traces.
  std::string_view register_name(std::uint32_t offset) const;

  // The watchdog starts as the key 0xCCCC starts it; the chip does so after a reset when the
  // option bytes select the hardware watchdog (IWDG_SW 0).
  void start();
  bool running() const { return running_; }
  // The counter's value now (it is not a register the chip lets software read).
  std::uint32_t counter() const;

  // --- ports ---
  Clock& lsi() { return lsi_; }                     // in: the LSI (0 while it does not run)
  Line& lsi_request() { return lsi_request_; }      // out: high while the watchdog runs
  Line& reset_request() { return reset_request_; }  // out: rises when the watchdog resets the chip

  // A system reset: the watchdog stops, its registers return to their reset values.
  void reset() override;

  bool locked(std::uint8_t lock) const;

 private:
  static constexpr std::size_t kRegisterCount = 5;
  using Table = std::array<Register<Iwdg>, kRegisterCount>;
  static const Table kTable;

  // A write of PR, RLR or WINR on its way to the LSI domain.
  struct Update {
    std::uint32_t offset = 0;
    std::uint32_t flag = 0;  // its busy flag in SR
    std::uint32_t value = 0;
    bool pending = false;
    PeriodCounter cycles;
    std::optional<Scheduler::EventId> event;
  };
  enum UpdateIndex { kPrUpdate, kRlrUpdate, kWinrUpdate, kUpdateCount };

  void write_kr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  template <UpdateIndex U>
  void write_value(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void update_done(UpdateIndex u);
  void schedule_update(UpdateIndex u);
  void lsi_changed();
  void reload();
  void load(std::uint32_t value);  // the counter takes `value` now
  std::uint64_t periods_gone() const;
  void schedule_timeout();
  void time_out(std::string_view why);

  Scheduler& scheduler_;
  RegisterFile<Iwdg, kRegisterCount> regs_;
  Clock lsi_{"LSI"};
  Line lsi_request_{"IWDG LSI request"};
  Line reset_request_{"IWDG reset"};
  bool unprotected_ = false;  // the key 0x5555 was the last written
  bool running_ = false;
  // The prescaler: a free-running count of LSI cycles since the start, the counter ticking at
  // each multiple of the division PR gives (a binary prescaler whose tap PR selects: a new PR
  // or a reload does not move its phase).
  PeriodCounter lsi_cycles_;
  std::uint64_t divider_ = 4;
  // The counter: `loaded_` at the last reload (or the start), `gone_` periods counted from
  // there up to LSI cycle `ref_` (the reload, or the last change of PR).
  std::uint32_t loaded_ = iwdg::kCounterMax;
  std::uint64_t ref_ = 0;
  std::uint64_t gone_ = 0;
  std::optional<Scheduler::EventId> timeout_event_;
  std::array<Update, kUpdateCount> updates_;
};

}  // namespace sim::periph
