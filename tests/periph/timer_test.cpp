// Timer against RM0385's timer sections (advanced-control TIM1/TIM8, general-purpose TIM2-TIM5
// and TIM9-TIM14, basic TIM6/TIM7): the register layout of each kind, the time-base unit
// (prescaler and auto-reload preload), the counter modes, the update event and its sources, the
// repetition counter, one-pulse mode, UIF and the update interrupt, and the timer clock.
#include "periph/timer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "periph/rcc.h"
#include "test_support.h"

namespace {

using namespace sim;
using namespace sim::periph;
using namespace sim::periph::timer;
using periph_test::IrqRecorder;
using periph_test::write16;
using periph_test::write32;

constexpr unsigned kIrq = 28;
constexpr Time kTick16MHz = 62'500;  // one period of a 16 MHz timer clock, ps
constexpr Time tick(std::uint64_t k) { return k * kTick16MHz; }

class TimerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Timer> make(unsigned n) {
    auto t = std::make_unique<Timer>(sched, "TIM" + std::to_string(n), timer_kind(n));
    irqs.watch(kIrq, t->update_interrupt());
    t->clock().set(16'000'000);
    return t;
  }
  void run_to(Time t) { sched.run_until(t); }
  static std::uint32_t rd(Timer& t, std::uint32_t offset) { return t.read(offset); }
  static void wr(Timer& t, std::uint32_t offset, std::uint32_t v) { write32(t, offset, v); }
  static bool uif(Timer& t) { return (t.read(kSr) & kSrUif) != 0; }
  // PSC and ARR loaded by an update (UG), UIF cleared, then CEN with `cr1`: the counter counts
  // from now, its first counter clock (PSC + 1) timer clock periods from now.
  static void start(Timer& t, std::uint32_t psc, std::uint32_t arr, std::uint32_t cr1 = 0) {
    wr(t, kPsc, psc);
    wr(t, kArr, arr);
    wr(t, kCr1, cr1);
    wr(t, kEgr, kEgrUg);
    wr(t, kSr, 0);
    wr(t, kCr1, cr1 | kCr1Cen);
  }
  // Runs to the next scheduled update event, checks that UIF rises exactly then (not a
  // picosecond before), clears it and returns the event's time.
  Time next_update(Timer& t) {
    const std::optional<Time> at = t.next_update_time();
    if (!at) {
      ADD_FAILURE() << "no update event scheduled";
      return 0;
    }
    run_to(*at - 1);
    EXPECT_FALSE(uif(t)) << "a picosecond before the update event";
    run_to(*at);
    EXPECT_TRUE(uif(t)) << "at the update event";
    wr(t, kSr, 0);
    return *at;
  }

  Scheduler sched;
  IrqRecorder irqs;
};

// --- register layout and reset values (each timer section's register map) ---

struct LayoutCase {
  unsigned n;
  std::uint32_t arr_reset;
  std::uint32_t cr1_writable;  // what writing 0xFFFF to CR1 (counter stopped) leaves
  std::vector<std::uint32_t> present;
  std::vector<std::uint32_t> absent;
};

const LayoutCase kLayouts[] = {
    {1, 0xFFFF, 0x0BFF, {kCr2, kSmcr, kRcr, kCcr4, kBdtr, kDcr, kCcmr3, kCcr5, kCcr6}, {kOr}},
    {2, 0xFFFFFFFF, 0x0BFF, {kCr2, kSmcr, kCcr4, kDcr, kDmar, kOr}, {kRcr, kBdtr, kCcmr3, kCcr6}},
    {3, 0xFFFF, 0x0BFF, {kCr2, kSmcr, kCcmr2, kCcr4, kDcr}, {kRcr, kBdtr, kOr, kCcr5}},
    {5, 0xFFFFFFFF, 0x0BFF, {kCcr4, kOr}, {kRcr}},
    {6, 0xFFFF, 0x088F, {kCr2}, {kSmcr, kCcmr1, kCcer, kRcr, kCcr1, kDcr, kOr}},
    {7, 0xFFFF, 0x088F, {kCr2}, {kSmcr, kCcmr1, kCcr1}},
    {9, 0xFFFF, 0x0B8F, {kSmcr, kCcmr1, kCcer, kCcr1, kCcr2}, {kCr2, kCcmr2, kCcr3, kRcr, kDcr}},
    {10, 0xFFFF, 0x0B8F, {kCcmr1, kCcer, kCcr1}, {kCr2, kSmcr, kCcr2, kOr}},
    {11, 0xFFFF, 0x0B8F, {kCcr1, kOr}, {kSmcr, kCcr2}},
    {14, 0xFFFF, 0x0B8F, {kCcr1}, {kOr, kCcr2}},
};

