// The bus: dispatch to the models with byte lanes, the trace, clock gates, blocks nobody
// modelled, addresses where the chip has nothing (bus fault, HardFault, lockup), and the
// interrupt lines the models drive.
#include "fixture.h"

#include "chip/blocks.h"
#include "core/coverage.h"

#include <array>
#include <ostream>
#include <set>

namespace sim::test {
namespace {

// A block of plain registers that remembers every write; writing `ack_offset` drops `line`.
class RegFile : public Peripheral {
 public:
  std::string_view name() const override { return "REGS"; }
  std::uint32_t read(std::uint32_t offset) override { return regs[offset / 4]; }
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override {
    writes.push_back({offset, value, mask});
    regs[offset / 4] = merge(regs[offset / 4], value, mask);
    if (offset == kAck) irq.lower();
  }
  struct Write {
    std::uint32_t offset, value, mask;
    bool operator==(const Write&) const = default;
  };
  static constexpr std::uint32_t kAck = 0x10;
  static constexpr unsigned kLine = 7;
  std::array<std::uint32_t, 256> regs{};
  std::vector<Write> writes;
  Line irq{"REGS"};  // its interrupt request
};

constexpr std::uint32_t kRegsBase = 0x40004400;  // where USART2 would be

class Bus : public CoreTest {
 protected:
  Bus() { machine.map(kRegsBase, 0x400, regs, &clock_on); }
  RegFile regs;
  Line clock_on{"REGS clock", true};
};

// Little-endian lanes: with 0xA1B2C3D4 at +4, the bytes from +4 up are D4 C3 B2 A1, so a byte at
// +6 is B2 and a halfword there A1B2.
TEST_F(Bus, AccessesReachTheModelAsWordsWithByteLanes) {
  regs.regs[1] = 0xA1B2C3D4;
  EXPECT_EQ(call("peek", {kRegsBase + 4}), 0xA1B2C3D4u);
  EXPECT_EQ(call("peek8", {kRegsBase + 6}), 0xB2u);
  EXPECT_EQ(call("peek16", {kRegsBase + 6}), 0xA1B2u);
  // Drops the three peeks from the trace, so that accesses[0] is the store.
  accesses.clear();
  call("poke", {kRegsBase + 8, 0x12345678});
  ASSERT_EQ(regs.writes.size(), 1u);
  EXPECT_EQ(regs.writes[0], (RegFile::Write{8, 0x12345678, 0xFFFFFFFF}));
  ASSERT_EQ(accesses.size(), 1u);
  EXPECT_TRUE(accesses[0].write);
  EXPECT_EQ(accesses[0].address, kRegsBase + 8);
  EXPECT_EQ(accesses[0].value, 0x12345678u);
  EXPECT_EQ(accesses[0].width, 4u);
}

TEST_F(Bus, TraceRecordsEveryAccessInOrderWithItsWidthAndTime) {
  machine.core_clock().set(1'000'000'000);  // 1 ns per cycle
  regs.regs[0] = 0x0000BEEF;
  call("peek16", {kRegsBase + 0});
  call("peek8", {kRegsBase + 1});
  call("poke", {kRegsBase + 0, 7});
  ASSERT_EQ(accesses.size(), 3u);
  EXPECT_EQ(accesses[0].width, 2u);
  EXPECT_EQ(accesses[0].value, 0xBEEFu);
  EXPECT_EQ(accesses[1].width, 1u);
  EXPECT_EQ(accesses[1].value, 0xBEu);
  EXPECT_TRUE(accesses[2].write);
  EXPECT_LT(accesses[0].time, accesses[1].time);
  EXPECT_LT(accesses[1].time, accesses[2].time);
  EXPECT_LE(accesses[2].time, machine.now());
}

TEST_F(Bus, ClosedClockGateLosesWritesAndReadsZero) {
  regs.regs[2] = 0x55;
  clock_on.lower();
  EXPECT_EQ(call("peek", {kRegsBase + 8}), 0u);
  call("poke", {kRegsBase + 8, 0x99});
  EXPECT_TRUE(regs.writes.empty());
  EXPECT_EQ(accesses.size(), 2u);  // both still cross the bus
  clock_on.raise();
  EXPECT_EQ(call("peek", {kRegsBase + 8}), 0x55u);
  call("poke", {kRegsBase + 8, 0x99});
  EXPECT_EQ(regs.regs[2], 0x99u);
}

TEST_F(Bus, UnmodelledBlockReadsZeroIgnoresWritesAndIsReportedOnce) {
  constexpr std::uint32_t kUart4 = 0x40004C00;
  EXPECT_EQ(call("peek", {kUart4}), 0u);
  call("poke", {kUart4 + 4, 0xFFFF});
  EXPECT_EQ(call("peek", {kUart4 + 4}), 0u);
  // Three accesses at two offsets give one report, since it is kept per block and not per address.
  EXPECT_EQ(reports,
            (std::vector<std::string>{"f746sim: UART4 at 0x40004c00 is not modelled: reads 0, writes ignored"}));
  call("peek", {0x40013000});  // SPI1: a report of its own
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], "f746sim: SPI1/I2S1 at 0x40013000 is not modelled: reads 0, writes ignored");
  EXPECT_EQ(machine.reg(Reg::PC), sym("Reset_Handler"));  // no fault
}

// `address` is loaded from; `what` serves as the failure message.
struct NothingCase {
  std::uint32_t address;
  const char* what;
};

class NothingThere : public CoreTest, public ::testing::WithParamInterface<NothingCase> {};

TEST_P(NothingThere, LoadEndsInTheHardFaultHandlerAndIsReported) {
  const auto& c = GetParam();
  // load_nothing takes the address to read from r0, so one routine serves all the cases.
  machine.set_reg(Reg::R0, c.address);
  machine.set_reg(Reg::PC, sym("load_nothing"));
  run_for(10 * kUs);
  EXPECT_EQ(machine.reg(Reg::PC), sym("hardfault_park"));
  EXPECT_EQ(machine.active_exception(), 3u);
  char expected[128];
  // The whole text is compared, including the pc, which must be the faulting load and not the
  // start of the routine or the handler.
  std::snprintf(expected, sizeof expected, "f746sim: bus fault: read of 0x%08x (nothing there) at pc 0x%08x", c.address,
                sym("fault_insn"));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0], expected) << c.what;
  EXPECT_EQ(machine.read32(kHfsr), 1u << 30);                // FORCED: escalated
  EXPECT_EQ(machine.read32(kCfsr), (1u << 9) | (1u << 15));  // PRECISERR, BFARVALID
  EXPECT_EQ(machine.read32(kBfar), c.address);
  // The exception frame is r0, r1, r2, r3, r12, lr, pc, xpsr from SP up, so the PC is word 6 (+24)
  // and r2 word 2 (+8). A precise fault stacks the address of the load itself.
  EXPECT_EQ(machine.read32(machine.reg(Reg::SP) + 24), sym("fault_insn"));  // stacked PC
  EXPECT_EQ(machine.read32(machine.reg(Reg::SP) + 8), 5u);                  // r2: the instruction before ran
}

