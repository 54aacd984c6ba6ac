// RTC: the real-time clock of the STM32F746 and its backup registers (RM0385 section 29), a
// block of the backup domain.
//
// RTCCLK (the RCC's selection of LSE, LSI or HSE / RTCPRE, gated by RTCEN) feeds the 7-bit
// asynchronous prescaler (PREDIV_A + 1) and the 15-bit synchronous prescaler (PREDIV_S + 1):
// ck_apre clocks the subsecond down-counter SS, ck_spre (1 Hz with 127 / 255 on the LSE) the
// calendar: time in BCD (TR, 24 h or AM/PM), date in BCD (DR: year 00..99 with every fourth a
// leap year, month, date, weekday). Reads of TR, DR and SSR go through shadow registers copied
// every two RTCCLK cycles (RSF), locked from a TR or SSR read until DR is read, unless BYPSHAD
// reads the counters directly. The calendar is set in initialization mode (INIT -> INITF).
// Alarms A and B compare the calendar and the subseconds under their masks (ALRMxR, ALRMxSSR)
// and set ALRxF; the wake-up timer counts RTCCLK / 16, 8, 4, 2 or ck_spre down from WUT and sets
// WUTF at each reload. Writes need the backup domain's write access (PWR CR1 DBP) and, except
// for the backup registers, TAMPCR, OR and ISR's flags, the WPR keys 0xCA, 0x53.
//
// Nothing ticks: the counters are kept at an anchor (a count of RTCCLK cycles since power-on,
// through every change of the clock's rate) and computed from virtual time on every access. Only what firmware
// can see is an event: the next alarm match and the next wake-up period while their flag is
// clear, the flags that follow a write after two RTCCLK cycles, and, while firmware reads the
// calendar, the next change of what it reads. A board asleep between alarms costs one event per
// alarm, whatever the prescalers.
//
// Timestamp, tamper detection, the calibration output and smooth calibration (CALR) are kept as
// registers and reported once when used (`not_modelled`); the flags they would set stay 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/ports.h"
#include "periph/core_interface.h"
#include "periph/device.h"
#include "periph/period_counter.h"
#include "periph/register_table.h"