TEST_F(TimerTest, ResetValuesAndRegisterMapOfEachKind) {
  for (const LayoutCase& c : kLayouts) {
    auto t = make(c.n);
    const std::string what = "TIM" + std::to_string(c.n);
    EXPECT_EQ(rd(*t, kArr), c.arr_reset) << what << " ARR resets to all ones";
    for (std::uint32_t off : {kCr1, kDier, kSr, kEgr, kCnt, kPsc}) EXPECT_EQ(rd(*t, off), 0u) << what << " at " << off;
    EXPECT_EQ(t->register_name(kCnt), "CNT");
    for (std::uint32_t off : c.present) EXPECT_NE(t->register_name(off), "") << what << " has a register at " << off;
    for (std::uint32_t off : c.absent) {
      EXPECT_EQ(t->register_name(off), "") << what << " has no register at " << off;
      wr(*t, off, 0xFFFFFFFF);
      EXPECT_EQ(rd(*t, off), 0u) << what << ": reads 0 and ignores writes at " << off;
    }
    wr(*t, kCr1, 0xFFFF & ~std::uint32_t{kCr1Cen});
    EXPECT_EQ(rd(*t, kCr1), c.cr1_writable & ~std::uint32_t{kCr1Cen}) << what << " CR1 fields";
  }
}

TEST_F(TimerTest, CounterWidth16And32Bits) {
  // TIM2 and TIM5 have 32-bit CNT and ARR; the others 16 bits. Each wraps to 0 after its
  // maximum with an overflow when ARR is all ones.
  const struct {
    unsigned n;
    std::uint32_t written, reads;
  } cases[] = {{3, 0x12345, 0x2345}, {2, 0x89ABCDEF, 0x89ABCDEF}, {5, 0xFFFFFFFE, 0xFFFFFFFE}, {6, 0xFFFFFFFE, 0xFFFE}};
  for (const auto& c : cases) {
    Scheduler s;
    Timer t{s, "TIM", timer_kind(c.n)};
    t.clock().set(16'000'000);
    wr(t, kCnt, c.written);
    EXPECT_EQ(rd(t, kCnt), c.reads) << "TIM" << c.n;
    wr(t, kArr, 0x123456);
    EXPECT_EQ(rd(t, kArr), c.n == 2 || c.n == 5 ? 0x123456u : 0x3456u) << "TIM" << c.n;
    wr(t, kArr, 0xFFFFFFFF);
    const std::uint32_t max = c.n == 2 || c.n == 5 ? 0xFFFFFFFFu : 0xFFFFu;
    wr(t, kCnt, max - 1);
    wr(t, kCr1, kCr1Cen);
    s.run_until(tick(1));
    EXPECT_EQ(rd(t, kCnt), max) << "TIM" << c.n;
    EXPECT_FALSE(rd(t, kSr) & kSrUif);
    s.run_until(tick(2));
    EXPECT_EQ(rd(t, kCnt), 0u) << "TIM" << c.n << " wraps";
    EXPECT_TRUE(rd(t, kSr) & kSrUif) << "TIM" << c.n << " overflow";
  }
}

// --- time-base unit: the counter counts CK_INT / (PSC + 1), computed from time ---

TEST_F(TimerTest, CounterCountsThePrescaledClockInVirtualTimeWithoutAnEventPerCount) {
  auto t = make(3);
  start(*t, 15, 999);  // 16 MHz / 16 = 1 MHz: 1 us per count, 1 ms per period
  EXPECT_EQ(t->next_update_time(), 1 * kMs) << "one event: the update, not one per count";
  EXPECT_EQ(sched.next_time(), 1 * kMs);
  run_to(tick(16) - 1);
  EXPECT_EQ(rd(*t, kCnt), 0u);
  run_to(tick(16));
  EXPECT_EQ(rd(*t, kCnt), 1u) << "the first count after PSC + 1 timer clock periods";
  run_to(437 * kUs + 999);
  EXPECT_EQ(rd(*t, kCnt), 437u);
  EXPECT_FALSE(t->read_is_stable(kCnt)) << "CNT changes with time";
  EXPECT_TRUE(t->read_is_stable(kSr)) << "SR changes only in events";
  EXPECT_EQ(next_update(*t), 1 * kMs);
  EXPECT_EQ(rd(*t, kCnt), 0u);
  EXPECT_EQ(next_update(*t), 2 * kMs);
  // Skipping far ahead: the count is the same arithmetic.
  wr(*t, kSr, kSrUif);  // writing 1 leaves UIF as it is
  run_to(123'456'789 * kNs);
  EXPECT_EQ(rd(*t, kCnt), 456u);
  wr(*t, kCr1, 0);
  EXPECT_TRUE(t->read_is_stable(kCnt)) << "a stopped counter";
}