// Several cases sit right at an edge: 0x20050000 follows the RAM's last byte, 0x2004FFFF, and
// 0x000FFFFC is the last word below 0x00100000.
INSTANTIATE_TEST_SUITE_P(Addresses, NothingThere,
                         ::testing::Values(NothingCase{0x60000000, "external memory, no FMC bank"},
                                           NothingCase{0x40003400, "gap on APB1"}, NothingCase{0x50070000, "past AHB2"},
                                           NothingCase{0x20050000, "past the RAM"},
                                           NothingCase{0xE0003000, "gap on the private bus"},
                                           NothingCase{0x1FF0F800, "past the system memory's ID page"},
                                           NothingCase{0x0010F800, "past the system memory on the ITCM"},
                                           NothingCase{0x000FFFFC, "between the ITCM RAM and the system memory"}));

TEST_F(Bus, FaultInsideHardFaultLocksUp) {
  // a HardFault handler that faults again: vector 3 pointed at load_nothing with r0 = nothing
  machine.write32(0xE000ED08, 0x20001000);  // VTOR into RAM, with a copy of the table
  // VTOR moves the whole table, so the 16 system entries are copied before one is changed. No code
  // runs in between, so the table is never used half filled.
  for (std::uint32_t i = 0; i < 16; ++i) machine.write32(0x20001000 + 4 * i, machine.read32(0x08000000 + 4 * i));
  // Vector 3 lies at 4 * 3 = 12. Bit 0 must be set: a vector without the Thumb bit would fault on
  // entry for another reason.
  machine.write32(0x20001000 + 12, sym("load_nothing") | 1);
  // Exception entry leaves r0 as it is, so the handler, which is load_nothing again, reads the
  // same bad address.
  machine.set_reg(Reg::R0, 0x60000000);
  machine.set_reg(Reg::PC, sym("load_nothing"));
  // A fault raised at HardFault priority has no higher handler to escalate to, so the core locks
  // up with exception 3 still active.
  EXPECT_EQ(machine.run_until(machine.now() + 10 * kUs), StopReason::Lockup);
  EXPECT_EQ(machine.active_exception(), 3u);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_NE(reports[2].find("lockup"), std::string::npos);
  EXPECT_EQ(machine.run_until(machine.now() + 10 * kUs), StopReason::Lockup);  // stays stuck
}

