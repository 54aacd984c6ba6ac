// Breakpoints as the chip's breakpoint unit (FPB) takes them: on instruction addresses only (one
// on the second halfword of a 32-bit instruction is never reached, and nothing wedges), on
// every instruction of an IT block whether its condition passes or not; and single steps
// through an IT block, one instruction each.
#include "fixture.h"

namespace sim::test {
namespace {

constexpr Time kBudget = 1 * kMs;

class Breakpoints : public CoreTest {
 protected:
  // Starts the thread at `function` with r0 = `arg`, returning to the idle loop.
  void start(const char* function, std::uint32_t arg) {
    machine.set_reg(Reg::R0, arg);
    machine.set_reg(Reg::LR, sym("idle") | 1);
    machine.set_reg(Reg::PC, sym(function));
  }
};

TEST_F(Breakpoints, OnTheSecondHalfwordOfAnInstructionIsNeverReachedAndNeverWedges) {
  // halted on a BL that ends its block, a breakpoint on its second halfword
  start("call_leaf", 1);
  ASSERT_EQ(machine.run_to(sym("bl_insn"), machine.now() + kBudget), StopReason::Breakpoint);
  machine.add_breakpoint(sym("bl_insn") + 2);
  // a step runs the BL
  ASSERT_EQ(machine.step(), StopReason::Breakpoint);
  EXPECT_EQ(machine.reg(Reg::PC), sym("leaf_add"));
  // a run goes on to its limit: the call returns (1 + 2 + 1) and the core idles
  EXPECT_EQ(machine.run_until(machine.now() + kBudget), StopReason::TimeReached);
  EXPECT_EQ(machine.reg(Reg::R0), 4u);
  EXPECT_EQ(machine.reg(Reg::PC), sym("idle"));
  // and again from the BL itself, resumed from a breakpoint there
  start("call_leaf", 1);
  machine.add_breakpoint(sym("bl_insn"));
  ASSERT_EQ(machine.run_until(machine.now() + machine.now() + kBudget), StopReason::Breakpoint);
  EXPECT_EQ(machine.reg(Reg::PC), sym("bl_insn"));
  EXPECT_EQ(machine.run_until(machine.now() + kBudget), StopReason::TimeReached);
  EXPECT_EQ(machine.reg(Reg::R0), 4u);
  // the call harness, whose breakpoints take the same path
  machine.remove_breakpoint(sym("bl_insn"));
  EXPECT_EQ(call("call_leaf", {10}), 13u);
}

TEST_F(Breakpoints, AnInsertOrRemovalForgetsOnlyTheBlocksItLiesIn) {
  park();
  machine.write32(kSystRvr, 999);  // a tick every 1000 cycles: the idle loop and the handler run
  machine.write32(kSystCvr, 0);
  machine.write32(kSystCsr, 7);
  machine.run_until(machine.now() + kBudget);
  const auto decodes = [&] { return machine.stats().block_decodes; };
  const std::uint64_t settled = decodes();
  machine.run_until(machine.now() + kBudget);
  ASSERT_EQ(decodes(), settled);  // the same blocks again: their facts are kept
  // breakpoints elsewhere, in and out, as a debugger does at every stop and resume
  for (int round = 0; round < 100; ++round) {
    for (const char* f : {"it_mix", "call_leaf", "add3"}) machine.add_breakpoint(sym(f));
    for (const char* f : {"it_mix", "call_leaf", "add3"}) machine.remove_breakpoint(sym(f));
  }
  machine.run_until(machine.now() + kBudget);
  EXPECT_EQ(decodes(), settled);
  // one in the tick handler: that block alone is decoded again, and stops the run
  machine.add_breakpoint(sym("SysTick_Handler"));
  EXPECT_EQ(machine.run_until(machine.now() + kBudget), StopReason::Breakpoint);
  EXPECT_EQ(machine.reg(Reg::PC), sym("SysTick_Handler"));
  EXPECT_EQ(decodes(), settled + 1);
}

// it_mix: cmp r0, #0; ittet eq; addeq r1, #1; addeq r2, #1; addne r3, #1; addeq r1, #0x10
struct ItCase {
  const char* label;
  std::uint32_t r0;
};
constexpr ItCase kItCases[] = {{"it_insn", 0},   {"it_first", 0},  {"it_second", 0},   {"it_third", 0},
                               {"it_fourth", 0}, {"it_insn", 1},   {"it_first", 1},    {"it_second", 1},
                               {"it_third", 1},  {"it_fourth", 1}, {"after_it_mix", 1}};
// r1 | r2 << 8 | r3 << 16 as the architecture's IT rules give it
constexpr std::uint32_t it_result(std::uint32_t r0) { return r0 == 0 ? 0x000111 : 0x010000; }

TEST_F(Breakpoints, InsideAnItBlockAreHitWhetherTheConditionPassesOrNot) {
  for (const ItCase& k : kItCases) {
    SCOPED_TRACE(std::string(k.label) + ", r0 = " + std::to_string(k.r0));
    start("it_mix", k.r0);
    machine.add_breakpoint(sym(k.label));
    ASSERT_EQ(machine.run_until(machine.now() + machine.now() + kBudget), StopReason::Breakpoint);
    EXPECT_EQ(machine.reg(Reg::PC), sym(k.label));
    // resumed from there, the rest of the block keeps its conditions
    EXPECT_EQ(machine.run_until(machine.now() + kBudget), StopReason::TimeReached);
    EXPECT_EQ(machine.reg(Reg::R0), it_result(k.r0));
    machine.remove_breakpoint(sym(k.label));
  }
}

TEST_F(Breakpoints, StepsGoThroughAnItBlockOneInstructionAtATime) {
  for (const std::uint32_t r0 : {0u, 1u}) {
    SCOPED_TRACE("r0 = " + std::to_string(r0));
    start("it_mix", r0);
    ASSERT_EQ(machine.run_to(sym("it_insn"), machine.now() + kBudget), StopReason::Breakpoint);
    const std::uint64_t before = machine.instructions();
    for (const char* next : {"it_first", "it_second", "it_third", "it_fourth", "after_it_mix"}) {
      ASSERT_EQ(machine.step(), StopReason::Breakpoint);
      EXPECT_EQ(machine.reg(Reg::PC), sym(next)) << next;
    }
    EXPECT_EQ(machine.instructions(), before + 5);
    EXPECT_EQ(machine.run_until(machine.now() + kBudget), StopReason::TimeReached);
    EXPECT_EQ(machine.reg(Reg::R0), it_result(r0));
  }
}

}  // namespace
}  // namespace sim::test
