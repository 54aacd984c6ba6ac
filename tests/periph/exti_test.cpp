// EXTI and SYSCFG against RM0385 (the EXTI chapter: its block diagram and registers; SYSCFG,
// section 7), and the pin mux between them.
#include "periph/exti.h"

#include <gtest/gtest.h>

#include "chip/blocks.h"
#include "periph/exti_mux.h"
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

// The chip's wiring of the EXTI lines to the NVIC, on a recorder.
Exti::Outputs outputs(IrqRecorder& irqs) {
  Exti::Outputs out{};
  for (unsigned line = 0; line < kExtiLineCount; ++line) out[line] = {&irqs, sim::chip::kExtiLineIrq[line]};
  return out;
}

class ExtiTest : public ::testing::Test {
 protected:
  std::uint32_t pr() { return ex.read(kPr); }
  // Pends `lines` through rising edges (their interrupts unmasked: a masked line does not pend).
  void pend(std::uint32_t lines) {
    // Or-ed into the present mask, so that lines unmasked by an earlier call stay unmasked; the
    // trigger selection below is treated the same way. Both remain set after the call.
    write32(ex, kImr, ex.read(kImr) | lines);
    write32(ex, kRtsr, ex.read(kRtsr) | lines);
    for (unsigned l = 0; l < kExtiLineCount; ++l)
      if (lines & bit(l)) {
        // Driven low first because the line may still be high from an earlier call, and setting it
        // high again would be no edge.
        ex.set_line_level(l, false);
        ex.set_line_level(l, true);
      }
  }

  // Declaration order matters: ex is built from the scheduler and the recorder, so both must come
  // before it.
  Scheduler sched;
  IrqRecorder irqs;
  Exti ex{sched, outputs(irqs)};
};

TEST_F(ExtiTest, ResetValues) {
  for (std::uint32_t off : {kImr, kEmr, kRtsr, kFtsr, kSwier, kPr}) EXPECT_EQ(ex.read(off), 0u) << off;
  write32(ex, kImr, 0xFFFFFFFF);
  EXPECT_EQ(ex.read(kImr), 0x00FFFFFFu) << "24 lines";
}

// One row of the edge table: the two trigger enables, the edge applied (rising false means a
// falling one) and whether the line must end up pending.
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
    // The falling trigger of the previous row goes off before the line is moved to its starting
    // level, or a move from high to low could count as an edge.
    write32(ex, kFtsr, 0);
    ex.set_line_level(kLine, !c.rising);  // the level before the edge, without triggering
    // Drops what the previous row left behind: row one ends with the line pending, and row two
    // expects it not to be.
    write32(ex, kPr, 0xFFFFFFFF);
    write32(ex, kFtsr, c.ftsr ? bit(kLine) : 0);
    ex.set_line_level(kLine, c.rising);
    EXPECT_EQ(ex.pending(kLine), c.pends) << c.what;
  }
}

TEST_F(ExtiTest, SameLevelIsNoEdge) {
  write32(ex, kRtsr, bit(3));
  ex.set_line_level(3, true);
  write32(ex, kPr, bit(3));
  ex.set_line_level(3, true);
  EXPECT_FALSE(ex.pending(3));
}

// RM0385, EXTI block diagram: the trigger (edge or software) passes the interrupt mask on its way
// into the pending request register, whose bits go to the NVIC. An edge on a masked line leaves
// nothing pending; masking a pending line leaves its request standing until PR is cleared.
TEST_F(ExtiTest, AnEdgeOnAMaskedLineLeavesNothingPending) {
  write32(ex, kRtsr, bit(13));
  ex.set_line_level(13, true);
  EXPECT_FALSE(ex.pending(13));
  write32(ex, kImr, bit(13));
  EXPECT_FALSE(ex.pending(13)) << "unmasking later raises nothing";
  EXPECT_FALSE(irqs.asserted(40));
  // The line is still high from the masked edge, so it has to fall before it can rise again.
  ex.set_line_level(13, false);
  ex.set_line_level(13, true);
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
  // The rising trigger chosen by pend() is still on, so the mask alone keeps this edge from
  // pending.
  ex.set_line_level(13, false);
  ex.set_line_level(13, true);
  EXPECT_FALSE(ex.pending(13)) << "masked now: the next edge does not pend";
}