TEST_F(TimerTest, CntWrittenWhileRunningKeepsThePrescalerPhase) {
  auto t = make(3);
  start(*t, 15, 999);
  run_to(tick(8));  // half-way through a prescaler period
  write16(*t, kCnt, 100);
  EXPECT_EQ(rd(*t, kCnt), 100u);
  run_to(tick(16) - 1);
  EXPECT_EQ(rd(*t, kCnt), 100u);
  run_to(tick(16));
  EXPECT_EQ(rd(*t, kCnt), 101u) << "the prescaler was not reset by the CNT write";
  // 899 counts to the overflow from 101 at tick 16: tick 16 + 899 x 16.
  EXPECT_EQ(next_update(*t), tick(16 + 899 * 16));
}

struct PreloadCase {
  const char* what;
  std::uint32_t cr1;
  std::uint32_t offset;  // PSC or ARR, written at tick 50 with PSC 0, ARR 99
  std::uint32_t value;
  Time first, second;  // the next two update events
};

// RM0385 time-base unit: PSC is always buffered (the new ratio from the next update event); ARR
// is buffered only with ARPE. Counting from 0 at 16 MHz, ARR 99: the overflow at tick 100.
const PreloadCase kPreloads[] = {
    {"PSC: the new ratio from the next update event", 0, kPsc, 1, tick(100), tick(300)},
    {"ARR without ARPE: at once", 0, kArr, 59, tick(60), tick(120)},
    {"ARR with ARPE: from the next update event", kCr1Arpe, kArr, 59, tick(100), tick(160)},
    {"ARR with ARPE, down-counting: the underflow reloads the new value", kCr1Arpe | kCr1Dir, kArr, 59, tick(100),
     tick(160)},
    {"ARR without ARPE below CNT: the counter wraps at 0xFFFF first, without an event", 0, kArr, 29, tick(65536 + 30),
     tick(65536 + 60)},
};

TEST_F(TimerTest, PrescalerAndAutoReloadPreload) {
  for (const PreloadCase& c : kPreloads) {
    Scheduler s;
    Timer t{s, "TIM3", timer_kind(3)};
    t.clock().set(16'000'000);
    start(t, 0, 99, c.cr1);
    s.run_until(tick(50));
    wr(t, c.offset, c.value);
    EXPECT_EQ(rd(t, c.offset), c.value) << c.what << ": the preload register reads the new value";
    for (Time expected : {c.first, c.second}) {
      s.run_until(expected - 1);
      EXPECT_FALSE(rd(t, kSr) & kSrUif) << c.what;
      s.run_until(expected);
      EXPECT_TRUE(rd(t, kSr) & kSrUif) << c.what << " at " << expected;
      wr(t, kSr, 0);
    }
  }
}

TEST_F(TimerTest, PreloadAndOnePulseTakeEffectWhileUifIsStillSet) {
  auto t = make(3);
  start(*t, 0, 9);
  run_to(tick(15));
  ASSERT_TRUE(uif(*t)) << "left set by the first overflow";
  wr(*t, kPsc, 1);
  run_to(tick(20));
  EXPECT_EQ(t->prescaler_in_force(), 1u) << "the update event at tick 20 loads PSC, UIF set or not";
  wr(*t, kCr1, kCr1Cen | kCr1Opm);
  run_to(tick(41));
  EXPECT_FALSE(rd(*t, kCr1) & kCr1Cen) << "one-pulse: stopped at tick 40";
  EXPECT_EQ(rd(*t, kCnt), 0u);
}

TEST_F(TimerTest, AnAccessPastADueUpdateSeesItBeforeItsEventFires) {
  // The core may run past an event's time before the run loop fires it: a read then still sees
  // the update event at its own time, and the next one is scheduled.
  auto t = make(3);
  start(*t, 0, 9, kCr1Arpe);
  wr(*t, kArr, 4);
  sched.advance_to(tick(12));  // the clock moves, nothing fires
  EXPECT_TRUE(uif(*t));
  EXPECT_EQ(rd(*t, kCnt), 2u) << "overflow at tick 10, then 2 counts";
  EXPECT_EQ(t->auto_reload_in_force(), 4u);
  EXPECT_EQ(t->next_update_time(), std::nullopt) << "the due event withdrawn; UIF set, nothing more to do";
  wr(*t, kSr, 0);
  EXPECT_EQ(t->next_update_time(), tick(15));
}

TEST_F(TimerTest, ClearingArpeMakesThePreloadedAutoReloadTheOneInForce) {
  // Without ARPE "TIMx_ARR register is not buffered": the model takes a value still waiting in
  // the preload register as in force from the moment ARPE is cleared.
  auto t = make(4);
  start(*t, 0, 99, kCr1Arpe);
  run_to(tick(50));
  wr(*t, kArr, 59);
  EXPECT_EQ(t->auto_reload_in_force(), 99u);
  wr(*t, kCr1, kCr1Cen);
  EXPECT_EQ(t->auto_reload_in_force(), 59u);
  EXPECT_EQ(next_update(*t), tick(60));
}

