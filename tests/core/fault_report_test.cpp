// Faults the firmware runs into, each with the status bits the core sets (ARMv7-M, "Configurable
// Fault Status Register") and a report that says in the firmware's words what went wrong: an
// undefined instruction, erased flash, a branch that leaves the Thumb state, an instruction
// fetch from an execute-never region or from where nothing is, an exception return to a value
// that is no EXC_RETURN.
#include "fixture.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kShcsrMemFaultEna = 1u << 16;
constexpr std::uint32_t kCfsrIaccViol = 1u << 0, kCfsrMmarValid = 1u << 7, kCfsrIbusErr = 1u << 8,
                        kCfsrUndefInstr = 1u << 16, kCfsrInvState = 1u << 17, kCfsrInvPc = 1u << 18;
constexpr std::uint32_t kHfsrForced = 1u << 30;

std::string hex8(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

class FaultReports : public CoreTest {
 protected:
  // Puts halfwords at the RAM page `ram_code` and calls it; the fault's handler parks.
  void run_code(const std::vector<std::uint16_t>& code) {
    std::vector<std::uint8_t> bytes;
    for (const std::uint16_t h : code)
      bytes.insert(bytes.end(), {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8)});
    ASSERT_TRUE(machine.write_memory(sym("ram_code"), bytes));
    run_at(sym("ram_code"));
  }
  void run_at(std::uint32_t address) { EXPECT_FALSE(machine.call(address, {}, machine.now() + 1 * kMs)) << "returned"; }
  // The return address of the frame the fault stacked.
  std::uint32_t stacked_pc() { return machine.read32(machine.reg(Reg::MSP) + 24); }
};

// A branch through r0 to `target`: ldr r0, [pc, #0]; bx r0; the word.
std::vector<std::uint16_t> branch_to(std::uint32_t target) {
  return {0x4800, 0x4700, static_cast<std::uint16_t>(target), static_cast<std::uint16_t>(target >> 16)};
}

TEST_F(FaultReports, EachFaultSaysWhatTheFirmwareDidAndSetsTheCoresStatusBits) {
  const std::uint32_t ram = sym("ram_code");
  struct Case {
    const char* what;
    std::vector<std::uint16_t> code;  // at ram_code; empty: a call of `at`
    std::uint32_t at;
    std::uint32_t cfsr;
    std::uint32_t stacked;  // the return address of the fault's frame
    std::string report;
  };
  const std::vector<Case> cases = {
      {"UDF",
       {0xDE00},
       0,
       kCfsrUndefInstr,
       ram,
       "undefined instruction 0xde00 at pc " + hex8(ram) + ": UNDEFINSTR, HardFault"},
      {"UDF.W after a nop",
       {0xBF00, 0xF7F0, 0xA000},
       0,
       kCfsrUndefInstr,
       ram + 2,
       "undefined instruction 0xf7f0a000 at pc " + hex8(ram + 2) + ": UNDEFINSTR, HardFault"},
      {"erased flash",
       {},
       0x080F0000,
       kCfsrUndefInstr,
       0x080F0000,
       "the firmware ran into erased flash at 0x080f0000: UNDEFINSTR, HardFault"},
      {"a branch to an even address", branch_to(ram + 8), 0, kCfsrInvState, ram + 8,
       "branch to " + hex8(ram + 8) + " with bit 0 clear (the core has only the Thumb state): INVSTATE, HardFault"},
      {"a fetch from the peripheral region", branch_to(0x40000001), 0, kCfsrIaccViol, 0x40000000,
       "instruction fetch from 0x40000000, in the peripheral region, which the memory map makes execute-never: "
       "IACCVIOL, HardFault"},
      {"a fetch from the system region", branch_to(0xE0000101), 0, kCfsrIaccViol, 0xE0000100,
       "instruction fetch from 0xe0000100, in the system region, which the memory map makes execute-never: "
       "IACCVIOL, HardFault"},
      {"a fetch from external RAM where nothing is", branch_to(0x60000001), 0, kCfsrIbusErr, 0x60000000,
       "bus fault: instruction fetch from 0x60000000 (nothing there) at pc 0x60000000"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    machine.write32(kCfsr, 0xFFFFFFFF);  // write 1 to clear
    machine.write32(kHfsr, 0xFFFFFFFF);
    reports.clear();
    if (k.code.empty())
      run_at(k.at);
    else
      run_code(k.code);
    EXPECT_EQ(machine.reg(Reg::PC), sym("hardfault_park"));
    EXPECT_EQ(machine.read32(kCfsr), k.cfsr);  // nothing else: no MMARVALID, no BFARVALID
    EXPECT_EQ(machine.read32(kHfsr), kHfsrForced);
    EXPECT_EQ(stacked_pc(), k.stacked);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), "f746sim: " + k.report);
    machine.reset();
  }
}

TEST_F(FaultReports, AFetchFromAnExecuteNeverRegionIsAMemManageFaultWhenItIsEnabled) {
  machine.write32(kShcsr, kShcsrMemFaultEna);
  run_code(branch_to(0x40000001));
  EXPECT_EQ(machine.reg(Reg::PC), sym("MemManage_Handler"));
  EXPECT_EQ(machine.read32(kCfsr) & (kCfsrIaccViol | kCfsrMmarValid), kCfsrIaccViol);
  EXPECT_EQ(machine.read32(kHfsr), 0u);  // not escalated
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), "f746sim: instruction fetch from 0x40000000, in the peripheral region, which the memory "
                             "map makes execute-never: IACCVIOL, MemManage");
}

TEST_F(FaultReports, AReturnToAValueThatIsNoExcReturnIsAnInvpcUsageFaultAndSaysSo) {
  // halted in SysTick's handler at its bx lr, with lr no EXC_RETURN value
  park();
  machine.write32(kSystRvr, 99);
  machine.write32(kSystCvr, 0);
  machine.write32(kSystCsr, 7);
  const std::uint32_t bx_lr = sym("SysTick_Handler") + 8;
  ASSERT_EQ(machine.run_to(bx_lr, machine.now() + 1 * kMs), StopReason::Breakpoint);
  ASSERT_EQ(machine.active_exception(), 15u);
  machine.set_reg(Reg::LR, 0xFFFFFFF5);
  machine.run_until(machine.now() + 10 * kUs);
  EXPECT_EQ(machine.reg(Reg::PC), sym("hardfault_park"));
  EXPECT_EQ(machine.read32(kCfsr), kCfsrInvPc);
  EXPECT_EQ(machine.read32(kHfsr), kHfsrForced);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(),
            "f746sim: exception return to 0xfffffff4, which is no EXC_RETURN value, from the handler of exception 15: "
            "INVPC, HardFault");
}

}  // namespace
}  // namespace sim::test