TEST_F(Bus, LevelSensitiveLinePendsAgainWhileAsserted) {
  machine.interrupt_input(RegFile::kLine).add(regs.irq);
  machine.write32(sym("ack"), kRegsBase + RegFile::kAck);  // the third entry drops the line
  park();
  machine.write32(kIser0, 1u << RegFile::kLine);
  regs.irq.raise();
  EXPECT_EQ(machine.read32(kIspr0), 1u << RegFile::kLine);
  run_for(50 * kUs);
  EXPECT_EQ(machine.read32(sym("irq_count")), 3u);
  EXPECT_EQ(machine.read32(kIspr0), 0u);
  // clearing the pending bit of a line still asserted does not stick
  machine.write32(0xE000E180, 1u << RegFile::kLine);  // disable it
  regs.irq.raise();
  machine.write32(kIcpr0, 1u << RegFile::kLine);
  EXPECT_EQ(machine.read32(kIspr0), 1u << RegFile::kLine);
  regs.irq.lower();
  machine.write32(kIcpr0, 1u << RegFile::kLine);
  EXPECT_EQ(machine.read32(kIspr0), 0u);
}

TEST_F(Bus, AnInterruptInputIsTheOrOfItsSources) {
  // Two requests on one NVIC line (TIM1's update and TIM10 on line 25): the line is asserted
  // while either is, so a pending bit cleared while one still holds it pends again at once.
  Line a("TIM1 UP"), b("TIM10");
  machine.interrupt_input(25).add(a);
  machine.interrupt_input(25).add(b);
  constexpr std::uint32_t kBit = 1u << 25;
  a.raise();
  EXPECT_EQ(machine.read32(kIspr0), kBit);
  b.raise();
  a.lower();
  machine.write32(kIcpr0, kBit);
  EXPECT_EQ(machine.read32(kIspr0), kBit) << "TIM10 still asserts it";
  b.lower();
  machine.write32(kIcpr0, kBit);
  EXPECT_EQ(machine.read32(kIspr0), 0u);
  EXPECT_THROW(machine.interrupt_input(98), std::out_of_range);  // lines 0..97
}

TEST_F(Bus, LineRaisedByAnEventInterruptsAtItsTime) {
  park();
  machine.write32(kIser0, 1u << 2);
  Line request("IRQ2 source");
  machine.interrupt_input(2).add(request);
  scheduler.at(machine.now() + 3 * kUs, [&] { request.raise(); });
  machine.add_breakpoint(sym("Irq_Handler"));
  ASSERT_EQ(machine.run_until(machine.now() + 10 * kUs), StopReason::Breakpoint);
  EXPECT_EQ(machine.now(), 3 * kUs);  // 16 MHz: 48 cycles, entered right at the event
  EXPECT_EQ(machine.cycles(), 48u);
}