// --- update event sources: UG, UDIS, URS ---

struct SourceCase {
  const char* what;
  std::uint32_t cr1;
  bool uif;           // after UG
  std::uint32_t psc;  // the prescaler in force after UG (3 in force, 7 preloaded)
};

const SourceCase kSources[] = {
    {"UG: an update event, UIF set", 0, true, 7},
    {"UG with URS: an update event, no UIF", kCr1Urs, false, 7},
    {"UG with UDIS: counter and prescaler re-initialised, no update event", kCr1Udis, false, 3},
};

TEST_F(TimerTest, UpdateGenerationUdisAndUrs) {
  for (const SourceCase& c : kSources) {
    Scheduler s;
    IrqRecorder lines;
    Timer t{s, "TIM3", timer_kind(3)};
    lines.watch(kIrq, t.update_interrupt());
    t.clock().set(16'000'000);
    start(t, 3, 999);
    wr(t, kDier, kDierUie);
    s.run_until(tick(42));  // CNT 10, the prescaler counter at 2 of 0..3
    ASSERT_EQ(rd(t, kCnt), 10u);
    wr(t, kPsc, 7);
    wr(t, kCr1, kCr1Cen | c.cr1);
    wr(t, kEgr, kEgrUg);
    EXPECT_EQ(rd(t, kEgr), 0u) << "EGR reads 0";
    EXPECT_EQ(rd(t, kCnt), 0u) << c.what;
    EXPECT_EQ((rd(t, kSr) & kSrUif) != 0, c.uif) << c.what;
    EXPECT_EQ(lines.asserted(kIrq), c.uif) << c.what << ": the update interrupt follows UIF";
    EXPECT_EQ(t.prescaler_in_force(), c.psc) << c.what;
    s.run_until(tick(42 + c.psc + 1) - 1);
    EXPECT_EQ(rd(t, kCnt), 0u) << c.what << ": the prescaler counter was cleared";
    s.run_until(tick(42 + c.psc + 1));
    EXPECT_EQ(rd(t, kCnt), 1u) << c.what;
  }
}

TEST_F(TimerTest, OverflowSetsUifWithUrsButNotWithUdis) {
  auto t = make(3);
  start(*t, 0, 9, kCr1Urs);
  run_to(tick(10));
  EXPECT_TRUE(uif(*t)) << "URS leaves the overflow as a source";
  wr(*t, kSr, 0);
  wr(*t, kPsc, 3);
  wr(*t, kCr1, kCr1Cen | kCr1Udis);
  EXPECT_EQ(t->next_update_time(), std::nullopt) << "UDIS: no update event";
  run_to(tick(100));
  EXPECT_FALSE(uif(*t));
  EXPECT_EQ(rd(*t, kCnt), 0u) << "the counter still wraps at ARR";
  EXPECT_EQ(t->prescaler_in_force(), 0u) << "no preload taken";
  wr(*t, kCr1, kCr1Cen);
  EXPECT_EQ(next_update(*t), tick(110));
  EXPECT_EQ(t->prescaler_in_force(), 3u);
}

// --- counter modes (up, down, centre-aligned), repetition counter, one-pulse mode ---

struct ModeCase {
  const char* what;
  unsigned n;
  std::uint32_t cr1;  // mode bits, set before UG
  std::uint32_t rcr;
  std::vector<std::uint32_t> cnt;  // CNT after 0, 1, 2, ... counter clocks
  std::vector<unsigned> updates;   // the counter clocks at which UIF rises
};

// ARR 4, PSC 0, started with UG (which reloads the repetition counter from RCR).
const ModeCase kModes[] = {
    {"up-counting", 3, 0, 0, {0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0}, {5, 10, 15}},
    {"down-counting: from ARR, underflow back to ARR",
     3,
     kCr1Dir,
     0,
     {4, 3, 2, 1, 0, 4, 3, 2, 1, 0, 4, 3, 2, 1, 0, 4},
     {5, 10, 15}},
    {"centre-aligned: overflow at ARR, underflow at 0",
     2,
     kCr1Cms.put(1),
     0,
     {0, 1, 2, 3, 4, 3, 2, 1, 0, 1, 2, 3, 4, 3, 2, 1},
     {4, 8, 12}},
    {"centre-aligned mode 3: the same counting", 3, kCr1Cms.put(3), 0, {0, 1, 2, 3, 4, 3, 2, 1, 0, 1}, {4, 8}},
    {"TIM1 up-counting, RCR 2: every third overflow",
     1,
     0,
     2,
     {0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0},
     {15, 30}},
    {"TIM8 centre-aligned, RCR 1: every underflow",
     8,
     kCr1Cms.put(1),
     1,
     {0, 1, 2, 3, 4, 3, 2, 1, 0, 1, 2, 3, 4, 3, 2, 1, 0},
     {8, 16}},
    {"one-pulse up: stops at the update event, CEN cleared", 3, kCr1Opm, 0, {0, 1, 2, 3, 4, 0, 0, 0, 0}, {5}},
    {"one-pulse down: stops at ARR", 4, kCr1Opm | kCr1Dir, 0, {4, 3, 2, 1, 0, 4, 4, 4}, {5}},
    {"basic timer: no DIR, counts up", 6, kCr1Dir, 0, {0, 1, 2, 3, 4, 0, 1}, {5}},
    {"TIM10: no CMS, counts up", 10, kCr1Cms.put(1), 0, {0, 1, 2, 3, 4, 0, 1}, {5}},
};

