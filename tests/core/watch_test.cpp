// Data watchpoints on the RAM: where a run stops, with which counts, and that the engine
// hooks exist only while a watchpoint does.
#include "fixture.h"

namespace sim::test {
namespace {

// A second board with the same program, to reach the same place with a breakpoint.
struct Twin {
  Twin() : image(ElfImage::load(CORE_TEST_ELF)) {
    machine.load(image);
    machine.reset();
  }
  std::uint32_t sym(const char* name) const { return image.symbol(name)->value & ~1u; }
  Scheduler scheduler;
  Machine machine{scheduler};
  ElfImage image;
};

class WatchTest : public CoreTest {
 protected:
  void start(Machine& m, std::uint32_t function, std::uint32_t r0) {
    m.set_reg(Reg::R0, r0);
    m.set_reg(Reg::PC, function);
  }
};

TEST_F(WatchTest, WriteStopsAfterTheStoreWithTheCountsOfABreakpointThere) {
  const std::uint32_t watched = sym("watched");
  ASSERT_TRUE(machine.add_watchpoint(watched, 4, WatchKind::Write));
  EXPECT_TRUE(machine.watching());
  start(machine, sym("store_loop"), watched);
  Twin twin;
  start(twin.machine, twin.sym("store_loop"), watched);
  const Time limit = machine.now() + 10 * kMs;
  // the loop: adds r1; str r1, [r0]; adds r2; b - the store lies inside the block
  for (std::uint32_t round = 1; round <= 3; ++round) {
    ASSERT_EQ(machine.run_until(limit), StopReason::Watchpoint) << "round " << round;
    ASSERT_EQ(twin.machine.run_to(sym("after_store"), limit), StopReason::Breakpoint);
    EXPECT_EQ(machine.reg(Reg::PC) & ~1u, sym("after_store"));
    EXPECT_EQ(machine.instructions(), twin.machine.instructions());
    EXPECT_EQ(machine.cycles(), twin.machine.cycles());
    EXPECT_EQ(machine.now(), twin.machine.now());
    EXPECT_EQ(machine.reg(Reg::R1), round);
    EXPECT_EQ(machine.reg(Reg::R2), round - 1);  // the instruction after the store has not run
    EXPECT_EQ(machine.read32(watched), round);
    const auto hit = machine.last_watch_hit();
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->address, watched);
    EXPECT_TRUE(hit->write);
    EXPECT_EQ(hit->size, 4u);
    EXPECT_EQ(hit->pc, sym("after_store") - 2);
    EXPECT_EQ(hit->watch_address, watched);
    EXPECT_EQ(hit->watch_kind, WatchKind::Write);
  }
  // two instructions from the start, then four per round
  EXPECT_EQ(machine.instructions(), 2u + 2u + 4u + 4u);
}

TEST_F(WatchTest, AWriteWatchIgnoresReadsAndOtherWords) {
  const std::uint32_t watched = sym("watched");
  ASSERT_TRUE(machine.add_watchpoint(sym("watched_next"), 4, WatchKind::Access));
  ASSERT_TRUE(machine.add_watchpoint(watched, 4, WatchKind::Write));
  start(machine, sym("read_spin"), watched);  // reads the word, never writes it
  const Time limit = machine.now() + 2 * kMs;
  EXPECT_EQ(machine.run_until(limit), StopReason::TimeReached);
  EXPECT_FALSE(machine.last_watch_hit().has_value());
  // the spin touches no watched word: it is still skipped, exactly
  EXPECT_GT(machine.skipped_instructions(), 0u);
  Twin twin;
  twin.machine.skip_ahead = false;
  start(twin.machine, twin.sym("read_spin"), watched);
  EXPECT_EQ(twin.machine.run_until(limit), StopReason::TimeReached);
  EXPECT_EQ(machine.instructions(), twin.machine.instructions());
}

TEST_F(WatchTest, ReadWatchStopsASkippableSpinAtEveryRead) {
  const std::uint32_t watched = sym("watched");
  // without the watchpoint this spin is skipped
  start(machine, sym("read_spin"), watched);
  run_for(1 * kMs);
  ASSERT_GT(machine.skipped_instructions(), 0u);
  const std::uint64_t base = machine.instructions();
  const std::uint32_t pc = machine.reg(Reg::PC) & ~1u;
  ASSERT_TRUE(machine.add_watchpoint(watched, 4, WatchKind::Read));
  // from wherever the spin was: the next load, then one load every three instructions
  const std::uint32_t to_load = pc == sym("read_spin") ? 0 : (pc == sym("after_load") ? 2 : 1);
  for (std::uint32_t round = 0; round < 4; ++round) {
    ASSERT_EQ(machine.run_until(machine.now() + 1 * kMs), StopReason::Watchpoint);
    EXPECT_EQ(machine.reg(Reg::PC) & ~1u, sym("after_load"));
    EXPECT_EQ(machine.instructions(), base + to_load + 1 + 3 * round);
    const auto hit = machine.last_watch_hit();
    ASSERT_TRUE(hit.has_value());
    EXPECT_FALSE(hit->write);
    EXPECT_EQ(hit->address, watched);
    EXPECT_EQ(hit->pc, sym("read_spin"));
  }
  // an access watchpoint on the same word stops it too
  ASSERT_TRUE(machine.remove_watchpoint(watched, 4, WatchKind::Read));
  ASSERT_TRUE(machine.add_watchpoint(watched + 2, 2, WatchKind::Access));
  ASSERT_EQ(machine.run_until(machine.now() + 1 * kMs), StopReason::Watchpoint);
  EXPECT_EQ(machine.last_watch_hit()->address, watched + 2);  // the part of the word watched
  EXPECT_EQ(machine.last_watch_hit()->watch_kind, WatchKind::Access);
}

TEST_F(WatchTest, AStoreInAnInterruptHandlerStopsThereAfterSkippedIdling) {
  const std::uint32_t ticks = sym("ticks");
  ASSERT_TRUE(machine.add_watchpoint(ticks, 4, WatchKind::Write));
  Twin twin;
  for (Machine* m : {&machine, &twin.machine}) {
    m->write32(kSystRvr, 15999);  // 1 ms at 16 MHz
    m->write32(kSystCvr, 0);
    m->write32(kSystCsr, 7);
    m->set_reg(Reg::PC, sym("idle"));
  }
  const std::uint32_t after = sym("SysTick_Handler") + 8;  // ldr =ticks; ldr; adds; str
  for (std::uint32_t tick = 1; tick <= 2; ++tick) {
    ASSERT_EQ(machine.run_until(machine.now() + 5 * kMs), StopReason::Watchpoint);
    ASSERT_EQ(twin.machine.run_to(after, twin.machine.now() + 5 * kMs), StopReason::Breakpoint);
    EXPECT_EQ(machine.reg(Reg::PC) & ~1u, after);
    EXPECT_EQ(machine.active_exception(), 15u);
    EXPECT_EQ(machine.read32(ticks), tick);
    EXPECT_EQ(machine.instructions(), twin.machine.instructions());
    EXPECT_EQ(machine.cycles(), twin.machine.cycles());
    EXPECT_EQ(machine.now(), twin.machine.now());
  }
  EXPECT_GT(machine.skipped_instructions(), 0u);  // the idle loop between ticks was skipped
}

TEST_F(WatchTest, AMultipleStoreCompletesAndAnItBlockIsLeftWhole) {
  const std::uint32_t watched = sym("watched");
  const std::uint32_t sp = machine.reg(Reg::SP);
  // the middle word of push {r1, r2, r3}
  ASSERT_TRUE(machine.add_watchpoint(sp - 8, 4, WatchKind::Write));
  start(machine, sym("push_and_it"), watched);
  machine.set_reg(Reg::LR, sym("idle") | 1);
  ASSERT_EQ(machine.run_until(machine.now() + 1 * kMs), StopReason::Watchpoint);
  EXPECT_EQ(machine.reg(Reg::PC) & ~1u, sym("after_push"));
  EXPECT_EQ(machine.instructions(), 4u);
  EXPECT_EQ(machine.reg(Reg::SP), sp - 12);  // the push completed: all three words and SP
  EXPECT_EQ(machine.read32(sp - 12), 1u);
  EXPECT_EQ(machine.read32(sp - 8), 2u);
  EXPECT_EQ(machine.read32(sp - 4), 3u);
  EXPECT_EQ(machine.last_watch_hit()->address, sp - 8);
  EXPECT_EQ(machine.last_watch_hit()->pc, sym("after_push") - 2);
  // the store inside ite: the stop comes at the end of the IT block
  ASSERT_TRUE(machine.remove_watchpoint(sp - 8, 4, WatchKind::Write));
  ASSERT_TRUE(machine.add_watchpoint(watched, 4, WatchKind::Write));
  ASSERT_EQ(machine.run_until(machine.now() + 1 * kMs), StopReason::Watchpoint);
  EXPECT_EQ(machine.reg(Reg::PC) & ~1u, sym("after_it"));
  EXPECT_EQ(machine.instructions(), 4u + 5u);  // add, cmp, ite, streq, strne (skipped)
  EXPECT_EQ(machine.read32(watched), 2u);
  EXPECT_EQ(machine.reg(Reg::R3), 3u);
  EXPECT_EQ(machine.last_watch_hit()->pc, sym("after_it") - 4);
  // and on from there: the function returns to the idle loop
  EXPECT_EQ(machine.run_until(machine.now() + 1 * kMs), StopReason::TimeReached);
  EXPECT_EQ(machine.reg(Reg::R3), 0u);
  EXPECT_EQ(machine.reg(Reg::PC) & ~1u, sym("idle"));
}

TEST_F(WatchTest, RemovingTheLastWatchpointRemovesTheHooks) {
  const std::uint32_t watched = sym("watched");
  EXPECT_FALSE(machine.watching());
  ASSERT_TRUE(machine.add_watchpoint(watched, 4, WatchKind::Write));
  ASSERT_TRUE(machine.add_watchpoint(watched, 4, WatchKind::Read));
  start(machine, sym("store_loop"), watched);
  ASSERT_EQ(machine.run_until(machine.now() + 1 * kMs), StopReason::Watchpoint);
  EXPECT_FALSE(machine.remove_watchpoint(watched, 8, WatchKind::Write));  // no such watchpoint
  EXPECT_TRUE(machine.remove_watchpoint(watched, 4, WatchKind::Write));
  EXPECT_TRUE(machine.watching());  // the read watchpoint is left; the loop never reads
  const std::uint64_t before = machine.instructions();
  EXPECT_EQ(machine.run_until(machine.now() + 1 * kMs), StopReason::TimeReached);
  EXPECT_EQ(machine.instructions() - before, 16000u);  // 1 ms at 16 MHz, every cycle an instruction
  EXPECT_TRUE(machine.remove_watchpoint(watched, 4, WatchKind::Read));
  EXPECT_FALSE(machine.watching());
  EXPECT_FALSE(machine.remove_watchpoint(watched, 4, WatchKind::Read));
  EXPECT_EQ(machine.run_until(machine.now() + 1 * kMs), StopReason::TimeReached);
  EXPECT_EQ(machine.instructions() - before, 32000u);
  EXPECT_EQ(machine.read32(watched), machine.reg(Reg::R1));
}

TEST_F(WatchTest, OnlyWhatAComparatorCanMatchIsWatched) {
  // a DWT comparator: 2^MASK bytes aligned to their size, MASK at most 15 here
  struct Case {
    std::uint32_t address, length;
    bool taken;
  };
  for (const Case k : {Case{0x20000000, 0xFFFFFFFF, false}, Case{0x20000000, 0x80000000, false},
                       Case{0x20000000, 3, false}, Case{0x20000000, 12, false}, Case{0x20000004, 8, false},
                       Case{0x20000001, 2, false}, Case{0x20000000, 0x10000, false}, Case{0x20008000, 0x8000, true},
                       Case{0x20000003, 1, true}, Case{0x20000008, 8, true}}) {
    EXPECT_EQ(machine.add_watchpoint(k.address, k.length, WatchKind::Write), k.taken)
        << std::hex << k.address << "," << k.length;
    if (k.taken) {
      EXPECT_TRUE(machine.remove_watchpoint(k.address, k.length, WatchKind::Write));
    }
  }
  EXPECT_FALSE(machine.watching());
}

TEST_F(WatchTest, OnlyTheRamCanBeWatched) {
  EXPECT_FALSE(machine.add_watchpoint(0x08000000, 4, WatchKind::Write));   // flash
  EXPECT_FALSE(machine.add_watchpoint(0x00000000, 4, WatchKind::Read));    // ITCM RAM
  EXPECT_FALSE(machine.add_watchpoint(0x40004800, 4, WatchKind::Access));  // a register block
  EXPECT_FALSE(machine.add_watchpoint(0x2004fffe, 4, WatchKind::Write));   // past the end of the RAM
  EXPECT_FALSE(machine.add_watchpoint(0x1ffffffc, 8, WatchKind::Write));   // from below it
  EXPECT_FALSE(machine.add_watchpoint(0x20000000, 0, WatchKind::Write));   // nothing
  EXPECT_FALSE(machine.watching());
  EXPECT_TRUE(machine.add_watchpoint(0x2004fffc, 4, WatchKind::Write));  // the last word
  EXPECT_TRUE(machine.add_watchpoint(0x20000000, 4, WatchKind::Write));  // the first (DTCM)
  EXPECT_TRUE(machine.watching());
}

}  // namespace
}  // namespace sim::test

