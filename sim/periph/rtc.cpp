#include "periph/rtc.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace sim::periph {

using namespace rtc;

namespace {

constexpr std::uint32_t kSecondsPerDay = 86400;
constexpr std::uint32_t kDrReset = 0x00002101;  // 2000-01-01, weekday 1
constexpr std::uint32_t kPrerReset = kPrerPredivA.put(0x7F) | kPrerPredivS.put(0xFF);
constexpr std::uint32_t kIsrReset = kIsrAlrawf | kIsrAlrbwf | kIsrWutwf;

// --- timing (RM0385 29.3) ---
// INITF, ALRxWF and WUTWF follow their condition "around 2 RTCCLK clock cycles (due to clock
// synchronization)" later; the model takes 2 cycles of RTCCLK from its last edge. They fall at
// once with their condition (the manual's "up to 2 cycles" includes none), so that firmware that
// writes an alarm or the wake-up counter right after enabling it sees the write refused.
constexpr std::uint64_t kSyncCycles = 2;
// "The actual calendar counter value is then automatically loaded and the counting restarts
// after 4 RTCCLK clock cycles" (leaving initialization mode).
constexpr std::uint64_t kRestartCycles = 4;
// The shadow registers are copied from the counters "every two RTCCLK periods"; the model takes
// the copies at the even cycles of RTCCLK since its frequency last changed.
constexpr std::uint64_t kCopyCycles = 2;
// The wake-up timer's first WUTF comes (WUT + 1) periods of its clock after WUTE; with WUCKSEL
// 11x, 2^16 more.
constexpr std::uint64_t kWakeupExtra = 65536;
// How far ahead an alarm is searched: its longest period, a date (29 February) once in four
// years, and a month beyond.
constexpr unsigned kAlarmSearchDays = 4 * 366 + 31;

constexpr std::uint32_t bcd(unsigned v) { return ((v / 10) << 4) | (v % 10); }

bool leap(unsigned year) { return year % 4 == 0; }  // 2000..2099: every fourth year, 2000 included
unsigned days_in_month(unsigned month, unsigned year) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 31;
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

void add_days(RtcCalendar& c, std::uint64_t days) {
  c.weekday = static_cast<unsigned>((c.weekday - 1 + days % 7) % 7 + 1);
  while (days > 0) {
    const unsigned dim = days_in_month(c.month, c.year);
    const unsigned left = c.day < dim ? dim - c.day : 0;  // days to the month's last
    if (days <= left) {
      c.day += static_cast<unsigned>(days);
      return;
    }
    days -= left + 1;
    c.day = 1;
    if (++c.month > 12) {
      c.month = 1;
      c.year = (c.year + 1) % 100;
    }
  }
}

void add_seconds(RtcCalendar& c, std::uint64_t n) {
  const std::uint64_t total = c.seconds + n;
  c.seconds = static_cast<std::uint32_t>(total % kSecondsPerDay);
  add_days(c, total / kSecondsPerDay);
}

// An alarm register pair decoded: each part to compare, or nothing (masked). A part that holds
// a value the calendar never takes (minute 61, hour 0 in AM/PM format) never matches.
struct AlarmFields {
  std::optional<int> hour, minute, second;  // 24 h; -1: never
  bool any_day = true;
  bool by_weekday = false;
  int day = 0;                // date 1..31 or weekday 1..7; -1: never
  std::uint32_t ss_mask = 0;  // the SS bits compared (MASKSS of the low ones)
  std::uint32_t ss = 0;