namespace sim::periph {

namespace rtc {
// Register offsets (RM0385 29.6, RTC register map).
inline constexpr std::uint32_t kTr = 0x00;
inline constexpr std::uint32_t kDr = 0x04;
inline constexpr std::uint32_t kCr = 0x08;
inline constexpr std::uint32_t kIsr = 0x0C;
inline constexpr std::uint32_t kPrer = 0x10;
inline constexpr std::uint32_t kWutr = 0x14;
inline constexpr std::uint32_t kAlrmar = 0x1C;
inline constexpr std::uint32_t kAlrmbr = 0x20;
inline constexpr std::uint32_t kWpr = 0x24;
inline constexpr std::uint32_t kSsr = 0x28;
inline constexpr std::uint32_t kShiftr = 0x2C;
inline constexpr std::uint32_t kTstr = 0x30;
inline constexpr std::uint32_t kTsdr = 0x34;
inline constexpr std::uint32_t kTsssr = 0x38;
inline constexpr std::uint32_t kCalr = 0x3C;
inline constexpr std::uint32_t kTampcr = 0x40;
inline constexpr std::uint32_t kAlrmassr = 0x44;
inline constexpr std::uint32_t kAlrmbssr = 0x48;
inline constexpr std::uint32_t kOr = 0x4C;
inline constexpr std::uint32_t kBkp0r = 0x50;  // BKP0R .. BKP31R at 0x50 .. 0xCC
inline constexpr unsigned kBackupRegisterCount = 32;

// Write locks (Rtc::locked).
enum Lock : std::uint8_t {
  kProtected = 1,  // the WPR keys have not been written (RM0385 29.3.8)
  kInitOnly,       // ... or not in initialization mode (INITF): TR, DR, PRER, CR FMT and REFCKON
  kAlarmA,         // ... or neither in initialization mode nor ALRAWF: ALRMAR, ALRMASSR
  kAlarmB,         // the same for alarm B
  kWakeupConfig,   // ... or WUTWF clear: WUTR, CR WUCKSEL
};

using enum Access;
// TR (reset 0), and TSTR with the same layout.
inline constexpr Field kTrSu = bits("SU", 3, 0).locked_by(kInitOnly);
inline constexpr Field kTrSt = bits("ST", 6, 4).locked_by(kInitOnly);
inline constexpr Field kTrMnu = bits("MNU", 11, 8).locked_by(kInitOnly);
inline constexpr Field kTrMnt = bits("MNT", 14, 12).locked_by(kInitOnly);
inline constexpr Field kTrHu = bits("HU", 19, 16).locked_by(kInitOnly);
inline constexpr Field kTrHt = bits("HT", 21, 20).locked_by(kInitOnly);
inline constexpr Field kTrPm = flag("PM", 22).locked_by(kInitOnly);
inline constexpr std::array kTrFields = {kTrSu, kTrSt, kTrMnu, kTrMnt, kTrHu, kTrHt, kTrPm};
inline constexpr std::uint32_t kTrMask = 0x007F7F7F;
// DR (reset 0x00002101: 2000-01-01, weekday 1, a Monday), and TSDR with the month, date and weekday.
inline constexpr Field kDrDu = bits("DU", 3, 0).locked_by(kInitOnly);
inline constexpr Field kDrDt = bits("DT", 5, 4).locked_by(kInitOnly);
inline constexpr Field kDrMu = bits("MU", 11, 8).locked_by(kInitOnly);
inline constexpr Field kDrMt = flag("MT", 12).locked_by(kInitOnly);
inline constexpr Field kDrWdu = bits("WDU", 15, 13).locked_by(kInitOnly);
inline constexpr Field kDrYu = bits("YU", 19, 16).locked_by(kInitOnly);
inline constexpr Field kDrYt = bits("YT", 23, 20).locked_by(kInitOnly);
inline constexpr std::array kDrFields = {kDrDu, kDrDt, kDrMu, kDrMt, kDrWdu, kDrYu, kDrYt};
inline constexpr std::uint32_t kDrMask = 0x00FFFF3F;
// CR (reset 0).
inline constexpr Field kCrWucksel = bits("WUCKSEL", 2, 0).locked_by(kWakeupConfig);
inline constexpr Field kCrTsedge = flag("TSEDGE", 3).locked_by(kProtected).not_modelled();
// REFCKON: the 50/60 Hz reference on RTC_REFIN, which the board does not drive.
inline constexpr Field kCrRefckon = flag("REFCKON", 4).locked_by(kInitOnly).not_modelled();
inline constexpr Field kCrBypshad = flag("BYPSHAD", 5).locked_by(kProtected);
inline constexpr Field kCrFmt = flag("FMT", 6).locked_by(kInitOnly);  // 1: AM/PM
inline constexpr Field kCrAlrae = flag("ALRAE", 8).locked_by(kProtected);
inline constexpr Field kCrAlrbe = flag("ALRBE", 9).locked_by(kProtected);
inline constexpr Field kCrWute = flag("WUTE", 10).locked_by(kProtected);
inline constexpr Field kCrTse = flag("TSE", 11).locked_by(kProtected).not_modelled();
inline constexpr Field kCrAlraie = flag("ALRAIE", 12).locked_by(kProtected);
inline constexpr Field kCrAlrbie = flag("ALRBIE", 13).locked_by(kProtected);
inline constexpr Field kCrWutie = flag("WUTIE", 14).locked_by(kProtected);
inline constexpr Field kCrTsie = flag("TSIE", 15).locked_by(kProtected).not_modelled();
inline constexpr Field kCrAdd1h = flag("ADD1H", 16, WriteOnly);  // summer time: + 1 hour
inline constexpr Field kCrSub1h = flag("SUB1H", 17, WriteOnly);  // winter time: - 1 hour
// BKP: a bit for software to remember whether the summer time change has been made.
inline constexpr Field kCrBkp = flag("BKP", 18).locked_by(kProtected);
inline constexpr Field kCrCosel = flag("COSEL", 19).locked_by(kProtected).not_modelled();
inline constexpr Field kCrPol = flag("POL", 20).locked_by(kProtected).not_modelled();
inline constexpr Field kCrOsel = bits("OSEL", 22, 21).locked_by(kProtected).not_modelled();
inline constexpr Field kCrCoe = flag("COE", 23).locked_by(kProtected).not_modelled();
// ITSE: a timestamp when the supply switches to VBAT, which never happens on the board.
inline constexpr Field kCrItse = flag("ITSE", 24).locked_by(kProtected).not_modelled();
inline constexpr std::array kCrFields = {kCrWucksel, kCrTsedge, kCrRefckon, kCrBypshad, kCrFmt,   kCrAlrae, kCrAlrbe,
                                         kCrWute,    kCrTse,    kCrAlraie,  kCrAlrbie,  kCrWutie, kCrTsie,  kCrAdd1h,
                                         kCrSub1h,   kCrBkp,    kCrCosel,   kCrPol,     kCrOsel,  kCrCoe,   kCrItse};
// ISR (reset 0x00000007). The flags from ALRAF up are cleared by writing 0 without the keys
// (RM0385 29.3.8: "except for RTC_TAMPCR, RTC_BKPxR, RTC_OR and RTC_ISR[13:8]"; the model takes
// the tamper flags above bit 13 with them).
inline constexpr Field kIsrAlrawf = flag("ALRAWF", 0, ReadOnly);
inline constexpr Field kIsrAlrbwf = flag("ALRBWF", 1, ReadOnly);
inline constexpr Field kIsrWutwf = flag("WUTWF", 2, ReadOnly);
inline constexpr Field kIsrShpf = flag("SHPF", 3, ReadOnly);
inline constexpr Field kIsrInits = flag("INITS", 4, ReadOnly);
inline constexpr Field kIsrRsf = flag("RSF", 5, ClearOnZero).locked_by(kProtected);
inline constexpr Field kIsrInitf = flag("INITF", 6, ReadOnly);
inline constexpr Field kIsrInit = flag("INIT", 7).locked_by(kProtected);
inline constexpr Field kIsrAlraf = flag("ALRAF", 8, ClearOnZero);
inline constexpr Field kIsrAlrbf = flag("ALRBF", 9, ClearOnZero);
inline constexpr Field kIsrWutf = flag("WUTF", 10, ClearOnZero);
inline constexpr Field kIsrTsf = flag("TSF", 11, ClearOnZero);
inline constexpr Field kIsrTsovf = flag("TSOVF", 12, ClearOnZero);
inline constexpr Field kIsrTamp1f = flag("TAMP1F", 13, ClearOnZero);
inline constexpr Field kIsrTamp2f = flag("TAMP2F", 14, ClearOnZero);
inline constexpr Field kIsrTamp3f = flag("TAMP3F", 15, ClearOnZero);
inline constexpr Field kIsrRecalpf = flag("RECALPF", 16, ReadOnly);
inline constexpr Field kIsrItsf = flag("ITSF", 17, ClearOnZero);
inline constexpr std::array kIsrFields = {kIsrAlrawf, kIsrAlrbwf, kIsrWutwf,  kIsrShpf,   kIsrInits,   kIsrRsf,
                                          kIsrInitf,  kIsrInit,   kIsrAlraf,  kIsrAlrbf,  kIsrWutf,    kIsrTsf,
                                          kIsrTsovf,  kIsrTamp1f, kIsrTamp2f, kIsrTamp3f, kIsrRecalpf, kIsrItsf};
// PRER (reset 0x007F00FF: 128 x 256 = 32768, 1 Hz from the LSE).
inline constexpr Field kPrerPredivS = bits("PREDIV_S", 14, 0).locked_by(kInitOnly);
inline constexpr Field kPrerPredivA = bits("PREDIV_A", 22, 16).locked_by(kInitOnly);
inline constexpr std::array kPrerFields = {kPrerPredivS, kPrerPredivA};
// WUTR (reset 0x0000FFFF).
inline constexpr Field kWutrWut = bits("WUT", 15, 0).locked_by(kWakeupConfig);
inline constexpr std::array kWutrFields = {kWutrWut};
// ALRMAR / ALRMBR (reset 0): the time and date to match, each part with its mask bit (1: not
// compared).
inline constexpr Field kAlrmSu = bits("SU", 3, 0);
inline constexpr Field kAlrmSt = bits("ST", 6, 4);
inline constexpr Field kAlrmMsk1 = flag("MSK1", 7);
inline constexpr Field kAlrmMnu = bits("MNU", 11, 8);
inline constexpr Field kAlrmMnt = bits("MNT", 14, 12);
inline constexpr Field kAlrmMsk2 = flag("MSK2", 15);
inline constexpr Field kAlrmHu = bits("HU", 19, 16);
inline constexpr Field kAlrmHt = bits("HT", 21, 20);
inline constexpr Field kAlrmPm = flag("PM", 22);
inline constexpr Field kAlrmMsk3 = flag("MSK3", 23);
inline constexpr Field kAlrmDu = bits("DU", 27, 24);
inline constexpr Field kAlrmDt = bits("DT", 29, 28);
inline constexpr Field kAlrmWdsel = flag("WDSEL", 30);  // 1: DU is the weekday
inline constexpr Field kAlrmMsk4 = flag("MSK4", 31);
template <std::uint8_t L>
constexpr std::array<Field, 14> alarm_fields() {
  return {kAlrmSu.locked_by(L),    kAlrmSt.locked_by(L),   kAlrmMsk1.locked_by(L), kAlrmMnu.locked_by(L),
          kAlrmMnt.locked_by(L),   kAlrmMsk2.locked_by(L), kAlrmHu.locked_by(L),   kAlrmHt.locked_by(L),
          kAlrmPm.locked_by(L),    kAlrmMsk3.locked_by(L), kAlrmDu.locked_by(L),   kAlrmDt.locked_by(L),
          kAlrmWdsel.locked_by(L), kAlrmMsk4.locked_by(L)};
}
inline constexpr std::array kAlrmarFields = alarm_fields<kAlarmA>();
inline constexpr std::array kAlrmbrFields = alarm_fields<kAlarmB>();
// WPR: the key, write-only.
inline constexpr Field kWprKey = bits("KEY", 7, 0, WriteOnly);
inline constexpr std::array kWprFields = {kWprKey};
// SSR: the subsecond down-counter (SS > PREDIV_S only after a shift).
inline constexpr Field kSsrSs = bits("SS", 15, 0, ReadOnly);
inline constexpr std::array kSsrFields = {kSsrSs};
// SHIFTR: adds SUBFS to SS (delays the clock by SUBFS / (PREDIV_S + 1) s), with ADD1S one second
// more (advances it by 1 - SUBFS / (PREDIV_S + 1) s).
inline constexpr Field kShiftrSubfs = bits("SUBFS", 14, 0, WriteOnly);
inline constexpr Field kShiftrAdd1s = flag("ADD1S", 31, WriteOnly);
inline constexpr std::array kShiftrFields = {kShiftrSubfs, kShiftrAdd1s};
// TSTR, TSDR, TSSSR: the timestamp, read-only (no timestamp is taken: they stay 0).
inline constexpr std::array kTstrFields = {bits("SU", 3, 0, ReadOnly),   bits("ST", 6, 4, ReadOnly),
                                           bits("MNU", 11, 8, ReadOnly), bits("MNT", 14, 12, ReadOnly),
                                           bits("HU", 19, 16, ReadOnly), bits("HT", 21, 20, ReadOnly),
                                           flag("PM", 22, ReadOnly)};
inline constexpr std::array kTsdrFields = {bits("DU", 3, 0, ReadOnly), bits("DT", 5, 4, ReadOnly),
                                           bits("MU", 11, 8, ReadOnly), flag("MT", 12, ReadOnly),
                                           bits("WDU", 15, 13, ReadOnly)};
inline constexpr std::array kTsssrFields = {bits("SS", 15, 0, ReadOnly)};
// CALR: smooth calibration (+-487 ppm over 32 s), kept: the board's crystal is exact.
inline constexpr std::array kCalrFields = {
    bits("CALM", 8, 0).locked_by(kProtected).not_modelled(), flag("CALW16", 13).locked_by(kProtected).not_modelled(),
    flag("CALW8", 14).locked_by(kProtected).not_modelled(), flag("CALP", 15).locked_by(kProtected).not_modelled()};
// TAMPCR: the three tamper inputs, which the board does not drive.
inline constexpr std::array kTampcrFields = {
    flag("TAMP1E", 0).not_modelled(),        flag("TAMP1TRG", 1).not_modelled(),
    flag("TAMPIE", 2).not_modelled(),        flag("TAMP2E", 3).not_modelled(),
    flag("TAMP2TRG", 4).not_modelled(),      flag("TAMP3E", 5).not_modelled(),
    flag("TAMP3TRG", 6).not_modelled(),      flag("TAMPTS", 7).not_modelled(),
    bits("TAMPFREQ", 10, 8).not_modelled(),  bits("TAMPFLT", 12, 11).not_modelled(),
    bits("TAMPPRCH", 14, 13).not_modelled(), flag("TAMPPUDIS", 15).not_modelled(),
    flag("TAMP1IE", 16).not_modelled(),      flag("TAMP1NOERASE", 17).not_modelled(),
    flag("TAMP1MF", 18).not_modelled(),      flag("TAMP2IE", 19).not_modelled(),
    flag("TAMP2NOERASE", 20).not_modelled(), flag("TAMP2MF", 21).not_modelled(),
    flag("TAMP3IE", 22).not_modelled(),      flag("TAMP3NOERASE", 23).not_modelled(),
    flag("TAMP3MF", 24).not_modelled()};
// ALRMASSR / ALRMBSSR (reset 0): the subseconds to match, MASKSS of their low bits compared.
inline constexpr Field kAlrmssrSs = bits("SS", 14, 0);
inline constexpr Field kAlrmssrMaskss = bits("MASKSS", 27, 24);
inline constexpr std::array kAlrmassrFields = {kAlrmssrSs.locked_by(kAlarmA), kAlrmssrMaskss.locked_by(kAlarmA)};
inline constexpr std::array kAlrmbssrFields = {kAlrmssrSs.locked_by(kAlarmB), kAlrmssrMaskss.locked_by(kAlarmB)};
// OR: the timestamp input and the alarm output's type on PC13.
inline constexpr std::array kOrFields = {bits("TSINSEL", 2, 1).not_modelled(),
                                         flag("RTC_ALARM_TYPE", 3).not_modelled()};
inline constexpr std::array kBkpFields = {bits("BKP", 31, 0)};
}  // namespace rtc

// The calendar as the counters hold it: the date and the time of day in seconds (24 h; the
// registers give it in the format CR FMT selects).
struct RtcCalendar {
  unsigned year = 0;          // 0..99 (2000..2099)
  unsigned month = 1;         // 1..12
  unsigned day = 1;           // 1..31
  unsigned weekday = 1;       // 1 (Monday) .. 7
  std::uint32_t seconds = 0;  // 0..86399