TEST_F(ExtiTest, EventsDoNotNeedTheInterruptMask) {
  std::vector<unsigned> events;
  ex.add_event_listener([&](unsigned l) { events.push_back(l); });
  // IMR stays at its reset value of 0, which separates the event path from the interrupt path:
  // both triggers below reach the listener while PR stays empty.
  write32(ex, kEmr, bit(4));
  write32(ex, kRtsr, bit(4));
  ex.set_line_level(4, true);
  write32(ex, kSwier, bit(4));
  EXPECT_EQ(events, (std::vector<unsigned>{4, 4})) << "an edge and a software trigger";
  EXPECT_EQ(pr(), 0u) << "nothing pending: the interrupt is masked";
  EXPECT_FALSE(irqs.asserted(10));
}

TEST_F(ExtiTest, PendingIsWriteOneToClear) {
  // The four lines lie in three different byte lanes (1 in lane 0, 9 and 13 in lane 1, 17 in lane
  // 2), so the narrow writes below can show that they leave the other lanes alone. Widening such a
  // write by reading the word and merging would write the other pending ones back and clear them
  // too.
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
  EXPECT_EQ(irqs.changes, (std::vector<C>{{40, true}, {40, false}}));
}

TEST_F(ExtiTest, RequestAsksTheRunLoopForAttention) {
  write32(ex, kImr, bit(0));
  write32(ex, kRtsr, bit(0));
  // Takes any attention raised by the set-up, so that the check below can be answered by the edge
  // alone.
  sched.take_attention();
  ex.set_line_level(0, true);
  EXPECT_TRUE(sched.attention());
}

// The NVIC line of each EXTI line on the STM32F746 (RM0385 vector table).
const unsigned kNvicLine[kExtiLineCount] = {6,  7,  8,  9,  10, 23, 23, 23, 23, 23, 40, 40,
                                            40, 40, 40, 40, 1,  41, 42, 62, 76, 2,  3,  93};

