// Two moments of the key's interrupt that the press table cannot reach, with the core stopped
// by the bench exactly there:
//  - a new rising edge after the dispatcher's write that clears EXTI line 13's pending bit and
//    before the hook's read of PC13 (or just after that read): the line pends again, the
//    handler runs once more right after it returns, and the one report of the pass follows;
//  - an entry of EXTI15_10_IRQHandler while line 13's pending bit is clear (the NVIC line
//    pended by hand, as a debugger would): the dispatcher finds nothing to serve, the hook is
//    not called, and nothing changes.
// The moments are found on the register accesses the core makes (the same stream the front
// end's --trace writes), not on instruction addresses.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

#include "board_fixture.h"

namespace board_test {
namespace {

namespace c = chip;
namespace d = design;

constexpr std::uint32_t kLine40 = 1u << (c::kExti15_10Irq - 32);
constexpr std::uint32_t NVIC_IABR1 = 0xE000E304;  // active bits of lines 32..63
constexpr std::uint32_t kGpiocIdr = c::gpio_base('C') + c::GPIO_IDR;

// Every register access of the core while the test runs it; paused while the test itself
// inspects registers, so that the log holds the firmware's accesses only.
class AccessLog {
 public:
  explicit AccessLog(Firmware& fw) : fw_(fw) {
    fw_.machine().on_access = [this](const sim::BusAccess& a) {
      if (!paused_) all_.push_back(a);
    };
  }
  ~AccessLog() { fw_.machine().on_access = nullptr; }
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Reads a register without logging the read.
  std::uint32_t peek(std::uint32_t address) {
    paused_ = true;
    const std::uint32_t v = fw_.read32(address);
    paused_ = false;
    return v;
  }
  const std::vector<sim::BusAccess>& all() const { return all_; }
  std::size_t size() const { return all_.size(); }

  // Indices of the accesses to `address` (writes or reads) from `from` on.
  std::vector<std::size_t> find(std::uint32_t address, bool write, std::size_t from = 0) const {
    std::vector<std::size_t> out;
    for (std::size_t i = from; i < all_.size(); ++i)
      if (all_[i].address == address && all_[i].write == write) out.push_back(i);
    return out;
  }

