// Faults and the one stack: a read from an unmapped address ends in HardFault_Handler, where
// the tick stops and nothing more is sent; USART3_IRQHandler entered by hand changes nothing;
// the stack's high-water mark over set-up, presses and reports, measured by painting the
// stack, stays under 400 bytes; a tick and a key edge together are served tick first, and a
// tick during the key handler nests inside it.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <ostream>

#include "board_fixture.h"
#include "loop_run.h"

namespace board_test {
namespace {

namespace c = chip;
namespace d = design;
namespace h = d::huart;

// --- a read from nowhere ---

enum class BadRead { ReadPinOfAnUnmappedPort, LoadFromCodeInRam };

std::ostream& operator<<(std::ostream& os, BadRead b) {
  return os << (b == BadRead::ReadPinOfAnUnmappedPort ? "ReadPinOfAnUnmappedPort" : "LoadFromCodeInRam");
}

// Thumb code placed in RAM above the stack: r0 = 0x60000000; r0 = *r0; b .
constexpr std::uint32_t kCodeInRam = 0x20008000;
constexpr std::array<std::uint8_t, 8> kLoadFromFmc = {
    0x60, 0x20,  // movs r0, #0x60
    0x00, 0x06,  // lsls r0, r0, #24
    0x00, 0x68,  // ldr r0, [r0]
    0xFE, 0xE7,  // b .
};

class UnmappedRead : public BoardTestP<BadRead> {};

TEST_P(UnmappedRead, EndsInHardFaultWhereTheTickStopsAndNothingMoreIsSent) {
  Firmware fw;
  fw.run_to("HAL_Delay", 500 * kMs);  // the banner is out, the loop runs
  fw.run_for(100 * kMs);
  const std::size_t frames = fw.board().serial_frames().size();
  ASSERT_EQ(frames, 42u);

  if (GetParam() == BadRead::ReadPinOfAnUnmappedPort) {
    // HAL_GPIO_ReadPin(port, pin) reads port->IDR: a port at an address with nothing behind it.
    const auto r = fw.machine().call(fw.sym("HAL_GPIO_ReadPin"), std::vector<std::uint32_t>{c::kUnmapped, 0x2000},
                                     fw.now() + 10 * kMs);
    EXPECT_FALSE(r.has_value()) << "the call never returns";
  } else {
    ASSERT_TRUE(fw.machine().write_memory(kCodeInRam, kLoadFromFmc));
    fw.machine().set_reg(sim::Reg::PC, kCodeInRam);
    fw.run_for(10 * kMs);
  }
  EXPECT_TRUE(fw.pc_in("HardFault_Handler")) << std::hex << "pc " << fw.pc();
  EXPECT_EQ(fw.machine().active_exception(), c::kHardFault);

  // HardFault's loop runs above every configurable priority: no tick, no key, no send.
  const std::uint32_t tick = fw.var32("uwTick");
  fw.board().press(fw.now() + 10 * kMs);
  fw.run_for(1 * kS);
  EXPECT_EQ(fw.var32("uwTick"), tick) << "the tick stopped";
  EXPECT_TRUE(fw.pc_in("HardFault_Handler"));
  EXPECT_EQ(fw.board().serial_frames().size(), frames) << "nothing more sent";
  EXPECT_EQ(fw.var8("pressed"), 0u) << "the key interrupt cannot run";
}

INSTANTIATE_TEST_SUITE_P(, UnmappedRead,
                         ::testing::Values(BadRead::ReadPinOfAnUnmappedPort, BadRead::LoadFromCodeInRam),
                         [](const auto& info) {
                           return info.param == BadRead::ReadPinOfAnUnmappedPort ? "ReadPinOfAnUnmappedPort"
                                                                                 : "LoadFromCodeInRam";
                         });

// --- the serial interrupt entered by hand ---

TEST_F(BoardTest, Usart3HandlerEnteredByHandChangesNothing) {
  Firmware fw;
  fw.run_to("HAL_Delay", 500 * kMs);
  fw.run_for(10 * kMs);
  const auto handle = fw.read_bytes(fw.sym("huart3"), h::kSize);
  const std::vector<std::uint32_t> usart = {fw.read32(c::USART_CR1), fw.read32(c::USART_CR2), fw.read32(c::USART_CR3),
                                            fw.read32(c::USART_BRR)};
  const std::size_t frames = fw.board().serial_frames().size();

  Watch w(fw);
  w.watch("USART3_IRQHandler");
  w.watch("HAL_Delay");
  // Pend line 39 as a debugger would (NVIC ISPR1 bit 7).
  fw.write32(c::NVIC_ISPR0 + 4, 1u << (c::kUsart3Irq - 32));
  w.run_until(fw.now() + 1200 * kMs);

  EXPECT_EQ(w.count("USART3_IRQHandler"), 1u) << "entered once, and never pending again";
  EXPECT_EQ(fw.read_bytes(fw.sym("huart3"), h::kSize), handle) << "huart3 unchanged";
  EXPECT_EQ(std::vector<std::uint32_t>({fw.read32(c::USART_CR1), fw.read32(c::USART_CR2), fw.read32(c::USART_CR3),
                                        fw.read32(c::USART_BRR)}),
            usart);
  EXPECT_EQ(fw.board().serial_frames().size(), frames) << "nothing sent";
  EXPECT_EQ(fw.read32(c::NVIC_ISPR0 + 4) & (1u << (c::kUsart3Irq - 32)), 0u);
  EXPECT_GE(w.count("HAL_Delay"), 2u) << "the loop goes on";
}

// --- the stack's high-water mark ---

TEST_F(BoardTest, StackHighWaterMarkStaysUnder400Bytes) {
  Firmware fw;
  fw.run_to("main", 10 * kMs);
  const std::uint32_t top = fw.machine().reg(sim::Reg::SP);
  const std::uint32_t bottom = fw.sym("STACK");
  ASSERT_EQ(top - bottom, 1024u);
  // Paint everything below the stack pointer.
  constexpr std::uint32_t kPaint = 0xDEADBEEF;
  for (std::uint32_t a = bottom; a < top; a += 4) fw.write32(a, kPaint);

  // Set-up, banner, presses (clean and bouncing, some during a send), reports.
  LoopRun loop(fw);
  loop.add(press(Anchor::Send, 0, 1 * kMs));
  loop.add(bounce(Anchor::Delay, 1, 200 * kMs, 10));
  loop.add(bounce(Anchor::Send, 2, 500 * kUs, 10));
  loop.add(press(Anchor::Delay, 3, 300 * kMs));
  loop.run(6);
  ASSERT_GE(fw.messages().size(), 4u) << "the run made reports";

  std::uint32_t lowest = top;
  for (std::uint32_t a = bottom; a < top; a += 4)
    if (fw.read32(a) != kPaint) {
      lowest = a;
      break;
    }
  const std::uint32_t used = top - lowest;
  std::printf("[ board    ] stack high-water mark: %u of 1024 bytes\n", used);
  RecordProperty("stack_high_water_bytes", static_cast<int>(used));
  EXPECT_GT(used, 0u);
  EXPECT_LT(used, 400u);
}

}  // namespace
}  // namespace board_test

