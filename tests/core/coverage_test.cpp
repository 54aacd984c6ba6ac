// The coverage recorder on small programs: every instruction counted once per execution
// however a run is cut (deadlines, breakpoints, watchpoints, faults), the way of each
// conditional branch from the next executed address, IT blocks, code written anew, skipping
// ahead; the record's text form.
#include <sstream>

#include "core/coverage.h"
#include "fixture.h"

namespace sim::test {
namespace {

// A status register whose flag an event raises; its reads are stable, so a spin on it is skipped.
class Flag : public Peripheral {
 public:
  std::string_view name() const override { return "FLAG"; }
  std::uint32_t read(std::uint32_t offset) override { return offset == 0 ? value : 0; }
  void write(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  bool read_is_stable(std::uint32_t) const override { return true; }
  std::uint32_t value = 0;
};

constexpr std::uint32_t kFlagBase = 0x40004800;  // where USART3 is

class CoverageTest : public CoreTest {
 protected:
  CoverageTest() : CoreTest(COVERAGE_TEST_ELF) {
    machine.core_clock().set(216'000'000);
    machine.record_coverage(true);
  }

  // The instructions of [name, name + bytes) with their counts (0 for those not executed).
  std::vector<std::uint64_t> counts(const char* name, std::uint32_t bytes) const {
    const auto all = machine.coverage()->instructions();
    std::vector<std::uint64_t> out;
    for (std::uint32_t a = sym(name); a < sym(name) + bytes; a += 2) {
      const auto it = all.find(a);
      out.push_back(it == all.end() ? 0 : it->second);
    }
    return out;
  }
  std::uint64_t count_at(std::uint32_t address) const {
    const auto all = machine.coverage()->instructions();
    const auto it = all.find(address);
    return it == all.end() ? 0 : it->second;
  }
  std::optional<Coverage::Branch> branch(const char* name) const {
    const auto all = machine.coverage()->branches();
    const auto it = all.find(sym(name));
    if (it == all.end()) return std::nullopt;
    return it->second;
  }
};

TEST(CoverageOff, NothingIsRecordedUntilTurnedOnAndTurningOffDropsTheRecord) {
  Scheduler scheduler;
  Machine machine(scheduler);
  declare_chip_blocks(machine);
  const auto image = ElfImage::load(COVERAGE_TEST_ELF);
  machine.load(image);
  machine.reset();
  EXPECT_EQ(machine.coverage(), nullptr);
  const std::uint32_t straight = image.symbol("straight")->value & ~1u;
  ASSERT_TRUE(machine.call(straight, {}, machine.now() + kMs));
  machine.record_coverage(true);
  ASSERT_NE(machine.coverage(), nullptr);
  EXPECT_TRUE(machine.coverage()->empty());  // the run before it is not in it
  ASSERT_TRUE(machine.call(straight, {}, machine.now() + kMs));
  EXPECT_EQ(machine.coverage()->instructions().at(straight), 1u);
  machine.record_coverage(false);
  EXPECT_EQ(machine.coverage(), nullptr);
}

TEST_F(CoverageTest, EveryInstructionOfABlockCountsOncePerExecution) {
  for (int i = 0; i < 3; ++i) call("straight");
  EXPECT_EQ(counts("straight", 8), (std::vector<std::uint64_t>{3, 3, 3, 3}));
  // nothing of the other functions
  EXPECT_EQ(count_at(sym("is_zero")), 0u);
  EXPECT_EQ(count_at(sym("long_block")), 0u);
}

// One case per way a conditional branch can have gone: each is called with the arguments given.
struct BranchCase {
  const char* function;
  const char* branch;
  std::vector<std::uint32_t> args;
  std::uint64_t taken, not_taken;
};

class ConditionalBranch : public CoverageTest, public ::testing::WithParamInterface<BranchCase> {};

TEST_P(ConditionalBranch, EachWayIsCountedFromTheNextAddress) {
  const BranchCase& c = GetParam();
  for (std::uint32_t a : c.args) EXPECT_EQ(call(c.function, {a}), a == 0 ? 1u : 0u);
  const auto b = branch(c.branch);
  ASSERT_TRUE(b) << c.branch << " not recorded";
  EXPECT_EQ(b->taken, c.taken);
  EXPECT_EQ(b->not_taken, c.not_taken);
  EXPECT_EQ(count_at(sym(c.branch)), c.taken + c.not_taken);
  EXPECT_EQ(machine.coverage()->branches().size(), 1u);  // the only conditional branch that ran
}

INSTANTIATE_TEST_SUITE_P(Ways, ConditionalBranch,
                         ::testing::Values(BranchCase{"is_zero", "is_zero_branch", {0, 0}, 2, 0},
                                           BranchCase{"is_zero", "is_zero_branch", {1, 7, 3}, 0, 3},
                                           BranchCase{"cbz_zero", "cbz_zero_branch", {0}, 1, 0},
                                           BranchCase{"cbz_zero", "cbz_zero_branch", {5}, 0, 1},
                                           BranchCase{"far_zero", "far_zero_branch", {0, 1, 0}, 2, 1},
                                           BranchCase{"cbz_zero", "cbz_zero_branch", {0, 2, 2}, 1, 2}),
                         [](const ::testing::TestParamInfo<BranchCase>& info) {
                           return std::string(info.param.function) + "_" + std::to_string(info.param.taken) +
                                  "_taken_" + std::to_string(info.param.not_taken) + "_not";
                         });

TEST_F(CoverageTest, WideBranchTargetIsReachedAndTheGapIsNot) {
  call("far_zero", {0});
  EXPECT_EQ(count_at(sym("far_zero_target")), 1u);
  EXPECT_EQ(count_at(sym("far_zero_branch") + 4), 0u);  // the fall-through
  EXPECT_EQ(count_at(sym("far_zero_target") - 2), 0u);  // the last of the gap's NOPs
}

TEST_F(CoverageTest, InstructionsUnderAnItBlockCountWhenReachedEitherWay) {
  EXPECT_EQ(call("it_select", {0}), 5u);
  EXPECT_EQ(call("it_select", {1}), 6u);
  // cmp, ite, moveq, movne, bx: all five reached twice; an IT block is not a branch
  EXPECT_EQ(counts("it_select", 10), (std::vector<std::uint64_t>{2, 2, 2, 2, 2}));
  EXPECT_TRUE(machine.coverage()->branches().empty());
}

TEST_F(CoverageTest, BlockSplitByDeadlinesCountsEachInstructionOnce) {
  // SysTick every 10 cycles: deadlines fall inside long_block at every offset
  machine.write32(kSystRvr, 9);
  machine.write32(kSystCvr, 0);
  machine.write32(kSystCsr, 7);
  constexpr std::uint32_t kCalls = 40;
  call("repeat_long", {kCalls}, 100 * kMs);
  EXPECT_GT(machine.stats().runs_to_a_deadline_in_a_block + machine.stats().cut_blocks, 0u);
  const std::uint32_t ticks = machine.read32(sym("ticks"));
  EXPECT_GT(ticks, kCalls);  // several interrupts per call
  EXPECT_EQ(counts("long_block", 66), std::vector<std::uint64_t>(33, kCalls));
  EXPECT_EQ(count_at(sym("SysTick_Handler")), ticks);
  EXPECT_EQ(count_at(sym("SysTick_Handler") + 8), ticks);  // its bx lr
}

TEST_F(CoverageTest, CodeWrittenAnewIsExpandedAnew) {
  call("patch_me");
  // movw r1, #1 (32 bits); movs r1, #2; movs r1, #3; bx lr: four instructions again, at other places
  const std::vector<std::uint8_t> code = {0x40, 0xF2, 0x01, 0x01, 0x02, 0x21, 0x03, 0x21, 0x70, 0x47};
  ASSERT_TRUE(machine.write_memory(sym("patch_me"), code));
  call("patch_me");
  EXPECT_EQ(counts("patch_me", 10), (std::vector<std::uint64_t>{2, 1, 2, 2, 1}));
}

TEST_F(CoverageTest, TurnedOffAndOnAgainStartsAFreshRecord) {
  call("straight");
  machine.record_coverage(false);
  machine.record_coverage(true);
  call("straight");
  call("straight");
  EXPECT_EQ(counts("straight", 8), (std::vector<std::uint64_t>{2, 2, 2, 2}));
}

TEST_F(CoverageTest, BreakpointInsideABlockSplitsItWithoutCountingTwice) {
  const std::uint32_t at = sym("long_block") + 20;  // the 11th of its 33 instructions
  machine.add_breakpoint(at);
  machine.set_reg(Reg::LR, sym("idle") | 1);
  machine.set_reg(Reg::PC, sym("long_block"));
  ASSERT_EQ(machine.run_until(machine.now() + kMs), StopReason::Breakpoint);
  ASSERT_EQ(machine.reg(Reg::PC), at);
  std::vector<std::uint64_t> expected(33, 0);
  std::fill(expected.begin(), expected.begin() + 10, 1);
  EXPECT_EQ(counts("long_block", 66), expected);
  machine.remove_breakpoint(at);
  machine.run_until(machine.now() + 10 * kUs);
  EXPECT_EQ(counts("long_block", 66), std::vector<std::uint64_t>(33, 1));
}

TEST_F(CoverageTest, WatchpointStopCountsTheInstructionsThatRan) {
  ASSERT_TRUE(machine.add_watchpoint(sym("ticks"), 4, WatchKind::Write));
  machine.write32(kSystRvr, 999);
  machine.write32(kSystCvr, 0);
  machine.write32(kSystCsr, 7);
  machine.set_reg(Reg::PC, sym("idle"));
  // ldr r0, =ticks; ldr r1, [r0]; adds r1, #1; str r1, [r0] (the watched store); bx lr
  ASSERT_EQ(machine.run_until(machine.now() + kMs), StopReason::Watchpoint);
  EXPECT_EQ(counts("SysTick_Handler", 10), (std::vector<std::uint64_t>{1, 1, 1, 1, 0}));
  ASSERT_EQ(machine.run_until(machine.now() + kMs), StopReason::Watchpoint);
  EXPECT_EQ(counts("SysTick_Handler", 10), (std::vector<std::uint64_t>{2, 2, 2, 2, 1}));
}

TEST_F(CoverageTest, FaultingLoadAndWhatFollowsItAreNotCounted) {
  machine.set_reg(Reg::R0, 0x30000000);  // nothing there
  machine.set_reg(Reg::PC, sym("fault_mid"));
  machine.run_until(machine.now() + 10 * kUs);
  ASSERT_EQ(machine.reg(Reg::PC), sym("HardFault_Handler"));
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports[0].find("bus fault"), std::string::npos) << reports[0];
  EXPECT_EQ(counts("fault_mid", 10), (std::vector<std::uint64_t>{1, 1, 0, 0, 0}));
  EXPECT_GT(count_at(sym("HardFault_Handler")), 0u);
}

// A spin on the flag until an event raises it at 5 ms, with skipping on or off.
struct SpinOutcome {
  std::map<std::uint32_t, std::uint64_t> instructions;
  Coverage::Branch branch;
  std::uint64_t skipped;
};

SpinOutcome spin(bool skip) {
  Scheduler scheduler;
  Machine machine(scheduler);
  Flag flag;
  declare_chip_blocks(machine);
  machine.map(kFlagBase, 0x400, flag);
  const auto image = ElfImage::load(COVERAGE_TEST_ELF);
  machine.load(image);
  machine.reset();
  machine.core_clock().set(216'000'000);
  machine.skip_ahead = skip;
  machine.record_coverage(true);
  scheduler.at(5 * kMs, [&] { flag.value = 0x80; });
  const auto sym = [&](const char* n) { return image.symbol(n)->value & ~1u; };
  EXPECT_TRUE(machine.call(sym("wait_flag"), std::vector<std::uint32_t>{kFlagBase, 0x80}, 10 * kMs));
  SpinOutcome o{machine.coverage()->instructions(), machine.coverage()->branches().at(sym("wait_flag_branch")),
                machine.skipped_instructions()};
  return o;
}

TEST(CoverageSkip, SkippingAheadKeepsBothWaysOfTheLoopBranchAndEveryAddress) {
  const SpinOutcome full = spin(false), skipped = spin(true);
  ASSERT_GT(skipped.skipped, 0u);  // the spin was skipped over
  EXPECT_EQ(full.skipped, 0u);
  // both ways with skipping: round the loop, and out of it once
  EXPECT_GT(skipped.branch.taken, 0u);
  EXPECT_EQ(skipped.branch.not_taken, 1u);
  EXPECT_EQ(full.branch.not_taken, 1u);
  // the skipped iterations are not counted; which instructions ran is the same
  EXPECT_LT(skipped.branch.taken, full.branch.taken);
  std::vector<std::uint32_t> a, b;
  for (const auto& [address, n] : full.instructions) a.push_back(address);
  for (const auto& [address, n] : skipped.instructions) b.push_back(address);
  EXPECT_EQ(a, b);
}

TEST(CoverageRecord, WrittenAndReadBackAndMerged) {
  Coverage c;
  const auto half = [](std::uint32_t a) -> std::uint16_t {
    // at 0x100: cmp r0, #0; beq +0 (to 0x106); anywhere else: movs r0, r0
    if (a == 0x100) return 0x2800;
    if (a == 0x102) return 0xD000;
    return 0x0000;
  };
  c.record(0x100, 2, 0x106, true, half);  // taken
  c.record(0x100, 2, 0x104, true, half);  // not taken
  c.record(0x100, 1, std::nullopt, false, half);
  std::stringstream text;
  c.write(text);
  const Coverage back = Coverage::read(text);
  EXPECT_EQ(back.instructions(), (std::map<std::uint32_t, std::uint64_t>{{0x100, 3}, {0x102, 2}}));
  EXPECT_EQ(back.branches(), (std::map<std::uint32_t, Coverage::Branch>{{0x102, {1, 1}}}));
  Coverage merged = back;
  merged.merge(c);
  EXPECT_EQ(merged.instructions(), (std::map<std::uint32_t, std::uint64_t>{{0x100, 6}, {0x102, 4}}));
  EXPECT_EQ(merged.branches(), (std::map<std::uint32_t, Coverage::Branch>{{0x102, {2, 2}}}));
}

TEST(CoverageRecord, MalformedRecordsAreRefusedWithTheirLine) {
  for (const char* text :
       {"", "f746sim coverage 2\n", "f746sim coverage 1\ni 100\n", "f746sim coverage 1\ni zz 1\n",
        "f746sim coverage 1\nb 100 1\n", "f746sim coverage 1\ni 100 1 2\n", "f746sim coverage 1\nx 100 1\n",
        "f746sim coverage 1\ni 100 -1\n", "f746sim coverage 1\ni 1ffffffff 1\n"}) {
    std::istringstream in(text);
    EXPECT_THROW((void)Coverage::read(in), std::runtime_error) << text;
  }
  std::istringstream ok("f746sim coverage 1\ni 8000100 5\nb 8000102 1 0\n");
  EXPECT_EQ(Coverage::read(ok).instructions().at(0x8000100), 5u);
}

TEST(CoverageBranch, TargetsOfTheConditionalBranchEncodings) {
  struct Case {
    std::uint16_t first, second;
    std::optional<std::uint32_t> target;
  };
  const Case cases[] = {
      {0xD0FE, 0, 0x1000},             // beq . (-4 from pc)
      {0xD105, 0, 0x100E},             // bne +10
      {0xDE00, 0, std::nullopt},       // udf
      {0xDF00, 0, std::nullopt},       // svc
      {0xB108, 0, 0x1006},             // cbz r0, +2
      {0xBBF8, 0, 0x1082},             // cbnz r0, +126 (i = 1, imm5 = 31)
      {0xF000, 0x8000, 0x1004},        // beq.w +0
      {0xF43F, 0xAFFE, 0x1000},        // bne.w . (S = 1, J1 = J2 = 1)
      {0xF000, 0xB800, std::nullopt},  // b.w: not conditional
      {0xF3AF, 0x8000, std::nullopt},  // nop.w (cond field 1110)
      {0xE7FE, 0, std::nullopt},       // b .
      {0x4770, 0, std::nullopt},       // bx lr
  };
  for (const Case& c : cases)
    EXPECT_EQ(thumb::conditional_branch_target(0x1000, c.first, c.second), c.target) << std::hex << c.first;
}

}  // namespace
}  // namespace sim::test
