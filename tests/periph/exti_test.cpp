// EXTI and SYSCFG against RM0385 (the EXTI chapter: its block diagram and registers; SYSCFG,
// section 7), and SYSCFG's multiplexer between the pins and EXTI.
#include "periph/exti.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "chip/blocks.h"
#include "periph/gpio.h"
#include "periph/syscfg.h"
#include "test_support.h"

namespace {

using namespace sim;
using namespace sim::periph;
using namespace sim::periph::exti;
using periph_test::IrqRecorder;
using periph_test::write16;
using periph_test::write32;
using periph_test::write8;

// The chip's wiring of the EXTI lines to the NVIC (an input the OR of the lines on it), on a
// recorder.
struct Nvic {
  Nvic(Exti& ex, IrqRecorder& irqs) {
    for (unsigned line = 0; line < kExtiLineCount; ++line) {
      const unsigned irq = sim::chip::kExtiLineIrq[line];
      auto& input = inputs[irq];
      if (!input) {
        input = std::make_unique<AnyOf>();
        irqs.watch(irq, input->output());
      }
      input->add(ex.request(line));
    }
  }
  std::map<unsigned, std::unique_ptr<AnyOf>> inputs;
};

// Records the events (EMR pulses) of every line.
void record_events(Exti& ex, std::vector<unsigned>& events) {
  // The subscriptions keep a reference to `events`, so the caller's vector must still exist
  // whenever a line pulses. The line number is captured by value because the loop variable
  // changes.
  for (unsigned line = 0; line < kExtiLineCount; ++line)
    ex.event(line).subscribe([&events, line](bool high) {
      // A pulse goes high and low again; dropping the fall makes one pulse one entry.
      if (high) events.push_back(line);
    });
}

class ExtiTest : public ::testing::Test {
 protected:
  std::uint32_t pr() { return ex.read(kPr); }
  // Pends `lines` through rising edges (their interrupts unmasked: a masked line does not pend).
  void pend(std::uint32_t lines) {
    // Both writes add to what is already set, so lines configured earlier keep their mask and
    // trigger. They have to come before the edges, which would otherwise be lost.
    write32(ex, kImr, ex.read(kImr) | lines);
    write32(ex, kRtsr, ex.read(kRtsr) | lines);
    for (unsigned l = 0; l < kExtiLineCount; ++l)
      if (lines & bit(l)) {
        // Lowering first guarantees a real rising edge even when an earlier call left the input
        // high, since repeating the same level triggers nothing.
        ex.input(l).lower();
        ex.input(l).raise();
      }
  }