namespace board_test {
namespace {

namespace c = chip;

// A tick and a key edge together: the tick (priority 0) is taken before the key line (3, 3);
// a tick that falls while the key handler runs pre-empts it and nests inside it.
struct TickAndKey {
  const char* name;
  Time before_tick;  // how long before the next tick the key edge comes
  bool nested;       // the tick arrives while the key handler is active
};

std::ostream& operator<<(std::ostream& os, const TickAndKey& t) { return os << t.name; }

class TickWithKey : public BoardTestP<TickAndKey> {};

TEST_P(TickWithKey, TickIsServedFirstOrNestsInsideTheKeyHandler) {
  const TickAndKey& p = GetParam();
  Firmware fw;
  fw.run_to("HAL_Delay", 500 * kMs);
  fw.run_for(100 * kMs + 300 * kUs);  // somewhere inside a tick period
  // The next tick: SysTick counts VAL down to 0 at the core clock.
  const std::uint32_t val = fw.read32(c::SYST_CVR);
  const Time tick = fw.now() + sim::cycles_to_time(val, design::kSysclk216);
  fw.board().press(tick - p.before_tick, 10 * kMs);

  Watch w(fw);
  std::vector<std::pair<std::string, bool>> order;  // entry, and whether line 40 was active then
  bool key_pending_at_first_tick = false;
  constexpr std::uint32_t kLine40 = 1u << (c::kExti15_10Irq - 32);
  const auto line40_active = [](Firmware& f) { return (f.read32(0xE000E300 + 4) & kLine40) != 0; };  // NVIC IABR1
  for (unsigned n = 0; n < 2; ++n) {
    w.on_entry("SysTick_Handler", n, [&, n](Firmware& f, unsigned, Time) {
      order.emplace_back("tick", line40_active(f));
      if (n == 0) key_pending_at_first_tick = (f.read32(c::NVIC_ISPR0 + 4) & kLine40) != 0;
    });
  }
  w.on_entry("EXTI15_10_IRQHandler", 0,
             [&](Firmware& f, unsigned, Time) { order.emplace_back("key", line40_active(f)); });
  w.run_until(tick + 20 * kUs);

  ASSERT_GE(order.size(), 2u);
  if (p.nested) {
    EXPECT_EQ(order[0].first, "key");
    EXPECT_EQ(order[1].first, "tick");
    EXPECT_TRUE(order[1].second) << "the tick runs while the key handler is active";
  } else {
    EXPECT_EQ(order[0].first, "tick") << "both pending: the tick first";
    EXPECT_TRUE(key_pending_at_first_tick) << "the key line was pending when the tick was chosen";
    EXPECT_FALSE(order[0].second);
    EXPECT_EQ(order[1].first, "key");
  }
  EXPECT_EQ(fw.var8("pressed"), 1u) << "the key handler completed";
}

INSTANTIATE_TEST_SUITE_P(, TickWithKey,
                         ::testing::Values(TickAndKey{"AtTheSameMoment", 0, false},
                                           TickAndKey{"TickDuringTheKeyHandler", 30 * kNs, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace board_test