  bool operator==(const RtcCalendar&) const = default;
};

class Rtc final : public Device {
 public:
  static constexpr std::uint32_t kSize = 0x400;

  explicit Rtc(Scheduler& scheduler);
  Rtc(const Rtc&) = delete;
  Rtc& operator=(const Rtc&) = delete;
  ~Rtc() override;

  std::string_view name() const override { return "RTC"; }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  // TR, DR and SSR are stable while an event is due at their next change (see the header
  // comment); every other register changes in events and writes only.
  bool read_is_stable(std::uint32_t offset) const override;
  std::string_view register_name(std::uint32_t offset) const;

  // --- inputs ---
  // RTCCLK from the RCC (0 while no source is selected, ready and enabled by RTCEN).
  Clock& clock_input() { return clock_in_; }
  // PWR CR1 DBP: the backup domain takes writes only while it is high (low at power-on).
  Line& backup_access_input() { return dbp_in_; }
  // RCC BDCR BDRST: the backup domain is reset on its rise and held in reset while it is high.
  Line& backup_reset_input() { return bdrst_in_; }

  // --- outputs ---
  // The RTC alarm (ALRAF with ALRAIE, or ALRBF with ALRBIE): EXTI line 17.
  Line& alarm_output() { return alarm_out_; }
  // Tamper and timestamp (TSF with TSIE, a TAMPxF with its enable): EXTI line 21.
  Line& tamper_stamp_output() { return tamper_out_; }
  // The wake-up timer (WUTF with WUTIE): EXTI line 22.
  Line& wakeup_output() { return wakeup_out_; }