TEST_F(TimerTest, CounterModesRepetitionAndOnePulse) {
  for (const ModeCase& c : kModes) {
    Scheduler s;
    Timer t{s, "TIM" + std::to_string(c.n), timer_kind(c.n)};
    t.clock().set(16'000'000);
    wr(t, kRcr, c.rcr);
    start(t, 0, 4, c.cr1);
    std::vector<unsigned> updates;
    for (unsigned k = 0; k < c.cnt.size(); ++k) {
      s.run_until(tick(k));
      EXPECT_EQ(rd(t, kCnt), c.cnt[k]) << c.what << ", count " << k;
      if (rd(t, kSr) & kSrUif) {
        updates.push_back(k);
        wr(t, kSr, 0);
      }
    }
    EXPECT_EQ(updates, c.updates) << c.what;
    const bool one_pulse = (c.cr1 & kCr1Opm) != 0;
    EXPECT_EQ((rd(t, kCr1) & kCr1Cen) == 0, one_pulse) << c.what;
  }
}

TEST_F(TimerTest, CentreAlignedDirIsTheHardwaresAndTheModeIsNotSwitchedWhileCounting) {
  auto t = make(3);
  start(*t, 0, 4, kCr1Cms.put(2));
  run_to(tick(2));
  EXPECT_FALSE(rd(*t, kCr1) & kCr1Dir) << "counting up";
  EXPECT_FALSE(t->read_is_stable(kCr1)) << "DIR changes with time";
  run_to(tick(5));
  EXPECT_TRUE(rd(*t, kCr1) & kCr1Dir) << "counting down after the overflow";
  wr(*t, kCr1, kCr1Cen | kCr1Cms.put(2));  // DIR written 0: read-only in centre-aligned mode
  EXPECT_TRUE(rd(*t, kCr1) & kCr1Dir);
  run_to(tick(6));
  EXPECT_EQ(rd(*t, kCnt), 2u) << "still counting down";

  auto e = make(4);
  start(*e, 0, 4);
  wr(*e, kCr1, kCr1Cen | kCr1Cms.put(1));  // edge-aligned to centre-aligned while enabled
  EXPECT_EQ(kCr1Cms.get(rd(*e, kCr1)), 0u) << "not allowed: the mode stays edge-aligned";
  wr(*e, kCr1, 0);
  wr(*e, kCr1, kCr1Cen | kCr1Cms.put(1));
  EXPECT_EQ(kCr1Cms.get(rd(*e, kCr1)), 1u) << "allowed with the counter stopped";
}

TEST_F(TimerTest, RepetitionCounterStartsAtZeroAfterResetAndReloadsFromRcr) {
  auto t = make(1);
  wr(*t, kArr, 9);  // no ARPE: in force at once
  wr(*t, kRcr, 1);
  wr(*t, kCr1, kCr1Cen);
  EXPECT_EQ(next_update(*t), tick(10)) << "REP_CNT is 0: the first overflow is an update event";
  EXPECT_EQ(next_update(*t), tick(30)) << "then every second one";
  wr(*t, kRcr, 0);  // preloaded: REP_CNT reloads from it at the next update event
  EXPECT_EQ(next_update(*t), tick(50));
  EXPECT_EQ(next_update(*t), tick(60));
}

TEST_F(TimerTest, AutoReloadZeroBlocksTheCounter) {
  auto t = make(3);
  start(*t, 0, 0);
  run_to(tick(100));
  EXPECT_EQ(rd(*t, kCnt), 0u);
  EXPECT_FALSE(uif(*t));
  EXPECT_EQ(t->next_update_time(), std::nullopt);
}

// --- UIF, the update interrupt, UIFREMAP ---