  bool day_matches(const RtcCalendar& c) const {
    if (any_day) return true;
    return day == static_cast<int>(by_weekday ? c.weekday : c.day);
  }
  static bool part_matches(const std::optional<int>& part, unsigned v) { return !part || *part == static_cast<int>(v); }
  bool time_matches(std::uint32_t sod) const {
    return part_matches(hour, sod / 3600) && part_matches(minute, sod / 60 % 60) && part_matches(second, sod % 60);
  }
  // The first second of the day at or after `from` whose time matches.
  std::optional<std::uint32_t> next_time(std::uint32_t from) const {
    const unsigned h0 = from / 3600, m0 = from / 60 % 60, s0 = from % 60;
    const auto values = [](const std::optional<int>& part, unsigned count, unsigned first, unsigned* out) {
      unsigned n = 0;
      if (part) {
        if (*part >= static_cast<int>(first) && *part < static_cast<int>(count))
          out[n++] = static_cast<unsigned>(*part);
      } else {
        for (unsigned v = first; v < count; ++v) out[n++] = v;
      }
      return n;
    };
    unsigned hs[24], ms[60], ss[60];
    const unsigned nh = values(hour, 24, h0, hs);
    for (unsigned i = 0; i < nh; ++i) {
      const unsigned h = hs[i];
      const unsigned nm = values(minute, 60, h == h0 ? m0 : 0, ms);
      for (unsigned j = 0; j < nm; ++j) {
        const unsigned m = ms[j];
        const unsigned ns = values(second, 60, h == h0 && m == m0 ? s0 : 0, ss);
        if (ns > 0) return h * 3600 + m * 60 + ss[0];
      }
    }
    return std::nullopt;
  }
};

// BCD digits tens and units as a number, or -1 when a digit is not one.
int bcd_value(std::uint32_t tens, std::uint32_t units) {
  if (units > 9 || tens > 9) return -1;
  return static_cast<int>(tens * 10 + units);
}

AlarmFields decode_alarm(std::uint32_t alrm, std::uint32_t alrmss, bool am_pm) {
  AlarmFields a;
  const auto in = [](int v, int lo, int hi) { return v >= lo && v <= hi ? v : -1; };
  if (!(alrm & kAlrmMsk1)) a.second = in(bcd_value(kAlrmSt.get(alrm), kAlrmSu.get(alrm)), 0, 59);
  if (!(alrm & kAlrmMsk2)) a.minute = in(bcd_value(kAlrmMnt.get(alrm), kAlrmMnu.get(alrm)), 0, 59);
  if (!(alrm & kAlrmMsk3)) {
    const int h = bcd_value(kAlrmHt.get(alrm), kAlrmHu.get(alrm));
    const bool pm = (alrm & kAlrmPm) != 0;
    if (am_pm)
      a.hour = h >= 1 && h <= 12 ? h % 12 + (pm ? 12 : 0) : -1;
    else
      a.hour = pm ? -1 : in(h, 0, 23);  // PM is 0 in 24-hour format: set, it never matches
  }
  if (!(alrm & kAlrmMsk4)) {
    a.any_day = false;
    a.by_weekday = (alrm & kAlrmWdsel) != 0;
    a.day = a.by_weekday ? in(static_cast<int>(kAlrmDu.get(alrm)), 1, 7)
                         : in(bcd_value(kAlrmDt.get(alrm), kAlrmDu.get(alrm)), 1, 31);
  }
  // MASKSS: 0 compares no subsecond bit (the alarm comes as the seconds unit increments), 1..14
  // the low MASKSS bits of SS, 15 and up SS[14:0].
  const unsigned maskss = kAlrmssrMaskss.get(alrmss);
  a.ss_mask = maskss == 0 ? 0 : (std::uint32_t{1} << std::min(maskss, 15u)) - 1;
  a.ss = kAlrmssrSs.get(alrmss) & a.ss_mask;
  return a;
}

// The largest v <= top with v & mask == want, if any.
std::optional<std::uint32_t> last_match(std::uint32_t top, std::uint32_t mask, std::uint32_t want) {
  std::uint64_t v = (top & ~static_cast<std::uint64_t>(mask)) | want;
  if (v > top) {
    if (v < std::uint64_t{mask} + 1) return std::nullopt;
    v -= std::uint64_t{mask} + 1;
  }
  return static_cast<std::uint32_t>(v);
}

void put_word64(std::vector<std::uint32_t>& out, std::uint64_t v) {
  out.push_back(static_cast<std::uint32_t>(v));
  out.push_back(static_cast<std::uint32_t>(v >> 32));
}

constexpr std::uint32_t kSaveVersion = 1;

}  // namespace

const Rtc::Table Rtc::kTable = [] {
  Table t{{
      {kTr, "TR", 0, kTrFields, &Rtc::write_time, &Rtc::read_tr},
      {kDr, "DR", kDrReset, kDrFields, &Rtc::write_time, &Rtc::read_dr},
      {kCr, "CR", 0, kCrFields, &Rtc::write_cr},
      {kIsr, "ISR", kIsrReset, kIsrFields, &Rtc::write_isr},
      {kPrer, "PRER", kPrerReset, kPrerFields, &Rtc::write_prer},
      {kWutr, "WUTR", 0xFFFF, kWutrFields},
      {kAlrmar, "ALRMAR", 0, kAlrmarFields, &Rtc::write_alarm},
      {kAlrmbr, "ALRMBR", 0, kAlrmbrFields, &Rtc::write_alarm},
      {kWpr, "WPR", 0, kWprFields, &Rtc::write_wpr},
      // A read of SSR locks the shadow registers as a read of TR does.
      {kSsr, "SSR", 0, kSsrFields, nullptr, &Rtc::read_tr},
      {kShiftr, "SHIFTR", 0, kShiftrFields, &Rtc::write_shiftr},
      {kTstr, "TSTR", 0, kTstrFields},
      {kTsdr, "TSDR", 0, kTsdrFields},
      {kTsssr, "TSSSR", 0, kTsssrFields},
      {kCalr, "CALR", 0, kCalrFields},
      {kTampcr, "TAMPCR", 0, kTampcrFields},
      {kAlrmassr, "ALRMASSR", 0, kAlrmassrFields, &Rtc::write_alarm},
      {kAlrmbssr, "ALRMBSSR", 0, kAlrmbssrFields, &Rtc::write_alarm},
      {kOr, "OR", 0, kOrFields},
  }};
  static constexpr std::array<std::string_view, kBackupRegisterCount> kNames = {
      "BKP0R",  "BKP1R",  "BKP2R",  "BKP3R",  "BKP4R",  "BKP5R",  "BKP6R",  "BKP7R",  "BKP8R",  "BKP9R",  "BKP10R",
      "BKP11R", "BKP12R", "BKP13R", "BKP14R", "BKP15R", "BKP16R", "BKP17R", "BKP18R", "BKP19R", "BKP20R", "BKP21R",
      "BKP22R", "BKP23R", "BKP24R", "BKP25R", "BKP26R", "BKP27R", "BKP28R", "BKP29R", "BKP30R", "BKP31R"};
  for (unsigned i = 0; i < kBackupRegisterCount; ++i) t[19 + i] = {kBkp0r + 4 * i, kNames[i], 0, kBkpFields};
  return t;
}();