  // A system reset: the RTC belongs to the backup domain and keeps its registers and counters;
  // only the shadow registers (TR 0, DR 0x2101, SSR 0 until the next copy) and INIT, INITF and
  // RSF are reset (RM0385 RTC_ISR, RTC_TR: "System reset value").
  void reset() override;
  // A backup domain reset (BDRST, or a power-on without VBAT): every register, the backup
  // registers and the write protection to their reset values.
  void reset_backup_domain();

  // The backup domain's state, as a battery keeps it across a power cycle of the board: every
  // register and the counters' phases. restore() takes what save() gave (std::invalid_argument
  // for anything else); the clock input and DBP come from the chip after it.
  std::vector<std::uint32_t> save();
  void restore(std::span<const std::uint32_t> words);

  bool locked(std::uint8_t lock) const;  // rtc::Lock

  // For tests and the bench: the calendar and subseconds as the counters hold them now.
  RtcCalendar calendar();
  std::uint32_t subseconds();
  bool write_protected() const { return !unlocked_; }

 private:
  static constexpr std::size_t kRegisterCount = 19 + rtc::kBackupRegisterCount;
  using Table = std::array<Register<Rtc>, kRegisterCount>;
  static const Table kTable;

  // The counters, RTCCLK cycles after one another.
  struct Counters {
    std::uint32_t phase = 0;    // RTCCLK cycles into the present ck_apre period (0..PREDIV_A)
    std::uint32_t ss = 0;       // SS, the synchronous prescaler (counts down)
    RtcCalendar calendar;       // what TR and DR hold
    std::uint64_t seconds = 0;  // ck_spre periods counted since power-on (the wake-up timer's)
  };
  struct Shadow {
    std::uint32_t tr = 0, dr = 0x00002101, ssr = 0;
  };
  // A flag of ISR that rises two RTCCLK cycles after its condition holds and falls with it.
  enum Delayed { kInitf, kAlrawf, kAlrbwf, kWutwf, kDelayedCount };
  enum EventKind { kAlarmAEvent, kAlarmBEvent, kWakeupEvent, kRsfEvent, kViewEvent, kEventCount };