  // Members are built in this order: `ex` needs the scheduler, and `nvic` connects the request
  // lines of `ex` to `irqs`, so both must exist before it.
  Scheduler sched;
  IrqRecorder irqs;
  Exti ex{sched};
  Nvic nvic{ex, irqs};
};

TEST_F(ExtiTest, ResetValues) {
  for (std::uint32_t off : {kImr, kEmr, kRtsr, kFtsr, kSwier, kPr}) EXPECT_EQ(ex.read(off), 0u) << off;
  write32(ex, kImr, 0xFFFFFFFF);
  EXPECT_EQ(ex.read(kImr), 0x00FFFFFFu) << "24 lines";
}

// One row of the edge table: the triggers enabled, the direction of the edge, and whether the
// pending bit must be set afterwards.
struct EdgeCase {
  const char* what;
  bool rtsr, ftsr;
  bool rising;  // the edge applied
  bool pends;
};

const EdgeCase kEdges[] = {
    {"rising only, rising edge", true, false, true, true},
    {"rising only, falling edge", true, false, false, false},
    {"falling only, falling edge", false, true, false, true},
    {"falling only, rising edge", false, true, true, false},
    {"both, rising edge", true, true, true, true},
    {"both, falling edge", true, true, false, true},
    {"none, rising edge", false, false, true, false},
};

TEST_F(ExtiTest, EdgeDetection) {
  constexpr unsigned kLine = 13;
  write32(ex, kImr, bit(kLine));
  for (const auto& c : kEdges) {
    write32(ex, kRtsr, c.rtsr ? bit(kLine) : 0);
    // The falling trigger stays off while the starting level is set up, because going low for a
    // rising-edge row could itself count as an edge.
    write32(ex, kFtsr, 0);
    ex.input(kLine).set(!c.rising);  // the level before the edge, without triggering
    write32(ex, kPr, 0xFFFFFFFF);
    write32(ex, kFtsr, c.ftsr ? bit(kLine) : 0);
    ex.input(kLine).set(c.rising);
    EXPECT_EQ(ex.pending(kLine), c.pends) << c.what;
  }
}

TEST_F(ExtiTest, SameLevelIsNoEdge) {
  write32(ex, kRtsr, bit(3));
  ex.input(3).set(true);
  write32(ex, kPr, bit(3));
  ex.input(3).set(true);
  EXPECT_FALSE(ex.pending(3));
}

// RM0385, EXTI block diagram: the trigger (edge or software) passes the interrupt mask on its way
// into the pending request register, whose bits go to the NVIC. An edge on a masked line leaves
// nothing pending; masking a pending line leaves its request standing until PR is cleared.
TEST_F(ExtiTest, AnEdgeOnAMaskedLineLeavesNothingPending) {
  write32(ex, kRtsr, bit(13));
  ex.input(13).set(true);
  EXPECT_FALSE(ex.pending(13));
  write32(ex, kImr, bit(13));
  EXPECT_FALSE(ex.pending(13)) << "unmasking later raises nothing";
  EXPECT_FALSE(irqs.asserted(40));
  // The input is still high from the masked edge, so it has to fall before it can rise again.
  ex.input(13).set(false);
  ex.input(13).set(true);
  EXPECT_TRUE(ex.pending(13)) << "the next edge, unmasked, pends";
  EXPECT_TRUE(irqs.asserted(40));
}

TEST_F(ExtiTest, MaskingAPendingLineLeavesItsRequestUntilPrIsCleared) {
  pend(bit(13));
  ASSERT_TRUE(irqs.asserted(40));
  write32(ex, kImr, 0);
  EXPECT_TRUE(ex.pending(13));
  EXPECT_TRUE(irqs.asserted(40)) << "the NVIC line follows the pending bit";
  write32(ex, kPr, bit(13));
  EXPECT_FALSE(irqs.asserted(40));
  // RTSR still has bit 13 from `pend`, so the cleared mask bit is the only thing that keeps this
  // edge from pending.
  ex.input(13).set(false);
  ex.input(13).set(true);
  EXPECT_FALSE(ex.pending(13)) << "masked now: the next edge does not pend";
}

TEST_F(ExtiTest, EventsDoNotNeedTheInterruptMask) {
  std::vector<unsigned> events;
  record_events(ex, events);
  write32(ex, kEmr, bit(4));
  write32(ex, kRtsr, bit(4));
  ex.input(4).set(true);
  write32(ex, kSwier, bit(4));
  EXPECT_EQ(events, (std::vector<unsigned>{4, 4})) << "an edge and a software trigger";
  EXPECT_EQ(pr(), 0u) << "nothing pending: the interrupt is masked";
  EXPECT_FALSE(irqs.asserted(10));
}

TEST_F(ExtiTest, PendingIsWriteOneToClear) {
  pend(bit(1) | bit(9) | bit(13) | bit(17));
  write32(ex, kPr, 0);
  EXPECT_EQ(pr(), bit(1) | bit(9) | bit(13) | bit(17)) << "writing 0 changes nothing";
  write32(ex, kPr, bit(9));
  EXPECT_EQ(pr(), bit(1) | bit(13) | bit(17));
  write8(ex, kPr + 1, 0xFF);  // lane 1: lines 8..15 only
  EXPECT_EQ(pr(), bit(1) | bit(17));
  write16(ex, kPr + 2, 0xFFFF);  // upper half: lines 16..23
  EXPECT_EQ(pr(), bit(1));
  write8(ex, kPr, 0x02);
  EXPECT_EQ(pr(), 0u);
}

TEST_F(ExtiTest, InterruptLevelFollowsThePendingBitsOfItsLines) {
  pend(bit(10) | bit(13));
  EXPECT_TRUE(irqs.asserted(40));
  write32(ex, kPr, bit(10));
  EXPECT_TRUE(irqs.asserted(40)) << "line 13 still requests on the shared line";
  write32(ex, kPr, bit(13));
  EXPECT_FALSE(irqs.asserted(40));
  using C = IrqRecorder::Change;
  // Two requests came and went, but the OR shows the NVIC input only one rise, with the first
  // request, and one fall, with the last clear.
  EXPECT_EQ(irqs.changes, (std::vector<C>{{40, true}, {40, false}}));
}

TEST_F(ExtiTest, RequestAsksTheRunLoopForAttention) {
  write32(ex, kImr, bit(0));
  write32(ex, kRtsr, bit(0));
  // Takes any attention the setup writes may have raised, so that the check below can only be met
  // by the edge.
  sched.take_attention();
  ex.input(0).set(true);
  EXPECT_TRUE(sched.attention());
}

// The NVIC line of each EXTI line on the STM32F746 (RM0385 vector table).
const unsigned kNvicLine[kExtiLineCount] = {6,  7,  8,  9,  10, 23, 23, 23, 23, 23, 40, 40,
                                            40, 40, 40, 40, 1,  41, 42, 62, 76, 2,  3,  93};

TEST_F(ExtiTest, EachLineReachesItsNvicLine) {
  for (unsigned line = 0; line < kExtiLineCount; ++line) {
    pend(bit(line));
    EXPECT_TRUE(irqs.asserted(kNvicLine[line])) << "line " << line;
    write32(ex, kPr, bit(line));
    EXPECT_FALSE(irqs.asserted(kNvicLine[line])) << "line " << line;
  }
}

TEST_F(ExtiTest, SoftwareTriggerOnAnUnmaskedLine) {
  write32(ex, kImr, bit(5));
  write32(ex, kSwier, bit(5) | bit(6));  // line 6 is masked: no pending bit
  EXPECT_EQ(pr(), bit(5));
  EXPECT_TRUE(irqs.asserted(23));
  EXPECT_EQ(ex.read(kSwier), bit(5) | bit(6));
  write32(ex, kPr, bit(5));
  EXPECT_EQ(ex.read(kSwier), bit(6)) << "clearing PR clears SWIER";
  EXPECT_FALSE(irqs.asserted(23));
  write32(ex, kSwier, bit(5) | bit(6));
  EXPECT_EQ(pr(), bit(5)) << "a 1 written over a 0 triggers again";
}

TEST_F(ExtiTest, EventsFollowEmr) {
  std::vector<unsigned> events;
  record_events(ex, events);
  write32(ex, kEmr, bit(2));
  pend(bit(2) | bit(3));
  EXPECT_EQ(events, (std::vector<unsigned>{2}));
  EXPECT_FALSE(ex.event(2).level()) << "a pulse: low again at once";
  EXPECT_EQ(pr(), bit(2) | bit(3));
}

TEST_F(ExtiTest, BadLineRefused) {
  // Valid lines are 0 to 23, so 24 is the first index past the end.
  EXPECT_THROW(ex.input(24), std::out_of_range);
  EXPECT_THROW(ex.request(24), std::out_of_range);
  EXPECT_EQ(pr(), 0u);
}

// --- SYSCFG ---

TEST(Syscfg, ResetValues) {
  Scheduler s;
  Syscfg sc{s};
  for (std::uint32_t off : {syscfg::kMemrmp, syscfg::kPmc, syscfg::kExticr1, syscfg::kExticr2, syscfg::kExticr3,
                            syscfg::kExticr4, syscfg::kCmpcr})
    EXPECT_EQ(sc.read(off), 0u) << off;
  Syscfg booted{s, true};
  EXPECT_EQ(booted.read(syscfg::kMemrmp), 1u) << "MEM_BOOT reflects the BOOT pin";
  write32(booted, syscfg::kMemrmp, 0);
  EXPECT_EQ(booted.read(syscfg::kMemrmp), 1u) << "and is read-only";
}

TEST(Syscfg, ExticrSelectsThePortOfEachLine) {
  Scheduler s;
  Syscfg sc{s};
  sc.pin_input(kPortC, 13).raise();
  sc.pin_input(kPortA, 0).raise();
  EXPECT_TRUE(sc.exti_line(0).level()) << "port A at reset";
  EXPECT_FALSE(sc.exti_line(13).level());
  write32(sc, syscfg::kExticr4, 0x0020);  // EXTI13 = port C
  EXPECT_EQ(sc.exti_port(13), 2u);
  EXPECT_EQ(sc.exti_port(12), 0u);
  EXPECT_TRUE(sc.exti_line(13).level());
  write32(sc, syscfg::kExticr1, 0xFFFFFFFF);
  EXPECT_EQ(sc.read(syscfg::kExticr1), 0xFFFFu);
  EXPECT_FALSE(sc.exti_line(0).level()) << "a reserved code selects no pin";
  EXPECT_THROW(sc.exti_port(16), std::out_of_range);
  EXPECT_THROW(sc.exti_line(16), std::out_of_range);
  EXPECT_THROW(sc.pin_input(11, 0), std::out_of_range);
}

TEST(Syscfg, CompensationCellReadyComesLater) {
  Scheduler s;
  Syscfg sc{s};
  write32(sc, syscfg::kCmpcr, syscfg::kCmpcrCmpPd);
  EXPECT_EQ(sc.read(syscfg::kCmpcr), syscfg::kCmpcrCmpPd);
  // READY appears only as simulated time advances, so the read just after the write must not show
  // it yet.
  s.run_until(1 * kMs);
  EXPECT_EQ(sc.read(syscfg::kCmpcr), syscfg::kCmpcrCmpPd | syscfg::kCmpcrReady);
  // This value leaves CMP_PD clear, which switches the cell off, so READY goes away together with
  // it although the write tries to set it.
  write32(sc, syscfg::kCmpcr, 0x100);  // READY is read-only
  EXPECT_EQ(sc.read(syscfg::kCmpcr), 0u);
}

// --- the mux ---

// SYSCFG's multiplexer between the pins and EXTI, wired as the chip wires it (ports D..K absent).
class ExtiMuxTest : public ::testing::Test {
 protected:
  ExtiMuxTest() {
    for (Gpio* port : {&a, &b, &c})
      for (unsigned pin = 0; pin < kGpioPinCount; ++pin) connect(port->pin(pin), sc.pin_input(port->port(), pin));
    for (unsigned line = 0; line < 16; ++line) connect(sc.exti_line(line), ex.input(line));
  }
  bool selected_level(unsigned line) { return sc.exti_line(line).level(); }