TEST_F(ExtiTest, EachLineReachesItsNvicLine) {
  for (unsigned line = 0; line < kExtiLineCount; ++line) {
    pend(bit(line));
    // Compared with the numbers written out above rather than with the chip table used by
    // outputs(), which would merely be checked against itself.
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
  // Bit 5 went back to 0 when PR was cleared, so this 1 is a new trigger; bit 6 is still 1 from
  // the first write and is masked as well.
  write32(ex, kSwier, bit(5) | bit(6));
  EXPECT_EQ(pr(), bit(5)) << "a 1 written over a 0 triggers again";
}

TEST_F(ExtiTest, EventsFollowEmr) {
  std::vector<unsigned> events;
  ex.add_event_listener([&](unsigned l) { events.push_back(l); });
  write32(ex, kEmr, bit(2));
  pend(bit(2) | bit(3));
  EXPECT_EQ(events, (std::vector<unsigned>{2}));
  EXPECT_EQ(pr(), bit(2) | bit(3));
}

TEST_F(ExtiTest, BadLineRefused) {
  // Lines run from 0 to 23, so 24 is the first number past the end.
  EXPECT_THROW(ex.set_line_level(24, true), std::out_of_range);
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
  std::vector<unsigned> changed;
  sc.add_exticr_listener([&](unsigned l) { changed.push_back(l); });
  write32(sc, syscfg::kExticr4, 0x0020);  // EXTI13 = port C
  EXPECT_EQ(sc.exti_port(13), 2u);
  EXPECT_EQ(sc.exti_port(12), 0u);
  write32(sc, syscfg::kExticr1, 0xFFFFFFFF);
  EXPECT_EQ(sc.read(syscfg::kExticr1), 0xFFFFu);
  EXPECT_EQ(changed, (std::vector<unsigned>{13, 0, 1, 2, 3}));
  EXPECT_THROW(sc.exti_port(16), std::out_of_range);
}

TEST(Syscfg, CompensationCellReadyComesLater) {
  Scheduler s;
  Syscfg sc{s};
  write32(sc, syscfg::kCmpcr, syscfg::kCmpcrCmpPd);
  // Read before any simulated time has passed: the power bit is there at once, READY is not.
  EXPECT_EQ(sc.read(syscfg::kCmpcr), syscfg::kCmpcrCmpPd);
  s.run_until(1 * kMs);
  EXPECT_EQ(sc.read(syscfg::kCmpcr), syscfg::kCmpcrCmpPd | syscfg::kCmpcrReady);
  // The value has the READY bit but not the power bit, so it switches the cell off, and READY
  // drops with it instead of being stored.
  write32(sc, syscfg::kCmpcr, 0x100);  // READY is read-only
  EXPECT_EQ(sc.read(syscfg::kCmpcr), 0u);
}

// --- the mux ---

class ExtiMuxTest : public ::testing::Test {
 protected:
  ExtiMuxTest() {
    a = std::make_unique<Gpio>(sched, kPortA);
    b = std::make_unique<Gpio>(sched, kPortB);
    c = std::make_unique<Gpio>(sched, kPortC);
    ptrs[kPortA] = a.get();
    ptrs[kPortB] = b.get();
    ptrs[kPortC] = c.get();
    // Comes last because it needs the filled pointer table, and the pins' present levels are on
    // the EXTI lines as soon as it exists.
    mux = std::make_unique<ExtiMux>(ptrs, sc, ex);
  }

  Scheduler sched;
  IrqRecorder irqs;
  Exti ex{sched, outputs(irqs)};
  Syscfg sc{sched};
  std::unique_ptr<Gpio> a, b, c;
  std::array<Gpio*, kGpioPortCount> ptrs{};  // ports D..K absent
  // Declared last, so it is destroyed first, before the ports, SYSCFG and EXTI it was built on.
  std::unique_ptr<ExtiMux> mux;
};

TEST_F(ExtiMuxTest, KeyOnPc13RaisesLine13OncePortCIsSelected) {
  write32(ex, kRtsr, bit(13));
  write32(ex, kImr, bit(13));
  c->set_input(13, true);
  EXPECT_FALSE(ex.pending(13)) << "port A is selected at reset";
  c->set_input(13, false);
  write32(sc, syscfg::kExticr4, 0x0020);
  c->set_input(13, true);
  EXPECT_TRUE(ex.pending(13));
  EXPECT_TRUE(irqs.asserted(40));
  write32(ex, kPr, bit(13));
  c->set_input(13, false);
  EXPECT_FALSE(ex.pending(13)) << "no falling trigger";
}

TEST_F(ExtiMuxTest, ReselectionThatChangesTheLevelIsAnEdge) {
  b->set_input(0, true);
  // Mask and trigger are set before the port is switched, because an edge that meets a masked line
  // is lost.
  write32(ex, kImr, bit(0));
  write32(ex, kRtsr, bit(0));
  EXPECT_FALSE(mux->selected_level(0));
  write32(sc, syscfg::kExticr1, 0x0001);  // EXTI0 = port B: the line goes from PA0 low to PB0 high
  EXPECT_TRUE(mux->selected_level(0));
  EXPECT_TRUE(ex.pending(0));
}

TEST_F(ExtiMuxTest, MissingPortAndReservedCodeReadLow) {
  // Port code 3 is within the table, but its pointer is null.
  write32(sc, syscfg::kExticr1, 0x0003);  // port D: not given to the mux
  EXPECT_FALSE(mux->selected_level(0));
  write32(sc, syscfg::kExticr1, 0x000F);  // reserved code
  EXPECT_FALSE(mux->selected_level(0));
  EXPECT_THROW(mux->selected_level(16), std::out_of_range);
}

TEST_F(ExtiMuxTest, PullUpOnTheResetDebugPinsShowsOnTheLines) {
  // Nothing has been written or driven here: port A is the reset selection, and the levels come
  // from the pins' reset pulls alone.
  EXPECT_TRUE(ex.line_level(13)) << "PA13 pulled up";
  EXPECT_FALSE(ex.line_level(14)) << "PA14 pulled down";
  EXPECT_TRUE(ex.line_level(15)) << "PA15 pulled up";
}

TEST_F(ExtiTest, ResetWithdrawsEveryRequest) {
  write32(ex, kImr, bit(13));
  pend(bit(13));
  ASSERT_TRUE(irqs.asserted(40));
  ex.reset();
  EXPECT_EQ(pr(), 0u);
  EXPECT_EQ(ex.read(kImr), 0u);
  EXPECT_FALSE(irqs.asserted(40));
  // The level comes from outside and is not register state. After a reset a line that is still
  // high must therefore fall before a rising edge can be seen again.
  EXPECT_TRUE(ex.line_level(13)) << "inputs keep their level";
}

TEST(Syscfg, ResetTellsTheMuxOfChangedLines) {
  Scheduler s;
  Syscfg sc{s, true};
  // Written before the listener is added, so the list below holds what the reset changed and not
  // this write.
  write32(sc, syscfg::kExticr4, 0x0020);
  std::vector<unsigned> changed;
  sc.add_exticr_listener([&](unsigned l) { changed.push_back(l); });
  sc.reset();
  EXPECT_EQ(sc.read(syscfg::kExticr4), 0u);
  EXPECT_EQ(sc.read(syscfg::kMemrmp), 1u);
  EXPECT_EQ(changed, (std::vector<unsigned>{13}));
}

}  // namespace