TEST_F(Bus, DebugAccessGoesThroughTheModelAndFailsWhereNothingIsMapped) {
  regs.regs[3] = 0x11223344;
  std::array<std::uint8_t, 4> b{};
  ASSERT_TRUE(machine.read_memory(kRegsBase + 12, b));
  // Bytes come in address order, lowest first, so 0x11223344 arrives as 44 33 22 11.
  EXPECT_EQ(b, (std::array<std::uint8_t, 4>{0x44, 0x33, 0x22, 0x11}));
  EXPECT_FALSE(machine.read_memory(0x60000000, b));
  // Two of the four bytes are RAM, yet the read fails as a whole. `b` must come through the failed
  // reads unchanged, because the write below stores it and expects 0x11223344.
  EXPECT_FALSE(machine.read_memory(0x2004FFFE, b));  // runs off the end of the RAM
  EXPECT_FALSE(machine.write_memory(0x60000000, b));
  ASSERT_TRUE(machine.write_memory(0x20000100, b));
  EXPECT_EQ(machine.read32(0x20000100), 0x11223344u);
}

TEST_F(Bus, MapRefusesBadRanges) {
  RegFile other;
  EXPECT_THROW(machine.map(kRegsBase, 0x400, other), std::invalid_argument);   // taken
  EXPECT_THROW(machine.map(0x40005401, 0x400, other), std::invalid_argument);  // unaligned
  EXPECT_THROW(machine.map(0x40005400, 0x100, other), std::invalid_argument);  // below 1 KB
  EXPECT_THROW(machine.map(0x20000000, 0x400, other), std::invalid_argument);  // RAM
  // The same address ends in a HardFault in NothingThere; mapping a model there makes it answer.
  machine.map(0x40003400, 0x400, other);  // where the chip has nothing: the model's own block
  other.regs[0] = 42;
  EXPECT_EQ(call("peek", {0x40003400}), 42u);
}

TEST_F(Bus, SystemMemoryTakesAModelOnEitherInterfaceAndNothingPastIt) {
  // `beyond` is never mapped, as each attempt with it throws; the other two show that the
  // interfaces are separate address ranges, each with its own model.
  RegFile axim, itcm, beyond;
  // 0x1FF0F400 + 0x800 ends at 0x1FF0FC00, past the limit of 0x1FF0F800; the first page alone
  // would fit, but a range is taken whole or refused.
  EXPECT_THROW(machine.map(0x1FF0F400, 0x800, beyond), std::invalid_argument);  // runs past its last page
  EXPECT_THROW(machine.map(0x1FF10000, 0x400, beyond), std::invalid_argument);
  EXPECT_THROW(machine.map(0x1FEFFC00, 0x800, beyond), std::invalid_argument);  // starts below it
  machine.map(0x1FF0F400, 0x400, axim);
  machine.map(0x0010F400, 0x400, itcm);
  // Word 8 is offset 0x20. In 0x55667788 the byte at +0x21 is 0x77, and the upper halfword of
  // 0x11223344, at +0x22, is 0x1122.
  axim.regs[8] = 0x11223344;
  itcm.regs[8] = 0x55667788;
  EXPECT_EQ(call("peek", {0x1FF0F420}), 0x11223344u);
  EXPECT_EQ(call("peek16", {0x1FF0F422}), 0x1122u);
  EXPECT_EQ(call("peek8", {0x0010F421}), 0x77u);
  // Pages with a model of their own must not set off the report for the block around them.
  EXPECT_EQ(reports, std::vector<std::string>{});
  // the rest of the system memory is a block nobody modelled here: reads 0, reported once
  EXPECT_EQ(call("peek", {0x1FF00000}), 0u);
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "f746sim: SYSTEM MEMORY at 0x1ff00000 is not modelled: reads 0, writes ignored"}));
}

}  // namespace
}  // namespace sim::test