Rtc::Rtc(Scheduler& scheduler) : scheduler_(scheduler), regs_(kTable, kSize) {
  counters_.ss = predivs();
  clock_in_.subscribe([this](std::uint64_t hz) { clock_changed(hz); });
  bdrst_in_.subscribe([this](bool high) { backup_reset_changed(high); });
}

Rtc::~Rtc() {
  for (auto& e : delayed_events_)
    if (e) scheduler_.cancel(*e);
  for (auto& e : events_)
    if (e) scheduler_.cancel(*e);
}

std::string_view Rtc::register_name(std::uint32_t offset) const { return regs_.name_at(offset); }

// Every read is stable: TR, DR and SSR change with time, but each read of them makes sure an
// event is due at their next change (schedule_view), before which they cannot change; the flags
// change in events and writes.
bool Rtc::read_is_stable(std::uint32_t) const { return true; }

std::uint32_t Rtc::read(std::uint32_t offset) {
  sync();
  publish();
  const std::uint32_t value = regs_.read(*this, offset);
  if (offset == kTr || offset == kDr || offset == kSsr) {
    schedule_view();
    update_rsf();  // the lock may have changed whether RSF can rise
  }
  update_outputs();
  return value;
}

void Rtc::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  sync();
  // RM0385 4.1 / 29.3.8: the backup domain takes no write until PWR CR1 DBP is set, and none
  // while it is held in reset.
  if (!dbp_in_.level() || bdrst_in_.level()) {
    if (!bdrst_in_.level())
      notice_once("DBP", "write to " + std::string(register_name(offset)) +
                             " while the backup domain is write-protected (PWR CR1.DBP 0): lost");
    return;
  }
  const bool keyless = offset == kWpr || offset == kIsr || offset == kTampcr || offset == kOr || offset >= kBkp0r;
  if (!unlocked_ && !keyless)
    notice_once("WPR", "write to " + std::string(register_name(offset)) +
                           " while the registers are write-protected (WPR keys 0xCA, 0x53 not written): lost");
  else if ((offset == kTr || offset == kDr || offset == kPrer) && !(regs_[kIsr] & kIsrInitf))
    notice_once("init", std::string(register_name(offset)) +
                            " written outside initialization mode (ISR.INITF 0): lost; set INIT and wait for INITF");
  publish();
  regs_.write(*this, offset, value, mask);
}

// --- register side effects ---

void Rtc::write_time(std::uint32_t, std::uint32_t, std::uint32_t) {
  if (regs_[kIsr] & kIsrInitf) decode_calendar();
  update();
}

void Rtc::write_prer(std::uint32_t, std::uint32_t, std::uint32_t) { update(); }

void Rtc::write_alarm(std::uint32_t, std::uint32_t, std::uint32_t) { update(); }

void Rtc::write_wpr(std::uint32_t, std::uint32_t value, std::uint32_t mask) {
  if (!(mask & kWprKey)) return;
  // "Writing a wrong key reactivates the write protection": 0xCA then 0x53 unlock; any other
  // write locks, and 0xCA starts the sequence again.
  const std::uint32_t key = kWprKey.get(value);
  if (key == 0x53 && key_step_ == 1) {
    unlocked_ = true;
    key_step_ = 0;
    return;
  }
  unlocked_ = false;
  key_step_ = key == 0xCA ? 1 : 0;
}

void Rtc::write_cr(std::uint32_t old, std::uint32_t value, std::uint32_t) {
  const std::uint32_t cr = regs_[kCr];
  if (unlocked_ && !(regs_[kIsr] & kIsrInit)) {
    // Daylight saving: one hour added, or taken away unless the hour is 0, without going
    // through initialization mode.
    if (value & kCrAdd1h) add_seconds(counters_.calendar, 3600);
    if ((value & kCrSub1h) && counters_.calendar.seconds >= 3600) counters_.calendar.seconds -= 3600;
  }
  if ((cr & ~old) & kCrWute) restart_wakeup();
  if ((cr ^ old) & kCrBypshad) {
    // RSF is cleared while the shadow registers are bypassed; going back to them, the next copy
    // sets it.
    regs_[kIsr] &= ~std::uint32_t{kIsrRsf};
    shadow_locked_ = false;
  }
  const unsigned wucksel = kCrWucksel.get(cr);
  if ((cr & kCrWute) && wucksel == 3 && kWutrWut.get(regs_[kWutr]) == 0)
    notice_once("WUT 0", "CR.WUCKSEL RTCCLK/2 with WUTR.WUT 0 is forbidden (RM0385); the model counts one period");
  update();
}