 private:
  Firmware& fw_;
  std::vector<sim::BusAccess> all_;
  bool paused_ = false;
};

// Releases the key and presses it again at this very moment, with no instruction run in
// between: on this board the key drives PC13 high while pressed, so this is a rising edge.
void new_rising_edge(Firmware& fw) {
  fw.board().set_key(fw.now(), false);
  fw.board().run_until(fw.now());
  fw.board().set_key(fw.now(), true);
  fw.board().run_until(fw.now());
}

// --- a new edge between the clear and the sample ---

enum class Moment {
  RightAfterTheClearingWrite,  // the instruction after the dispatcher's store to EXTI PR
  AtTheHooksEntry,             // HAL_GPIO_EXTI_Callback about to run
  RightBeforeTheRead,          // HAL_GPIO_ReadPin about to run: its first access reads GPIOC IDR
  RightAfterTheFlagIsStored,   // the hook has sampled PC13 and stored 1 into `pressed`
};

struct RaceCase {
  const char* name;
  Moment moment;
  bool edge_before_the_read;  // the injected edge precedes the hook's read of PC13
};

std::ostream& operator<<(std::ostream& os, const RaceCase& r) { return os << r.name; }

class EdgeDuringTheKeyHandler : public BoardTestP<RaceCase> {};

// Brings the core from the dispatcher's first instruction to the row's moment.
void stop_at(Firmware& fw, AccessLog& log, Moment m) {
  switch (m) {
    case Moment::RightAfterTheClearingWrite: {
      const std::size_t from = log.size();
      for (int n = 0; n < 20 && log.find(c::EXTI_PR, true, from).empty(); ++n)
        ASSERT_EQ(fw.machine().step(), sim::StopReason::Breakpoint);
      ASSERT_FALSE(log.find(c::EXTI_PR, true, from).empty()) << "the dispatcher made no write to EXTI PR";
      return;
    }
    case Moment::AtTheHooksEntry: fw.run_to("HAL_GPIO_EXTI_Callback", 10 * kUs); return;
    case Moment::RightBeforeTheRead: fw.run_to("HAL_GPIO_ReadPin", 10 * kUs); return;
    case Moment::RightAfterTheFlagIsStored: {
      const std::uint32_t flag = fw.sym("pressed");
      ASSERT_TRUE(fw.machine().add_watchpoint(flag, 1, sim::WatchKind::Write));
      const auto r = fw.advance(fw.now() + 10 * kUs);
      fw.machine().remove_watchpoint(flag, 1, sim::WatchKind::Write);
      ASSERT_EQ(r, sim::StopReason::Watchpoint) << "the hook did not store the flag";
      ASSERT_TRUE(fw.pc_in("HAL_GPIO_EXTI_Callback"));
      return;
    }
  }
}

TEST_P(EdgeDuringTheKeyHandler, PendsTheLineAgainAndTheHandlerRunsOnceMoreForOneReport) {
  const RaceCase& k = GetParam();
  Firmware fw;
  fw.run_to("HAL_Delay", 500 * kMs);  // the first delay: the banner is out, the loop runs
  const Time first_delay = fw.now();
  fw.board().set_key(first_delay + 200 * kMs, true);
  fw.board().set_key(first_delay + 300 * kMs, false);  // a clean release later

  AccessLog log(fw);
  fw.run_to("HAL_GPIO_EXTI_IRQHandler", 250 * kMs);
  ASSERT_EQ(log.peek(c::EXTI_PR) & c::kLine13, c::kLine13) << "the press pends line 13";
  stop_at(fw, log, k.moment);
  if (HasFatalFailure()) return;

  // The core is stopped where the row wants it: the pending bit is cleared already.
  const std::size_t edge_at = log.size();
  const auto clears = log.find(c::EXTI_PR, true);
  ASSERT_EQ(clears.size(), 1u) << "the dispatcher's clearing write has happened";
  EXPECT_EQ(log.all()[clears[0]].value, c::kLine13) << "it writes 1 to bit 13 only";
  ASSERT_EQ(log.peek(c::EXTI_PR) & c::kLine13, 0u);
  EXPECT_EQ(log.find(kGpiocIdr, false).size(), k.edge_before_the_read ? 0u : 1u) << "PC13 sampled so far";
  EXPECT_NE(log.peek(NVIC_IABR1) & kLine40, 0u) << "the key handler is active";
  EXPECT_EQ(fw.var8("pressed"), k.edge_before_the_read ? 0u : 1u) << "the flag so far";

  const Time edge_time = fw.now();
  new_rising_edge(fw);
  EXPECT_EQ(log.peek(c::EXTI_PR) & c::kLine13, c::kLine13) << "the new edge pends line 13 again";
  EXPECT_NE(log.peek(c::NVIC_ISPR0 + 4) & kLine40, 0u) << "and the NVIC line, while the handler is still active";
  EXPECT_EQ(log.size(), edge_at) << "no instruction ran for the edge";

  Watch w(fw);
  w.watch("EXTI15_10_IRQHandler");
  w.watch("HAL_Delay");
  w.run_until(first_delay + d::kLoopDelay + 10 * kMs);  // past the poll that finds the flag
  const std::size_t delays_after_the_poll = w.count("HAL_Delay");
  ASSERT_EQ(delays_after_the_poll, 1u) << "the delay begun at the poll";
  w.run_until(w.entry("HAL_Delay", 0) + d::kLoopDelay + 10 * kMs);  // one more whole pass

  // The handler ran once more, right after the entry that was under way: one more clear of
  // the pending bit and one more sample of PC13, both before the delay ran out.
  EXPECT_EQ(w.count("EXTI15_10_IRQHandler"), 1u) << "entries after the edge";
  const Time reentry = w.entry("EXTI15_10_IRQHandler", 0);
  EXPECT_TRUE(in_range(reentry, edge_time, edge_time + 5 * kUs)) << "right after the entry under way returns";
  const auto all_clears = log.find(c::EXTI_PR, true);
  ASSERT_EQ(all_clears.size(), 2u) << "one clear per entry";
  const auto samples = log.find(kGpiocIdr, false);
  ASSERT_EQ(samples.size(), 2u) << "one sample of PC13 per hook call: the hook ran for both entries";
  for (const std::size_t s : samples) EXPECT_NE(log.all()[s].value & c::kLine13, 0u) << "PC13 read high";
  // The sample the row's edge preceded comes after it; the re-entry's clear precedes its sample.
  EXPECT_GE(samples[k.edge_before_the_read ? 0 : 1], edge_at);
  EXPECT_LT(all_clears[1], samples[1]);
  EXPECT_GT(all_clears[1], edge_at);

  // One report for the pass; each output toggles once; everything is served.
  const auto msgs = fw.messages();
  ASSERT_EQ(msgs.size(), 2u) << "the banner and one report";
  EXPECT_EQ(msgs[0].bytes, d::kBanner);
  EXPECT_EQ(msgs[1].bytes, d::kReport);
  EXPECT_TRUE(in_range(msgs[1].start(), first_delay + d::kLoopDelay - 1 * kMs, first_delay + d::kLoopDelay + d::kSlack))
      << "the report starts at the poll that ends the delay the press fell in";
  EXPECT_EQ(fw.board().pin_changes('B', 7).size(), 2u) << "PB7 set at start, then one toggle";
  EXPECT_EQ(fw.board().pin_changes('B', 14).size(), 1u) << "PB14: one toggle";
  EXPECT_FALSE(fw.board().pin_level('B', 7));
  EXPECT_TRUE(fw.board().pin_level('B', 14));
  EXPECT_EQ(fw.var8("pressed"), 0u);
  EXPECT_EQ(fw.read32(c::EXTI_PR), 0u);
  EXPECT_EQ(fw.read32(c::NVIC_ISPR0 + 4) & kLine40, 0u);
}

const RaceCase kRaceCases[] = {
    {"RightAfterTheClearingWrite", Moment::RightAfterTheClearingWrite, true},
    {"AtTheHooksEntry", Moment::AtTheHooksEntry, true},
    {"RightBeforeTheRead", Moment::RightBeforeTheRead, true},
    {"RightAfterTheFlagIsStored", Moment::RightAfterTheFlagIsStored, false},
};

INSTANTIATE_TEST_SUITE_P(, EdgeDuringTheKeyHandler, ::testing::ValuesIn(kRaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// At the row RightBeforeTheRead, the very next access the core makes is the read of PC13: the
// stop lies exactly between the clear and the sample.
TEST_F(BoardTest, ReadPinsFirstAccessIsTheSampleOfPc13) {
  Firmware fw;
  fw.run_to("HAL_Delay", 500 * kMs);
  fw.board().press(fw.now() + 200 * kMs);
  AccessLog log(fw);
  fw.run_to("HAL_GPIO_ReadPin", 250 * kMs);
  const std::size_t at = log.size();
  ASSERT_FALSE(log.find(c::EXTI_PR, true).empty());
  EXPECT_EQ(log.all().back().address, c::EXTI_PR) << "the clearing write is the last access before the stop";
  for (int n = 0; n < 10 && log.size() == at; ++n) ASSERT_EQ(fw.machine().step(), sim::StopReason::Breakpoint);
  ASSERT_GT(log.size(), at);
  EXPECT_EQ(log.all()[at].address, kGpiocIdr);
  EXPECT_FALSE(log.all()[at].write);
}

// --- an entry with nothing pending ---

struct SpuriousCase {
  const char* name;
  bool key_down;       // the key held down (PC13 high) at the entry, its edge long served
  bool press_waiting;  // a press was served and waits for its poll: `pressed` is 1
};

std::ostream& operator<<(std::ostream& os, const SpuriousCase& s) { return os << s.name; }

class EntryWithLine13Clear : public BoardTestP<SpuriousCase> {};

// What the entry could change: the flag, the EXTI and NVIC state of the key's line, the
// outputs and the serial line.
struct KeyState {
  std::uint8_t pressed;
  std::vector<std::uint32_t> exti;  // IMR, EMR, RTSR, FTSR, SWIER, PR, EXTICR4
  std::uint32_t iser1, ispr1, iabr1;
  std::uint8_t priority40;
  std::uint32_t odr_b;
  std::size_t frames;
  bool operator==(const KeyState&) const = default;
};

std::ostream& operator<<(std::ostream& os, const KeyState& s) {
  os << "pressed " << unsigned{s.pressed} << std::hex << ", EXTI";
  for (const auto v : s.exti) os << " 0x" << v;
  return os << ", ISER1 0x" << s.iser1 << ", ISPR1 0x" << s.ispr1 << ", IABR1 0x" << s.iabr1 << ", IP40 0x"
            << unsigned{s.priority40} << ", GPIOB ODR 0x" << s.odr_b << std::dec << ", " << s.frames << " frames";
}

KeyState key_state(Firmware& fw) {
  return {fw.var8("pressed"),
          {fw.read32(c::EXTI_IMR), fw.read32(c::EXTI_EMR), fw.read32(c::EXTI_RTSR), fw.read32(c::EXTI_FTSR),
           fw.read32(c::EXTI_SWIER), fw.read32(c::EXTI_PR), fw.read32(c::SYSCFG_EXTICR1 + 12)},
          fw.read32(c::NVIC_ISER0 + 4),
          fw.read32(c::NVIC_ISPR0 + 4),
          fw.read32(NVIC_IABR1),
          fw.read8(c::NVIC_IPR0 + c::kExti15_10Irq),
          fw.read32(c::gpio_base('B') + c::GPIO_ODR),
          fw.board().serial_frames().size()};
}

TEST_P(EntryWithLine13Clear, ChangesNothing) {
  const SpuriousCase& s = GetParam();
  Firmware fw;
  fw.run_to("HAL_Delay", 500 * kMs);
  const Time first_delay = fw.now();
  Time delay_under_way = first_delay;
  if (s.key_down) {
    // Pressed and reported in the first pass, then held: PC13 stays high.
    fw.board().set_key(first_delay + 100 * kMs, true);
    delay_under_way = fw.run_to("HAL_Delay", d::kLoopDelay + 10 * kMs);  // right after the report
  }
  if (s.press_waiting) fw.board().press(fw.now() + 100 * kMs, 20 * kMs);
  fw.run_for(200 * kMs);  // inside a delay, every edge served
  const std::size_t reports_before = fw.messages().size() - 1;
  ASSERT_EQ(fw.board().pin_level('C', 13), s.key_down);
  ASSERT_EQ(fw.var8("pressed"), s.press_waiting ? 1u : 0u);
  ASSERT_EQ(fw.read32(c::EXTI_PR) & c::kLine13, 0u) << "line 13 not pending";
  const KeyState before = key_state(fw);

  AccessLog log(fw);
  Watch w(fw);
  w.watch("EXTI15_10_IRQHandler");
  w.watch("HAL_GPIO_EXTI_IRQHandler");
  w.watch("HAL_GPIO_EXTI_Callback");
  w.watch("HAL_Delay");
  fw.write32(c::NVIC_ISPR0 + 4, kLine40);  // pend line 40 through the bus, as a debugger would
  const Time pended = fw.now();
  w.run_until(pended + 100 * kUs);

  EXPECT_EQ(w.count("EXTI15_10_IRQHandler"), 1u) << "the handler was entered";
  EXPECT_EQ(w.count("HAL_GPIO_EXTI_IRQHandler"), 1u);
  EXPECT_EQ(w.count("HAL_GPIO_EXTI_Callback"), 0u) << "the dispatcher found line 13 clear: no hook call";
  EXPECT_TRUE(log.find(c::EXTI_PR, true).empty()) << "no write to EXTI PR";
  EXPECT_TRUE(log.find(kGpiocIdr, false).empty()) << "PC13 not sampled";
  EXPECT_EQ(key_state(fw), before) << "flag, EXTI, NVIC, outputs and serial line as they were";

  // The loop carries on as before: the delay under way ends on time, the pass reports
  // whatever was waiting before the entry, and the key still works afterwards.
  w.run_until(first_delay + 4 * d::kLoopDelay + 50 * kMs);
  ASSERT_GE(w.count("HAL_Delay"), 2u) << "the loop goes on";
  // A pass is the delay, plus a report's 2 ms send when it makes one.
  for (std::size_t n = 0; n < w.count("HAL_Delay"); ++n) {
    const Time previous = n == 0 ? delay_under_way : w.entry("HAL_Delay", n - 1);
    EXPECT_TRUE(in_range(w.entry("HAL_Delay", n) - previous, d::kLoopDelay - 1 * kMs, d::kLoopDelay + 3 * kMs))
        << "pass " << n;
  }
  const std::size_t reports = fw.messages().size() - 1;
  EXPECT_EQ(reports, reports_before + (s.press_waiting ? 1u : 0u)) << "only the press waiting before the entry";
  EXPECT_EQ(w.count("EXTI15_10_IRQHandler"), 1u) << "entered once, and never pending again";

  fw.board().set_key(fw.now(), false);
  fw.board().press(fw.now() + 10 * kMs, 20 * kMs);
  fw.run_for(d::kLoopDelay + 30 * kMs);
  EXPECT_EQ(fw.messages().size() - 1, reports + 1) << "a later press is still reported";
}

const SpuriousCase kSpuriousCases[] = {
    {"KeyUpNothingWaiting", false, false},
    // PC13 reads high at the entry: only the pending bit keeps the hook from setting the flag.
    {"KeyHeldDown", true, false},
    {"PressWaitingForItsPoll", false, true},
};

INSTANTIATE_TEST_SUITE_P(, EntryWithLine13Clear, ::testing::ValuesIn(kSpuriousCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace board_test