namespace sim::test {
namespace {

TEST_F(Bus, UnalignedWordReadReachesTheModelAsAlignedPieces) {
  regs.regs[0] = 0x44332211;
  regs.regs[1] = 0x88776655;
  const std::uint32_t v = call("peek", {kRegsBase + 2});
  // The bytes from +0 are 11 22 33 44 55 66 77 88; the four from +2 are 33 44 55 66, which make
  // 0x66554433.
  EXPECT_EQ(v, 0x66554433u);
  ASSERT_FALSE(accesses.empty());
  // The number of pieces is left open; what a model may rely on is that none of them is unaligned.
  for (const auto& a : accesses) {
    EXPECT_FALSE(a.write);
    EXPECT_EQ(a.address % a.width, 0u) << "every piece is aligned";
  }
}

TEST_F(Bus, EnabledBusFaultIsTakenInsteadOfHardFault) {
  // Without this bit the same load escalates to HardFault, as NothingThere checks.
  machine.write32(kShcsr, 1u << 17);  // BUSFAULTENA
  machine.set_reg(Reg::R0, 0x60000000);
  machine.set_reg(Reg::PC, sym("load_nothing"));
  run_for(10 * kUs);
  EXPECT_EQ(machine.active_exception(), 5u);
  EXPECT_EQ(machine.reg(Reg::PC), sym("BusFault_Handler"));
  EXPECT_EQ(machine.read32(kHfsr), 0u);       // not escalated
  EXPECT_EQ(machine.read32(kShcsr) & 2, 2u);  // BUSFAULTACT
}

TEST_F(Bus, SystemResetRequestResetsTheCore) {
  // 0x05FA in the upper half is the key without which AIRCR ignores a write. PRIGROUP is set to 5
  // so that the reset has something visible to undo.
  machine.write32(kAircr, 0x05FA0500);
  const std::vector<std::uint32_t> args{kAircr, 0x05FA0004};  // SYSRESETREQ: the call never returns
  // The call fails because poke never gets back to its return address: the reset moves the PC to
  // Reset_Handler.
  EXPECT_FALSE(machine.call(sym("poke"), args, machine.now() + 10 * kUs));
  EXPECT_EQ(machine.reg(Reg::PC), sym("Reset_Handler"));
  // The key half reads back as 0xFA05, not as the 0x05FA that was written.
  EXPECT_EQ(machine.read32(kAircr), 0xFA050000u);  // PRIGROUP back to 0
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports.back().find("system reset"), std::string::npos);
}

TEST_F(Bus, WriteToTheFlashIsABusFault) {
  const std::vector<std::uint32_t> args{0x08000000, 0};
  EXPECT_FALSE(machine.call(sym("poke"), args, machine.now() + 10 * kUs));
  EXPECT_EQ(machine.reg(Reg::PC), sym("hardfault_park"));
  ASSERT_FALSE(reports.empty());
  char expected[128];
  std::snprintf(expected, sizeof expected,
                "f746sim: bus fault: write of 0x08000000 (flash is read-only) at pc 0x%08x (imprecise: taken after "
                "the store)",
                sym("poke"));
  EXPECT_EQ(reports[0], expected);
}

// The faulting access at each place of a straight run of code, after loads, stores, a
// peripheral's register and an exclusive pair that completed: a load's bus error is precise
// (PRECISERR, BFAR; the load's own address stacked, the registers as it found them), a store's
// imprecise (IMPRECISERR without BFAR; the store done with its write-back, the next instruction
// stacked: Cortex-M7 TRM, its store buffer). The record of executed instructions keeps what ran.
struct ChainCase {
  unsigned position;  // which base register holds nothing: chain_<position>
  bool store;
  int writeback_reg;  // the store's base register, moved on by its write-back; -1: none
  std::uint32_t writeback_by;
  std::uint32_t offset = 0;  // of the access from its base
};

std::ostream& operator<<(std::ostream& os, const ChainCase& c) { return os << "chain_" << c.position; }

class FaultChain : public Bus, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(FaultChain, TheFaultNamesItsOwnInstruction) {
  const ChainCase& c = GetParam();
  constexpr std::uint32_t kNothing = 0x60000000, kRam = 0x20002000;
  // bases: RAM words apart, the peripheral for chain_2, and nothing for the faulting one
  const int base_regs[8] = {1, 2, 3, 4, 4, 5, 6, 7};
  const Reg regs_by_number[8] = {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R4, Reg::R5, Reg::R6, Reg::R7};
  for (int n = 1; n <= 7; ++n) machine.set_reg(regs_by_number[n], kRam + 0x40 * static_cast<std::uint32_t>(n));
  machine.set_reg(Reg::R3, kRegsBase);
  regs.regs[1] = 0x5A5A5A5A;  // what chain_2 loads from the peripheral
  machine.set_reg(regs_by_number[base_regs[c.position]], kNothing);
  machine.record_coverage(true);
  machine.set_reg(Reg::PC, sym("fault_chain"));
  run_for(10 * kUs);
  EXPECT_EQ(machine.reg(Reg::PC), sym("hardfault_park"));
  const std::uint32_t insn = sym(("chain_" + std::to_string(c.position)).c_str());
  const std::uint32_t next =
      c.position == 7 ? sym("chain_end") : sym(("chain_" + std::to_string(c.position + 1)).c_str());
  const std::uint32_t sp = machine.reg(Reg::SP);
  if (c.store) {
    EXPECT_EQ(machine.read32(kCfsr), 1u << 10) << "IMPRECISERR alone";
    EXPECT_EQ(machine.read32(sp + 24), next) << "stacked PC: after the store";
    if (c.writeback_reg >= 0) {
      EXPECT_EQ(machine.reg(regs_by_number[c.writeback_reg]), kNothing + c.writeback_by) << "the write-back done";
    }
  } else {
    EXPECT_EQ(machine.read32(kCfsr), (1u << 9) | (1u << 15)) << "PRECISERR, BFARVALID";
    EXPECT_EQ(machine.read32(kBfar), kNothing + c.offset);
    EXPECT_EQ(machine.read32(sp + 24), insn) << "stacked PC: the load";
  }
  EXPECT_EQ(machine.read32(kHfsr), 1u << 30);  // FORCED
  if (c.position > 2) {
    EXPECT_EQ(machine.read32(sp + 8), kRam + 0x80 + 4) << "r2 of the frame: chain_1's write-back completed";
    EXPECT_EQ(machine.read32(sp + 0), machine.read32(kRam + 0x40)) << "r0 of the frame: chain_0's load";
  }
  // the record: every access before the faulting one ran once, it and those after it not (a
  // store that completes counts as run)
  const auto ran = machine.coverage()->instructions();
  const std::uint32_t last = c.store ? next : insn;
  for (unsigned k = 0; k < 8; ++k) {
    const std::uint32_t a = sym(("chain_" + std::to_string(k)).c_str());
    const auto it = ran.find(a);
    const std::uint64_t count = it == ran.end() ? 0 : it->second;
    EXPECT_EQ(count, a < last ? 1u : 0u) << "chain_" << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Bus, FaultChain,
                         ::testing::Values(ChainCase{0, false, -1, 0}, ChainCase{1, true, 2, 4},
                                           ChainCase{2, false, -1, 0, 4}, ChainCase{3, false, -1, 0},
                                           ChainCase{5, true, 5, 8}, ChainCase{6, false, -1, 0},
                                           ChainCase{7, false, -1, 0}),
                         [](const auto& info) { return "chain_" + std::to_string(info.param.position); });

// A store's error with the BusFault enabled: the BusFault is taken (not escalated), after the
// store; one to the private peripheral bus (strongly-ordered) is precise.
TEST_F(Bus, StoreErrorsAreImpreciseButOnThePrivatePeripheralBus) {
  machine.write32(kShcsr, 1u << 17);  // BUSFAULTENA
  EXPECT_FALSE(machine.call(sym("poke"), std::vector<std::uint32_t>{0x60000000, 1}, machine.now() + 10 * kUs));
  EXPECT_EQ(machine.active_exception(), 5u);
  EXPECT_EQ(machine.read32(kHfsr), 0u);
  EXPECT_EQ(machine.read32(kCfsr), 1u << 10);
  EXPECT_EQ(machine.read32(machine.reg(Reg::SP) + 24), sym("poke") + 2);

  machine.reset();
  machine.write32(kCfsr, 0xFFFFFFFF);  // clear it
  EXPECT_FALSE(machine.call(sym("poke"), std::vector<std::uint32_t>{0xE0003000, 1}, machine.now() + 10 * kUs));
  EXPECT_EQ(machine.active_exception(), 3u);
  EXPECT_EQ(machine.read32(kCfsr), (1u << 9) | (1u << 15));
  EXPECT_EQ(machine.read32(kBfar), 0xE0003000u);
  EXPECT_EQ(machine.read32(machine.reg(Reg::SP) + 24), sym("poke"));
}

}  // namespace
}  // namespace sim::test