void Rtc::write_isr(std::uint32_t old, std::uint32_t, std::uint32_t) {
  std::uint32_t& isr = regs_[kIsr];
  const std::uint32_t rising = isr & ~old, falling = old & ~isr;
  if (rising & kIsrInit) isr &= ~std::uint32_t{kIsrRsf};  // RSF is cleared in initialization mode
  if (falling & kIsrInit) {
    // Leaving initialization mode: the counters take the values written and the prescalers
    // start from their reload values, 4 RTCCLK cycles later.
    isr &= ~std::uint32_t{kIsrInitf};
    counters_.phase = 0;
    counters_.ss = predivs();
    counting_from_ = anchor_ + kRestartCycles;
  }
  // A flag cleared by software: the next alarm or wake-up period sets it again.
  if ((old & ~isr) & kIsrWutf) wakeup_next_ = (wakeup_count() / wakeup_period() + 1) * wakeup_period();
  update();
}

void Rtc::write_shiftr(std::uint32_t, std::uint32_t value, std::uint32_t) {
  if (!unlocked_) return;
  if (regs_[kIsr] & kIsrInit) {
    notice_once("SHIFTR init", "SHIFTR written in initialization mode: the shift is not made");
    return;
  }
  if (regs_[kCr] & kCrRefckon) {
    notice_once("SHIFTR refckon", "SHIFTR written with CR.REFCKON set: the shift is not made (RM0385)");
    return;
  }
  // The shift is made at once (SHPF is never seen set): SUBFS is added to the subsecond
  // counter, which counts down, so the next second comes that much later; ADD1S adds a second.
  // RSF falls until the next copy of the shifted counters.
  counters_.ss = (counters_.ss + kShiftrSubfs.get(value)) & 0xFFFF;
  if (value & kShiftrAdd1s) {
    add_seconds(counters_.calendar, 1);
    ++counters_.seconds;
  }
  regs_[kIsr] &= ~std::uint32_t{kIsrRsf};
  update();
}

void Rtc::read_tr() {
  if ((regs_[kCr] & kCrBypshad) || (regs_[kIsr] & kIsrInit)) return;
  // "When the APB interface reads RTC_SSR or RTC_TR, it freezes the higher-order calendar shadow
  // registers until RTC_DR is read."
  shadow_locked_ = true;
}

void Rtc::read_dr() {
  if (!shadow_locked_) return;
  shadow_locked_ = false;
  copies_from_ = anchor_ + 1;
}

// --- RTCCLK and the counters ---

void Rtc::clock_changed(std::uint64_t hz) {
  if (hz == rtcclk_.hz()) return;
  sync();
  // The cycles counted so far stay counted; the next one ends a period of the new rate from now.
  rtcclk_.retime(scheduler_.now(), hz, 1);
  update();
}

std::uint32_t Rtc::predivs() const { return kPrerPredivS.get(regs_[kPrer]); }
std::uint32_t Rtc::prediva() const { return kPrerPredivA.get(regs_[kPrer]); }

bool Rtc::counting() const { return rtcclk_.hz() != 0 && !(regs_[kIsr] & kIsrInit) && !bdrst_in_.level(); }

void Rtc::advance_ticks(Counters& c, std::uint64_t ticks) const {
  if (ticks <= c.ss) {
    c.ss -= static_cast<std::uint32_t>(ticks);
    return;
  }
  // SS reaches 0, then every (PREDIV_S + 1) ck_apre periods a second passes and SS reloads.
  const std::uint64_t period = std::uint64_t{predivs()} + 1;
  const std::uint64_t after = ticks - c.ss - 1;
  const std::uint64_t seconds = 1 + after / period;
  c.ss = static_cast<std::uint32_t>(predivs() - after % period);
  c.seconds += seconds;
  add_seconds(c.calendar, seconds);
}

Rtc::Counters Rtc::advanced(const Counters& from, std::uint64_t n) const {
  Counters c = from;
  if (n == 0) return c;
  const std::uint64_t period = std::uint64_t{prediva()} + 1;
  const std::uint64_t total = c.phase + n;
  c.phase = static_cast<std::uint32_t>(total % period);
  advance_ticks(c, total / period);
  return c;
}

void Rtc::sync() {
  const std::uint64_t now = now_cycle();
  if (now <= anchor_) return;
  const std::uint64_t start = std::max(anchor_, counting_from_);
  const auto counted = [&](std::uint64_t to) { return counting() && to > start ? to - start : 0; };
  // The last copy of the counters into the shadow registers, if one came since the anchor.
  if (copies()) {
    const std::uint64_t copy = now - now % kCopyCycles;
    if (copy > anchor_ && copy >= copies_from_) {
      const Counters at = advanced(counters_, counted(copy));
      shadow_ = {encode_time(at.calendar), encode_date(at.calendar), at.ss};
      regs_[kIsr] |= kIsrRsf;
    }
  }
  if (regs_[kCr] & kCrWute) {
    if (const std::uint64_t div = wakeup_divider(); div != 0) {
      const std::uint64_t total = wakeup_phase_ + (now - anchor_);
      wakeup_ticks_ += total / div;
      wakeup_phase_ = total % div;
    }
  }
  counters_ = advanced(counters_, counted(now));
  anchor_ = now;
  // The wake-up period that ends now sets WUTF (its event fires at this very cycle).
  if ((regs_[kCr] & kCrWute) && !bdrst_in_.level() && wakeup_count() >= wakeup_next_) {
    regs_[kIsr] |= kIsrWutf;
    wakeup_next_ = (wakeup_count() / wakeup_period() + 1) * wakeup_period();
  }
}