  void write_cr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_isr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_time(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_prer(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_alarm(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_wpr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_shiftr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void read_tr();
  void read_dr();

  // --- RTCCLK and the counters ---
  void clock_changed(std::uint64_t hz);
  // When RTCCLK cycle c (counted from power-on) ends; the cycle under way now.
  std::optional<Time> cycle_time(std::uint64_t c) const { return rtcclk_.time_of(c); }
  std::uint64_t now_cycle() const { return rtcclk_.count(scheduler_.now()); }
  std::uint32_t predivs() const;  // PREDIV_S in force
  std::uint32_t prediva() const;  // PREDIV_A in force
  bool counting() const;          // the calendar runs (a clock, not in initialization mode)
  // The counters `n` cycles of RTCCLK later, and the ck_apre periods among them.
  Counters advanced(const Counters& c, std::uint64_t n) const;
  void advance_ticks(Counters& c, std::uint64_t ticks) const;
  // The counters and the shadow registers at now; the flags that come due set.
  void sync();
  // The cycle at which the `k`-th ck_apre period from the anchor ends (k >= 1).
  std::uint64_t tick_cycle(std::uint64_t k) const;
  bool copies() const;                                      // the shadow registers are being copied (RSF may rise)
  std::uint64_t next_copy_cycle(std::uint64_t from) const;  // the first copy at or after `from`

  // --- the calendar ---
  std::uint32_t encode_time(const RtcCalendar& c) const;
  static std::uint32_t encode_date(const RtcCalendar& c);
  void decode_calendar();  // TR and DR as written in initialization mode -> counters_
  void publish();          // TR, DR, SSR and INITS as a read sees them

  // --- alarms and the wake-up timer ---
  std::optional<std::uint64_t> next_alarm_tick(unsigned alarm) const;  // ck_apre periods from the anchor
  std::uint64_t wakeup_divider() const;  // RTCCLK cycles per wake-up clock period, 0 for ck_spre
  std::uint64_t wakeup_period() const;   // wake-up clock periods between two WUTF
  std::optional<std::uint64_t> next_wakeup_cycle() const;
  void restart_wakeup();

  std::uint64_t wakeup_count() const;  // wake-up clock periods since WUTE

  void update();      // flags, outputs and events after any change
  void update_rsf();  // the event at which RSF rises, if it can
  void update_delayed();
  bool delayed_condition(Delayed d) const;
  void schedule(EventKind kind, std::optional<std::uint64_t> cycle);
  void fire(EventKind kind);
  void schedule_view();  // the next change of what a read of TR, DR or SSR gives
  void update_outputs();
  void backup_reset_changed(bool high);

  Scheduler& scheduler_;
  RegisterFile<Rtc, kRegisterCount> regs_;
  Clock clock_in_{"RTCCLK"};
  Line dbp_in_{"DBP"};
  Line bdrst_in_{"BDRST"};
  Line alarm_out_{"RTC alarm"};
  Line tamper_out_{"RTC tamper and timestamp"};
  Line wakeup_out_{"RTC wake-up"};

  // RTCCLK's cycles since power-on.
  PeriodCounter rtcclk_;
  std::uint64_t anchor_ = 0;  // the cycle at which counters_ hold
  Counters counters_;
  std::uint64_t counting_from_ = 0;  // the calendar counts the cycles from this one on
  // The wake-up timer: periods of its clock since WUTE was set, cycles into the present one
  // (RTCCLK / n), and the period at which WUTF next rises.
  std::uint64_t wakeup_ticks_ = 0;
  std::uint64_t wakeup_phase_ = 0;
  std::uint64_t wakeup_next_ = 0;
  std::uint64_t wakeup_seconds_base_ = 0;  // counters_.seconds when WUTE was set (ck_spre)

  Shadow shadow_;
  bool shadow_locked_ = false;     // a TR or SSR read, DR not read yet
  std::uint64_t copies_from_ = 0;  // the first cycle at which a copy may be taken
  bool unlocked_ = false;          // the WPR keys were written
  unsigned key_step_ = 0;          // 1: 0xCA written
  std::array<std::optional<Scheduler::EventId>, kDelayedCount> delayed_events_{};
  std::array<std::optional<Scheduler::EventId>, kEventCount> events_{};
  std::array<Time, kEventCount> event_times_{};
};

}  // namespace sim::periph
