// The order of the clock set-up's register accesses, from reset to the return of
// SystemClock_Config, read from the register-access trace (Machine::on_access, the stream the
// front end's --trace writes). The end state and the waits' lengths are checked elsewhere;
// here each rule is an order that the reference manual (RM0385) or the firmware's design
// states, checked on the relative order of the accesses that matter, never on a copy of a
// trace. Each rule is also shown to fire on the real trace with its order broken.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "board_fixture.h"

namespace board_test {
namespace {

namespace c = chip;
namespace d = design;

using Trace = std::vector<sim::BusAccess>;
using Pred = std::function<bool(const sim::BusAccess&)>;
// The largest size_t can never be a real index. As the default `to` in first() it is clamped to
// the trace's length, and as `before` in last() it would mean the whole trace.
constexpr std::size_t kNone = ~std::size_t{0};

// --- what the rules look for ---

Pred write_of(std::uint32_t address, std::uint32_t mask, std::uint32_t value) {
  // The arguments are captured by value, so the predicate can be kept in a namespace-scope
  // constant long after this call returns. `value` must lie inside `mask`: a bit set outside it
  // could never compare equal. Bits outside the mask are ignored, so a read-modify-write that
  // carries other fields along still matches.
  return [=](const sim::BusAccess& a) { return a.write && a.address == address && (a.value & mask) == value; };
}
Pred read_of(std::uint32_t address, std::uint32_t mask, std::uint32_t value) {
  return [=](const sim::BusAccess& a) { return !a.write && a.address == address && (a.value & mask) == value; };
}
Pred write_to(std::uint32_t lo, std::uint32_t hi) {  // [lo, hi)
  return [=](const sim::BusAccess& a) { return a.write && a.address >= lo && a.address < hi; };
}

// The first access in [from, to) that matches, or kNone.
std::size_t first(const Trace& t, const Pred& p, std::size_t from = 0, std::size_t to = kNone) {
  // The upper bound is exclusive and clamped to the trace, so a `from` at or past the bound gives
  // kNone rather than an access out of range. between() relies on this when its window is empty.
  for (std::size_t i = from; i < std::min(to, t.size()); ++i)
    if (p(t[i])) return i;
  return kNone;
}
// The last access before `before` that matches, or kNone.
std::size_t last(const Trace& t, const Pred& p, std::size_t before) {
  // The test compares i before decrementing it, so the body sees before - 1 down to 0 and the
  // unsigned index is never used after wrapping. With `before` = 0 nothing is looked at and the
  // result is kNone.
  for (std::size_t i = std::min(before, t.size()); i-- > 0;)
    if (p(t[i])) return i;
  return kNone;
}

constexpr std::uint32_t kSwsMask = 0x3u << 2;
// PPRE1 is bits 12:10 and PPRE2 bits 15:13 of RCC_CFGR. Compared under one mask, a write matches
// kApbDividers only when it leaves both dividers at their final values; a write that has set just
// one of them does not count.
constexpr std::uint32_t kPpreMask = (0x7u << 10) | (0x7u << 13);
constexpr std::uint32_t kOdrdy = 1u << 16, kOdswrdy = 1u << 17;

const Pred kPwrEnable = write_of(c::RCC_APB1ENR, c::kApb1enrPwr, c::kApb1enrPwr);
const Pred kPwrEnableReadBack = read_of(c::RCC_APB1ENR, c::kApb1enrPwr, c::kApb1enrPwr);
const Pred kAnyPwrWrite = write_to(c::PWR_CR1, c::PWR_CR1 + 0x400);
const Pred kVosScale1 = write_of(c::PWR_CR1, c::kPwrCr1VosScale1, c::kPwrCr1VosScale1);
// This matches any write to RCC_CR with HSEON set, including a later one that sets PLLON and
// merely keeps HSEON. That is why the rules look for the first match: it is the one that turned
// the bit on.
const Pred kHseOn = write_of(c::RCC_CR, c::kCrHseon, c::kCrHseon);
const Pred kHseReady = read_of(c::RCC_CR, c::kCrHserdy, c::kCrHserdy);
const Pred kPllOn = write_of(c::RCC_CR, c::kCrPllon, c::kCrPllon);
const Pred kCrWrite = write_to(c::RCC_CR, c::RCC_CR + 4);
// It matches whatever value was read, unlike kHseReady and kPllReady. With last() it yields the
// newest reading of RCC_CR, which a rule then judges, so an older favourable reading cannot hide a
// newer unfavourable one.
const Pred kCrRead = [](const sim::BusAccess& a) { return !a.write && a.address == c::RCC_CR; };
const Pred kPllReady = read_of(c::RCC_CR, c::kCrPllrdy, c::kCrPllrdy);
const Pred kPllcfgrWrite = write_to(c::RCC_PLLCFGR, c::RCC_PLLCFGR + 4);
// The mask of ~0u compares the whole register, so one differing factor or source bit is enough for
// a PLLCFGR write not to match.
const Pred kPllcfgr216 = write_of(c::RCC_PLLCFGR, ~0u, c::kPllcfgr216);
const Pred kOden = write_of(c::PWR_CR1, c::kPwrCr1Oden, c::kPwrCr1Oden);
const Pred kOdReady = read_of(c::PWR_CSR1, kOdrdy, kOdrdy);
const Pred kOdswen = write_of(c::PWR_CR1, c::kPwrCr1Odswen, c::kPwrCr1Odswen);
const Pred kOdSwitchReady = read_of(c::PWR_CSR1, kOdswrdy, kOdswrdy);
const Pred kLatency7 = write_of(c::FLASH_ACR, c::kAcrLatency, 7);
const Pred kLatency7ReadBack = read_of(c::FLASH_ACR, c::kAcrLatency, 7);
const Pred kSwPll = write_of(c::RCC_CFGR, c::kCfgrSw, c::kCfgrSwPll);
const Pred kSwsPll = read_of(c::RCC_CFGR, kSwsMask, c::kCfgrSwsPll);
const Pred kApbDividers = write_of(c::RCC_CFGR, kPpreMask, c::kCfgrPpre1Div4 | c::kCfgrPpre2Div2);
// The counter runs from the reload value down to 0, so a 1 ms tick at 216 MHz takes 216,000,000 /
// 1000 - 1 = 215999. A reload computed for another clock does not match.
const Pred kTick216 = write_of(c::SYST_RVR, ~0u, d::systick_reload(d::kSysclk216));

// A rule over the whole trace: empty when it holds, else what is wrong.
struct Rule {
  const char* name;
  const char* source;  // where the order is stated
  // An empty string means that the order holds. A rule must also return text when the accesses it
  // looks for are absent, or a trace lacking them would pass unnoticed.
  std::function<std::string(const Trace&)> check;
};

// "a before b": both happen, the first `a` before the first `b`.
std::string before(const Trace& t, const Pred& a, const char* what_a, const Pred& b, const char* what_b) {
  // Only the first occurrences are compared; later repeats of either access are not constrained. A
  // missing `b` is reported before `a` is considered, so the message names the step that never
  // happened.
  const std::size_t ia = first(t, a), ib = first(t, b);
  if (ib == kNone) return std::string("no ") + what_b;
  if (ia == kNone || ia > ib) return std::string(what_a) + " does not come before " + what_b;
  return {};
}

// "a, then b, then c": a `b` between the first `a` and the first `c`.
std::string between(const Trace& t, const Pred& a, const char* what_a, const Pred& b, const char* what_b, const Pred& c,
                    const char* what_c) {
  const std::size_t ia = first(t, a), ic = first(t, c);
  if (ic == kNone) return std::string("no ") + what_c;
  if (ia == kNone || ia > ic) return std::string(what_a) + " does not come before " + what_c;
  // The window excludes both ends: with `a` at 3 and `c` at 9, `b` is sought at 4 to 8. If one
  // access matches both `a` and `c`, as a single write setting both bits would, ia equals ic, the
  // window is empty and the rule reports `b` as missing.
  if (first(t, b, ia + 1, ic) == kNone) return std::string("no ") + what_b + " between " + what_a + " and " + what_c;
  return {};
}

const std::vector<Rule>& rules() {
  // The list is built once, on the first call. The names double as keys: the `fires` sets in
  // kBrokenOrders repeat them as text, so a rule renamed here must be renamed there too.
  static const std::vector<Rule> all = {
      {"PwrClockedBeforeItsRegistersAreWritten",
       "RM0385 RCC: a block's registers are reached only while its clock is enabled; the enable is read back "
       "once before use",
       [](const Trace& t) {
         return between(t, kPwrEnable, "PWREN set", kPwrEnableReadBack, "read-back of PWREN", kAnyPwrWrite,
                        "a write to PWR");
       }},
      {"VoltageScaleBeforeThePllIsOn", "design: voltage scale 1 is chosen while the PLL is still off",
       [](const Trace& t) { return before(t, kVosScale1, "VOS = scale 1", kPllOn, "PLLON set"); }},
      {"HseReadyBeforeThePllItFeedsIsOn", "design: the HAL waits for HSERDY before it starts the PLL",
       [](const Trace& t) {
         return between(t, kHseOn, "HSEON set", kHseReady, "HSERDY read as set", kPllOn, "PLLON set");
       }},
      {"PllcfgrWrittenOnlyWhileThePllIsOff",
       "RM0385 RCC_PLLCFGR: the PLL's factors are written only while the PLL is disabled (PLLON and PLLRDY clear)",
       [](const Trace& t) -> std::string {
         // This remembers that at least one write was checked. Without it a trace with no PLLCFGR
         // write would satisfy the loop without testing anything.
         bool any = false;
         for (std::size_t i = 0; i < t.size(); ++i) {
           if (!kPllcfgrWrite(t[i])) continue;
           any = true;
           // The PLL's state at access i is rebuilt from the trace itself: the last write to
           // RCC_CR shows what the firmware asked for (PLLON), the last read what the hardware
           // reported (PLLRDY). If there is no such access yet, that half of the check is skipped,
           // which suits the state after reset, when the PLL is off.
           const std::size_t w = last(t, kCrWrite, i), r = last(t, kCrRead, i);
           if (w != kNone && (t[w].value & c::kCrPllon) != 0) return "PLLCFGR written while PLLON is set";
           if (r != kNone && (t[r].value & c::kCrPllrdy) != 0) return "PLLCFGR written while PLLRDY last read set";
         }
         return any ? std::string() : std::string("no write to PLLCFGR");
       }},
      {"PllFactorsInPlaceBeforeThePllIsOn", "design: PLLCFGR is written whole (0x22406C08), then the PLL started",
       [](const Trace& t) -> std::string {
         const std::size_t on = first(t, kPllOn);
         if (on == kNone) return "no PLLON set";
         // The last write before PLLON is taken, not the first, because PLLCFGR may be written
         // more than once and the PLL starts with whatever is in the register at that moment.
         const std::size_t cfg = last(t, kPllcfgrWrite, on);
         if (cfg == kNone || !kPllcfgr216(t[cfg])) return "the last PLLCFGR write before PLLON is not 0x22406C08";
         return {};
       }},
      {"PllLockedBeforeOverDriveIsEnabled", "design: PLLRDY is awaited before ODEN is set",
       [](const Trace& t) {
         return between(t, kPllOn, "PLLON set", kPllReady, "PLLRDY read as set", kOden, "ODEN set");
       }},
      {"OdenAndOdrdyBeforeOdswen", "RM0385 PWR over-drive sequence: set ODEN, wait for ODRDY, then set ODSWEN",
       [](const Trace& t) {
         return between(t, kOden, "ODEN set", kOdReady, "ODRDY read as set", kOdswen, "ODSWEN set");
       }},
      {"OverDriveSwitchedBeforeLatencyAndSwitch",
       "design: ODSWRDY is awaited before the flash latency is raised and SYSCLK switched (216 MHz needs over-drive)",
       [](const Trace& t) {
         // Two orders share one rule: ODSWRDY must be seen between ODSWEN and the latency write,
         // and also before the switch. The second is examined only if the first holds, so one
         // message is returned.
         auto e = between(t, kOdswen, "ODSWEN set", kOdSwitchReady, "ODSWRDY read as set", kLatency7, "LATENCY = 7");
         return e.empty() ? before(t, kOdSwitchReady, "ODSWRDY read as set", kSwPll, "SW = PLL") : e;
       }},
      {"LatencyRaisedAndReadBackBeforeSysclkRises",
       "RM0385 flash: to raise the CPU frequency, program LATENCY, check it by reading ACR, then switch the clock",
       [](const Trace& t) {
         return between(t, kLatency7, "LATENCY = 7", kLatency7ReadBack, "read-back of LATENCY 7", kSwPll, "SW = PLL");
       }},
      {"PllReadyBeforeTheSwitchSelectsIt",
       "RM0385 RCC: a clock is switched to only once it is ready; design: the HAL checks PLLRDY just before",
       [](const Trace& t) -> std::string {
         const std::size_t sw = first(t, kSwPll);
         if (sw == kNone) return "no SW = PLL";
         // The newest read of RCC_CR before the switch has to show PLLRDY. The lock seen earlier,
         // before over-drive, is not enough if a later read shows the flag clear.
         const std::size_t r = last(t, kCrRead, sw);
         if (r == kNone || !kPllReady(t[r])) return "the last read of RCC CR before SW = PLL does not show PLLRDY";
         return {};
       }},
      {"ApbDividersAfterSwsReportsThePll", "design: APB1 /4 and APB2 /2 are set once SWS reports the PLL",
       [](const Trace& t) {
         return between(t, kSwPll, "SW = PLL", kSwsPll, "SWS read as PLL", kApbDividers, "APB1 /4, APB2 /2");
       }},
      {"TickRetimedAfterTheSwitch", "design: the tick is re-timed last, from the clock in force (reload 215999)",
       [](const Trace& t) { return before(t, kSwsPll, "SWS read as PLL", kTick216, "SysTick LOAD = 215999"); }},
  };
  return all;
}

// The names of the rules that the trace breaks, each with what is wrong.
std::vector<std::pair<std::string, std::string>> broken(const Trace& t) {
  // Checking goes on after a failure, since the tests on altered traces compare the complete set
  // of rules broken, not just the first.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : rules())
    if (auto e = r.check(t); !e.empty()) out.emplace_back(r.name, e);
  return out;
}

bool clock_register(std::uint32_t a) {
  // The ranges are half open. The three peripherals take a 0x400-byte block, while SysTick has
  // only four words, hence 0x10.
  return (a >= c::RCC && a < c::RCC + 0x400) || (a >= c::PWR_CR1 && a < c::PWR_CR1 + 0x400) ||
         (a >= c::FLASH_ACR && a < c::FLASH_ACR + 0x400) || (a >= c::SYST_CSR && a < c::SYST_CSR + 0x10);
}

// The RCC, PWR, FLASH and SysTick accesses from reset to the return of SystemClock_Config.
const Trace& clock_trace() {
  // The firmware is run once and the recorded trace is shared by the tests in this process. It is
  // handed out as const; the mutations work on copies.
  static const Trace trace = [] {
    Trace t;
    Firmware fw;
    // The hook is set before the firmware first runs, so accesses made ahead of SystemClock_Config
    // are recorded as well.
    fw.machine().on_access = [&t](const sim::BusAccess& a) {
      if (clock_register(a.address)) t.push_back(a);
    };
    fw.run_to("SystemClock_Config", 100 * kMs);
    // Reaching the entry of MX_GPIO_Init stands for the return of SystemClock_Config.
    fw.run_to("MX_GPIO_Init", 100 * kMs);
    // The hook holds a reference to the local `t`, so it is detached before the trace is returned.
    fw.machine().on_access = nullptr;
    return t;
  }();
  return trace;
}

std::string describe(const std::vector<std::pair<std::string, std::string>>& b) {
  std::string s;
  for (const auto& [name, what] : b) s += "\n  " + name + ": " + what;
  return s.empty() ? "none" : s;
}

TEST_F(BoardTest, ClockSetUpWritesItsRegistersInTheOrderTheChipNeeds) {
  const Trace& t = clock_trace();
  // On an empty trace each rule would complain of a missing access; stopping here gives one clear
  // failure instead.
  ASSERT_FALSE(t.empty());
  const auto b = broken(t);
  EXPECT_TRUE(b.empty()) << "rules broken:" << describe(b);
}

// --- each rule fires on the real trace with its order broken ---

// Moves the first access matching `what` to just before or just after the first access
// matching `anchor` (found once `what` is taken out).
enum class Side { Before, After };
Trace moved(Trace t, const Pred& what, Side side, const Pred& anchor) {
  const std::size_t i = first(t, what);
  // Throwing makes a mutation that finds nothing fail its test with the cause, rather than pass on
  // an unaltered trace.
  if (i == kNone) throw std::logic_error("nothing to move");
  const sim::BusAccess a = t[i];
  t.erase(t.begin() + static_cast<std::ptrdiff_t>(i));
  // The search must follow the erase, because later indices have shifted. With `what` at 3 and the
  // anchor at 7, the anchor is now at 6; Side::After inserts at 7, directly behind it.
  const std::size_t j = first(t, anchor);
  if (j == kNone) throw std::logic_error("nothing to move it next to");
  t.insert(t.begin() + static_cast<std::ptrdiff_t>(side == Side::After ? j + 1 : j), a);
  return t;
}
Trace moved_after(const Trace& t, const Pred& what, const Pred& anchor) { return moved(t, what, Side::After, anchor); }
Trace moved_before(const Trace& t, const Pred& what, const Pred& anchor) {
  return moved(t, what, Side::Before, anchor);
}
Trace without(Trace t, const Pred& what) {
  std::erase_if(t, what);
  return t;
}
// Drops the accesses matching `what` that come before the first one matching `end`.
Trace without_before(Trace t, const Pred& what, const Pred& end) {
  // Matches at or after `end` are kept on purpose. A read of RCC_CR that shows PLLRDY can show
  // HSERDY too, so dropping such reads throughout would also break the rules about the PLL's lock.
  const std::size_t e = first(t, end);
  if (e == kNone) throw std::logic_error("no end");
  Trace out;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (i >= e || !what(t[i])) out.push_back(t[i]);
  return out;
}

// `fires` is compared for equality, so a mutation fails its test both when the intended rule stays
// silent and when an unrelated one fires.
struct Broken {
  const char* name;
  std::function<Trace(const Trace&)> mutate;
  std::set<std::string> fires;  // exactly these rules
};

// GoogleTest prints a parameter through this operator; it has to be in the type's namespace to be
// found.
std::ostream& operator<<(std::ostream& os, const Broken& b) { return os << b.name; }

class ClockOrderBroken : public BoardTestP<Broken> {};

TEST_P(ClockOrderBroken, FiresExactlyTheRulesItBreaks) {
  const Broken& k = GetParam();
  const Trace t = k.mutate(clock_trace());
  std::set<std::string> fired;
  for (const auto& [name, what] : broken(t)) fired.insert(name);
  EXPECT_EQ(fired, k.fires) << "rules broken:" << describe(broken(t));
}

// One displaced access can break two rules. Putting SW = PLL before ODSWEN also puts it before
// LATENCY = 7, so the over-drive and latency rules both fire, while PLLRDY has already been read
// and its rule holds. LatencyAfterTheSwitch moves the read-back along with the write, keeping
// those two in order so that only their place relative to the switch is wrong. A new rule needs an
// entry here; nothing checks that it has one.
const Broken kBrokenOrders[] = {
    {"PwrWrittenBeforeItsClock",
     [](const Trace& t) { return moved_before(t, kAnyPwrWrite, kPwrEnable); },
     {"PwrClockedBeforeItsRegistersAreWritten"}},
    {"VoltageScaleAfterPllOn",
     [](const Trace& t) { return moved_after(t, kVosScale1, kPllOn); },
     {"VoltageScaleBeforeThePllIsOn"}},
    {"PllOnWithoutWaitingForHse",
     [](const Trace& t) { return without_before(t, kHseReady, kPllOn); },
     {"HseReadyBeforeThePllItFeedsIsOn"}},
    {"PllcfgrWrittenAfterPllOn",
     [](const Trace& t) { return moved_after(t, kPllcfgr216, kPllOn); },
     {"PllcfgrWrittenOnlyWhileThePllIsOff", "PllFactorsInPlaceBeforeThePllIsOn"}},
    {"NoWaitForPllLock",
     [](const Trace& t) { return without(t, kPllReady); },
     {"PllLockedBeforeOverDriveIsEnabled", "PllReadyBeforeTheSwitchSelectsIt"}},
    {"OdswenWithoutOdrdy",
     [](const Trace& t) { return without_before(t, kOdReady, kOdswen); },
     {"OdenAndOdrdyBeforeOdswen"}},
    {"OdswenBeforeOden", [](const Trace& t) { return moved_before(t, kOdswen, kOden); }, {"OdenAndOdrdyBeforeOdswen"}},
    {"LatencyAfterTheSwitch",
     [](const Trace& t) { return moved_after(moved_after(t, kLatency7, kSwPll), kLatency7ReadBack, kLatency7); },
     {"LatencyRaisedAndReadBackBeforeSysclkRises"}},
    {"LatencyNotReadBack",
     [](const Trace& t) { return without(t, kLatency7ReadBack); },
     {"LatencyRaisedAndReadBackBeforeSysclkRises"}},
    {"SwitchBeforeOverDrive",
     [](const Trace& t) { return moved_before(t, kSwPll, kOdswen); },
     {"OverDriveSwitchedBeforeLatencyAndSwitch", "LatencyRaisedAndReadBackBeforeSysclkRises"}},
    {"ApbDividersBeforeTheSwitch",
     [](const Trace& t) { return moved_before(t, kApbDividers, kSwPll); },
     {"ApbDividersAfterSwsReportsThePll"}},
    {"TickRetimedBeforeTheSwitch",
     [](const Trace& t) { return moved_before(t, kTick216, kSwPll); },
     {"TickRetimedAfterTheSwitch"}},
};

// The empty first argument leaves the suite without a prefix. The entries' names become test
// names, so they must be unique and contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(, ClockOrderBroken, ::testing::ValuesIn(kBrokenOrders),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace board_test