std::uint64_t Rtc::wakeup_count() const {
  return wakeup_divider() != 0 ? wakeup_ticks_ : counters_.seconds - wakeup_seconds_base_;
}

std::uint64_t Rtc::tick_cycle(std::uint64_t k) const {
  return std::max(anchor_, counting_from_) + (std::uint64_t{prediva()} + 1) * k - counters_.phase;
}

bool Rtc::copies() const {
  const std::uint32_t isr = regs_[kIsr];
  return rtcclk_.hz() != 0 && !(isr & (kIsrInit | kIsrShpf)) && !(regs_[kCr] & kCrBypshad) && !shadow_locked_ &&
         !bdrst_in_.level();
}

std::uint64_t Rtc::next_copy_cycle(std::uint64_t from) const {
  return (from + kCopyCycles - 1) / kCopyCycles * kCopyCycles;
}

// --- the calendar ---

std::uint32_t Rtc::encode_time(const RtcCalendar& c) const {
  unsigned h = c.seconds / 3600;
  std::uint32_t pm = 0;
  if (regs_[kCr] & kCrFmt) {
    pm = h >= 12 ? kTrPm.mask() : 0;
    h = h % 12 == 0 ? 12 : h % 12;
  }
  return pm | (bcd(h) << 16) | (bcd(c.seconds / 60 % 60) << 8) | bcd(c.seconds % 60);
}

std::uint32_t Rtc::encode_date(const RtcCalendar& c) {
  return (bcd(c.year) << 16) | (c.weekday << 13) | (bcd(c.month) << 8) | bcd(c.day);
}

void Rtc::decode_calendar() {
  const std::uint32_t tr = regs_[kTr], dr = regs_[kDr];
  const bool am_pm = (regs_[kCr] & kCrFmt) != 0;
  const int s = bcd_value(kTrSt.get(tr), kTrSu.get(tr));
  const int m = bcd_value(kTrMnt.get(tr), kTrMnu.get(tr));
  const int h = bcd_value(kTrHt.get(tr), kTrHu.get(tr));
  const bool pm = (tr & kTrPm) != 0;
  const int year = bcd_value(kDrYt.get(dr), kDrYu.get(dr));
  const int month = bcd_value(kDrMt.get(dr), kDrMu.get(dr));
  const int day = bcd_value(kDrDt.get(dr), kDrDu.get(dr));
  const int weekday = static_cast<int>(kDrWdu.get(dr));
  const bool hour_ok = am_pm ? h >= 1 && h <= 12 : h >= 0 && h <= 23 && !pm;
  const bool time_ok = s >= 0 && s <= 59 && m >= 0 && m <= 59 && hour_ok;
  const bool date_ok =
      year >= 0 && month >= 1 && month <= 12 && day >= 1 &&
      day <= static_cast<int>(days_in_month(static_cast<unsigned>(month), static_cast<unsigned>(year))) && weekday >= 1;
  // The manual leaves values outside the calendar's (a BCD digit above 9, minute 60, month 13,
  // weekday 0) undefined; the model counts on from the nearest value it can hold and says so.
  if (!time_ok) notice_once("bad TR", "TR " + hex(tr) + " is not a valid time: the model counts from the nearest one");
  if (!date_ok) notice_once("bad DR", "DR " + hex(dr) + " is not a valid date: the model counts from the nearest one");
  const auto clamp = [](int v, int lo, int hi) { return static_cast<unsigned>(std::clamp(v < 0 ? lo : v, lo, hi)); };
  RtcCalendar& c = counters_.calendar;
  unsigned hour = am_pm ? clamp(h, 1, 12) % 12 + (pm ? 12 : 0) : clamp(h, 0, 23);
  c.seconds = hour * 3600 + clamp(m, 0, 59) * 60 + clamp(s, 0, 59);
  c.year = clamp(year, 0, 99);
  c.month = clamp(month, 1, 12);
  c.day = std::min(clamp(day, 1, 31), days_in_month(c.month, c.year));
  c.weekday = clamp(weekday, 1, 7);
}

void Rtc::publish() {
  // In initialization mode and with BYPSHAD the counters are read directly; otherwise the shadow
  // registers.
  if ((regs_[kIsr] & kIsrInit) || (regs_[kCr] & kCrBypshad)) {
    regs_[kTr] = encode_time(counters_.calendar);
    regs_[kDr] = encode_date(counters_.calendar);
    regs_[kSsr] = counters_.ss;
  } else {
    regs_[kTr] = shadow_.tr;
    regs_[kDr] = shadow_.dr;
    regs_[kSsr] = shadow_.ssr;
  }
  // INITS: the calendar has been initialized (its year is not 0, the backup domain's reset state).
  if (counters_.calendar.year != 0)
    regs_[kIsr] |= kIsrInits;
  else
    regs_[kIsr] &= ~std::uint32_t{kIsrInits};
}

