// Exception entry and return: the frame, EXC_RETURN, stack alignment, the FP extended frame,
// the process stack, SVC and WFI.
#include "fixture.h"

namespace sim::test {
namespace {

using Exceptions = CoreTest;

TEST_F(Exceptions, CallRunsAFunctionAndRestoresTheOtherRegisters) {
  machine.set_reg(Reg::R1, 0x11111111);
  machine.set_reg(Reg::R4, 0x44444444);
  const std::uint32_t sp = machine.reg(Reg::SP);
  EXPECT_EQ(call("add3", {1, 2, 3}), 6u);
  EXPECT_EQ(machine.reg(Reg::R1), 0x11111111u);  // add3 wrote 0x55 there
  EXPECT_EQ(machine.reg(Reg::R4), 0x44444444u);
  EXPECT_EQ(machine.reg(Reg::SP), sp);
  EXPECT_EQ(machine.reg(Reg::PC), sym("Reset_Handler"));
}

TEST_F(Exceptions, InterruptPreservesEveryRegisterOfTheInterruptedCode) {
  park();
  const std::uint32_t values[] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C};
  for (int i = 0; i <= 12; ++i) machine.set_reg(static_cast<Reg>(i), values[i]);
  machine.set_reg(Reg::LR, 0x0800BEEF);
  machine.set_reg(Reg::XPSR, 0xF1000000);  // N Z C V set, Thumb
  const std::uint32_t sp = machine.reg(Reg::SP);
  machine.write32(kIser0, 1u << 3);
  machine.write32(kIspr0, 1u << 3);
  run_for(10 * kUs);
  EXPECT_EQ(machine.read32(sym("irq_count")), 1u);
  EXPECT_EQ(log(), (std::vector<std::uint32_t>{19, 19 | 0x100}));
  EXPECT_EQ(machine.read32(sym("lr_seen")), 0xFFFFFFF9u);  // thread mode, main stack, no FP frame
  for (int i = 0; i <= 12; ++i) EXPECT_EQ(machine.reg(static_cast<Reg>(i)), values[i]) << "r" << i;
  EXPECT_EQ(machine.reg(Reg::LR), 0x0800BEEFu);
  EXPECT_EQ(machine.reg(Reg::SP), sp);
  EXPECT_EQ(machine.reg(Reg::XPSR), 0xF1000000u);
  EXPECT_EQ(machine.reg(Reg::PC), sym("idle"));
  EXPECT_EQ(machine.active_exception(), 0u);
}

TEST_F(Exceptions, FrameIsEightByteAlignedAndTheAlignmentIsUndone) {
  park();
  machine.set_reg(Reg::SP, 0x2000FFF4);  // 4 mod 8
  machine.write32(kIser0, 1);
  machine.write32(kIspr0, 1);
  machine.add_breakpoint(sym("Irq_Handler"));
  ASSERT_EQ(machine.run_until(machine.now() + 10 * kUs), StopReason::Breakpoint);
  EXPECT_EQ(machine.reg(Reg::SP), 0x2000FFF4u - 4 - 32);
  EXPECT_EQ(machine.active_exception(), 16u);
  EXPECT_EQ(machine.reg(Reg::XPSR) & 0x1FF, 16u);
  const std::uint32_t stacked_xpsr = machine.read32(0x2000FFF4u - 4 - 4);
  EXPECT_TRUE(stacked_xpsr & (1u << 9));
  EXPECT_EQ(machine.read32(0x2000FFF4u - 4 - 8), sym("idle"));  // return address
  machine.remove_breakpoint(sym("Irq_Handler"));
  run_for(10 * kUs);
  EXPECT_EQ(machine.reg(Reg::SP), 0x2000FFF4u);
  EXPECT_EQ(machine.reg(Reg::PC), sym("idle"));
}

// An interrupt taken while the FP state is live (CONTROL.FPCA) stacks the extended frame: 26
// words, EXC_RETURN 0xFFFFFFE9. ARMv7-M B1.5.7: with FPCCR.LSPEN 0 the FP words are written at
// entry; with LSPEN 1 (the reset value) the space is reserved, FPCAR points at it and LSPACT is
// set, and S0-S15 and FPSCR go there only when the handler executes a floating-point
// instruction; a return with LSPACT still set restores nothing (the registers still hold the
// state), one after the save restores from the frame.
struct FpFrameCase {
  const char* name;
  bool lspen;
  bool handler_uses_fp;
  bool words_written;  // the frame's FP words hold the interrupted state after the handler
};

std::ostream& operator<<(std::ostream& os, const FpFrameCase& k) { return os << k.name; }

class FpFrame : public CoreTest, public ::testing::WithParamInterface<FpFrameCase> {};

TEST_P(FpFrame, TheInterruptedFpStateSurvivesTheHandler) {
  const FpFrameCase& k = GetParam();
  constexpr std::uint32_t kFpccr = 0xE000EF34, kFpcar = 0xE000EF38, kLspact = 1, kThread = 1u << 3, kHfRdy = 1u << 4,
                          kLspen = 1u << 30;
  if (!k.lspen) machine.write32(kFpccr, machine.read32(kFpccr) & ~kLspen);
  if (k.handler_uses_fp) {
    // the vector table in RAM, with Fp_Irq_Handler on line 0
    for (std::uint32_t i = 0; i < 114; ++i) machine.write32(0x20001000 + 4 * i, machine.read32(0x08000000 + 4 * i));
    machine.write32(0x20001000 + 4 * 16, sym("Fp_Irq_Handler") | 1);
    machine.write32(0xE000ED08, 0x20001000);
  }
  machine.set_reg(Reg::R0, 100);
  machine.set_reg(Reg::PC, sym("fp_spin"));
  ASSERT_EQ(machine.run_to(sym("fp_spin_loop"), machine.now() + 10 * kUs), StopReason::Breakpoint);
  EXPECT_TRUE(machine.reg(Reg::CONTROL) & 4);  // FPCA: the FP state is live
  const std::uint32_t sp = machine.reg(Reg::SP);
  const std::uint32_t frame = (sp - 0x68) & ~4u, fp_words = frame + 0x20;
  const char* handler = k.handler_uses_fp ? "Fp_Irq_Handler" : "Irq_Handler";
  machine.write32(kIser0, 1);
  const auto check_entry = [&] {
    machine.add_breakpoint(sym(handler));
    ASSERT_EQ(machine.run_until(machine.now() + 10 * kUs), StopReason::Breakpoint);
    machine.remove_breakpoint(sym(handler));
    EXPECT_EQ(machine.reg(Reg::LR), 0xFFFFFFE9u);  // FP frame on the main stack
    EXPECT_EQ(machine.reg(Reg::SP), frame);
    EXPECT_FALSE(machine.reg(Reg::CONTROL) & 4);  // the handler starts without FP state
    const std::uint32_t fpccr = machine.read32(kFpccr);
    if (k.lspen) {
      EXPECT_EQ(fpccr & kLspact, kLspact) << "the save is deferred";
      EXPECT_EQ(machine.read32(kFpcar), fp_words);
      EXPECT_EQ(fpccr & (kThread | kHfRdy), kThread | kHfRdy) << "allocated in thread mode, HardFault could pend";
      EXPECT_EQ(machine.read32(fp_words), 0xA5A50000u) << "nothing written at entry";
    } else {
      EXPECT_EQ(fpccr & kLspact, 0u);
      EXPECT_EQ(machine.read32(fp_words), 100u) << "s0 written at entry";
    }
  };
  // three times: stopped at the handler's entry, then twice without a stop, with every block of
  // the handler translated and its facts cached already (skipping off: nothing but the deferred
  // save takes the handler's blocks off the run loop's fast path)
  machine.skip_ahead = false;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // marks in the frame's FP space, in the first round only: a debugger's write to RAM drops the
    // facts the run loop keeps of translated blocks
    if (round == 0) {
      for (std::uint32_t i = 0; i < 17; ++i) machine.write32(fp_words + 4 * i, 0xA5A50000 + i);
    }
    machine.write32(kIspr0, 1);
    if (round == 0) check_entry();
    run_for(10 * kUs);
    EXPECT_EQ(machine.reg(Reg::PC), sym("fp_spin_loop"));
    EXPECT_TRUE(machine.reg(Reg::CONTROL) & 4);
    EXPECT_EQ(machine.read32(kFpccr) & kLspact, 0u);
    EXPECT_EQ(machine.reg(Reg::SP), sp);
    const auto fp = machine.fp_regs();
    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(fp.s[i], 100 + i) << "s" << i;  // integers moved in as bit patterns
    if (round == 0) {
      for (std::uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(machine.read32(fp_words + 4 * i), k.words_written ? 100 + i : 0xA5A50000 + i) << "frame word s" << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Exceptions, FpFrame,
                         ::testing::Values(FpFrameCase{"Eager", false, false, true},
                                           FpFrameCase{"EagerHandlerUsesFp", false, true, true},
                                           FpFrameCase{"LazyHandlerWithoutFp", true, false, false},
                                           FpFrameCase{"LazyHandlerUsesFp", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Exceptions, ProcessStackFrameAndReturnToIt) {
  park();
  const std::uint32_t msp = machine.reg(Reg::SP);
  machine.set_reg(Reg::PSP, 0x20008000);
  machine.set_reg(Reg::CONTROL, 2);  // SPSEL: thread mode on the process stack
  EXPECT_EQ(machine.reg(Reg::SP), 0x20008000u);
  machine.write32(kIser0, 1);
  machine.write32(kIspr0, 1);
  machine.add_breakpoint(sym("Irq_Handler"));
  ASSERT_EQ(machine.run_until(machine.now() + 10 * kUs), StopReason::Breakpoint);
  EXPECT_EQ(machine.reg(Reg::LR), 0xFFFFFFFDu);
  EXPECT_EQ(machine.reg(Reg::PSP), 0x20008000u - 32);
  EXPECT_EQ(machine.reg(Reg::SP), msp);  // the handler runs on the main stack
  machine.remove_breakpoint(sym("Irq_Handler"));
  run_for(10 * kUs);
  EXPECT_EQ(machine.reg(Reg::PC), sym("idle"));
  EXPECT_EQ(machine.reg(Reg::SP), 0x20008000u);
  EXPECT_EQ(machine.reg(Reg::MSP), msp);
  EXPECT_EQ(machine.reg(Reg::CONTROL) & 2, 2u);
}

TEST_F(Exceptions, SvcEntersItsHandlerAndReturnsPastTheInstruction) {
  EXPECT_EQ(call("do_svc"), 0u);
  EXPECT_EQ(machine.read32(sym("svc_count")), 1u);
  EXPECT_EQ(machine.active_exception(), 0u);
}

TEST_F(Exceptions, WfiSleepsUntilTheNextInterrupt) {
  // SysTick every 1000 cycles at 16 MHz: the sleep ends at the first wrap
  machine.write32(kSystRvr, 999);
  machine.write32(kSystCvr, 0);
  machine.write32(kSystCsr, 7);
  const std::uint64_t before = machine.instructions();
  EXPECT_EQ(call("sleep_once"), 1u);
  EXPECT_GE(machine.cycles(), 1000u);
  EXPECT_LT(machine.instructions() - before, 100u);  // the sleep executed nothing
}

TEST_F(Exceptions, SleepOnExitSleepsInsteadOfReturningToThreadCode) {
  park();
  machine.write32(0xE000ED10, 2);  // SCR.SLEEPONEXIT
  machine.write32(kIser0, 1);
  machine.write32(kIspr0, 1);
  run_for(100 * kUs);
  EXPECT_EQ(machine.read32(sym("irq_count")), 1u);
  EXPECT_EQ(machine.cycles(), 1600u);       // 100 us at 16 MHz
  EXPECT_LT(machine.instructions(), 100u);  // the handler only: the idle loop never ran
  EXPECT_EQ(machine.active_exception(), 0u);
  machine.write32(kIspr0, 1);  // the next interrupt wakes it
  run_for(10 * kUs);
  EXPECT_EQ(machine.read32(sym("irq_count")), 2u);
}

}  // namespace
}  // namespace sim::test