TEST_F(TimerTest, UifIsClearedByWritingZeroAndDrivesTheLineWithUie) {
  auto t = make(2);
  start(*t, 0, 9);
  run_to(tick(10));
  EXPECT_TRUE(uif(*t));
  EXPECT_FALSE(irqs.asserted(kIrq)) << "UIE clear";
  EXPECT_EQ(t->next_update_time(), std::nullopt) << "UIF set, nothing preloaded: no event needed";
  wr(*t, kDier, kDierUie);
  EXPECT_TRUE(irqs.asserted(kIrq)) << "UIE set while UIF is pending";
  wr(*t, kSr, ~std::uint32_t{kSrUif} & 0xFFFF);  // rc_w0: 1s elsewhere change nothing
  EXPECT_FALSE(uif(*t));
  EXPECT_FALSE(irqs.asserted(kIrq));
  EXPECT_EQ(rd(*t, kSr), 0u) << "the other flags are never set";
  EXPECT_EQ(next_update(*t), tick(20)) << "the next update event scheduled again once UIF is clear";
  EXPECT_EQ(irqs.changes.size(), 4u);
}

TEST_F(TimerTest, UifRemapCopiesUifIntoCntBit31) {
  auto t3 = make(3);
  start(*t3, 0, 9, kCr1Uifremap);
  run_to(tick(12));
  EXPECT_EQ(rd(*t3, kCnt), 0x80000002u) << "UIFCPY with the 16-bit count";
  write16(*t3, kCnt, 5);
  EXPECT_EQ(rd(*t3, kCnt), 0x80000005u);
  wr(*t3, kSr, 0);
  EXPECT_EQ(rd(*t3, kCnt), 5u);
  wr(*t3, kCr1, kCr1Cen);
  EXPECT_EQ(t3->counter(), 5u);

  auto t2 = make(2);
  wr(*t2, kCnt, 0x80000001);
  EXPECT_EQ(rd(*t2, kCnt), 0x80000001u) << "TIM2: bit 31 is the counter's MSB";
  wr(*t2, kCr1, kCr1Uifremap);
  EXPECT_EQ(rd(*t2, kCnt), 0x00000001u) << "with UIFREMAP it reads UIF (clear)";
  EXPECT_EQ(t2->counter(), 0x80000001u);
}

// --- the timer clock ---

TEST_F(TimerTest, ClockChangeMidCountMovesTheUpdateEvent) {
  auto t = make(2);
  start(*t, 15, 999);  // 1 MHz, 1 ms
  run_to(300 * kUs);
  t->clock().set(32'000'000);  // 2 MHz from here: the remaining 700 counts take 350 us
  EXPECT_EQ(rd(*t, kCnt), 300u);
  EXPECT_EQ(next_update(*t), 650 * kUs);
  EXPECT_EQ(next_update(*t), 1150 * kUs);
}