// --- alarms and the wake-up timer ---

std::optional<std::uint64_t> Rtc::next_alarm_tick(unsigned alarm) const {
  if (!counting()) return std::nullopt;
  const bool b = alarm == 1;
  const AlarmFields a =
      decode_alarm(regs_[b ? kAlrmbr : kAlrmar], regs_[b ? kAlrmbssr : kAlrmassr], (regs_[kCr] & kCrFmt) != 0);
  const Counters& c = counters_;
  const std::uint32_t ps = predivs();
  // The current second: the ck_apre periods left in it give SS = ss - 1 .. 0.
  if (a.ss_mask != 0 && c.ss > 0 && a.day_matches(c.calendar) && a.time_matches(c.calendar.seconds))
    if (const auto v = last_match(c.ss - 1, a.ss_mask, a.ss)) return std::uint64_t{c.ss} - *v;
  // A later second, j seconds on, begins ss + 1 + (j - 1)(PREDIV_S + 1) periods from now with
  // SS = PREDIV_S; the alarm comes at its start or as SS takes the first value that matches.
  std::uint64_t within = 0;
  if (a.ss_mask != 0) {
    const auto v = last_match(ps, a.ss_mask, a.ss);
    if (!v) return std::nullopt;  // SS never takes the value in a whole second
    within = ps - *v;
  }
  RtcCalendar day = c.calendar;
  for (unsigned d = 0; d <= kAlarmSearchDays; ++d) {
    if (d > 0) {
      day.seconds = 0;
      add_days(day, 1);
    }
    if (!a.day_matches(day)) continue;
    const std::uint32_t from = d == 0 ? c.calendar.seconds + 1 : 0;
    if (from >= kSecondsPerDay) continue;
    const auto t = a.next_time(from);
    if (!t) continue;
    const std::uint64_t j = std::uint64_t{d} * kSecondsPerDay + *t - c.calendar.seconds;
    return std::uint64_t{c.ss} + 1 + (j - 1) * (std::uint64_t{ps} + 1) + within;
  }
  return std::nullopt;
}

std::uint64_t Rtc::wakeup_divider() const {
  // WUCKSEL: 000 RTCCLK / 16, 001 / 8, 010 / 4, 011 / 2, 1xx ck_spre.
  const unsigned sel = kCrWucksel.get(regs_[kCr]);
  return sel < 4 ? std::uint64_t{16} >> sel : 0;
}

std::uint64_t Rtc::wakeup_period() const {
  const std::uint64_t wut = kWutrWut.get(regs_[kWutr]);
  const unsigned sel = kCrWucksel.get(regs_[kCr]);
  return wut + 1 + (sel >= 6 ? kWakeupExtra : 0);
}

std::optional<std::uint64_t> Rtc::next_wakeup_cycle() const {
  if (!(regs_[kCr] & kCrWute) || (regs_[kIsr] & kIsrWutf) || rtcclk_.hz() == 0 || bdrst_in_.level())
    return std::nullopt;
  if (const std::uint64_t div = wakeup_divider(); div != 0) {
    const std::uint64_t left = wakeup_next_ - wakeup_ticks_;
    return anchor_ + left * div - wakeup_phase_;
  }
  if (!counting()) return std::nullopt;
  const std::uint64_t left = wakeup_next_ - (counters_.seconds - wakeup_seconds_base_);
  return tick_cycle(std::uint64_t{counters_.ss} + 1 + (left - 1) * (std::uint64_t{predivs()} + 1));
}

void Rtc::restart_wakeup() {
  // The count starts at WUTE: the first WUTF comes one period (WUT + 1 clock periods) later.
  wakeup_ticks_ = 0;
  wakeup_phase_ = 0;
  wakeup_seconds_base_ = counters_.seconds;
  wakeup_next_ = wakeup_period();
}

// --- flags, outputs, events ---

bool Rtc::delayed_condition(Delayed d) const {
  const std::uint32_t cr = regs_[kCr], isr = regs_[kIsr];
  switch (d) {
    case kInitf: return (isr & kIsrInit) != 0;
    // ALRxWF: alarm x may be written; "cleared by hardware in initialization mode".
    case kAlrawf: return !(cr & kCrAlrae) && !(isr & kIsrInitf);
    case kAlrbwf: return !(cr & kCrAlrbe) && !(isr & kIsrInitf);
    case kWutwf: return !(cr & kCrWute);
    default: return false;
  }
}