// The chip declares its blocks: only where register blocks can be, on whole pages, never over
// another one.
TEST(DeclareBlock, RefusesRangesThatCannotHoldABlockAndOverlaps) {
  sim::Scheduler scheduler;
  sim::Machine machine{scheduler};
  // A takes 0x40000000 to 0x400003FF.
  machine.declare_block("A", 0x40000000, 0x400);
  EXPECT_THROW(machine.declare_block("B", 0x40000000, 0x800), std::invalid_argument) << "overlaps A";
  EXPECT_THROW(machine.declare_block("C", 0x40000200, 0x400), std::invalid_argument) << "not page aligned";
  EXPECT_THROW(machine.declare_block("D", 0x20000000, 0x400), std::invalid_argument) << "the RAM";
  EXPECT_THROW(machine.declare_block("E", 0xE000E000, 0x400), std::invalid_argument) << "the core's SCS";
  // Starting exactly where A ends is no overlap. B and C would both have covered 0x40000400, so
  // this also shows that a refused declaration leaves nothing behind.
  machine.declare_block("F", 0x40000400, 0x400);  // next to A
}

namespace sim::test {
namespace {

// A debugger reads whatever it likes (GDB's "m" and "x", an IDE's register views): what its reads
// meet that the board does not model is said once per block, where the models would say it
// register by register, and the firmware's own first use is still told. One case per kind of
// notice: a block with no model, the SCS's reserved words, the DWT's profiling counters.
struct DebuggerReadCase {
  const char* block;
  std::uint32_t first, second;  // two unmodelled words of the block
  const char* firmware_notice;  // what the firmware's read of `first` is told
};

TEST_F(CoreTest, ADebuggersReadsOfWhatTheBoardDoesNotModelAreToldOncePerBlock) {
  const std::uint32_t chip_block = chip::register_blocks().front().base;
  const std::string chip_name(chip::register_blocks().front().name);
  const DebuggerReadCase cases[] = {
      {"ITM", 0xE0000000, 0xE0000E80, "ITM at 0xe0000000 is not modelled"},
      {"SCS", 0xE000E0F0, 0xE000E0F4, "0xE000E0F0"},
      {"DWT", 0xE000101C, 0xE0001008, "DWT the profiling counters and PC sampling: read 0, (0xE000101C)"},
      {chip_name.c_str(), chip_block, chip_block + 0x10, "is not modelled"},
  };
  for (const DebuggerReadCase& c : cases) {
    SCOPED_TRACE(c.block);
    reports.clear();
    std::array<std::uint8_t, 8> word{};
    for (int round = 0; round < 2; ++round)
      for (const std::uint32_t a : {c.first, c.second}) ASSERT_TRUE(machine.read_memory(a, word));
    ASSERT_EQ(reports.size(), 1u) << reports.front();
    EXPECT_NE(reports[0].find(std::string("the debugger read ") + c.block + " at 0x"), std::string::npos) << reports[0];
    // the firmware's own reads are told, once
    reports.clear();
    for (int round = 0; round < 2; ++round) call("peek", {c.first});
    ASSERT_EQ(reports.size(), 1u) << reports.front();
    EXPECT_NE(reports[0].find(c.firmware_notice), std::string::npos) << reports[0];
  }
  // a whole sweep of the debug space and of every block's first words adds at most one line a
  // block, none of them the models' own
  reports.clear();
  std::vector<std::uint8_t> buffer(0x1000);
  for (const std::uint32_t base : {0xE000E000u, 0xE0001000u, 0xE0000000u, 0xE0002000u, 0xE0040000u})
    ASSERT_TRUE(machine.read_memory(base, buffer)) << std::hex << base;
  std::size_t blocks = 5;
  for (const auto& b : chip::register_blocks()) {
    std::array<std::uint8_t, 64> first{};
    ASSERT_TRUE(machine.read_memory(b.base, first)) << b.name;
    ++blocks;
  }
  EXPECT_LE(reports.size(), blocks);
  std::set<std::string> seen;
  for (const std::string& r : reports) {
    EXPECT_NE(r.find("the debugger read "), std::string::npos) << r;
    EXPECT_TRUE(seen.insert(r).second) << "told twice: " << r;
  }
}

}  // namespace
}  // namespace sim::test