  Scheduler sched;
  IrqRecorder irqs;
  Exti ex{sched};
  Nvic nvic{ex, irqs};
  Syscfg sc{sched};
  Gpio a{sched, kPortA}, b{sched, kPortB}, c{sched, kPortC};
};

TEST_F(ExtiMuxTest, KeyOnPc13RaisesLine13OncePortCIsSelected) {
  write32(ex, kRtsr, bit(13));
  write32(ex, kImr, bit(13));
  c.set_input(13, true);
  EXPECT_FALSE(ex.pending(13)) << "port A is selected at reset";
  c.set_input(13, false);
  write32(sc, syscfg::kExticr4, 0x0020);
  c.set_input(13, true);
  EXPECT_TRUE(ex.pending(13));
  EXPECT_TRUE(irqs.asserted(40));
  write32(ex, kPr, bit(13));
  c.set_input(13, false);
  EXPECT_FALSE(ex.pending(13)) << "no falling trigger";
}

TEST_F(ExtiMuxTest, ReselectionThatChangesTheLevelIsAnEdge) {
  b.set_input(0, true);
  // Mask and trigger are set before the selection because the EXTICR write itself produces the
  // edge; no pin moves after it.
  write32(ex, kImr, bit(0));
  write32(ex, kRtsr, bit(0));
  EXPECT_FALSE(selected_level(0));
  write32(sc, syscfg::kExticr1, 0x0001);  // EXTI0 = port B: the line goes from PA0 low to PB0 high
  EXPECT_TRUE(selected_level(0));
  EXPECT_TRUE(ex.pending(0));
}

TEST_F(ExtiMuxTest, MissingPortAndReservedCodeReadLow) {
  // The mux has an input for port D, but no `Gpio` drives it in this fixture, so it stays low.
  write32(sc, syscfg::kExticr1, 0x0003);  // port D: not given to the mux
  EXPECT_FALSE(selected_level(0));
  write32(sc, syscfg::kExticr1, 0x000F);  // reserved code
  EXPECT_FALSE(selected_level(0));
}

TEST_F(ExtiMuxTest, PullUpOnTheResetDebugPinsShowsOnTheLines) {
  // No pin or register is touched before these checks, so the levels the pins already had when the
  // constructor connected them must have been passed through both stages.
  EXPECT_TRUE(ex.input(13).level()) << "PA13 pulled up";
  EXPECT_FALSE(ex.input(14).level()) << "PA14 pulled down";
  EXPECT_TRUE(ex.input(15).level()) << "PA15 pulled up";
}

TEST_F(ExtiTest, ResetWithdrawsEveryRequest) {
  write32(ex, kImr, bit(13));
  pend(bit(13));
  ASSERT_TRUE(irqs.asserted(40));
  // Reset clears the registers and withdraws the request, but the input level belongs to whatever
  // drives the line and stays high.
  ex.reset();
  EXPECT_EQ(pr(), 0u);
  EXPECT_EQ(ex.read(kImr), 0u);
  EXPECT_FALSE(irqs.asserted(40));
  EXPECT_TRUE(ex.input(13).level()) << "inputs keep their level";
}

TEST(Syscfg, ResetReturnsEveryLineToPortA) {
  Scheduler s;
  Syscfg sc{s, true};
  sc.pin_input(kPortC, 13).raise();
  write32(sc, syscfg::kExticr4, 0x0020);
  std::vector<bool> line13;
  // Subscribed after the port C selection, so the list holds only what the reset causes: PC13 is
  // still high, yet the line falls once because it follows port A again.
  sc.exti_line(13).subscribe([&](bool level) { line13.push_back(level); });
  sc.reset();
  EXPECT_EQ(sc.read(syscfg::kExticr4), 0u);
  EXPECT_EQ(sc.read(syscfg::kMemrmp), 1u);
  EXPECT_EQ(line13, (std::vector<bool>{false})) << "PA13 (low here) again";
}

}  // namespace