void Rtc::update_delayed() {
  static constexpr std::array<std::uint32_t, kDelayedCount> kBits = {kIsrInitf, kIsrAlrawf, kIsrAlrbwf, kIsrWutwf};
  // In order: INITF first, since ALRxWF follow it.
  for (unsigned d = 0; d < kDelayedCount; ++d) {
    std::uint32_t& isr = regs_[kIsr];
    auto& event = delayed_events_[d];
    const bool want = delayed_condition(static_cast<Delayed>(d));
    if (!want) isr &= ~kBits[d];
    const bool rising = want && !(isr & kBits[d]) && rtcclk_.hz() != 0 && !bdrst_in_.level();
    if (!rising) {
      if (event) scheduler_.cancel(*event);
      event.reset();
      continue;
    }
    if (event) continue;
    const auto at = cycle_time(anchor_ + kSyncCycles);
    if (!at) continue;
    event = scheduler_.at(*at, [this, d] {
      delayed_events_[d].reset();
      sync();
      if (delayed_condition(static_cast<Delayed>(d))) regs_[kIsr] |= kBits[d];
      update();
    });
  }
}

void Rtc::schedule(EventKind kind, std::optional<std::uint64_t> cycle) {
  std::optional<Time> at;
  if (cycle) at = cycle_time(*cycle);
  auto& event = events_[kind];
  if (event && at == event_times_[kind]) return;
  if (event) scheduler_.cancel(*event);
  event.reset();
  if (!at) return;
  event_times_[kind] = *at;
  event = scheduler_.at(*at, [this, kind] { fire(kind); });
}

void Rtc::fire(EventKind kind) {
  events_[kind].reset();
  sync();
  std::uint32_t& isr = regs_[kIsr];
  switch (kind) {
    case kAlarmAEvent:
      if (regs_[kCr] & kCrAlrae) isr |= kIsrAlraf;
      break;
    case kAlarmBEvent:
      if (regs_[kCr] & kCrAlrbe) isr |= kIsrAlrbf;
      break;
    case kWakeupEvent:  // sync() set WUTF
    case kRsfEvent:     // sync() took the copy
    case kViewEvent:    // what a read gives has changed
    default: break;
  }
  update();
}

void Rtc::update() {
  update_delayed();
  const std::uint32_t cr = regs_[kCr], isr = regs_[kIsr];
  const auto alarm_at = [&](unsigned alarm, std::uint32_t enable, std::uint32_t flag) -> std::optional<std::uint64_t> {
    if (!(cr & enable) || (isr & flag)) return std::nullopt;
    const auto tick = next_alarm_tick(alarm);
    if (!tick) return std::nullopt;
    return tick_cycle(*tick);
  };
  schedule(kAlarmAEvent, alarm_at(0, kCrAlrae, kIsrAlraf));
  schedule(kAlarmBEvent, alarm_at(1, kCrAlrbe, kIsrAlrbf));
  schedule(kWakeupEvent, next_wakeup_cycle());
  update_rsf();
  update_outputs();
}

void Rtc::update_rsf() {
  std::optional<std::uint64_t> copy;
  if (!(regs_[kIsr] & kIsrRsf) && copies()) copy = next_copy_cycle(std::max(anchor_ + 1, copies_from_));
  schedule(kRsfEvent, copy);
}

void Rtc::schedule_view() {
  const std::uint32_t isr = regs_[kIsr];
  std::optional<std::uint64_t> at;
  if (isr & kIsrInit) {
    // the counters stand still
  } else if (regs_[kCr] & kCrBypshad) {
    if (counting()) at = tick_cycle(1);
  } else if (copies()) {
    // The next copy that brings another value: the next one at all when the counters have moved
    // on since the last, else the first after the next ck_apre period.
    const Shadow now{encode_time(counters_.calendar), encode_date(counters_.calendar), counters_.ss};
    const bool moved = now.tr != shadow_.tr || now.dr != shadow_.dr || now.ssr != shadow_.ssr;
    if (moved)
      at = next_copy_cycle(std::max(anchor_ + 1, copies_from_));
    else if (counting())
      at = next_copy_cycle(std::max(tick_cycle(1), copies_from_));
  }
  // Without a time (the shadow registers locked, the counters stopped) what is read cannot
  // change before the next access: an event already due is left, it only wakes the core early.
  if (at) schedule(kViewEvent, at);
}

void Rtc::update_outputs() {
  const std::uint32_t cr = regs_[kCr], isr = regs_[kIsr], tamp = regs_[kTampcr];
  alarm_out_.set(((isr & kIsrAlraf) && (cr & kCrAlraie)) || ((isr & kIsrAlrbf) && (cr & kCrAlrbie)));
  wakeup_out_.set((isr & kIsrWutf) && (cr & kCrWutie));
  const bool stamp = (isr & (kIsrTsf | kIsrItsf)) && (cr & kCrTsie);
  const bool tamper = (isr & (kIsrTamp1f | kIsrTamp2f | kIsrTamp3f)) && (tamp & (bit(2) | bit(16) | bit(19) | bit(22)));
  tamper_out_.set(stamp || tamper);
}

void Rtc::backup_reset_changed(bool high) {
  if (high) {
    reset_backup_domain();
  } else {
    sync();
    update();
  }
}

// --- resets, state ---

void Rtc::reset() {
  sync();
  std::uint32_t& isr = regs_[kIsr];
  if (isr & kIsrInit) {
    counters_.phase = 0;
    counters_.ss = predivs();
    counting_from_ = anchor_ + kRestartCycles;
  }
  isr &= ~std::uint32_t{kIsrInit | kIsrInitf | kIsrRsf};
  shadow_ = {};
  shadow_locked_ = false;
  copies_from_ = anchor_ + 1;
  schedule(kViewEvent, std::nullopt);
  update();
}