TEST_F(TimerTest, NotificationsAndReadsWithoutAChangeCauseNoDrift) {
  // PSC 2: a count every 3 periods of 62.5 ns (187.5 ns), a period of 187.5 us. The clock set to
  // the rate it has and reads at times that fall between clock edges change nothing: 16 periods
  // end at 3 ms.
  auto t = make(3);
  start(*t, 2, 999);
  for (Time at = 1; at < 3 * kMs; at += 7'777'777) {
    run_to(at);
    t->clock().set(16'000'000);
    (void)rd(*t, kCnt);
  }
  run_to(3 * kMs - 1);
  EXPECT_EQ(rd(*t, kCnt), 999u);
  run_to(3 * kMs);
  EXPECT_EQ(rd(*t, kCnt), 0u);
  run_to(3 * kMs + tick(3) - 1);
  EXPECT_EQ(rd(*t, kCnt), 0u);
  run_to(3 * kMs + tick(3));
  EXPECT_EQ(rd(*t, kCnt), 1u);
  wr(*t, kSr, 0);
  EXPECT_EQ(next_update(*t), 3 * kMs + 187'500 * kNs);
}

TEST_F(TimerTest, ChangeBetweenTwoTimerClockEdges) {
  // 16 MHz, PSC 0, ARR 99. At 1.03 us 16 periods have passed (16.48): CNT 16. The period in
  // progress is lost; 84 counts remain at 8 MHz (125 ns): 10.5 us, the update at 11.53 us.
  auto t = make(3);
  start(*t, 0, 99);
  run_to(1030 * kNs);
  t->clock().set(8'000'000);
  EXPECT_EQ(rd(*t, kCnt), 16u);
  EXPECT_EQ(next_update(*t), 11'530 * kNs);
  t->clock().set(0);  // the clock stops: the counter holds
  run_to(20 * kUs);
  EXPECT_EQ(rd(*t, kCnt), 0u);
  EXPECT_EQ(t->next_update_time(), std::nullopt);
}

TEST_F(TimerTest, FollowsTheRccTimerClockAndItsGate) {
  // RCC: HSI 16 MHz, APB1 /1: TIM2 runs at PCLK1 = 16 MHz. APB1 /4: PCLK1 4 MHz, the timer clock
  // twice that (8 MHz). TIM2EN cleared: no clock, the counter holds.
  Rcc rcc{sched, 8'000'000};
  Timer t{sched, "TIM2", timer_kind(2)};
  connect(rcc.block_clock(chip::block("TIM2")), t.clock());
  write32(rcc, rcc::kApb1enr, 1u << 0);
  EXPECT_EQ(t.clock_hz(), 16'000'000u);
  start(t, 15, 9999);  // 1 MHz
  run_to(100 * kUs);
  write32(rcc, rcc::kCfgr, rcc::kCfgrPpre1.put(5));  // APB1 /4
  EXPECT_EQ(t.clock_hz(), 8'000'000u);
  run_to(300 * kUs);
  EXPECT_EQ(rd(t, kCnt), 200u) << "100 counts at 1 MHz, then 100 at 0.5 MHz";
  write32(rcc, rcc::kApb1enr, 0);
  EXPECT_EQ(t.clock_hz(), 0u);
  run_to(500 * kUs);
  write32(rcc, rcc::kApb1enr, 1u << 0);
  EXPECT_EQ(rd(t, kCnt), 200u) << "no counting while the clock is gated";
  run_to(700 * kUs);
  EXPECT_EQ(rd(t, kCnt), 300u);
}

// --- reset and the fields that are not modelled ---

TEST_F(TimerTest, ResetStopsTheCounterAndClearsEverything) {
  auto t = make(1);
  wr(*t, kRcr, 3);
  start(*t, 7, 99, kCr1Arpe);
  wr(*t, kDier, kDierUie);
  run_to(1 * kMs);
  ASSERT_TRUE(irqs.asserted(kIrq));
  t->reset();
  EXPECT_FALSE(irqs.asserted(kIrq));
  EXPECT_EQ(t->next_update_time(), std::nullopt);
  EXPECT_EQ(sched.next_time(), std::nullopt);
  for (std::uint32_t off : {kCr1, kDier, kSr, kCnt, kPsc, kRcr}) EXPECT_EQ(rd(*t, off), 0u) << off;
  EXPECT_EQ(rd(*t, kArr), 0xFFFFu);
  EXPECT_EQ(t->prescaler_in_force(), 0u);
  EXPECT_EQ(t->auto_reload_in_force(), 0xFFFFu);
  EXPECT_EQ(t->repetition_counter(), 0u);
  wr(*t, kCr1, kCr1Cen);
  EXPECT_EQ(next_update(*t), 1 * kMs + tick(0x10000)) << "counts again from 0 at the timer clock";
}

TEST_F(TimerTest, FieldsNotModelledAreReportedOnce) {
  auto t = make(3);
  std::vector<std::string> notices;
  t->set_notices([&](const std::string& m) { notices.push_back(m); }, 0x40000400);
  wr(*t, kDier, kDierUie);
  wr(*t, kPsc, 5);
  EXPECT_TRUE(notices.empty()) << "time-base fields are modelled";
  wr(*t, kCcr1, 500);
  wr(*t, kCcr1, 600);
  EXPECT_EQ(rd(*t, kCcr1), 600u) << "kept as a register";
  wr(*t, kEgr, 1u << 1);  // CC1G
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_NE(notices[0].find("TIM3 CCR1.CCR1 (0x40000434"), std::string::npos) << notices[0];
  EXPECT_NE(notices[1].find("TIM3 EGR.CC1G"), std::string::npos) << notices[1];
  EXPECT_NE(notices[1].find("the request is ignored"), std::string::npos) << notices[1];
}

// "TIMx and DMA": with DIER.UDE each update event (the ones that would set UIF: an overflow, or
// UG while URS is 0) raises the update DMA request, which the DMA's acknowledge ends; it goes on
// at every update while UIF stays set, and clearing UDE drops it.
TEST_F(TimerTest, UpdateDmaRequestFromEachUpdateUntilAcknowledged) {
  auto t = make(6);
  Line& request = t->update_dma_request();
  Line ack("DMA acknowledge");
  connect(ack, t->update_dma_acknowledge());
  std::vector<Time> rises;
  request.subscribe([&](bool high) {
    if (high) rises.push_back(sched.now());
  });
  wr(*t, kDier, kDierUde);
  wr(*t, kCr1, kCr1Urs);
  wr(*t, kEgr, kEgrUg);
  EXPECT_FALSE(request.level()) << "UG with URS: no request";
  wr(*t, kCr1, 0);
  wr(*t, kEgr, kEgrUg);
  EXPECT_TRUE(request.level()) << "UG without URS";
  ack.raise();
  ack.lower();
  EXPECT_FALSE(request.level());
  // PSC 0, ARR 99: an overflow every 100 timer clocks; UIF is never cleared.
  wr(*t, kArr, 99);
  wr(*t, kCr1, kCr1Cen);
  const Time start = sched.now();
  for (int i = 1; i <= 3; ++i) {
    run_to(start + tick(100 * i) - 1);
    EXPECT_FALSE(request.level()) << i;
    run_to(start + tick(100 * i));
    EXPECT_TRUE(request.level()) << i;
    ack.raise();
    ack.lower();
  }
  run_to(start + tick(400));
  EXPECT_TRUE(request.level()) << "not acknowledged";
  wr(*t, kDier, 0);
  EXPECT_FALSE(request.level()) << "UDE cleared";
  EXPECT_EQ(rises.size(), 5u);
}

// The master mode (each timer section's TIMx_CR2 MMS, and MMS2 of TIM1/TIM8 for TRGO2): 000
// reset, TRGO pulses at each UG; 001 enable, TRGO is CNT_EN; 010 update, TRGO pulses at each
// update event (an overflow, or UG; URS does not matter), with UIF left set: every one of them
// comes at its time. Edges are counted as the ADC's trigger input sees them.
struct MasterCase {
  unsigned n;
  bool trgo2;
  unsigned mode;
  const char* what;
};

class TimerMaster : public TimerTest, public ::testing::WithParamInterface<MasterCase> {};

TEST_P(TimerMaster, TrgoGivesWhatMmsSelects) {
  const MasterCase& c = GetParam();
  auto t = make(c.n);
  Line& out = c.trgo2 ? t->trgo2() : t->trgo();
  std::vector<std::pair<Time, bool>> edges;
  out.subscribe([&](bool high) { edges.emplace_back(sched.now(), high); });
  wr(*t, kCr2, c.trgo2 ? kCr2Mms2.put(c.mode) : kCr2Mms.put(c.mode));
  wr(*t, kCr1, kCr1Urs);
  // PSC 0, ARR 99: an overflow every 100 timer clocks; UIF is never cleared.
  wr(*t, kArr, 99);
  const Time ug = sched.now();
  wr(*t, kEgr, kEgrUg);
  run_to(tick(50));
  const Time start = sched.now();
  wr(*t, kCr1, kCr1Urs | kCr1Cen);
  run_to(start + tick(350));
  const Time stop = sched.now();
  wr(*t, kCr1, kCr1Urs);
  run_to(stop + tick(300));
  std::vector<std::pair<Time, bool>> want;
  const auto pulse = [&](Time at) {
    want.emplace_back(at, true);
    want.emplace_back(at, false);
  };
  switch (c.mode) {
    case kMasterReset: pulse(ug); break;
    case kMasterEnable:
      want.emplace_back(start, true);
      want.emplace_back(stop, false);
      break;
    case kMasterUpdate:
      pulse(ug);
      for (int i = 1; i <= 3; ++i) pulse(start + tick(100 * i));
      break;
  }
  EXPECT_EQ(edges, want) << c.what;
  EXPECT_FALSE((c.trgo2 ? t->trgo() : t->trgo2()).level());
}

INSTANTIATE_TEST_SUITE_P(, TimerMaster,
                         ::testing::Values(MasterCase{2, false, kMasterReset, "TIM2 MMS reset"},
                                           MasterCase{2, false, kMasterEnable, "TIM2 MMS enable"},
                                           MasterCase{2, false, kMasterUpdate, "TIM2 MMS update"},
                                           MasterCase{6, false, kMasterUpdate, "TIM6 MMS update"},
                                           MasterCase{1, false, kMasterUpdate, "TIM1 MMS update"},
                                           MasterCase{8, true, kMasterUpdate, "TIM8 MMS2 update"},
                                           MasterCase{1, true, kMasterEnable, "TIM1 MMS2 enable"}),
                         [](const auto& info) {
                           std::string s = info.param.what;
                           for (char& ch : s)
                             if (ch == ' ') ch = '_';
                           return s;
                         });

TEST_F(TimerTest, MasterModesFromTheCaptureCompareUnitAreReportedAndTrgoStaysLow) {
  auto t = make(1);
  std::vector<std::string> notices;
  t->set_notices([&](const std::string& m) { notices.push_back(m); }, 0x40010000);
  unsigned edges = 0;
  t->trgo().subscribe([&](bool) { ++edges; });
  wr(*t, kCr2, kCr2Mms.put(4) | kCr2Mms2.put(2));  // OC1REF as TRGO, update as TRGO2
  wr(*t, kEgr, kEgrUg);
  EXPECT_EQ(edges, 0u);
  EXPECT_EQ(notices, (std::vector<std::string>{"TIM1 CR2.MMS 4 (an output of the capture/compare unit) is not "
                                               "modelled: TIM1_TRGO stays low"}));
  // TIM9..TIM14 have no CR2 and no master mode.
  auto t9 = make(9);
  unsigned edges9 = 0;
  t9->trgo().subscribe([&](bool) { ++edges9; });
  wr(*t9, kEgr, kEgrUg);
  EXPECT_EQ(edges9, 0u);
}

}  // namespace