namespace sim::test {
namespace {

// The debug unit's four comparators, and what a debugger's churn costs: GDB takes its
// watchpoints out at every stop and puts them back before it resumes.
TEST_F(WatchTest, FourComparatorsAndOneDropOfTheTranslationsPerChangeOfTheSet) {
  const std::uint32_t watched = sym("watched");
  const std::uint32_t others[] = {watched + 0x100, watched + 0x104, watched + 0x108};
  ASSERT_TRUE(machine.add_watchpoint(watched, 4, WatchKind::Write));
  for (const std::uint32_t a : others) ASSERT_TRUE(machine.add_watchpoint(a, 4, WatchKind::Access));
  EXPECT_FALSE(machine.add_watchpoint(watched + 0x10C, 4, WatchKind::Write));  // a fifth
  start(machine, sym("store_loop"), watched);
  const std::uint64_t flushes = machine.stats().watch_flushes;
  ASSERT_EQ(machine.run_until(machine.now() + 1 * kMs), StopReason::Watchpoint);
  EXPECT_EQ(machine.stats().watch_flushes, flushes + 1);  // four inserts: one drop
  for (int stop = 0; stop < 3; ++stop) {
    // the set out and back in, as around each stop: the hooks stay as they are
    ASSERT_TRUE(machine.remove_watchpoint(watched, 4, WatchKind::Write));
    for (const std::uint32_t a : others) ASSERT_TRUE(machine.remove_watchpoint(a, 4, WatchKind::Access));
    ASSERT_TRUE(machine.add_watchpoint(watched, 4, WatchKind::Write));
    for (const std::uint32_t a : others) ASSERT_TRUE(machine.add_watchpoint(a, 4, WatchKind::Access));
    ASSERT_EQ(machine.run_until(machine.now() + 1 * kMs), StopReason::Watchpoint);
    EXPECT_EQ(machine.reg(Reg::PC) & ~1u, sym("after_store"));
  }
  EXPECT_EQ(machine.stats().watch_flushes, flushes + 1);
  // a real change: one drop, and a freed comparator can be used again
  ASSERT_TRUE(machine.remove_watchpoint(others[0], 4, WatchKind::Access));
  ASSERT_TRUE(machine.add_watchpoint(watched + 0x10C, 4, WatchKind::Write));
  EXPECT_FALSE(machine.add_watchpoint(others[0], 4, WatchKind::Access));
  ASSERT_EQ(machine.run_until(machine.now() + 1 * kMs), StopReason::Watchpoint);
  EXPECT_EQ(machine.stats().watch_flushes, flushes + 2);
}

}  // namespace
}  // namespace sim::test