void Rtc::reset_backup_domain() {
  sync();
  regs_.reset();
  counters_ = {};
  counters_.ss = predivs();
  counting_from_ = anchor_;
  wakeup_ticks_ = wakeup_phase_ = wakeup_next_ = wakeup_seconds_base_ = 0;
  shadow_ = {};
  shadow_locked_ = false;
  copies_from_ = anchor_ + 1;
  unlocked_ = false;
  key_step_ = 0;
  schedule(kViewEvent, std::nullopt);
  update();
}

std::vector<std::uint32_t> Rtc::save() {
  sync();
  std::vector<std::uint32_t> out{kSaveVersion};
  for (const auto& r : kTable) out.push_back(regs_[r.offset]);
  const Counters& c = counters_;
  out.insert(out.end(), {c.phase, c.ss, c.calendar.year, c.calendar.month, c.calendar.day, c.calendar.weekday,
                         c.calendar.seconds});
  put_word64(out, c.seconds);
  put_word64(out, counting_from_ > anchor_ ? counting_from_ - anchor_ : 0);
  put_word64(out, wakeup_ticks_);
  put_word64(out, wakeup_phase_);
  put_word64(out, wakeup_next_);
  put_word64(out, wakeup_seconds_base_);
  out.insert(out.end(),
             {shadow_.tr, shadow_.dr, shadow_.ssr, shadow_locked_ ? 1u : 0u, unlocked_ ? 1u : 0u, key_step_});
  return out;
}

void Rtc::restore(std::span<const std::uint32_t> w) {
  constexpr std::size_t kWords = 1 + kRegisterCount + 7 + 12 + 6;
  if (w.size() != kWords || w[0] != kSaveVersion)
    throw std::invalid_argument("RTC state: " + std::to_string(w.size()) + " words of version " +
                                (w.empty() ? std::string("none") : std::to_string(w[0])) + ", expected " +
                                std::to_string(kWords) + " of version " + std::to_string(kSaveVersion));
  std::size_t i = 1;
  const auto next = [&] { return w[i++]; };
  const auto next64 = [&] {
    const std::uint64_t lo = w[i++];
    return lo | (std::uint64_t{w[i++]} << 32);
  };
  std::array<std::uint32_t, kRegisterCount> values{};
  for (auto& v : values) v = next();
  Counters c;
  c.phase = next();
  c.ss = next();
  c.calendar.year = next();
  c.calendar.month = next();
  c.calendar.day = next();
  c.calendar.weekday = next();
  c.calendar.seconds = next();
  c.seconds = next64();
  const std::uint64_t counting_in = next64();
  const std::uint64_t wt = next64(), wp = next64(), wn = next64(), wb = next64();
  const Shadow shadow{next(), next(), next()};
  const std::uint32_t locked = next(), unlocked = next(), step = next();
  const RtcCalendar& k = c.calendar;
  if (k.year > 99 || k.month < 1 || k.month > 12 || k.day < 1 || k.day > 31 || k.weekday < 1 || k.weekday > 7 ||
      k.seconds >= kSecondsPerDay || c.phase > kPrerPredivA.get(values[4]) || c.ss > 0xFFFF || locked > 1 ||
      unlocked > 1 || step > 1)
    throw std::invalid_argument("RTC state: a counter outside its range");
  sync();
  for (std::size_t r = 0; r < kRegisterCount; ++r) regs_[kTable[r].offset] = values[r];
  counters_ = c;
  counting_from_ = anchor_ + counting_in;
  wakeup_ticks_ = wt;
  wakeup_phase_ = wp;
  wakeup_next_ = wn;
  wakeup_seconds_base_ = wb;
  shadow_ = shadow;
  shadow_locked_ = locked != 0;
  copies_from_ = anchor_ + 1;
  unlocked_ = unlocked != 0;
  key_step_ = step;
  for (auto& e : delayed_events_)
    if (e) {
      scheduler_.cancel(*e);
      e.reset();
    }
  schedule(kViewEvent, std::nullopt);
  update();
}

bool Rtc::locked(std::uint8_t lock) const {
  const std::uint32_t isr = regs_[kIsr];
  if (!unlocked_) return true;
  switch (lock) {
    case kProtected: return false;
    case kInitOnly: return !(isr & kIsrInitf);
    // "This register can be written only when ALRAWF is set to 1 in RTC_ISR, or in
    // initialization mode."
    case kAlarmA: return !(isr & (kIsrInitf | kIsrAlrawf));
    case kAlarmB: return !(isr & (kIsrInitf | kIsrAlrbwf));
    // WUTR "can be written only when WUTWF is set to 1"; WUCKSEL only with WUTE 0 and WUTWF 1
    // (WUTWF falls with WUTE).
    case kWakeupConfig: return !(isr & kIsrWutwf);
    default: return false;
  }
}

RtcCalendar Rtc::calendar() {
  sync();
  return counters_.calendar;
}

std::uint32_t Rtc::subseconds() {
  sync();
  return counters_.ss;
}

}  // namespace sim::periph
